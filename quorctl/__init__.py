"""Control of a running quor engine over its local socket.

`Control` sends one command per connection to the engine that owns a data
directory and returns the reply's "data"; the `quor` command is built on it.
Standard library only.

The replies keep the control protocol's own shapes: status objects with
capitalised states ("Scheduled") and instants ending in "Z". The `quor`
command prints them in the module's vocabulary instead (see
`module_vocabulary`).
"""
from __future__ import annotations

import ipaddress
import json
import os
import pathlib
import signal
import socket
import socketserver
import time
from typing import Any, Literal, TypedDict, cast

__all__ = [
    "Control",
    "ControlError",
    "NoEngineError",
    "TokenError",
    "NoReplyError",
    "find_data_dir",
    "module_vocabulary",
    "StatusObject",
]

SOCKET_NAME = "quor.sock"
TOKEN_NAME = "quor.token"
DEFAULT_TIMEOUT = 30.0

_list = list  # the builtin, for annotations inside Control (which has a list method)

WireState = Literal["Scheduled", "Running", "Retrying", "Dead", "Orphaned", "Paused", "Cancelled"]


class StatusObject(TypedDict):
    """A status object as the engine sends it ("status", "list", "pause",
    "resume", "cancel", and "describe"'s "status")."""

    id: str
    state: WireState
    fn_name: str | None
    last_run_at: str | None
    last_duration_ms: int | None
    last_status: str | None
    next_run_at: str | None
    retries_last_7d: int
    # next_run_at is a pending retry of a failed run.
    next_is_retry: bool
    # Why a timer without a next run will not fire ("invalid cron
    # expression: ...", "at instant has passed"), else None.
    cannot_fire: str | None
    # A one-off (at, after) that has run and will not fire again.
    done: bool


class Describe(TypedDict):
    spec: dict[str, Any]
    status: StatusObject


class HistoryEntry(TypedDict):
    v: int
    ts: str
    event: dict[str, Any]


class Doctor(TypedDict):
    data_dir: str
    lock_path: str
    socket_path: str
    timers: int


# Keys whose values are instants: in status objects, log records and
# definitions.
_INSTANT_KEYS = frozenset({"ts", "at", "next_retry_at", "scheduled_at", "started_at",
                           "finished_at", "created_at", "registered_at"})


def _is_instant_key(key: str) -> bool:
    return key in _INSTANT_KEYS or key.endswith("_run_at")


def module_vocabulary(data: Any) -> Any:
    """`data` of a reply in the vocabulary of the `quor` module: states in
    lower case ("scheduled") and instants with "+00:00" instead of "Z",
    at any depth. Other values are kept."""
    if isinstance(data, list):
        return [module_vocabulary(v) for v in data]
    if not isinstance(data, dict):
        return data
    out: dict[str, Any] = {}
    for key, value in data.items():
        if key == "state" and isinstance(value, str):
            value = value.lower()
        elif _is_instant_key(key) and isinstance(value, str) and value.endswith("Z"):
            value = value[:-1] + "+00:00"
        else:
            value = module_vocabulary(value)
        out[key] = value
    return out


class ControlError(Exception):
    """An error reply from the engine; its message is the reply's text.

    The subclasses below are raised when no reply could be had at all.
    `exit_code` is what the `quor` command exits with.
    """

    exit_code = 1


class NoEngineError(ControlError):
    """No engine is running in the data directory (no socket, or nothing
    listening on it)."""

    exit_code = 3


class TokenError(ControlError):
    """The control token file cannot be read."""

    exit_code = 4


class NoReplyError(ControlError):
    """The engine closed the connection without a reply."""

    exit_code = 5


def find_data_dir(data_dir: str | os.PathLike[str] | None = None) -> pathlib.Path:
    """The data directory: `data_dir` if given, else $QUOR_HOME, else
    ./.quor when it holds the control socket, else ~/.quor."""
    if data_dir is not None:
        return pathlib.Path(data_dir)
    home = os.environ.get("QUOR_HOME")
    if home:
        return pathlib.Path(home)
    local = pathlib.Path(".quor")
    if (local / SOCKET_NAME).exists():
        return local
    return pathlib.Path("~/.quor").expanduser()


