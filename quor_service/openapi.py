"""The OpenAPI 3.1 description of the HTTP API, served at GET /openapi.json.
tests/service/test_openapi.py holds every route's requests and answers
against it on a live service, so a change to a route fails there until
this document says the same."""

from __future__ import annotations

from typing import Any


def ref(name: str) -> dict:
    return {"$ref": f"#/components/schemas/{name}"}


def nullable(schema: dict) -> dict:
    return {"anyOf": [schema, {"type": "null"}]}


INSTANT = {"type": "string", "format": "date-time",
           "description": "RFC 3339 in UTC with milliseconds, e.g. 2026-03-01T08:00:00.000Z"}
NAME = {"type": "string", "minLength": 1, "maxLength": 200, "pattern": "^[!-~]+$",
        "description": "printable ASCII without spaces and / ? # % \\"}
KINDS = ("cron", "every", "after", "at")
ANY_JSON: dict = {"description": "any JSON value"}


def json_body(schema: dict, description: str) -> dict:
    return {"description": description, "content": {"application/json": {"schema": schema}}}


def errors(*codes: int) -> dict:
    text = {400: "bad input", 401: "missing or wrong bearer token", 404: "no such timer or run",
            405: "method not allowed on this path",
            409: "refused in the current state (stale fencing token, paused or cancelled "
                 "timer, run in progress, unregistered worker)",
            413: "request body too large",
            503: "the database cannot be reached, or the outcome of a commit is unknown; "
                 "retry later"}
    return {str(c): json_body(ref("Error"), text[c]) for c in codes}


COMMON = (401, 503)


def operation(summary: str, ok: dict, *codes: int, body: dict | None = None,
              params: list | None = None) -> dict:
    op: dict[str, Any] = {"summary": summary, "responses": {"200": ok} | errors(*COMMON, *codes)}
    if body is not None:
        op["requestBody"] = {"required": True, "content": {"application/json": {"schema": body}}}
    if params:
        op["parameters"] = params
    return op


def path_param(name: str, description: str) -> dict:
    return {"name": name, "in": "path", "required": True, "description": description,
            "schema": {"type": "string"}}


def query_param(name: str, description: str, schema: dict) -> dict:
    return {"name": name, "in": "query", "required": False, "description": description,
            "schema": schema}


TIMER_NAME = path_param("name", "the timer's name, as it is (Client sends it unencoded)")
RUN_ID = path_param("run_id", "the run id from the poll answer")

# The schedule policy's options; a timer answer carries those that are set.
POLICY = {
    "overlap": {"enum": ["skip", "queue", "allow"],
                "description": "as quor.schedule's overlap: what a fire that comes due while "
                               "a run of the timer is leased does (default skip)"},
    "catchup": {"type": "string", "description": "a duration: cron and at fires missed while "
                                                 "no instance ran, within it, coalesce into "
                                                 "one run at start"},
    "jitter": {"type": "string", "description": "a duration: each regular fire is delayed by "
                                                "a fixed amount below it, from the timer's name"},
    "start_at": {"type": "string", "description": "an RFC 3339 instant: no fire before"},
    "end_at": {"type": "string", "description": "an RFC 3339 instant: no fire after"},
    "timeout": {"type": "string", "description": "a duration: a leased run unreported by its "
                                                 "deadline fails and is retried"},
}

TIMER_INPUT = {
    "type": "object",
    "description": "A timer definition. Exactly one of cron, every, after, at (or a "
                   "\"schedule\" object holding one of them, as timer answers carry it). "
                   "The fields a timer answer carries beyond these (state, next_run_at, "
                   "attempt, last_run_at, last_outcome, last_error, created_at, updated_at) "
                   "are accepted and ignored, so an answer can be posted back.",
    "required": ["name", "task"],
    "properties": {
        "name": NAME,
        "task": {"type": "string", "minLength": 1},
        "payload": ANY_JSON,
        "cron": nullable({"type": "string", "description": "five fields, day of week 1 = Sunday"}),
        "every": nullable({"type": "string", "description": "a positive duration: 30s, 5m, 1h, 1d"}),
        "after": nullable({"type": "string", "description": "a duration from registration"}),
        "at": nullable({"type": "string", "description": "an RFC 3339 instant"}),
        "schedule": ref("Schedule"),
        "timezone": nullable({"type": "string", "description": "IANA zone, default UTC"}),
        "max_attempts": nullable({"type": "integer", "minimum": 0, "maximum": 4294967295,
                                  "description": "default 3"}),
        **{k: nullable(v) for k, v in POLICY.items()},
        "state": ANY_JSON, "next_run_at": ANY_JSON, "attempt": ANY_JSON,
        "last_run_at": ANY_JSON, "last_outcome": ANY_JSON, "last_error": ANY_JSON,
        "created_at": ANY_JSON, "updated_at": ANY_JSON, "skipped": ANY_JSON,
    },
    "additionalProperties": False,
}

