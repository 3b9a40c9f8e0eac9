"""The OpenAPI document at GET /openapi.json holds true: every route the
service serves is in it and every operation in it is served, and real
requests to each operation, with their answers, good and bad, match the
schemas it gives."""

from __future__ import annotations

import json
import re
import urllib.request

import pytest

from conftest import DEADLINE, TOKEN

pytest.importorskip("aiohttp", reason="quor-service needs the service extra")
jsonschema = pytest.importorskip("jsonschema", reason="pip install jsonschema")
referencing = pytest.importorskip("referencing")

DOC_URI = "urn:quor-service-openapi"


class Checker:
    """Validates bodies against the document's schemas, addressed by JSON
    pointer, with its $refs resolved inside the document."""

    def __init__(self, doc: dict) -> None:
        self.doc = doc
        resource = referencing.jsonschema.DRAFT202012.create_resource(doc)
        self.registry = referencing.Registry().with_resource(DOC_URI, resource)

    def check(self, pointer: list[str], value, what: str) -> None:
        escaped = "/".join(p.replace("~", "~0").replace("/", "~1") for p in pointer)
        validator = jsonschema.Draft202012Validator({"$ref": f"{DOC_URI}#/{escaped}"},
                                                    registry=self.registry)
        errors = sorted(validator.iter_errors(value), key=str)
        assert not errors, f"{what}: {errors[0].message} in {json.dumps(value)[:300]}"


def template_of(path: str) -> tuple[str, ...]:
    """/v1/timers/x/next -> the document's path template it falls under."""
    return tuple("{}" if p.startswith("{") else p for p in path.split("/"))


# (method, path, body, expected status). Together they call every
# operation of the document, each at least once successfully; names are
# those the setup below creates.
EXCHANGES = [
    ("GET", "/healthz", None, 200),
    ("GET", "/openapi.json", None, 200),
    ("POST", "/v1/timers", {"name": "a", "task": "job", "every": "1h", "payload": [1]}, 200),
    ("POST", "/v1/timers", {"name": "b", "task": "job", "schedule": {"after": "0s"},
                            "max_attempts": 1}, 200),
    ("POST", "/v1/timers", {"name": "bad", "task": "job", "every": "0s"}, 400),
    ("POST", "/v1/timers", {"name": "a/b", "task": "job", "every": "1s"}, 400),
    ("GET", "/v1/timers", None, 200),
    ("GET", "/v1/timers/a", None, 200),
    ("GET", "/v1/timers/nope", None, 404),
    ("GET", "/v1/timers/a/next?count=3", None, 200),
    ("GET", "/v1/timers/a/next?count=0", None, 400),
    ("POST", "/v1/workers/register", {"worker_id": "w", "tasks": ["job"], "lease_seconds": 5}, 200),
    ("POST", "/v1/workers/register", {"worker_id": "w", "tasks": "job"}, 400),
    ("POST", "/v1/workers/poll", {"worker_id": "ghost", "tasks": ["job"]}, 409),
    ("POST", "/v1/workers/poll", {"worker_id": "w", "tasks": ["job"]}, 200),  # b's run
    ("POST", "/v1/timers/b/trigger", None, 409),  # leased
    ("POST", "/v1/runs/{run}/fail", {"worker_id": "w", "fencing_token": "{token}",
                                     "error": "E: x"}, 200),
    ("POST", "/v1/runs/{run}/succeed", {"worker_id": "w", "fencing_token": "{token}"}, 409),
    ("POST", "/v1/runs/run_none/succeed", {"worker_id": "w", "fencing_token": 1}, 404),
    ("GET", "/v1/timers/b/history", None, 200),
    ("GET", "/v1/timers/b/history?limit=0", None, 400),
    ("POST", "/v1/timers/a/trigger", None, 200),
    ("POST", "/v1/workers/poll", {"worker_id": "w", "tasks": ["job"]}, 200),  # a's run
    ("POST", "/v1/runs/{run}/succeed", {"worker_id": "w", "fencing_token": "{token}",
                                        "lease_next": ["job"]}, 200),  # next: null
    ("POST", "/v1/workers/poll", {"worker_id": "w", "tasks": ["job"]}, 200),  # null
    ("POST", "/v1/workers/poll", {"worker_id": "w", "tasks": ["job"], "max": 0}, 400),
    ("POST", "/v1/timers/a/trigger", None, 200),
    ("POST", "/v1/workers/poll", {"worker_id": "w", "tasks": ["job"], "max": 2}, 200),  # [a]
    ("POST", "/v1/runs/report", {"worker_id": "w", "reports": []}, 400),
    ("POST", "/v1/runs/report", {"worker_id": "w", "lease_next": ["job"], "max": 2, "reports": [
        {"run_id": "{run}", "fencing_token": "{token}"},
        {"run_id": "run_none", "fencing_token": 1, "error": "E"}]}, 200),
    ("POST", "/v1/timers/a/pause", None, 200),
    ("POST", "/v1/timers/a/resume", None, 200),
    ("POST", "/v1/timers/a/cancel", None, 200),
    ("POST", "/v1/timers/a/resume", None, 409),
    ("POST", "/v1/timers/nope/pause", None, 404),
    ("DELETE", "/v1/timers/a", None, 200),
    ("DELETE", "/v1/timers/a", None, 404),
]


