"""`quor dashboard`: the web dashboard of a running engine, on loopback.

A small HTTP server (standard library) that serves the dashboard's files at
/ui/ and answers the routes the page reads in the same JSON shapes as
quor-service's API, built from the engine's control endpoint:

    GET  /v1/timers                       every timer
    GET  /v1/timers/{name}                one timer
    GET  /v1/timers/{name}/history        its runs, oldest first (?limit=N)
    GET  /v1/timers/{name}/next           its next fire instants (?count=N)
    POST /v1/timers/{name}/pause|resume|cancel|trigger

The routes need the bearer token that the command prints in the page's
address (a fresh one per start): the control token guards the engine, and
a browser's other pages must neither read nor steer it through this port.
A custom Authorization header also keeps other sites' forms and scripts
out, since they cannot send one without a preflight this server refuses.
"""
from __future__ import annotations

import argparse
import datetime
import hmac
import http.server
import json
import secrets
import sys
import urllib.parse
from collections.abc import Iterable, Sequence
from typing import Any, cast

from quorctl import (Control, ControlError, NoEngineError, NoReplyError, TokenError,
                     serve_until_stopped)
from quorctl.dashboard import PREFIX, SECURITY_HEADERS, static_file

DEFAULT_PORT = 8765
HISTORY_LIMIT = 100
HISTORY_MAX_LIMIT = 10000
NEXT_DEFAULT = 10
MAX_BODY_BYTES = 1 << 16
ACTIONS = ("pause", "resume", "cancel", "trigger")


class ApiError(Exception):
    def __init__(self, status: int, message: str) -> None:
        super().__init__(message)
        self.status = status


# ---- the engine's records in the service's shapes ----

def duration_text(seconds: int) -> str:
    """Whole seconds as the schedule was most likely written: "90s",
    "10m", "2h", "1d"."""
    for unit, size in (("d", 86400), ("h", 3600), ("m", 60)):
        if seconds and seconds % size == 0:
            return f"{seconds // size}{unit}"
    return f"{seconds}s"


def schedule_as_written(schedule: dict[str, Any]) -> dict[str, Any]:
    """The engine's schedule record as the service's {"kind": "value"}."""
    kind = schedule.get("kind")
    if kind == "cron":
        return {"cron": schedule["expr"]}
    if kind in ("every", "after"):
        return {kind: duration_text(schedule["seconds"])}
    if kind == "at":
        return {"at": schedule["at"]}
    return {str(kind): None}


def outcome_of(last_status: str | None) -> tuple[str | None, str | None]:
    """(last_outcome, last_error) from the engine's "OK", "FAILED: <error>"
    or "DEAD"."""
    if last_status is None:
        return None, None
    if last_status == "OK":
        return "succeeded", None
    if last_status == "DEAD":
        return "dead", None
    if last_status.startswith("FAILED: "):
        return "failed", last_status[len("FAILED: "):]
    return "failed", last_status


def timer_view(status: dict[str, Any], spec: dict[str, Any] | None) -> dict[str, Any]:
    """One timer in the shape of quor-service's timer answer. The engine
    has no payload, attempt or update time to show; `spec` may be None
    when the definition could not be read."""
    outcome, error = outcome_of(status.get("last_status"))
    spec = spec or {}
    return {
        "name": status["id"],
        "task": status.get("fn_name"),
        "payload": None,
        "schedule": schedule_as_written(spec["schedule"]) if "schedule" in spec else None,
        "timezone": spec.get("timezone"),
        "max_attempts": spec.get("retry", {}).get("max_attempts"),
        "state": str(status.get("state", "")).lower(),
        "next_run_at": status.get("next_run_at"),
        "attempt": None,
        "last_run_at": status.get("last_run_at"),
        "last_outcome": outcome,
        "last_error": error,
        "created_at": spec.get("created_at"),
        "updated_at": None,
        "last_duration_ms": status.get("last_duration_ms"),
        "retries_last_7d": status.get("retries_last_7d", 0),
        **policy_as_written(spec),
    }


def policy_as_written(spec: dict[str, Any]) -> dict[str, Any]:
    """The schedule policy's options that are set, as the service takes
    them: "overlap", durations as text ("90s"), instants as they are."""
    out: dict[str, Any] = {}
    for key in ("overlap", "catchup", "jitter", "start_at", "end_at", "timeout"):
        if spec.get(key) is None:
            continue
        out[key] = duration_text(spec[key]) if key in ("catchup", "jitter", "timeout") else spec[key]
    return out


def parse_instant(text: str) -> datetime.datetime:
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))