TIMER = {
    "type": "object",
    "required": ["name", "task", "payload", "schedule", "timezone", "max_attempts", "state",
                 "next_run_at", "attempt", "last_run_at", "last_outcome", "last_error",
                 "created_at", "updated_at"],
    "properties": {
        "name": {"type": "string"},
        "task": {"type": "string"},
        "payload": ANY_JSON,
        "schedule": ref("Schedule"),
        "timezone": {"type": "string"},
        "max_attempts": {"type": "integer"},
        "state": {"enum": ["scheduled", "running", "retrying", "completed", "dead", "idle",
                           "paused", "cancelled"]},
        "next_run_at": nullable(INSTANT),
        "attempt": nullable({"type": "integer", "minimum": 1}),
        "last_run_at": nullable(INSTANT),
        "last_outcome": nullable({"enum": ["succeeded", "failed", "dead"]}),
        "last_error": nullable({"type": "string"}),
        "created_at": INSTANT,
        "updated_at": INSTANT,
        **POLICY,
        "skipped": {"type": "integer", "minimum": 1,
                    "description": "fires dropped under the overlap policy (present once "
                                   "there is one)"},
    },
    "additionalProperties": False,
}

SCHEDULE = {
    "type": "object", "minProperties": 1, "maxProperties": 1,
    "properties": {k: {"type": "string"} for k in KINDS},
    "additionalProperties": False,
}

HISTORY_ENTRY = {
    "type": "object",
    "required": ["run_id", "attempt", "worker_id", "fencing_token", "due_at", "started_at",
                 "finished_at", "outcome", "error"],
    "properties": {
        "run_id": {"type": "string"},
        "attempt": {"type": "integer", "minimum": 1},
        "worker_id": {"type": "string"},
        "fencing_token": {"type": "integer"},
        "due_at": INSTANT,
        "started_at": INSTANT,
        "finished_at": nullable(INSTANT),
        "outcome": {"enum": ["running", "succeeded", "failed", "expired"]},
        "error": nullable({"type": "string"}),
    },
    "additionalProperties": False,
}

WORKER_ID = {"type": "string", "minLength": 1}
TASKS = {"type": "array", "items": {"type": "string"}}
REGISTRATION = {
    "type": "object",
    "required": ["worker_id"],
    "properties": {"worker_id": WORKER_ID, "tasks": TASKS,
                   "lease_seconds": {"type": "number", "minimum": 0.1, "maximum": 604800,
                                     "description": "default 30"}},
}
MAX_RUNS = {"type": "integer", "minimum": 1, "maximum": 100,
            "description": "optional, default 1: lease up to this many runs, each with a "
                           "fencing token of its own; above 1 the leases are answered as "
                           "{\"runs\": [leases]} (LeaseList), else as one lease or null"}
POLL = {
    "type": "object",
    "required": ["worker_id"],
    "properties": {"worker_id": WORKER_ID, "tasks": TASKS, "max": MAX_RUNS},
}
LEASE = {
    "type": "object",
    "required": ["run_id", "timer", "task", "payload", "attempt", "fencing_token", "due_at"],
    "properties": {"run_id": {"type": "string"}, "timer": {"type": "string"},
                   "task": {"type": "string"}, "payload": ANY_JSON,
                   "attempt": {"type": "integer", "minimum": 1},
                   "fencing_token": {"type": "integer"}, "due_at": INSTANT,
                   "deadline": INSTANT | {
                       "description": "present when the timer has a timeout: the run fails "
                                      "with \"timed out after ...\" unless reported before"}},
    "additionalProperties": False,
}
LEASE_LIST = {
    "type": "object",
    "required": ["runs"],
    "properties": {"runs": {"type": "array", "items": ref("Lease")}},
    "additionalProperties": False,
}
# What a poll, or a report's lease_next, answers: one lease or null, or
# with "max" above 1 a list.
LEASES = {"oneOf": [nullable(ref("Lease")), ref("LeaseList")]}
LEASE_NEXT = {"type": "array", "items": {"type": "string"},
              "description": "optional: also lease the worker's next due run of these tasks, "
                             "in the same transaction, answered as \"next\" (no waiting; "
                             "null when none is due; up to \"max\" of them as a LeaseList). "
                             "The worker must be registered."}