class Control:
    """A client of the engine that owns `data_dir` (found as by
    `find_data_dir`). Each method sends one command and returns the reply's
    "data"; an error reply raises `ControlError` with its message."""

    def __init__(self, data_dir: str | os.PathLike[str] | None = None,
                 timeout: float = DEFAULT_TIMEOUT) -> None:
        self.data_dir = find_data_dir(data_dir)
        self.timeout = timeout

    # ---- commands ----

    def status(self, name: str) -> StatusObject | None:
        """The timer's status object, or None when no timer has the name."""
        return cast("StatusObject | None", self.request({"cmd": "status", "name": name}))

    def list(self) -> _list[StatusObject]:
        return cast("_list[StatusObject]", self.request({"cmd": "list"}))

    def describe(self, name: str) -> Describe:
        return cast(Describe, self.request({"cmd": "describe", "name": name}))

    def history(self, name: str, limit: int | None = None) -> _list[HistoryEntry]:
        inner: dict[str, Any] = {"cmd": "history", "name": name}
        if limit is not None:
            inner["limit"] = limit
        return cast("_list[HistoryEntry]", self.request(inner))

    def next(self, name: str, count: int = 5) -> _list[str]:
        """The next fire instants, the pending retry included."""
        return cast("_list[str]", self.request({"cmd": "next", "name": name, "count": count}))

    def pause(self, name: str) -> StatusObject:
        return cast(StatusObject, self.request({"cmd": "pause", "name": name}))

    def resume(self, name: str) -> StatusObject:
        return cast(StatusObject, self.request({"cmd": "resume", "name": name}))

    def cancel(self, name: str) -> StatusObject:
        return cast(StatusObject, self.request({"cmd": "cancel", "name": name}))

    def trigger(self, name: str) -> dict[str, bool]:
        return cast("dict[str, bool]", self.request({"cmd": "trigger", "name": name}))

    def compact(self) -> dict[str, bool]:
        return cast("dict[str, bool]", self.request({"cmd": "compact"}))

    def stop(self) -> dict[str, str]:
        """Stops the engine as the program's `quor.shutdown()` would: runs
        in flight finish, then the endpoint closes. The reply comes at
        once; `wait_stopped` waits for the endpoint to close."""
        return cast("dict[str, str]", self.request({"cmd": "shutdown"}))

    def wait_stopped(self, timeout: float | None = None) -> bool:
        """Waits until the engine's endpoint has closed (its socket is
        gone), at most `timeout` seconds (default: this client's timeout).
        True when it has."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while self.socket_path.exists():
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.05)
        return True

    def doctor(self) -> Doctor:
        return cast(Doctor, self.request({"cmd": "doctor"}))

    # ---- transport ----

    @property
    def socket_path(self) -> pathlib.Path:
        return self.data_dir / SOCKET_NAME

    def check(self) -> None:
        """Raises NoEngineError or TokenError when a request could not be
        sent; connects without sending anything."""
        self._connect().close()
        self._token()

    def request(self, inner: dict[str, Any]) -> Any:
        """Sends `inner` in the token envelope; returns the reply's data."""
        sock = self._connect()
        with sock:
            line = json.dumps({"cmd": "auth", "token": self._token(), "inner": inner},
                              separators=(",", ":")) + "\n"
            reply = b""
            try:
                sock.sendall(line.encode())
                while chunk := sock.recv(65536):
                    reply += chunk
            except OSError as e:
                raise NoReplyError(f"engine in {self.data_dir} closed the connection"
                                   f" without a reply ({e.strerror or e})") from None
        if not reply.endswith(b"\n"):
            raise NoReplyError(
                f"engine in {self.data_dir} closed the connection without a reply")
        try:
            answer = json.loads(reply)
        except ValueError:
            raise NoReplyError(f"engine in {self.data_dir} sent an unreadable reply") from None
        if not isinstance(answer, dict):
            raise NoReplyError(f"engine in {self.data_dir} sent an unreadable reply")
        if answer.get("status") == "ok":
            return answer.get("data")
        raise ControlError(answer.get("message", "error reply without a message"))

    def _connect(self) -> socket.socket:
        path = self.socket_path
        if not path.exists():
            raise NoEngineError(f"no engine running in {self.data_dir} (no {SOCKET_NAME})")
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(self.timeout)
        try:
            sock.connect(str(path))
        except OSError as e:
            sock.close()
            raise NoEngineError(
                f"no engine running in {self.data_dir} ({e.strerror or e})") from None
        return sock

    def _token(self) -> str:
        path = self.data_dir / TOKEN_NAME
        try:
            token = path.read_text().strip()
        except (OSError, UnicodeDecodeError) as e:
            raise TokenError(f"cannot read the control token {path}: "
                             f"{getattr(e, 'strerror', None) or e}") from None
        if not token:
            raise TokenError(f"cannot read the control token {path}: file is empty")
        return token


def is_loopback(host: str) -> bool:
    """Whether `host` names this machine's loopback interface only (a
    server bound there cannot be reached from other machines)."""
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host.strip("[]")).is_loopback
    except ValueError:
        return False


def serve_until_stopped(server: socketserver.BaseServer) -> None:
    """Serves until Ctrl-C or SIGTERM, then closes the server; the
    commands that serve HTTP (metrics, dashboard) stop the same way."""
    def stop(signum: int, frame: object) -> None:
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, stop)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
