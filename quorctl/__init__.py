"""Control of a running quor engine over its local socket.

`Control` sends one command per connection to the engine that owns a data
directory and returns the reply's "data"; the `quor` command is built on it.
Standard library only.
"""
import json
import os
import pathlib
import socket

__all__ = [
    "Control",
    "ControlError",
    "NoEngineError",
    "TokenError",
    "NoReplyError",
    "find_data_dir",
]

SOCKET_NAME = "quor.sock"
TOKEN_NAME = "quor.token"
DEFAULT_TIMEOUT = 30.0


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


def find_data_dir(data_dir=None):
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

    def __init__(self, data_dir=None, timeout=DEFAULT_TIMEOUT):
        self.data_dir = find_data_dir(data_dir)
        self.timeout = timeout

    # ---- commands ----

    def status(self, name):
        """The timer's status object, or None when no timer has the name."""
        return self.request({"cmd": "status", "name": name})

    def list(self):
        return self.request({"cmd": "list"})

    def describe(self, name):
        return self.request({"cmd": "describe", "name": name})

    def history(self, name, limit=None):
        inner = {"cmd": "history", "name": name}
        if limit is not None:
            inner["limit"] = limit
        return self.request(inner)

    def next(self, name, count=5):
        return self.request({"cmd": "next", "name": name, "count": count})

    def pause(self, name):
        return self.request({"cmd": "pause", "name": name})

    def resume(self, name):
        return self.request({"cmd": "resume", "name": name})

    def cancel(self, name):
        return self.request({"cmd": "cancel", "name": name})

    def trigger(self, name):
        return self.request({"cmd": "trigger", "name": name})

    def compact(self):
        return self.request({"cmd": "compact"})

    def stop(self):
        """Asks the engine to shut down; the reply comes before it has."""
        return self.request({"cmd": "shutdown"})

    def doctor(self):
        return self.request({"cmd": "doctor"})

    # ---- transport ----

    @property
    def socket_path(self):
        return self.data_dir / SOCKET_NAME

    def check(self):
        """Raises NoEngineError or TokenError when a request could not be
        sent; connects without sending anything."""
        self._connect().close()
        self._token()

    def request(self, inner):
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
        if answer.get("status") == "ok":
            return answer.get("data")
        raise ControlError(answer.get("message", "error reply without a message"))

    def _connect(self):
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

    def _token(self):
        path = self.data_dir / TOKEN_NAME
        try:
            token = path.read_text().strip()
        except (OSError, UnicodeDecodeError) as e:
            raise TokenError(f"cannot read the control token {path}: "
                             f"{getattr(e, 'strerror', None) or e}") from None
        if not token:
            raise TokenError(f"cannot read the control token {path}: file is empty")
        return token