def runs_from_history(entries: Iterable[dict[str, Any]]) -> list[dict[str, Any]]:
    """The timer's runs, one per attempt in the order they started, folded
    from its logged events: due instant, start, finish, outcome, error and
    duration. An attempt's due instant is its RUN_DUE (a retry gets one
    too); an attempt without a finish is "running"."""
    due: dict[Any, Any] = {}                 # run id -> due instant of its latest RUN_DUE
    open_run: dict[Any, dict[str, Any]] = {}  # run id -> the row of its attempt in progress
    rows: list[dict[str, Any]] = []
    row: dict[str, Any] | None
    for entry in entries:
        ev = entry.get("event", {})
        kind, run_id = ev.get("type"), ev.get("run_id")
        if kind == "RUN_DUE":
            due[run_id] = ev.get("scheduled_at")
        elif kind == "RUN_STARTED":
            row = {"run_id": run_id, "attempt": ev.get("attempt"), "worker_id": None,
                   "fencing_token": None, "due_at": due.pop(run_id, None),
                   "started_at": ev.get("started_at"), "finished_at": None,
                   "outcome": "running", "error": None, "duration_ms": None}
            rows.append(row)
            open_run[run_id] = row
        elif kind in ("RUN_SUCCEEDED", "RUN_FAILED"):
            row = open_run.pop(run_id, None)
            if row is None:
                continue
            row["finished_at"] = ev.get("finished_at")
            if kind == "RUN_SUCCEEDED":
                row["outcome"], row["duration_ms"] = "succeeded", ev.get("duration_ms")
            else:
                row["outcome"], row["error"] = "failed", ev.get("error")
                try:
                    took = parse_instant(row["finished_at"]) - parse_instant(row["started_at"])
                    row["duration_ms"] = max(0, round(took.total_seconds() * 1000))
                except (TypeError, ValueError, AttributeError):
                    pass
    return rows


# ---- requests ----

def http_status_of(error: ControlError) -> int:
    """The HTTP status of a control error, as quor-service answers the same
    refusal."""
    if isinstance(error, (NoEngineError, TokenError, NoReplyError)):
        return 503
    text = str(error)
    if text.startswith("timer not found"):
        return 404
    if text.startswith("count must be"):
        return 400
    return 409


class Api:
    """The /v1 routes over one engine's control endpoint."""

    def __init__(self, control: Control) -> None:
        self.control = control

    def call(self, method: str, *args: Any) -> Any:
        # The engine's reply to the control method named `method`.
        try:
            return getattr(self.control, method)(*args)
        except ControlError as e:
            raise ApiError(http_status_of(e), str(e)) from None

    def spec_of(self, name: str) -> dict[str, Any] | None:
        try:
            return self.control.describe(name).get("spec")
        except ControlError:
            return None

    def timer(self, name: str) -> dict[str, Any]:
        status = self.call("status", name)
        if status is None:
            raise ApiError(404, f"timer not found: {name}")
        return timer_view(status, self.spec_of(name))

    def timers(self) -> list[dict[str, Any]]:
        return [timer_view(s, self.spec_of(s["id"])) for s in self.call("list")]

    def history(self, name: str, limit: int) -> list[dict[str, Any]]:
        self.timer(name)  # 404 for an unknown name
        return runs_from_history(self.call("history", name))[-limit:]

    def next(self, name: str, count: int) -> list[str]:
        self.timer(name)
        return cast("list[str]", self.call("next", name, count))

    def action(self, name: str, action: str) -> dict[str, Any]:
        data = self.call(action, name)
        if action == "trigger":
            return {"name": name, "triggered": True}
        return timer_view(data, self.spec_of(name))


def int_param(query: dict[str, list[str]], key: str, default: int, low: int,
              high: int) -> int:
    values = query.get(key)
    if not values:
        return default
    try:
        n = int(values[-1])
    except ValueError:
        n = low - 1
    if not low <= n <= high:
        raise ApiError(400, f"{key} must be an integer from {low} to {high}")
    return n


def route(api: Api, method: str, path: str, query: dict[str, list[str]]) -> object:
    """The answer to one API request; raises ApiError."""
    parts = path.split("/")[1:]
    if parts[:2] != ["v1", "timers"]:
        raise ApiError(404, f"no route for {method} {path}")
    rest = [urllib.parse.unquote(p) for p in parts[2:]]
    if method == "GET":
        if not rest:
            return api.timers()
        if len(rest) == 1:
            return api.timer(rest[0])
        if len(rest) == 2 and rest[1] == "history":
            return api.history(rest[0], int_param(query, "limit", HISTORY_LIMIT, 1,
                                                  HISTORY_MAX_LIMIT))
        if len(rest) == 2 and rest[1] == "next":
            return api.next(rest[0], int_param(query, "count", NEXT_DEFAULT, 1, 1000))
    elif method == "POST" and len(rest) == 2 and rest[1] in ACTIONS:
        return api.action(rest[0], rest[1])
    raise ApiError(404 if method in ("GET", "POST") else 405, f"no route for {method} {path}")