SUCCEED = {
    "type": "object",
    "required": ["worker_id", "fencing_token"],
    "properties": {"worker_id": WORKER_ID, "fencing_token": {"type": "integer", "minimum": 0},
                   "lease_next": LEASE_NEXT, "max": MAX_RUNS},
}
FAIL = {
    "type": "object",
    "required": ["worker_id", "fencing_token", "error"],
    "properties": {"worker_id": WORKER_ID, "fencing_token": {"type": "integer", "minimum": 0},
                   "error": {"type": "string"}, "lease_next": LEASE_NEXT, "max": MAX_RUNS},
}
REPORTS = {
    "type": "object",
    "required": ["worker_id", "reports"],
    "properties": {
        "worker_id": WORKER_ID,
        "reports": {"type": "array", "minItems": 1, "maxItems": 100, "items": {
            "type": "object", "required": ["run_id", "fencing_token"],
            "properties": {"run_id": {"type": "string", "minLength": 1},
                           "fencing_token": {"type": "integer", "minimum": 0},
                           "error": nullable({"type": "string"}) | {
                               "description": "a failure's text; absent or null: success"}}}},
        "lease_next": LEASE_NEXT, "max": MAX_RUNS},
}
REFUSED = {
    "type": "object",
    "required": ["run_id", "status", "error"],
    "properties": {"run_id": {"type": "string"}, "status": {"enum": [404, 409]},
                   "error": {"type": "string"}},
    "additionalProperties": False,
}
OUTCOMES = {
    "type": "object",
    "required": ["results"],
    "properties": {
        "results": {"type": "array", "items": {"oneOf": [ref("Outcome"), REFUSED]},
                    "description": "one per report, in order: the outcome, or why that "
                                   "report was refused (it changed nothing)"},
        "next": LEASES | {"description": "present when the request asked for lease_next"}},
    "additionalProperties": False,
}
OUTCOME = {
    "type": "object",
    "required": ["run_id", "outcome", "attempt", "next_attempt_at"],
    "properties": {"run_id": {"type": "string"},
                   "outcome": {"enum": ["succeeded", "failed", "dead"]},
                   "attempt": {"type": "integer"},
                   "next_attempt_at": nullable(INSTANT),
                   "next": LEASES | {
                       "description": "present when the report asked for lease_next: the "
                                      "worker's next run, leased, or null"}},
    "additionalProperties": False,
}

CONTROLS = {
    "pause": "Stops the timer firing until resumed: its due run and a waiting retry are "
             "dropped, a leased run finishes without re-arming it. 409 for a cancelled timer.",
    "resume": "Lets a paused timer fire again, armed from now. 409 for a cancelled timer.",
    "cancel": "Stops the timer for good; posting a changed definition revives it.",
    "trigger": "One run now, in place of the next regular fire (a waiting retry runs now). "
               "409 while a run is leased or the timer is paused or cancelled.",
}


