"""Timer definitions as POST /v1/timers receives them, checked in full
before anything is stored. Fire times come from the quor extension, so
the cron dialect, time zones, the daylight-saving rule and durations are
exactly the in-process engine's."""

from __future__ import annotations

import json
from dataclasses import dataclass
from typing import Any

import quor

KINDS = ("cron", "every", "after", "at")
# The schedule policy's options, as schedule() takes them: "overlap" a
# name, "catchup", "jitter" and "timeout" durations, "start_at" and
# "end_at" RFC 3339 instants. Stored as given; fire times apply them
# through the extension, as the engine does.
POLICY_FIELDS = ("overlap", "catchup", "jitter", "start_at", "end_at", "timeout")
FIELDS = frozenset(("name", "task", "payload", "timezone", "max_attempts") + KINDS
                   + POLICY_FIELDS)
# Fields of a timer answer that a body may carry back unchanged: the
# service owns them, so they are ignored. "schedule" is read in place of
# the four kinds.
ANSWER_ONLY = frozenset(("state", "next_run_at", "attempt", "last_run_at", "last_outcome",
                         "last_error", "created_at", "updated_at", "skipped"))
MAX_ATTEMPTS_LIMIT = 0xFFFFFFFF
# Characters a name cannot hold: the Client puts names into the request
# path as they are, so these would change or break the path. Names are
# printable ASCII otherwise, since raw non-ASCII bytes in a request line
# are refused by the HTTP parser.
_PATH_UNSAFE = set("/?#%\\")


class InvalidTimer(ValueError):
    """A body that cannot become a timer; the text says why."""


@dataclass(frozen=True)
class Timer:
    name: str
    task: str
    payload: Any
    kind: str
    value: str
    timezone: str
    max_attempts: int
    policy: str | None = None  # JSON of the options that are set, keys sorted

    def policy_dict(self) -> dict[str, str] | None:
        return policy_of(self.policy)

    @property
    def overlap(self) -> str:
        return overlap_of(self.policy)


def overlap_of(policy: str | None) -> str:
    """The stored policy's overlap: "skip" (the default), "queue" or "allow"."""
    return (policy_of(policy) or {}).get("overlap", "skip")


def policy_of(text: str | None) -> dict[str, str] | None:
    """The stored policy text as the extension takes it."""
    return None if text is None else json.loads(text)


def check_name(name: Any) -> str:
    if not isinstance(name, str) or not name:
        raise InvalidTimer("name must be a non-empty string")
    if len(name) > 200:
        raise InvalidTimer("name must be at most 200 characters")
    if any(c in _PATH_UNSAFE or not "!" <= c <= "~" for c in name):
        raise InvalidTimer(f"name {name!r} contains a character not allowed in a URL path: "
                           "names are printable ASCII without spaces and / ? # % \\")
    return name


def parse_timer(body: Any, now: float) -> Timer:
    """The timer of a POST body; raises InvalidTimer. The schedule is
    evaluated once here, so one that cannot be evaluated is refused with
    the evaluation error."""
    if not isinstance(body, dict):
        raise InvalidTimer("body must be a JSON object")
    unknown = sorted(set(body) - FIELDS - ANSWER_ONLY - {"schedule"})
    if unknown:
        raise InvalidTimer("unknown field: " + ", ".join(unknown))
    body = with_schedule_fields(body)
    name = check_name(body.get("name"))
    task = body.get("task")
    if not isinstance(task, str) or not task:
        raise InvalidTimer("task must be a non-empty string")
    timezone = body.get("timezone")
    if timezone is None:
        timezone = "UTC"
    if not isinstance(timezone, str):
        raise InvalidTimer("timezone must be a string")
    max_attempts = body.get("max_attempts", 3)
    if max_attempts is None:
        max_attempts = 3
    if (not isinstance(max_attempts, int) or isinstance(max_attempts, bool)
            or not 0 <= max_attempts <= MAX_ATTEMPTS_LIMIT):
        raise InvalidTimer(f"max_attempts must be an integer from 0 to {MAX_ATTEMPTS_LIMIT}")
    given = [k for k in KINDS if body.get(k) is not None]
    if len(given) != 1:
        raise InvalidTimer("exactly one of cron, every, after, at is required")
    kind = given[0]
    value = body[kind]
    if not isinstance(value, str):
        raise InvalidTimer(f"{kind} must be a string")
    policy = {k: body[k] for k in POLICY_FIELDS if body.get(k) is not None}
    for k, v in policy.items():
        if not isinstance(v, str):
            raise InvalidTimer(f"{k} must be a string")
    timer = Timer(name, task, body.get("payload"), kind, value, timezone, max_attempts,
                  json.dumps(policy, sort_keys=True) if policy else None)
    try:
        first = first_fire(timer, now)
        # A zero period would fire again the moment each run ends.
        if kind == "every" and first is not None and first <= now:
            raise InvalidTimer(f"every must be a positive duration: {value}")
    except ValueError as e:
        if isinstance(e, InvalidTimer):
            raise
        raise InvalidTimer(str(e)) from None
    return timer


def with_schedule_fields(body: dict) -> dict:
    """The body with a "schedule" object, as timer answers carry it
    ({"every": "1s"}), turned into its top-level field."""
    schedule = body.get("schedule")
    if schedule is None:
        return body
    if (not isinstance(schedule, dict) or len(schedule) != 1
            or next(iter(schedule)) not in KINDS):
        raise InvalidTimer("schedule must be an object with exactly one of "
                           "cron, every, after, at")
    ((kind, value),) = schedule.items()
    if any(body.get(k) is not None for k in KINDS):
        raise InvalidTimer("give the schedule either as \"schedule\" or as one of "
                           "cron, every, after, at, not both")
    return {**body, kind: value}


def fires_after(kind: str, value: str, timezone: str, after: float,
                registered_at: float, name: str | None = None,
                policy: str | None = None) -> float | None:
    """The schedule's first fire strictly after `after`; None when none.
    `policy` (the stored text) applies jitter and bounds, keyed by `name`."""
    return quor._next_fire(kind, value, timezone, after, registered_at, name=name,
                           policy=policy_of(policy))


def nominal_of(kind: str, value: str, timezone: str, after: float, registered_at: float,
               name: str | None, policy: str | None) -> float | None:
    """The nominal instant of the fire fires_after() gives for `after`,
    when it differs from the due one and matters: an `every` timer with a
    jitter, whose following fires count from it. None otherwise (the due
    instant is the one). The same evaluation without the jitter."""
    options = policy_of(policy)
    if kind != "every" or not options or "jitter" not in options:
        return None
    options = {k: v for k, v in options.items() if k != "jitter"}
    return quor._next_fire(kind, value, timezone, after, registered_at, name=name,
                           policy=options)


def first_fire(timer: Timer, now: float) -> float | None:
    """When a timer registered at `now` fires first; None when never (an
    `at` instant already past, a cron expression with no match left). An
    "after" timer fires its duration after registration, "0s" at once."""
    after = now - 0.001 if timer.kind == "after" else now
    return quor._next_fire(timer.kind, timer.value, timer.timezone, after, now,
                           name=timer.name, policy=timer.policy_dict())
