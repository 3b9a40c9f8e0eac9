"""`quor --service URL [--token T] COMMAND ...`: the `quor` command's
look-and-steer commands against a quor-service instead of a local engine,
with the same output and exit codes. The service's answers are shown
through the same formatting as the engine's replies; `--json` prints the
service's own answer.

Standard library only, like the rest of quorctl.
"""
import argparse
import json
import os
import sys
import urllib.error
import urllib.parse
import urllib.request
from http.client import HTTPException
from collections.abc import Sequence
from typing import Any

from quorctl import ControlError, NoEngineError, NoReplyError, TokenError

TOKEN_ENV = "QUOR_SERVICE_TOKEN"
TIMEOUT = 30.0
COMMANDS = ("list", "status", "describe", "history", "next", "pause", "resume", "cancel",
            "trigger")


class ServiceControl:
    """The commands of `quorctl.Control` that a quor-service answers, each
    one HTTP request; errors raise the `ControlError` kind whose exit code
    the `quor` command uses (3 unreachable, 4 token refused, 5 no answer,
    1 the service refused the request)."""

    def __init__(self, url: str, token: str, timeout: float = TIMEOUT) -> None:
        self.url = url.rstrip("/")
        if "://" not in self.url:
            self.url = "http://" + self.url
        self.token = token
        self.timeout = timeout

    def list(self) -> Any:
        return self.request("GET", "/v1/timers")

    def status(self, name: str) -> Any:
        return self.request("GET", f"/v1/timers/{name}")

    describe = status

    def history(self, name: str, limit: int | None = None) -> Any:
        query = "" if limit is None else f"?limit={limit}"
        return self.request("GET", f"/v1/timers/{name}/history{query}")

    def next(self, name: str, count: int = 5) -> Any:
        return self.request("GET", f"/v1/timers/{name}/next?count={count}")

    def pause(self, name: str) -> Any:
        return self.request("POST", f"/v1/timers/{name}/pause")

    def resume(self, name: str) -> Any:
        return self.request("POST", f"/v1/timers/{name}/resume")

    def cancel(self, name: str) -> Any:
        return self.request("POST", f"/v1/timers/{name}/cancel")

    def trigger(self, name: str) -> Any:
        return self.request("POST", f"/v1/timers/{name}/trigger")

    def request(self, method: str, path: str) -> Any:
        # The service matches the raw path, so only what cannot go into a
        # request line unencoded is quoted (no valid name holds any of it).
        path = urllib.parse.quote(path, safe="!\"#$&'()*+,-./:;<=>?@[\\]^_`{|}~")
        req = urllib.request.Request(self.url + path, method=method,
                                     data=b"{}" if method == "POST" else None)
        req.add_header("Authorization", f"Bearer {self.token}")
        if method == "POST":
            req.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(req, timeout=self.timeout) as r:
                raw = r.read()
        except urllib.error.HTTPError as e:
            try:
                message = json.loads(e.read())["error"]
            except (ValueError, KeyError, TypeError, OSError, HTTPException):
                message = e.reason
            if e.code == 401:
                raise TokenError(f"the service at {self.url} refused the token: {message}") \
                    from None
            raise ControlError(message) from None
        except urllib.error.URLError as e:
            raise NoEngineError(f"no service reachable at {self.url} ({e.reason})") from None
        except (HTTPException, ConnectionError) as e:
            raise NoReplyError(f"the service at {self.url} closed the connection without "
                               f"an answer ({e})") from None
        except OSError as e:
            raise NoEngineError(f"no service reachable at {self.url} ({e})") from None
        try:
            return json.loads(raw)
        except ValueError:
            raise NoReplyError(f"the service at {self.url} sent an unreadable answer") from None


# ---- the service's shapes in the engine's, for the shared formatting ----

def status_shape(t: dict[str, Any]) -> dict[str, Any]:
    """A timer answer as the engine's status object."""
    outcome = t.get("last_outcome")
    if outcome is None:
        last = None
    elif outcome == "succeeded":
        last = "OK"
    else:
        last = f"FAILED: {t.get('last_error') or outcome}"
    return {"id": t["name"], "fn_name": t["task"], "state": t["state"],
            "next_run_at": t["next_run_at"], "last_run_at": t["last_run_at"],
            "last_status": last, "last_duration_ms": None, "retries_last_7d": "-",
            "next_is_retry": t["state"] == "retrying" and t["next_run_at"] is not None,
            "cannot_fire": None, "done": t["state"] == "completed"}


