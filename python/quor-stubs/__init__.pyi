# Type information for the quor extension module.
import datetime
from collections.abc import Awaitable, Callable
from typing import Any, Literal, NotRequired, TypedDict, TypeVar, overload

__all__ = [
    "schedule",
    "start",
    "astart",
    "shutdown",
    "ashutdown",
    "status",
    "astatus",
    "list",
    "alist",
    "Client",
    "Worker",
]

_builtin_list = list

class TimerContext(TypedDict):
    timer_id: str
    run_id: str

class TimerStatus(TypedDict):
    id: str
    state: Literal["scheduled", "running", "retrying", "dead", "orphaned", "paused", "cancelled"]
    fn_name: str | None
    last_run_at: str | None
    last_duration_ms: int | None
    last_status: str | None
    # The next fire, a pending retry included.
    next_run_at: str | None
    retries_last_7d: int

# A task function takes no arguments or the context dict; it may be an
# async def function, whose coroutine is run to completion.
TaskFunction = Callable[[], Any] | Callable[[TimerContext], Any]

# schedule() takes exactly one of cron, every, after, at; any other keyword
# is ignored at run time with a UserWarning.
@overload
def schedule(
    name: str,
    *,
    fn: TaskFunction,
    cron: str,
    timezone: str = "UTC",
    max_attempts: int = 3,
    overlap: Literal["skip", "queue", "allow"] | None = None,
    catchup: str | None = None,
    jitter: str | None = None,
    start_at: datetime.datetime | str | None = None,
    end_at: datetime.datetime | str | None = None,
    timeout: str | None = None,
) -> None: ...
@overload
def schedule(
    name: str,
    *,
    fn: TaskFunction,
    every: str,
    timezone: str = "UTC",
    max_attempts: int = 3,
    overlap: Literal["skip", "queue", "allow"] | None = None,
    catchup: str | None = None,
    jitter: str | None = None,
    start_at: datetime.datetime | str | None = None,
    end_at: datetime.datetime | str | None = None,
    timeout: str | None = None,
) -> None: ...
@overload
def schedule(
    name: str,
    *,
    fn: TaskFunction,
    after: str,
    timezone: str = "UTC",
    max_attempts: int = 3,
    overlap: Literal["skip", "queue", "allow"] | None = None,
    catchup: str | None = None,
    jitter: str | None = None,
    start_at: datetime.datetime | str | None = None,
    end_at: datetime.datetime | str | None = None,
    timeout: str | None = None,
) -> None: ...
@overload
def schedule(
    name: str,
    *,
    fn: TaskFunction,
    at: datetime.datetime | str,
    timezone: str = "UTC",
    max_attempts: int = 3,
    overlap: Literal["skip", "queue", "allow"] | None = None,
    catchup: str | None = None,
    jitter: str | None = None,
    start_at: datetime.datetime | str | None = None,
    end_at: datetime.datetime | str | None = None,
    timeout: str | None = None,
) -> None: ...
def start(data_dir: str | None = None) -> None: ...
def astart(data_dir: str | None = None) -> Awaitable[None]: ...
def shutdown(timeout: float = 5.0) -> None: ...
def ashutdown(timeout: float = 5.0) -> Awaitable[None]: ...
def status(name: str) -> TimerStatus | None: ...
def astatus(name: str) -> Awaitable[TimerStatus | None]: ...
def list() -> _builtin_list[TimerStatus]: ...
def alist() -> Awaitable[_builtin_list[TimerStatus]]: ...

# ---- the remote service's JSON shapes ----

class ServiceTimer(TypedDict):
    """A timer as quor-service answers it (Client.schedule, status, list).
    Instants are RFC 3339 with "Z"."""

    name: str
    task: str
    payload: Any
    # {"cron": ...}, {"every": ...}, {"after": ...} or {"at": ...}
    schedule: dict[str, str]
    timezone: str
    max_attempts: int
    state: Literal["scheduled", "running", "retrying", "completed", "dead", "idle"]
    next_run_at: str | None
    attempt: int | None
    last_run_at: str | None
    last_outcome: Literal["succeeded", "failed", "dead"] | None
    last_error: str | None
    created_at: str
    updated_at: str
    # The schedule policy's options, present when set, as posted.
    overlap: NotRequired[Literal["skip", "queue", "allow"]]
    catchup: NotRequired[str]
    jitter: NotRequired[str]
    start_at: NotRequired[str]
    end_at: NotRequired[str]
    timeout: NotRequired[str]

class ServiceRun(TypedDict):
    """One lease of a run (Client.history), oldest first."""

    run_id: str
    attempt: int
    worker_id: str
    fencing_token: int
    due_at: str
    started_at: str
    finished_at: str | None
    outcome: Literal["running", "succeeded", "failed", "expired"]
    error: str | None

class Client:
    def __init__(self, server: str, token: str) -> None: ...
    def schedule(
        self,
        name: str,
        *,
        task: str,
        payload: Any = None,
        cron: str | None = None,
        every: str | None = None,
        after: str | None = None,
        at: datetime.datetime | str | None = None,
        timezone: str | None = None,
        max_attempts: int = 3,
        overlap: Literal["skip", "queue", "allow"] | None = None,
        catchup: str | None = None,
        jitter: str | None = None,
        start_at: str | None = None,
        end_at: str | None = None,
        timeout: str | None = None,
    ) -> ServiceTimer: ...
    def list(self) -> _builtin_list[ServiceTimer]: ...
    def status(self, name: str) -> ServiceTimer: ...
    def history(self, name: str, limit: int | None = None) -> _builtin_list[ServiceRun]: ...

_F = TypeVar("_F", bound=Callable[..., Any])

class Worker:
    def __init__(self, server: str, token: str, worker_id: str | None = None) -> None: ...
    def task(self, name: str) -> Callable[[_F], _F]: ...
    def register(self) -> None: ...
    def run_once(self, timeout: float = 20.0) -> bool: ...
    def run(self) -> None: ...