def request(address: str, method: str, path: str, body, token: str | None = TOKEN):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(address + path, data=data, method=method)
    if token is not None:
        req.add_header("Authorization", f"Bearer {token}")
    try:
        with urllib.request.urlopen(req, timeout=DEADLINE) as r:
            return r.status, json.loads(r.read())
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read())


def with_lease(body, lease: dict):
    """`body` with "{run}" and "{token}" standing for the lease's."""
    if isinstance(body, dict):
        return {k: with_lease(v, lease) for k, v in body.items()}
    if isinstance(body, list):
        return [with_lease(v, lease) for v in body]
    return {"{run}": lease["run_id"], "{token}": lease["fencing_token"]}.get(body, body) \
        if isinstance(body, str) else body


def test_every_route_and_answer_matches_the_document(db, start_service):
    svc = start_service(db, "--poll-wait", "0")
    status, doc = request(svc.address, "GET", "/openapi.json", None, token=None)
    assert status == 200 and doc["openapi"].startswith("3.1.")
    for schema in doc["components"]["schemas"].values():
        jsonschema.Draft202012Validator.check_schema(schema)
    checker = Checker(doc)

    # The document and the router list the same operations.
    documented = {(m.upper(), template_of(p)) for p, ops in doc["paths"].items() for m in ops}
    from quor_service.server import Service
    served = {(r.method, template_of("/" + "/".join(r.parts)))
              for r in Service(None, "token", 0).routes}
    assert served == documented

    exercised = set()
    lease = None
    for method, path, body, expected in EXCHANGES:
        if lease is not None:
            path = path.replace("{run}", lease["run_id"])
            if body is not None:
                body = with_lease(body, lease)
        route = path.split("?")[0]
        key = (method, template_of(re.sub(r"/v1/(timers|runs)/(?!report$)[^/]+", r"/v1/\1/{x}",
                                                route)))
        (template,) = [p for p, ops in doc["paths"].items()
                       if template_of(p) == key[1] and method.lower() in ops]
        op = doc["paths"][template][method.lower()]
        if body is not None and expected < 400 and "requestBody" in op:
            checker.check(["paths", template, method.lower(), "requestBody", "content",
                           "application/json", "schema"], body, f"request {method} {path}")
        status, answer = request(svc.address, method, path, body)
        assert status == expected, (method, path, answer)
        assert str(status) in op["responses"], f"{method} {path}: {status} not documented"
        checker.check(["paths", template, method.lower(), "responses", str(status), "content",
                       "application/json", "schema"], answer, f"answer {method} {path}")
        if status == 200:
            exercised.add((method, template))
        if path == "/v1/workers/poll" and status == 200 and answer is not None:
            lease = answer["runs"][0] if "runs" in answer else answer

    assert exercised == {(m.upper(), p) for p, ops in doc["paths"].items() for m in ops}

    # The token is refused the same documented way on every guarded route.
    status, answer = request(svc.address, "GET", "/v1/timers", None, token="wrong")
    assert status == 401
    checker.check(["components", "schemas", "Error"], answer, "401")


@pytest.mark.parametrize("pattern, path, params", [
    ("/v1/timers/{name}", "/v1/timers/a", {"name": "a"}),
    ("/v1/timers/{name}", "/v1/timers/a/next", None),
    ("/v1/timers/{name}", "/v1/timers", None),
    ("/ui/{path*}", "/ui/", {"path": ""}),
    ("/ui/{path*}", "/ui/js/app.js", {"path": "js/app.js"}),
    ("/ui/{path*}", "/uix/a", None),
])
def test_route_patterns(pattern, path, params):
    from quor_service.server import Route
    route = Route("GET", pattern.split("/")[1:], None, True)
    assert route.match(path.split("/")[1:]) == params