class Handler(http.server.BaseHTTPRequestHandler):
    server: DashboardServer
    server_version = "quor-dashboard"
    protocol_version = "HTTP/1.1"

    def log_message(self, format: str, *args: Any) -> None:  # noqa: A002 - the base class's name
        if self.server.verbose:
            super().log_message(format, *args)

    def do_GET(self) -> None:
        self.handle_request("GET")

    def do_POST(self) -> None:
        self.handle_request("POST")

    def do_HEAD(self) -> None:
        self.handle_request("HEAD")

    def do_OPTIONS(self) -> None:
        # No cross-origin access: a preflight gets no CORS headers.
        self.send_json(405, {"error": "method not allowed"})

    def handle_request(self, method: str) -> None:
        url = urllib.parse.urlsplit(self.path)
        path = url.path
        # The API takes no request bodies: one is read and dropped, and a
        # large or unreadable one ends the connection after the answer.
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            length = -1
        if 0 < length <= MAX_BODY_BYTES:
            self.rfile.read(length)
        elif length:
            self.close_connection = True
        if path in ("/", "/ui"):
            self.redirect(PREFIX)
            return
        if path.startswith(PREFIX):
            found = static_file(path) if method in ("GET", "HEAD") else None
            if found is None:
                self.send_json(404, {"error": f"no such file: {path}"})
                return
            self.send(200, found[0], found[1], head=method == "HEAD")
            return
        if not self.authorized():
            self.send_json(401, {"error": "invalid bearer token"},
                           {"WWW-Authenticate": "Bearer"})
            return
        try:
            answer = route(self.server.api, method, path,
                           urllib.parse.parse_qs(url.query))
        except ApiError as e:
            self.send_json(e.status, {"error": str(e)})
            return
        self.send_json(200, answer)

    def authorized(self) -> bool:
        scheme, _, credential = self.headers.get("Authorization", "").partition(" ")
        return scheme.lower() == "bearer" and hmac.compare_digest(
            credential.strip().encode(), self.server.token.encode())

    def redirect(self, location: str) -> None:
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def send_json(self, status: int, value: object,
                  headers: dict[str, str] | None = None) -> None:
        body = json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()
        self.send(status, body, "application/json", headers)

    def send(self, status: int, body: bytes, content_type: str,
             headers: dict[str, str] | None = None, head: bool = False) -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for key, value in {**SECURITY_HEADERS, **(headers or {})}.items():
            self.send_header(key, value)
        self.end_headers()
        if not head:
            self.wfile.write(body)


class DashboardServer(http.server.ThreadingHTTPServer):
    """The dashboard of the engine in `data_dir` on 127.0.0.1:`port` (0
    picks a free port); `token` is the bearer token of the API."""

    daemon_threads = True

    def __init__(self, data_dir: str | None = None, port: int = DEFAULT_PORT,
                 token: str | None = None, verbose: bool = False) -> None:
        self.api = Api(Control(data_dir))
        self.token = token or secrets.token_urlsafe(24)
        self.verbose = verbose
        super().__init__(("127.0.0.1", port), Handler)

    @property
    def url(self) -> str:
        host, port = cast("tuple[str, int]", self.server_address[:2])
        return f"http://{host}:{port}{PREFIX}#token={self.token}"


def command_index(argv: Sequence[str]) -> int | None:
    """Where the command word stands in `argv` (the `quor` command's
    arguments): the first word that is neither an option nor the value of
    --dir; None when there is none."""
    skip = False
    for i, arg in enumerate(argv):
        if skip:
            skip = False
        elif arg == "--dir":
            skip = True
        elif not arg.startswith("-"):
            return i
    return None


def wanted(argv: Sequence[str]) -> bool:
    """True when `argv` names the dashboard command."""
    i = command_index(argv)
    return i is not None and argv[i] == "dashboard"


def main(argv: list[str]) -> int:
    """`quor [--dir DIR] dashboard [--port P]`: serves until interrupted."""
    parser = argparse.ArgumentParser(
        prog="quor dashboard",
        description="Serve the web dashboard of the running engine on loopback.")
    parser.add_argument("--dir", metavar="DIR", help="data directory (as for every command)")
    parser.add_argument("--port", type=int, default=DEFAULT_PORT,
                        help=f"TCP port on 127.0.0.1 (default {DEFAULT_PORT}; 0 picks one)")
    parser.add_argument("--verbose", action="store_true", help="log every request")
    # The other commands' output options mean nothing here.
    i = command_index(argv)
    rest = argv[:i] + argv[i + 1:] if i is not None else list(argv)
    args = parser.parse_args([a for a in rest if a not in ("--json", "--utc")])
    if not 0 <= args.port <= 65535:
        parser.error("--port must be from 0 to 65535")
    try:
        server = DashboardServer(args.dir, args.port, verbose=args.verbose)
    except OSError as e:
        print(f"quor: cannot listen on 127.0.0.1:{args.port}: {e.strerror or e}",
              file=sys.stderr)
        return 1
    print(f"dashboard of {server.api.control.data_dir} on {server.url}", flush=True)
    serve_until_stopped(server)
    return 0