def describe_pairs(cli: Any, t: dict[str, Any], utc: bool) -> list[tuple[str, object]]:
    ((kind, value),) = t["schedule"].items()
    pairs: list[tuple[str, object]] = cli.status_pairs(status_shape(t), utc)
    return pairs + [
        ("schedule", f"{kind} {value}"),
        ("timezone", t["timezone"]),
        ("retry", f"{t['max_attempts']} attempts, exponential from 30s up to 1h"),
        ("payload", json.dumps(t["payload"], ensure_ascii=False)),
        ("created", cli.show_time(cli.parse_instant(t["created_at"]), utc)),
    ]


def history_shape(entries: list[dict[str, Any]]) -> list[dict[str, Any]]:
    """Lease entries as the engine's history entries: one line per lease,
    at its start, named by its outcome."""
    out: list[dict[str, Any]] = []
    for e in entries:
        event: dict[str, Any] = {"type": e["outcome"], "run_id": e["run_id"], "attempt": e["attempt"],
                 "worker": e["worker_id"], "fencing_token": e["fencing_token"]}
        if e["finished_at"]:
            event["finished"] = e["finished_at"]
        if e["error"]:
            event["error"] = e["error"]
        out.append({"ts": e["started_at"], "event": event})
    return out


def call(control: ServiceControl, args: argparse.Namespace) -> Any:
    """The service's answer to one command."""
    c = args.command
    if c == "list":
        return control.list()
    if c == "history":
        return control.history(args.name, args.n)
    if c == "next":
        return control.next(args.name, 5 if args.n is None else args.n)
    return getattr(control, c)(args.name)


def human(cli: Any, args: argparse.Namespace, data: Any) -> str:
    """The answer as the engine's commands print theirs."""
    c = args.command
    if c == "list":
        return str(cli.list_table([status_shape(t) for t in data], args.utc))
    if c == "status":
        return str(cli.status_text(status_shape(data), args.utc))
    if c == "describe":
        return str(cli.fields(describe_pairs(cli, data, args.utc)))
    if c == "history":
        return str(cli.history_text(history_shape(data), args.utc))
    if c == "next":
        return "\n".join(cli.show_time(cli.parse_instant(t), args.utc) for t in data)
    if c in ("pause", "resume", "cancel"):
        return f"{data['name']}: {cli.state_text(status_shape(data))}"
    if c == "trigger":
        return f"{args.name}: triggered"
    return json.dumps(data)


# ---- the command line ----

def take_option(argv: Sequence[str], name: str) -> tuple[str | None, list[str]]:
    """(value of --name VALUE or --name=VALUE, argv without it); the last
    one given wins. A trailing --name without a value is left in argv."""
    value: str | None = None
    rest: list[str] = []
    i = 0
    while i < len(argv):
        arg = argv[i]
        if arg == name and i + 1 < len(argv):
            value = argv[i + 1]
            i += 2
            continue
        if arg.startswith(name + "="):
            value = arg[len(name) + 1:]
        else:
            rest.append(arg)
        i += 1
    return value, rest


def main(argv: Sequence[str]) -> int | None:
    """Runs `quor` against a service when argv holds --service; returns the
    exit code, or None when argv names no service."""
    url, argv = take_option(argv, "--service")
    if url is None:
        return None
    token, argv = take_option(argv, "--token")
    from quorctl import __main__ as cli

    parser = cli.build_parser()
    try:
        args = parser.parse_args(argv)
        if args.command not in COMMANDS:
            raise cli.UsageError(f"quor: error: {args.command} is not available with "
                                 f"--service (only {', '.join(COMMANDS)})")
        if getattr(args, "n", None) is not None and args.n < 0:
            raise cli.UsageError("quor: error: -n must not be negative")
    except cli.UsageError as usage:
        parser.print_usage(sys.stderr)
        print(usage, file=sys.stderr)
        return cli.USAGE_EXIT
    token = token if token is not None else os.environ.get(TOKEN_ENV, "")
    if not token:
        print(f"quor: no token for the service: give --token or set {TOKEN_ENV}",
              file=sys.stderr)
        return TokenError.exit_code
    control = ServiceControl(url, token)
    try:
        data = call(control, args)
    except ControlError as e:
        print(f"quor: {e}", file=sys.stderr)
        return e.exit_code
    if args.json:
        print(json.dumps(data, separators=(",", ":"), ensure_ascii=False))
    else:
        print(human(cli, args, data))
    return 0