def _paths() -> dict:
    timer = json_body(ref("Timer"), "the timer")
    paths: dict[str, dict] = {
        "/healthz": {"get": {"summary": "Liveness; needs no token", "security": [],
                             "responses": {"200": json_body(
                                 {"type": "object", "required": ["status"],
                                  "properties": {"status": {"const": "ok"}}}, "alive")}}},
        "/openapi.json": {"get": {"summary": "This document; needs no token", "security": [],
                                  "responses": {"200": json_body({"type": "object"},
                                                                 "OpenAPI 3.1")}}},
        "/v1/timers": {
            "get": operation("All timers, sorted by name",
                             json_body({"type": "array", "items": ref("Timer")}, "timers")),
            "post": operation("Creates or updates a timer (an upsert by name); a changed "
                              "schedule replaces its pending run", timer, 400, 413,
                              body=ref("TimerInput")),
        },
        "/v1/timers/{name}": {
            "get": operation("One timer", timer, 404, params=[TIMER_NAME]),
            "delete": operation(
                "Removes a timer with its runs and history; 409 while a run is leased",
                json_body({"type": "object", "required": ["name", "deleted"],
                           "properties": {"name": {"type": "string"},
                                          "deleted": {"const": True}},
                           "additionalProperties": False}, "deleted"),
                404, 409, params=[TIMER_NAME]),
        },
        "/v1/timers/{name}/history": {
            "get": operation("The latest leases of the timer's runs, oldest first",
                             json_body({"type": "array", "items": ref("HistoryEntry")},
                                       "history"), 400, 404,
                             params=[TIMER_NAME, query_param(
                                 "limit", "at most this many entries (default 100)",
                                 {"type": "integer", "minimum": 1, "maximum": 10000})]),
        },
        "/v1/timers/{name}/next": {
            "get": operation("The timer's next fire instants: its pending run first (a "
                             "waiting retry included), then the schedule's fires",
                             json_body({"type": "array", "items": INSTANT}, "instants"),
                             400, 404,
                             params=[TIMER_NAME, query_param(
                                 "count", "how many (default 5)",
                                 {"type": "integer", "minimum": 1, "maximum": 1000})]),
        },
        "/v1/workers/register": {
            "post": operation("Registers a worker's tasks and lease length (each poll "
                              "may be preceded by one)",
                              json_body(REGISTRATION | {"required": ["worker_id", "tasks",
                                                                     "lease_seconds"]},
                                        "the registration"), 400, 413, body=ref("Registration")),
        },
        "/v1/workers/poll": {
            "post": operation("Leases the oldest due run of the given tasks (up to \"max\" "
                              "of the oldest), waiting up to the service's poll wait for one; "
                              "null (or no runs) when none fell due",
                              json_body(LEASES, "a lease or null; with max above 1 a list"),
                              400, 409, 413, body=ref("Poll")),
        },
        "/v1/runs/report": {
            "post": operation("Reports the outcomes of several runs in one transaction, each "
                              "under its own fencing token and accepted or refused on its own",
                              json_body(OUTCOMES, "each report's outcome"), 400, 409, 413,
                              body=ref("Reports")),
        },
        "/v1/runs/{run_id}/succeed": {
            "post": operation("Reports success under the lease's fencing token",
                              json_body(ref("Outcome"), "the run's outcome"), 400, 404, 409, 413,
                              body=ref("Succeed"), params=[RUN_ID]),
        },
        "/v1/runs/{run_id}/fail": {
            "post": operation("Reports failure; a retry follows while attempts are left",
                              json_body(ref("Outcome"), "the run's outcome"), 400, 404, 409, 413,
                              body=ref("Fail"), params=[RUN_ID]),
        },
    }
    for action, summary in CONTROLS.items():
        paths[f"/v1/timers/{{name}}/{action}"] = {
            "post": operation(summary, timer, 404, 409, params=[TIMER_NAME])}
    return paths


OPENAPI: dict = {
    "openapi": "3.1.0",
    "info": {"title": "quor-service", "version": "1",
             "description": "Timers, leases and reports of the quor remote scheduling "
                            "service. Errors are {\"error\": text}."},
    "security": [{"bearer": []}],
    "paths": _paths(),
    "components": {
        "securitySchemes": {"bearer": {"type": "http", "scheme": "bearer"}},
        "schemas": {
            "Error": {"type": "object", "required": ["error"],
                      "properties": {"error": {"type": "string"}},
                      "additionalProperties": False},
            "Schedule": SCHEDULE,
            "TimerInput": TIMER_INPUT,
            "Timer": TIMER,
            "HistoryEntry": HISTORY_ENTRY,
            "Registration": REGISTRATION,
            "Poll": POLL,
            "Lease": LEASE,
            "LeaseList": LEASE_LIST,
            "Succeed": SUCCEED,
            "Fail": FAIL,
            "Outcome": OUTCOME,
            "Reports": REPORTS,
        },
    },
}
