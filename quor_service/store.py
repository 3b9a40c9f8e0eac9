"""Durable state of the service: timers, runs, their lease history, the
registered workers and the fencing counter, in SQLite or PostgreSQL.

Every operation is one database transaction, run by `Store.run` on a
thread of the store's executor (the HTTP side stays asynchronous). The
operation gets the current instant read inside its transaction: on
PostgreSQL from the database's clock, so instances whose clocks disagree
still agree on due instants and lease expiry. A timer has at most
one open run: "pending" (waiting for its due instant, a retry or a lease
that ran out) or "leased". Leasing takes the oldest due run whose task the
worker serves, gives it a fencing token from one counter that only grows,
and records a history entry per lease. A report is accepted only with the
run's current token, so the holder of an older lease changes nothing.
"""

from __future__ import annotations

import contextlib
import json
import os
import sqlite3
import threading
import time
import uuid
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import dataclass
from typing import Any, Callable

import quor

from .schedule import (Timer, fires_after, first_fire, nominal_of, overlap_of, policy_of)

# Answers of history() hold at most this many entries, the newest ones.
HISTORY_LIMIT = 100
HISTORY_MAX_LIMIT = 10000


class StoreError(Exception):
    """A refusal with an HTTP status: 400, 404, 409, or 503 when the
    database cannot be reached."""

    def __init__(self, status: int, message: str) -> None:
        super().__init__(message)
        self.status = status


def unavailable(message: str) -> StoreError:
    return StoreError(503, message)


def iso(ts: float | None) -> str | None:
    """Unix seconds as RFC 3339 UTC with milliseconds, or None."""
    if ts is None:
        return None
    whole = int(ts // 1)
    millis = int(round((ts - whole) * 1000))
    if millis == 1000:
        whole, millis = whole + 1, 0
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(whole)) + f".{millis:03d}Z"


def new_run_id() -> str:
    return "run_" + uuid.uuid4().hex


# Schema versions: MIGRATIONS[i] brings a database from version i to i + 1.
# "{id}" is the auto-increment key type, "{real}" the float type and
# "{json}" the text type of each dialect.
MIGRATIONS: list[list[str]] = [
    [
        """CREATE TABLE timers (
             name TEXT PRIMARY KEY,
             task TEXT NOT NULL,
             payload TEXT,
             kind TEXT NOT NULL,
             value TEXT NOT NULL,
             timezone TEXT NOT NULL,
             max_attempts BIGINT NOT NULL,
             registered_at {real} NOT NULL,
             created_at {real} NOT NULL,
             updated_at {real} NOT NULL,
             last_run_at {real},
             last_outcome TEXT,
             last_error TEXT)""",
        """CREATE TABLE runs (
             run_id TEXT PRIMARY KEY,
             timer TEXT NOT NULL,
             attempt BIGINT NOT NULL,
             state TEXT NOT NULL,
             due_at {real} NOT NULL,
             worker_id TEXT,
             fencing_token BIGINT,
             lease_expires {real},
             finished_at {real})""",
        "CREATE INDEX runs_pending ON runs (state, due_at)",
        "CREATE INDEX runs_leased ON runs (state, lease_expires)",
        "CREATE INDEX runs_timer ON runs (timer, state)",
        """CREATE TABLE history (
             id {id},
             timer TEXT NOT NULL,
             run_id TEXT NOT NULL,
             attempt BIGINT NOT NULL,
             worker_id TEXT NOT NULL,
             fencing_token BIGINT NOT NULL,
             due_at {real} NOT NULL,
             started_at {real} NOT NULL,
             finished_at {real},
             outcome TEXT NOT NULL,
             error TEXT)""",
        "CREATE INDEX history_timer ON history (timer, id)",
        "CREATE INDEX history_lease ON history (run_id, fencing_token)",
        """CREATE TABLE workers (
             worker_id TEXT PRIMARY KEY,
             tasks TEXT NOT NULL,
             lease_seconds {real} NOT NULL)""",
    ],
    [
        # Operator controls: "active", "paused" or "cancelled".
        "ALTER TABLE timers ADD COLUMN control TEXT NOT NULL DEFAULT 'active'",
    ],
    [
        # The schedule policy's options that are set, as JSON; NULL: none.
        "ALTER TABLE timers ADD COLUMN policy TEXT",
    ],
    [
        # Run policies. The policy's overlap, for the lease query; the
        # fires skipped under it; a fire's nominal instant when its due
        # one is jittered (the next fire of "every" counts from it); the
        # deadline of a leased run under a timeout; the running instances.
        "ALTER TABLE timers ADD COLUMN overlap TEXT NOT NULL DEFAULT 'skip'",
        "ALTER TABLE timers ADD COLUMN skipped BIGINT NOT NULL DEFAULT 0",
        "ALTER TABLE runs ADD COLUMN nominal_at {real}",
        "ALTER TABLE runs ADD COLUMN deadline_at {real}",
        "CREATE INDEX runs_deadline ON runs (deadline_at) WHERE deadline_at IS NOT NULL",
        """CREATE TABLE instances (
             instance_id TEXT PRIMARY KEY,
             last_seen {real} NOT NULL)""",
    ],
]

OPEN_STATES = ("pending", "leased")
MAX_NEXT = 1000


@dataclass
class Lease:
    run_id: str
    timer: str
    task: str
    payload: Any
    attempt: int
    fencing_token: int
    due_at: float
    expired: bool = False  # it took over a lease that ran out (for metrics)
    deadline: float | None = None  # when the run times out, under a timeout

    def answer(self) -> dict:
        answer = {"run_id": self.run_id, "timer": self.timer, "task": self.task,
                  "payload": self.payload, "attempt": self.attempt,
                  "fencing_token": self.fencing_token, "due_at": iso(self.due_at)}
        if self.deadline is not None:
            answer["deadline"] = iso(self.deadline)
        return answer


@dataclass
class Outcome:
    """How a report (or a timeout) settles a leased run."""
    run_id: str
    timer: str
    attempt: int
    token: int
    error: str | None
    final: str  # "succeeded", "failed" (a retry follows) or "dead"
    delay: float | None  # seconds until the retry; None: the run ends
    has_timer: bool

    @property
    def outcome(self) -> str:
        """The lease's history outcome."""
        return "succeeded" if self.error is None else "failed"

    @property
    def run_state(self) -> str:
        """The run's state when it ends."""
        return "dead" if self.final == "failed" else self.final

    def answer(self, now: float) -> dict:
        return {"run_id": self.run_id, "outcome": self.final, "attempt": self.attempt,
                "next_attempt_at": iso(now + self.delay) if self.delay is not None else None}


class Store:
    """The dialect-neutral operations; subclasses supply connections,
    transactions and the few statements that differ.

    Operations are methods `op(cur, now, *args)`; callers run them with
    `run(op, *args)` on an executor thread."""

    placeholder = "?"
    types = {"id": "INTEGER PRIMARY KEY AUTOINCREMENT", "real": "REAL"}

    def __init__(self, threads: int) -> None:
        self.threads = threads
        self.executor = ThreadPoolExecutor(max_workers=threads, thread_name_prefix="quor-store")

    # -- dialect hooks ----------------------------------------------------
    def open(self) -> None:
        """Connects; raises when the database cannot be reached."""

    def submit(self, op: Callable[..., Any], *args: Any) -> Future:
        """`run(op, *args)` on the store's executor; the future holds its
        result."""
        return self.executor.submit(self.run, op, *args)

    def run(self, op: Callable[..., Any], *args: Any) -> Any:
        """Runs `op(cur, now, *args)` in one transaction and commits it."""
        raise NotImplementedError

    def close(self) -> None:
        raise NotImplementedError

    def _next_token(self, cur) -> int:
        raise NotImplementedError

    _TASKS = ""  # the condition on t.task, one parameter: the task names
    _SKIP_LOCKED = ""  # locks the chosen run row, skipping rows others hold

    def _tasks_param(self, tasks: list[str]) -> Any:
        return tasks

    # The two kinds of run a worker may lease: (state, column holding the
    # instant it becomes leasable).
    _LEASABLE = (("leased", "lease_expires"), ("pending", "due_at"))

    # A run is leasable only while its timer is active; a pending run of a
    # timer under overlap "queue" waits while another run of it is leased,
    # and a lease that ran out past the run's deadline is timed out by
    # settle_timeouts, not leased again.
    _MAY_LEASE = {
        "pending": "AND (t.overlap <> 'queue' OR NOT EXISTS (SELECT 1 FROM runs o "
                   "WHERE o.timer = r.timer AND o.state = 'leased'))",
        "leased": "AND (r.deadline_at IS NULL OR r.deadline_at > ?)",
    }

    def _claim_query(self, state: str, column: str, tasks: list[str],
                     now: float) -> tuple[str, tuple]:
        """The query for the first leasable run in `state`, and its
        parameters."""
        params: tuple = (now, self._tasks_param(tasks)) + ((now,) if state == "leased" else ())
        return ("SELECT r.run_id, r.timer, r.attempt, r.state, r.due_at, "
                "r.fencing_token, t.task, t.payload, r.nominal_at, t.kind, "
                "t.value, t.timezone, t.registered_at, t.policy, t.overlap "
                f"FROM runs r JOIN timers t ON t.name = r.timer WHERE r.state = '{state}' "
                f"AND r.{column} <= ? AND {self._TASKS} "
                f"AND t.control = 'active' {self._MAY_LEASE[state]} "
                f"ORDER BY r.{column} LIMIT 1{self._SKIP_LOCKED}"), params

    def _claim(self, cur, tasks: list[str], now: float) -> tuple[Any, int | None]:
        """The run to lease: one whose lease ran out, else the oldest due
        pending one; and its fencing token when the query drew it. Each
        query walks its index in order and stops at the first fit, so a
        long backlog costs no sort."""
        for state, column in self._LEASABLE:
            sql, params = self._claim_query(state, column, tasks, now)
            row = self._x(cur, sql, params).fetchone()
            if row is not None:
                return row, None
        return None, None

    def _next_due(self, cur, tasks: list[str], now: float) -> float | None:
        """When a run of `tasks` next becomes leasable (falls due or its
        lease runs out); None when none will. Index walks, as in _claim."""
        found = []
        for state, column in self._LEASABLE:
            params: tuple = (self._tasks_param(tasks),) + ((now,) if state == "leased" else ())
            row = self._x(cur, f"SELECT r.{column} FROM runs r JOIN timers t "
                               f"ON t.name = r.timer WHERE r.state = '{state}' "
                               f"AND {self._TASKS} AND t.control = 'active' "
                               f"{self._MAY_LEASE[state]} ORDER BY r.{column} LIMIT 1",
                          params).fetchone()
            if row is not None:
                found.append(row[0])
        return min(found, default=None)

    def _pipeline(self, cur):
        """A context in which statements whose results nobody reads may
        travel to the database together. (PostgreSQL runs each whole
        transaction in pipeline mode.)"""
        return contextlib.nullcontext()

    def _lock_schema(self, cur) -> None:
        pass

    def _lock_timer(self, cur, name: str) -> None:
        pass

    def _create_version_table(self, cur) -> None:
        cur.execute("CREATE TABLE IF NOT EXISTS schema_version (version BIGINT NOT NULL)")

    def _x(self, cur, sql: str, params: tuple = ()):
        if self.placeholder != "?":
            sql = sql.replace("?", self.placeholder)
        cur.execute(sql, params)
        return cur

    # -- schema -------------------------------------------------------------
    def migrate(self) -> int:
        """Creates or upgrades the schema; returns the version in force."""
        return self.run(self._migrate)

    def _migrate(self, cur, now: float) -> int:
        self._lock_schema(cur)
        self._create_version_table(cur)
        row = self._x(cur, "SELECT version FROM schema_version").fetchone()
        version = row[0] if row else 0
        if row is None:
            self._x(cur, "INSERT INTO schema_version (version) VALUES (0)")
        if version > len(MIGRATIONS):
            raise RuntimeError(f"database schema version {version} is newer than this "
                               f"quor-service understands ({len(MIGRATIONS)})")
        for steps in MIGRATIONS[version:]:
            for sql in steps:
                cur.execute(sql.format(**self.types))
        if version < 4:
            # Timers stored with an overlap before it had its own column.
            for name, policy in self._x(cur, "SELECT name, policy FROM timers "
                                             "WHERE policy IS NOT NULL").fetchall():
                if overlap_of(policy) != "skip":
                    self._x(cur, "UPDATE timers SET overlap = ? WHERE name = ?",
                            (overlap_of(policy), name))
        self._x(cur, "UPDATE schema_version SET version = ?", (len(MIGRATIONS),))
        return len(MIGRATIONS)

    # -- timers -------------------------------------------------------------
    def put_timer(self, cur, now: float, timer: Timer) -> dict:
        """Creates or updates a timer (concurrent creations of one name end
        in one timer). A changed schedule drops the timer's pending run (a
        retry included) and arms the first fire of the new one; a leased
        run finishes under its lease. A cancelled timer comes back with a
        changed definition only; a paused one stays paused."""
        payload = None if timer.payload is None else json.dumps(timer.payload)
        # Insert first: a name no row has yet cannot be locked, so two
        # creations would both insert. The loser of the insert finds the
        # winner's row, waiting for its commit, and updates it.
        created = self._x(cur, "INSERT INTO timers (name, task, payload, kind, value, timezone, "
                                "max_attempts, registered_at, created_at, updated_at, policy, "
                                "overlap) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                                "ON CONFLICT (name) DO NOTHING RETURNING name",
                          (timer.name, timer.task, payload, timer.kind, timer.value,
                           timer.timezone, timer.max_attempts, now, now, now,
                           timer.policy, timer.overlap)).fetchone()
        control = "active"
        if created is not None:
            rearm = True
        else:
            self._lock_timer(cur, timer.name)
            old = self._x(cur, "SELECT kind, value, timezone, max_attempts, registered_at, "
                               "control, policy FROM timers WHERE name = ?",
                          (timer.name,)).fetchone()
            changed = (tuple(old[:4]) + (old[6],)) != (timer.kind, timer.value, timer.timezone,
                                                       timer.max_attempts, timer.policy)
            # An "after" timer counts from its latest registration, so
            # registering it again starts it afresh.
            rearm = changed or timer.kind == "after"
            control = old[5]
            if control == "cancelled":
                # Only a changed definition revives a cancelled timer.
                rearm = changed
                control = "active" if changed else control
            registered = now if rearm else old[4]
            self._x(cur, "UPDATE timers SET task = ?, payload = ?, kind = ?, value = ?, "
                         "timezone = ?, max_attempts = ?, registered_at = ?, updated_at = ?, "
                         "control = ?, policy = ?, overlap = ? WHERE name = ?",
                    (timer.task, payload, timer.kind, timer.value, timer.timezone,
                     timer.max_attempts, registered, now, control, timer.policy,
                     timer.overlap, timer.name))
        if rearm:
            self._x(cur, "DELETE FROM runs WHERE timer = ? AND state = 'pending'",
                    (timer.name,))
            if control == "active":
                try:
                    due = first_fire(timer, now)
                except ValueError as e:
                    raise StoreError(400, str(e)) from None
                if due is not None:
                    after = now - 0.001 if timer.kind == "after" else now
                    self._insert_run(cur, timer.name, due,
                                     nominal_of(timer.kind, timer.value, timer.timezone, after,
                                                now, timer.name, timer.policy))
        return self._timer_view(cur, timer.name)

    def _insert_run(self, cur, timer: str, due: float, nominal: float | None = None) -> None:
        """A pending first attempt due at `due`; `nominal`: its nominal
        instant when that differs (see nominal_of)."""
        self._x(cur, "INSERT INTO runs (run_id, timer, attempt, state, due_at, nominal_at) "
                     "VALUES (?, ?, 1, 'pending', ?, ?)", (new_run_id(), timer, due, nominal))

    _TIMER_COLUMNS = ("t.name, t.task, t.payload, t.kind, t.value, t.timezone, t.max_attempts, "
                      "t.created_at, t.updated_at, t.last_run_at, t.last_outcome, t.last_error, "
                      "t.control, r.state, r.due_at, r.attempt, t.policy, t.skipped, "
                      "(SELECT MIN(p.due_at) FROM runs p WHERE p.timer = t.name "
                      "AND p.state = 'pending')")
    # The timer's open run: a leased one first (a run of an earlier
    # definition still out while its successor waits, or one beside the
    # next fire under overlap "queue" or "allow"), else the earliest.
    _OPEN_RUN = ("LEFT JOIN runs r ON r.run_id = (SELECT o.run_id FROM runs o "
                 "WHERE o.timer = t.name AND o.state IN ('pending', 'leased') "
                 "ORDER BY CASE o.state WHEN 'leased' THEN 0 ELSE 1 END, o.due_at LIMIT 1)")

    @staticmethod
    def _view(row) -> dict:
        (name, task, payload, kind, value, timezone, max_attempts, created, updated,
         last_run, last_outcome, last_error, control, run_state, due, attempt, policy,
         skipped, next_due) = row
        if control in ("paused", "cancelled"):
            state = control
        elif run_state == "leased":
            state = "running"
        elif run_state == "pending":
            state = "retrying" if attempt > 1 else "scheduled"
        elif last_outcome is None:
            state = "idle"  # never fired and has no fire left
        elif last_outcome == "dead":
            state = "dead"
        else:
            state = "completed"
        return {
            "name": name,
            "task": task,
            "payload": None if payload is None else json.loads(payload),
            "schedule": {kind: value},
            "timezone": timezone,
            "max_attempts": max_attempts,
            "state": state,
            # The earliest pending run: beside a leased one under overlap
            # "queue" or "allow", the next fire is armed already.
            "next_run_at": iso(next_due) if control == "active" else None,
            "attempt": attempt if run_state is not None else None,
            "last_run_at": iso(last_run),
            "last_outcome": last_outcome,
            "last_error": last_error,
            "created_at": iso(created),
            "updated_at": iso(updated),
            # The schedule policy's options that are set, as posted.
            **(policy_of(policy) or {}),
            # Fires dropped under the overlap policy, once there are any.
            **({"skipped": skipped} if skipped else {}),
        }

    def _timer_view(self, cur, name: str) -> dict:
        row = self._x(cur, f"SELECT {self._TIMER_COLUMNS} FROM timers t {self._OPEN_RUN} "
                           "WHERE t.name = ?", (name,)).fetchone()
        if row is None:
            raise StoreError(404, f"timer {name} not found")
        return self._view(row)

    def get_timer(self, cur, now: float, name: str) -> dict:
        return self._timer_view(cur, name)

    def list_timers(self, cur, now: float) -> list[dict]:
        rows = self._x(cur, f"SELECT {self._TIMER_COLUMNS} FROM timers t {self._OPEN_RUN} "
                            "ORDER BY t.name").fetchall()
        return [self._view(row) for row in rows]

    def history(self, cur, now: float, name: str, limit: int = HISTORY_LIMIT) -> list[dict]:
        self._timer_row(cur, name, "control")
        rows = self._x(cur, "SELECT run_id, attempt, worker_id, fencing_token, due_at, "
                            "started_at, finished_at, outcome, error FROM history "
                            "WHERE timer = ? ORDER BY id DESC LIMIT ?",
                       (name, limit)).fetchall()
        out = []
        for run_id, attempt, worker, token, due, started, finished, outcome, error in rows:
            out.append({"run_id": run_id, "attempt": attempt, "worker_id": worker,
                        "fencing_token": token, "due_at": iso(due),
                        "started_at": iso(started), "finished_at": iso(finished),
                        "outcome": outcome, "error": error})
        out.reverse()
        return out

    def _timer_row(self, cur, name: str, columns: str, lock: bool = False):
        """The named columns of a timer; 404 when there is none."""
        if lock:
            self._lock_timer(cur, name)
        row = self._x(cur, f"SELECT {columns} FROM timers WHERE name = ?", (name,)).fetchone()
        if row is None:
            raise StoreError(404, f"timer {name} not found")
        return row

    def _open_run(self, cur, name: str):
        """(run_id, state, attempt) of the timer's open run, a leased one
        first; None when there is none."""
        return self._x(cur, "SELECT run_id, state, attempt FROM runs WHERE timer = ? "
                            "AND state IN ('pending', 'leased') "
                            "ORDER BY CASE state WHEN 'leased' THEN 0 ELSE 1 END, due_at "
                            "LIMIT 1", (name,)).fetchone()

    # -- operator controls ---------------------------------------------------
    def _set_control(self, cur, name: str, control: str, now: float) -> None:
        self._x(cur, "UPDATE timers SET control = ?, updated_at = ? WHERE name = ?",
                (control, now, name))
        # Due runs and waiting retries are dropped; a leased run finishes
        # under its lease and arms nothing.
        self._x(cur, "DELETE FROM runs WHERE timer = ? AND state = 'pending'", (name,))

    def pause(self, cur, now: float, name: str) -> dict:
        (control,) = self._timer_row(cur, name, "control", lock=True)
        if control == "cancelled":
            raise StoreError(409, f"timer is cancelled: {name}")
        if control != "paused":
            self._set_control(cur, name, "paused", now)
        return self._timer_view(cur, name)

    def cancel(self, cur, now: float, name: str) -> dict:
        (control,) = self._timer_row(cur, name, "control", lock=True)
        if control != "cancelled":
            self._set_control(cur, name, "cancelled", now)
        return self._timer_view(cur, name)

    def resume(self, cur, now: float, name: str) -> dict:
        """Lets a paused timer fire again, armed from now: its next fire
        after this instant (a one-off whose instant passed meanwhile has
        none)."""
        kind, value, timezone, registered, control, policy = self._timer_row(
            cur, name, "kind, value, timezone, registered_at, control, policy", lock=True)
        if control == "cancelled":
            raise StoreError(409, f"timer is cancelled: {name}")
        if control == "paused":
            self._x(cur, "UPDATE timers SET control = 'active', updated_at = ? WHERE name = ?",
                    (now, name))
            if not self._has_next(cur, name, overlap_of(policy)):
                try:
                    due = fires_after(kind, value, timezone, now, registered, name, policy)
                    nominal = nominal_of(kind, value, timezone, now, registered, name, policy)
                except ValueError:
                    due = None  # its zone left the system: no further fire
                if due is not None:
                    self._insert_run(cur, name, due, nominal)
        return self._timer_view(cur, name)

    def trigger(self, cur, now: float, name: str) -> dict:
        """One run now: the pending run (a waiting retry included) falls
        due at once, taking the place of the next regular fire; a timer
        without one gets a new run. Refused while a run is leased."""
        (control,) = self._timer_row(cur, name, "control", lock=True)
        if control != "active":
            raise StoreError(409, f"timer is {control}: {name}")
        run = self._open_run(cur, name)
        if run is not None and run[1] == "leased":
            raise StoreError(409, f"timer {name} has a run in progress")
        if run is not None:
            self._x(cur, "UPDATE runs SET due_at = ? WHERE run_id = ?", (now, run[0]))
        else:
            self._insert_run(cur, name, now)
        return self._timer_view(cur, name)

    def next_fires(self, cur, now: float, name: str, count: int) -> list[str]:
        """The timer's next `count` fire instants: its pending run first (a
        waiting retry included), then the schedule's fires after it."""
        kind, value, timezone, registered, policy = self._timer_row(
            cur, name, "kind, value, timezone, registered_at, policy")
        out: list[float] = []
        due = self._x(cur, "SELECT MIN(due_at) FROM runs WHERE timer = ? AND state = 'pending'",
                      (name,)).fetchone()[0]
        if due is not None:
            out.append(due)
        t = due if due is not None else now
        while len(out) < count:
            try:
                t = fires_after(kind, value, timezone, t, registered, name, policy)
            except ValueError as e:
                raise StoreError(400, str(e)) from None
            if t is None:
                break
            out.append(t)
        return [iso(t) for t in out]

    def delete(self, cur, now: float, name: str) -> dict:
        """Removes a timer with its runs and history. Refused while a run
        is leased, so that its report still finds the run."""
        self._timer_row(cur, name, "control", lock=True)
        run = self._open_run(cur, name)
        if run is not None and run[1] == "leased":
            raise StoreError(409, f"timer {name} has a run in progress; cancel it and "
                                  "delete it once the run has finished")
        for table in ("history", "runs"):
            self._x(cur, f"DELETE FROM {table} WHERE timer = ?", (name,))
        self._x(cur, "DELETE FROM timers WHERE name = ?", (name,))
        return {"name": name, "deleted": True}

    # -- workers and leases ---------------------------------------------------
    def register(self, cur, now: float, worker_id: str, tasks: list[str],
                 lease_seconds: float) -> None:
        text = json.dumps(sorted(set(tasks)))
        self._x(cur, "INSERT INTO workers (worker_id, tasks, lease_seconds) VALUES (?, ?, ?) "
                     "ON CONFLICT (worker_id) DO UPDATE SET tasks = excluded.tasks, "
                     "lease_seconds = excluded.lease_seconds "
                     "WHERE workers.tasks <> excluded.tasks "
                     "OR workers.lease_seconds <> excluded.lease_seconds",
                (worker_id, text, lease_seconds))

    def lease_seconds(self, cur, now: float, worker_id: str) -> float | None:
        row = self._x(cur, "SELECT lease_seconds FROM workers WHERE worker_id = ?",
                      (worker_id,)).fetchone()
        return None if row is None else float(row[0])

    def lease(self, cur, now: float, worker_id: str, tasks: list[str],
              lease_seconds: float, upcoming: bool = True) -> tuple[Lease | None, float | None]:
        """Leases the oldest due run of one of `tasks`. Returns the lease, or
        None and the seconds until the next run of those tasks falls due
        (or a lease runs out), when known.

        Under a timeout the lease carries the run's deadline, counted from
        now. Under overlap "queue" or "allow" the timer's next regular fire
        is armed as its fire is leased, at its nominal time. `upcoming`
        False spares looking for the next due instant."""
        if not tasks:
            return None, None
        row, token = self._claim(cur, tasks, now)
        if row is None:
            due = self._next_due(cur, tasks, now) if upcoming else None
            return None, None if due is None else max(0.0, due - now)
        (run_id, timer, attempt, state, due, old_token, task, payload, nominal, kind, value,
         timezone, registered, policy, overlap) = row
        if overlap == "queue" and state == "pending" and not self._queue_free(cur, timer):
            return None, None  # a run of it was leased meanwhile, elsewhere
        if token is None:
            token = self._next_token(cur)
        deadline = None
        timeout = quor._run_timeout(policy_of(policy)) if policy is not None else None
        if timeout is not None:
            deadline = now + timeout[0]
        with self._pipeline(cur):
            if state == "leased":
                # The previous holder's lease ran out: its entry says so,
                # and its token is no longer current.
                self._x(cur, "UPDATE history SET outcome = 'expired', finished_at = ? "
                             "WHERE run_id = ? AND fencing_token = ?",
                        (now, run_id, old_token))
            self._x(cur, "UPDATE runs SET state = 'leased', worker_id = ?, fencing_token = ?, "
                         "lease_expires = ?, deadline_at = ? WHERE run_id = ?",
                    (worker_id, token, now + lease_seconds, deadline, run_id))
            self._x(cur, "INSERT INTO history (timer, run_id, attempt, worker_id, "
                         "fencing_token, due_at, started_at, outcome) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?, 'running')",
                    (timer, run_id, attempt, worker_id, token, due, now))
        if (overlap != "skip" and state == "pending" and attempt == 1
                and kind in ("cron", "every") and not self._has_next(cur, timer, overlap)):
            self._arm_from(cur, timer, (kind, value, timezone, registered, policy),
                           nominal if nominal is not None else due, now)
        return Lease(run_id, timer, task, None if payload is None else json.loads(payload),
                     attempt, token, due, expired=state == "leased", deadline=deadline), None

    def lease_many(self, cur, now: float, worker_id: str, tasks: list[str],
                   lease_seconds: float, count: int,
                   upcoming: bool = True) -> tuple[list[Lease], float | None]:
        """Up to `count` leases, each as lease() grants it (a run and a
        fencing token of its own); with none (and `upcoming`), the seconds
        until one may be due, as lease() answers. Leases taken earlier in the transaction
        count for the overlap policies: a timer under "skip" or "queue"
        never has two runs leased."""
        leases: list[Lease] = []
        wait = None
        while len(leases) < count:
            lease, wait = self.lease(cur, now, worker_id, tasks, lease_seconds,
                                     upcoming=upcoming and not leases)
            if lease is None:
                break
            leases.append(lease)
        return leases, None if leases else wait

    def report_many(self, cur, now: float, worker_id: str,
                    reports: list[tuple[str, int, str | None]], tasks: list[str] | None, lease_seconds: float,
                    count: int) -> tuple[list[dict | StoreError], list[Lease]]:
        """report() of each (run id, fencing token, error or None), each
        accepted or refused on its own (a refusal changes nothing), then,
        with `tasks`, lease_many() of the worker's next runs.

        The runs and their timers are read and locked in one query; the
        outcomes are written together, then each timer's next fire armed
        as report() arms it."""
        rows = self._reported(cur, list({run_id for run_id, _, _ in reports}))
        answers: list[dict | StoreError] = []
        settled: list[tuple] = []
        for run_id, token, error in reports:
            row = rows.get(run_id)
            if row is None:
                answers.append(StoreError(404, f"run {run_id} not found"))
                continue
            timer, attempt, state, holder, current, due, nominal = row[:7]
            if state != "leased" or current != token or holder != worker_id:
                answers.append(StoreError(409, f"stale fencing token {token} for run {run_id}"))
                continue
            # Settled: a second report of it in this batch is stale.
            rows[run_id] = (timer, attempt, "settled") + row[3:]
            outcome = self._outcome(now, run_id, timer, attempt, token, error, row[7:])
            settled.append((outcome, due, row[7:]))
            answers.append(outcome.answer(now))
        self._write_outcomes(cur, now, [outcome for outcome, _, _ in settled])
        self._arm_settled(cur, now, settled)
        leases: list[Lease] = []
        if tasks is not None:
            leases, _ = self.lease_many(cur, now, worker_id, tasks, lease_seconds, count,
                                        upcoming=False)
        return answers, leases

    # The run's columns report() checks and _settle() reads, of `r`.
    _RUN = "r.timer, r.attempt, r.state, r.worker_id, r.fencing_token, r.due_at, r.nominal_at"

    def _reported(self, cur, run_ids: list[str]) -> dict[str, tuple]:
        """The _RUN and _SPEC columns of these runs (those that exist),
        by run id. Where transactions run side by side, the runs are
        locked first, in run id order, then their timers in name order, so
        that reports of several runs wait for each other rather than
        deadlock. (SQLite runs one transaction at a time.)"""
        rows = {}
        for run_id in run_ids:
            row = self._x(cur, f"SELECT r.run_id, {self._RUN}, {self._SPEC} FROM runs r "
                               "JOIN timers t ON t.name = r.timer WHERE r.run_id = ?",
                          (run_id,)).fetchone()
            if row is not None:
                rows[row[0]] = tuple(row[1:])
        return rows

    def _queue_free(self, cur, timer: str) -> bool:
        """Whether a run of a timer under overlap "queue" may be leased: no
        other run of it is leased. The claim's query says so already where
        one transaction runs at a time (SQLite)."""
        return True

    def report(self, cur, now: float, run_id: str, worker_id: str, token: int,
               error: str | None) -> dict:
        """Settles a leased run: success, or failure with a retry or the
        end. Refused with 409 unless worker and token hold the current
        lease (a run that timed out is no longer leased)."""
        # The run and its timer in one round trip, both locked.
        row = self._x(cur, f"SELECT {self._RUN}, {self._SPEC} FROM runs r JOIN timers t "
                           "ON t.name = r.timer WHERE r.run_id = ?" + self._for_update,
                      (run_id,)).fetchone()
        if row is None:
            raise StoreError(404, f"run {run_id} not found")
        timer, attempt, state, holder, current, due, nominal = row[:7]
        if state != "leased" or current != token or holder != worker_id:
            raise StoreError(409, f"stale fencing token {token} for run {run_id}")
        return self._settle(cur, now, run_id, timer, attempt, token, error, due, nominal,
                            row[7:])

    # The timer's columns _settle reads, of `t`.
    _SPEC = ("t.kind, t.value, t.timezone, t.registered_at, t.policy, t.overlap, "
             "t.max_attempts, t.control")

    def _settle(self, cur, now: float, run_id: str, timer: str, attempt: int, token: int,
                error: str | None, due: float, nominal: float | None, spec=None) -> dict:
        """Records the outcome of the lease `token` of a leased run, with
        its retry or its end, and arms the timer's next fire. A paused or
        cancelled timer gets no retry and no next fire. `spec`: the
        timer's _SPEC columns, when the caller read (and locked) them."""
        if spec is None:
            spec = self._x(cur, f"SELECT {self._SPEC} FROM timers t WHERE t.name = ?"
                                + self._for_update, (timer,)).fetchone()
        outcome = self._outcome(now, run_id, timer, attempt, token, error, spec)
        self._write_outcomes(cur, now, [outcome])
        self._arm_settled(cur, now, [(outcome, due, spec)])
        return outcome.answer(now)

    @staticmethod
    def _outcome(now: float, run_id: str, timer: str, attempt: int, token: int,
                 error: str | None, spec) -> "Outcome":
        """What settling the lease `token` of a run comes to: success, a
        retry, or the end (a paused or cancelled timer gets no retry).
        `spec`: the timer's _SPEC columns, None without a timer."""
        active = spec is not None and spec[7] == "active"
        final = "succeeded" if error is None else "failed"
        delay = None
        if error is not None and spec is not None:
            delay = quor._retry_delay(min(int(spec[6]), 0xFFFFFFFF), attempt)
            if delay is None:
                final = "dead"
        if not active:
            delay = None
        return Outcome(run_id, timer, attempt, token, error, final, delay, spec is not None)

    def _write_outcomes(self, cur, now: float, outcomes: list["Outcome"]) -> None:
        """Records the outcomes: each lease's history entry, its run
        (pending again for a retry, else finished), and its timer's last
        run (the last outcome of a timer counts)."""
        with self._pipeline(cur):
            for o in outcomes:
                self._x(cur, "UPDATE history SET outcome = ?, error = ?, finished_at = ? "
                             "WHERE run_id = ? AND fencing_token = ?",
                        (o.outcome, o.error, now, o.run_id, o.token))
                if o.delay is not None:
                    self._x(cur, "UPDATE runs SET state = 'pending', attempt = ?, due_at = ?, "
                                 "nominal_at = NULL, worker_id = NULL, lease_expires = NULL, "
                                 "deadline_at = NULL WHERE run_id = ?",
                            (o.attempt + 1, now + o.delay, o.run_id))
                else:
                    self._x(cur, "UPDATE runs SET state = ?, finished_at = ?, "
                                 "lease_expires = NULL, deadline_at = NULL WHERE run_id = ?",
                            (o.run_state, now, o.run_id))
                if o.has_timer:
                    self._x(cur, "UPDATE timers SET last_run_at = ?, last_outcome = ?, "
                                 "last_error = ? WHERE name = ?", (now, o.final, o.error, o.timer))

    def _arm_settled(self, cur, now: float, settled: list[tuple["Outcome", float, Any]]) -> None:
        """Arms the next fire of each timer left without one by a settled
        run ((outcome, the run's due instant, the timer's _SPEC columns)),
        in order: the first of a timer's runs to find none armed arms it."""
        for outcome, due, spec in settled:
            if outcome.has_timer and outcome.delay is None and spec[7] == "active":
                self._arm_next(cur, outcome.timer, spec, now, due)

    def report_and_lease(self, cur, now: float, run_id: str, worker_id: str, token: int,
                         error: str | None, tasks: list[str], lease_seconds: float,
                         count: int = 1) -> tuple[dict, list[Lease]]:
        """report(), then lease_many() of the worker's next due runs in the
        same transaction: a refused report leases nothing."""
        answer = self.report(cur, now, run_id, worker_id, token, error)
        leases, _ = self.lease_many(cur, now, worker_id, tasks, lease_seconds, count,
                                    upcoming=False)
        return answer, leases

    _for_update = ""

    def settle_timeouts(self, cur, now: float,
                        limit: int = 100) -> tuple[list[tuple[str, int, dict]], float | None]:
        """Fails the leased runs whose deadline has passed with the
        engine's "timed out after ..." and retries them like any failure;
        the holder's late report is refused. Returns (run id, fencing
        token, outcome as report() answers it) of each run it settled, and
        the next deadline (None: no run has one)."""
        rows = self._x(cur, "SELECT r.run_id, r.timer, r.attempt, r.fencing_token, r.due_at, "
                            "r.nominal_at, t.policy FROM runs r JOIN timers t "
                            "ON t.name = r.timer WHERE r.state = 'leased' "
                            "AND r.deadline_at <= ? ORDER BY r.deadline_at "
                            f"LIMIT ?{self._SKIP_LOCKED}", (now, limit)).fetchall()
        specs = self._timer_specs(cur, sorted({row[1] for row in rows})) if rows else {}
        settled = []
        for run_id, timer, attempt, token, due, nominal, policy in rows:
            timeout = quor._run_timeout(policy_of(policy)) if policy is not None else None
            # A timeout dropped from the definition since the lease still
            # ends this one.
            text = timeout[1] if timeout is not None else "timed out"
            spec = specs.get(timer)
            settled.append((self._outcome(now, run_id, timer, attempt, token, text, spec),
                            due, spec))
        self._write_outcomes(cur, now, [outcome for outcome, _, _ in settled])
        self._arm_settled(cur, now, settled)
        upcoming = self._x(cur, "SELECT MIN(deadline_at) FROM runs WHERE state = 'leased' "
                                "AND deadline_at IS NOT NULL").fetchone()[0]
        return [(o.run_id, o.token, o.answer(now)) for o, _, _ in settled], upcoming

    def _timer_specs(self, cur, names: list[str]) -> dict[str, tuple]:
        """The _SPEC columns of these timers, by name, locked in name order
        (the order a batch of reports locks them in, after its runs)."""
        rows = self._x(cur, f"SELECT t.name, {self._SPEC} FROM timers t WHERE t.name IN "
                            f"({', '.join('?' * len(names))}) ORDER BY t.name" + self._for_update,
                       tuple(names)).fetchall()
        return {row[0]: tuple(row[1:]) for row in rows}

    def lease_started(self, cur, now: float, run_id: str,
                      token: int) -> tuple[str, float] | None:
        """The timer and start of the lease `token` of a run (for metrics)."""
        row = self._x(cur, "SELECT timer, started_at FROM history "
                           "WHERE run_id = ? AND fencing_token = ?",
                      (run_id, token)).fetchone()
        return None if row is None else (row[0], float(row[1]))

    def _has_next(self, cur, name: str, overlap: str) -> bool:
        """Whether the timer's next fire is armed: under overlap "skip" any
        open run stands for it; under "queue" and "allow" a pending first
        attempt (a retry goes on beside the regular fires)."""
        if overlap == "skip":
            sql = "SELECT 1 FROM runs WHERE timer = ? AND state IN ('pending', 'leased')"
        else:
            sql = "SELECT 1 FROM runs WHERE timer = ? AND state = 'pending' AND attempt = 1"
        return self._x(cur, sql + " LIMIT 1", (name,)).fetchone() is not None

    def _arm_next(self, cur, name: str, spec, now: float, run_due: float) -> None:
        """The next regular fire of a recurring timer after a run settled,
        unless one is armed already. Under overlap "skip" an `every`
        interval counts from now, and the cron fires that fell inside the
        run are counted as skipped; under "queue" and "allow" the fire was
        armed when the run was leased, so this arms only a timer left
        without one (resumed during the run)."""
        kind, value, timezone, registered, policy, overlap = spec[:6]
        if kind not in ("cron", "every") or self._has_next(cur, name, overlap):
            return
        base = run_due if overlap == "skip" and kind == "cron" and run_due < now else now
        self._arm_from(cur, name, (kind, value, timezone, registered, policy), base, now)

    def _arm_from(self, cur, name: str, spec, base: float, now: float) -> None:
        """Arms the first regular fire after `base` that is still ahead of
        `now`; the fires passed over are counted as skipped."""
        kind, value, timezone, registered, policy = spec

        def fire(after: float) -> tuple[float | None, float | None]:
            due = fires_after(kind, value, timezone, after, registered, name, policy)
            if due is None:
                return None, None
            return due, nominal_of(kind, value, timezone, after, registered, name, policy)

        skipped = 0
        try:
            due, nominal = fire(base)
            while due is not None and due <= now:
                skipped += 1
                if skipped > MAX_SKIP_WALK:
                    due, nominal = fire(now)
                    break
                due, nominal = fire(nominal if nominal is not None else due)
        except ValueError:
            # Checked at POST; a time zone removed from the system since
            # then leaves the timer without a further fire.
            return
        if skipped:
            self._x(cur, "UPDATE timers SET skipped = skipped + ? WHERE name = ?",
                    (skipped, name))
        if due is not None:
            self._insert_run(cur, name, due, nominal)

    # -- instances and catch-up -----------------------------------------------
    def start_instance(self, cur, now: float, instance_id: str) -> int:
        """Records a starting instance. When no other instance is running,
        the service was down: the catch-up pass runs (see _catch_up).
        Returns how many timers it caught up."""
        self._lock_instances(cur)
        self._x(cur, "DELETE FROM instances WHERE last_seen < ?",
                (now - INSTANCE_STALE_SECONDS,))
        alive = self._x(cur, "SELECT 1 FROM instances LIMIT 1").fetchone()
        self.heartbeat(cur, now, instance_id)
        return 0 if alive is not None else self._catch_up(cur, now)

    def heartbeat(self, cur, now: float, instance_id: str) -> None:
        self._x(cur, "INSERT INTO instances (instance_id, last_seen) VALUES (?, ?) "
                     "ON CONFLICT (instance_id) DO UPDATE SET last_seen = excluded.last_seen",
                (instance_id, now))

    def stop_instance(self, cur, now: float, instance_id: str) -> None:
        self._x(cur, "DELETE FROM instances WHERE instance_id = ?", (instance_id,))

    def _lock_instances(self, cur) -> None:
        pass

    def _catch_up(self, cur, now: float) -> int:
        """Cron and at timers with a catch-up window whose pending fire came
        due while no instance ran: the fires missed within the window since
        the later of the timer's last run and its (re)definition coalesce
        into one run, due at the latest missed instant and leasable at
        once; older misses are dropped, and a cron timer is armed at its
        next fire instead. A timer with a leased run (interrupted by the
        outage, it is leased again when its lease runs out) or a pending
        retry is left alone, as is one without the option (its missed run
        is leased when the service is back)."""
        rows = self._x(cur, "SELECT t.name, t.kind, t.value, t.timezone, t.registered_at, "
                            "t.policy, t.last_run_at, r.run_id FROM timers t JOIN runs r "
                            "ON r.timer = t.name WHERE t.control = 'active' "
                            "AND t.kind IN ('cron', 'at') AND t.policy IS NOT NULL "
                            "AND r.state = 'pending' AND r.attempt = 1 AND r.due_at <= ? "
                            "AND NOT EXISTS (SELECT 1 FROM runs o WHERE o.timer = t.name "
                            "AND o.run_id <> r.run_id AND o.state IN ('pending', 'leased'))", (now,)).fetchall()
        caught = 0
        for name, kind, value, timezone, registered, policy, last_run, run_id in rows:
            options = policy_of(policy)
            if "catchup" not in options:
                continue
            since = max(registered, last_run if last_run is not None else registered)
            try:
                missed = quor._missed_fire(kind, value, timezone, since, now, name=name,
                                           policy=options)
            except ValueError:
                continue  # the zone left the system: the run stays as it was
            if missed is not None:
                self._x(cur, "UPDATE runs SET due_at = ?, nominal_at = NULL WHERE run_id = ?",
                        (missed, run_id))
                caught += 1
            else:
                self._x(cur, "DELETE FROM runs WHERE run_id = ?", (run_id,))
                if kind == "cron":
                    self._arm_from(cur, name, (kind, value, timezone, registered, policy),
                                   now, now)
        return caught


# A run's cron fires a settling run walks past before it arms the first one
# after now without counting further.
MAX_SKIP_WALK = 10000
# An instance that has not written its heartbeat for this long is taken
# for stopped (every instance writes it each HEARTBEAT_SECONDS).
HEARTBEAT_SECONDS = 1.0
INSTANCE_STALE_SECONDS = 10.0


# Operations one SQLite transaction carries at most.
MAX_BATCH = 256
# How long a transaction waits at most for operations to join it, in
# seconds (QUOR_SERVICE_SQLITE_GATHER_MS): see SQLiteStore.
GATHER_SECONDS = float(os.environ.get("QUOR_SERVICE_SQLITE_GATHER_MS", "2")) / 1000


class SQLiteStore(Store):
    """One file, WAL mode, full sync: a committed change survives a crash
    of the process or the machine. One thread does all the work, which is
    what SQLite's single writer wants anyway; one node, so the instant is
    the local clock's, read once the write lock is held.

    Group commit: the operations that queue up while a transaction runs go
    into the next one together, each under a savepoint (a refused one
    changes nothing), and share its one sync. No operation's result is
    handed out before its transaction committed.

    The clients of one transaction answer and send their next requests
    while the sync of the next, smaller transaction runs: left alone,
    batches alternate between a few operations and many. So a transaction
    that finds fewer operations queued than the last one carried waits up
    to GATHER_SECONDS for the rest, and one sync serves them all."""

    def __init__(self, path: str) -> None:
        parent = os.path.dirname(os.path.abspath(path))
        if not os.path.isdir(parent):
            raise ValueError(f"cannot open the SQLite database {path}: "
                             f"directory {parent} does not exist")
        super().__init__(threads=1)
        self.path = path
        self._conn: sqlite3.Connection | None = None
        self._lock = threading.Lock()
        self._arrived = threading.Condition(self._lock)
        self._queued: list[tuple[Future, Callable[..., Any], tuple]] = []
        self._draining = False  # a drain is scheduled on the executor
        self._last_batch = 0  # operations the last transaction carried

    def _connect(self) -> sqlite3.Connection:
        if self._conn is None:
            conn = sqlite3.connect(self.path, isolation_level=None, timeout=30.0,
                                   check_same_thread=False)
            conn.execute("PRAGMA journal_mode = WAL")
            conn.execute("PRAGMA synchronous = FULL")
            conn.execute("PRAGMA busy_timeout = 30000")
            self._conn = conn
        return self._conn

    def run(self, op, *args):
        cur = self._connect().cursor()
        cur.execute("BEGIN IMMEDIATE")
        try:
            result = op(cur, time.time(), *args)
        except BaseException:
            cur.execute("ROLLBACK")
            raise
        cur.execute("COMMIT")
        return result

    def submit(self, op, *args):
        future: Future = Future()
        with self._lock:
            self._queued.append((future, op, args))
            if self._draining:
                self._arrived.notify()
                return future
            self._draining = True
        self.executor.submit(self._drain)
        return future

    def _drain(self) -> None:
        while True:
            with self._lock:
                if not self._queued:
                    self._draining = False
                    return
                end = time.monotonic() + GATHER_SECONDS
                while len(self._queued) < min(self._last_batch, MAX_BATCH):
                    left = end - time.monotonic()
                    if left <= 0:
                        break
                    self._arrived.wait(left)
                batch = self._queued[:MAX_BATCH]
                del self._queued[:MAX_BATCH]
                self._last_batch = len(batch)
            self._run_batch([b for b in batch if b[0].set_running_or_notify_cancel()])

    def _run_batch(self, batch) -> None:
        outcomes = []
        try:
            cur = self._connect().cursor()
            cur.execute("BEGIN IMMEDIATE")
            try:
                for future, op, args in batch:
                    cur.execute("SAVEPOINT op")
                    try:
                        outcomes.append((future, op(cur, time.time(), *args), None))
                    except Exception as e:  # noqa: BLE001 - handed to the caller
                        cur.execute("ROLLBACK TO op")
                        outcomes.append((future, None, e))
                    cur.execute("RELEASE op")
                cur.execute("COMMIT")
            except BaseException:
                if self._conn is not None and self._conn.in_transaction:
                    cur.execute("ROLLBACK")
                raise
        except Exception as e:  # noqa: BLE001 - the whole batch failed
            for future, _, _ in batch:
                future.set_exception(e)
            return
        for future, value, error in outcomes:
            if error is None:
                future.set_result(value)
            else:
                future.set_exception(error)

    def close(self) -> None:
        self.executor.shutdown(wait=True)
        if self._conn is not None:
            self._conn.close()
            self._conn = None

    def _next_token(self, cur) -> int:
        cur.execute("UPDATE fencing SET last = last + 1 RETURNING last")
        return cur.fetchone()[0]

    def _migrate(self, cur, now):
        version = super()._migrate(cur, now)
        cur.execute("CREATE TABLE IF NOT EXISTS fencing (last INTEGER NOT NULL)")
        if cur.execute("SELECT 1 FROM fencing").fetchone() is None:
            cur.execute("INSERT INTO fencing (last) VALUES (0)")
        return version

    _TASKS = "t.task IN (SELECT value FROM json_each(?))"

    def _tasks_param(self, tasks):
        return json.dumps(tasks)


# How long an operation waits for a pooled connection before answering 503.
POOL_WAIT_SECONDS = 10.0


class PostgresStore(Store):
    """Several service instances may share one database: leasing locks the
    chosen run row and skips rows other transactions hold, so two
    instances never lease one run at once; the fencing counter is a
    sequence, and every instant comes from the database's clock.

    Connections come from a pool that replaces broken ones. An operation
    that meets a broken connection before its commit was sent is run again
    once on a fresh connection; one whose commit may or may not have taken
    effect, or that finds no working connection, is refused with 503."""

    placeholder = "%s"
    types = {"id": "BIGSERIAL PRIMARY KEY", "real": "DOUBLE PRECISION"}
    _for_update = " FOR UPDATE"

    def __init__(self, url: str, threads: int = 4) -> None:
        super().__init__(threads=threads)
        self.url = url
        import psycopg
        from psycopg_pool import ConnectionPool, PoolTimeout
        self._psycopg = psycopg
        self._pool_timeout = PoolTimeout
        # Leasing walks an index in due order and stops at the first fit;
        # from the statistics of a table that filled faster than it is
        # analyzed, the planner would rather gather every due run with a
        # bitmap scan and sort them, which makes each lease cost the whole
        # backlog. The service's own connections go without bitmap scans.
        self.pool = ConnectionPool(url, min_size=threads, max_size=threads, open=False,
                                   kwargs={"autocommit": True,
                                           "options": "-c enable_bitmapscan=off"},
                                   name="quor-service")

    def open(self, timeout: float = 30.0) -> None:
        """Opens the pool, waiting until its connections are made; raises
        with the connection error when the database cannot be reached."""
        try:
            self.pool.open(wait=True, timeout=timeout)
        except self._pool_timeout:
            self.pool.close()
            # One direct attempt gives the reason the pool could not connect.
            with self._psycopg.connect(self.url, connect_timeout=10):
                pass
            raise

    def close(self) -> None:
        self.executor.shutdown(wait=True)
        self.pool.close()

    def run(self, op, *args):
        for attempt in (1, 2):
            try:
                conn = self.pool.getconn(timeout=POOL_WAIT_SECONDS)
            except self._pool_timeout:
                raise unavailable("database unavailable: no connection could be made within "
                                  f"{POOL_WAIT_SECONDS:.0f} s") from None
            committing = False
            try:
                # Pipeline mode: a statement whose result nobody reads
                # travels with the next one whose result is read (or with
                # COMMIT), so a transaction costs a round trip per query it
                # reads, not per statement.
                with conn.pipeline():
                    cur = conn.cursor()
                    cur.execute("BEGIN")
                    # The instant of the database's clock.
                    now = self._x(cur, "SELECT extract(epoch FROM clock_timestamp())::float8"
                                  ).fetchone()[0]
                    result = op(cur, now, *args)
                    committing = True
                    cur.execute("COMMIT")
                return result
            except self._psycopg.Error as e:
                if not (conn.broken or conn.closed):
                    self._rollback(conn)
                    raise
                if committing:
                    raise unavailable("database connection lost while committing: the change "
                                      f"may or may not have been stored ({one_line(e)})") from None
                if attempt == 2:
                    raise unavailable(f"database unavailable: {one_line(e)}") from None
                # The other idle connections likely broke the same way:
                # have the pool test and replace them before the retry.
                self.pool.check()
            except BaseException:
                self._rollback(conn)
                raise
            finally:
                self.pool.putconn(conn)
        raise AssertionError("unreachable")

    def _x(self, cur, sql: str, params: tuple = ()):
        # Each statement on a cursor of its own: in pipeline mode one
        # cursor's later fetch may still see an earlier statement's result.
        c = cur.connection.cursor()
        c.execute(sql.replace("?", "%s"), params)
        return c

    def _rollback(self, conn) -> None:
        try:
            conn.execute("ROLLBACK")
        except self._psycopg.Error:
            pass  # a broken connection is discarded by the pool

    def _lock_schema(self, cur) -> None:
        # Instances starting together migrate one after the other.
        cur.execute("SELECT pg_advisory_xact_lock(7160501)")

    def _lock_timer(self, cur, name: str) -> None:
        cur.execute("SELECT 1 FROM timers WHERE name = %s FOR UPDATE", (name,))

    def _lock_instances(self, cur) -> None:
        # Instances starting together decide one after the other whether
        # the service was down.
        cur.execute("SELECT pg_advisory_xact_lock(7160502)")

    def _reported(self, cur, run_ids):
        # One query: the runs locked in run id order (the CTE is read to
        # its end before the sort above the join yields a row), then their
        # timers in name order, as the timeout sweep locks them too.
        rows = self._x(cur, "WITH r AS MATERIALIZED (SELECT * FROM runs WHERE run_id = ANY(?) "
                            "ORDER BY run_id FOR UPDATE) "
                            f"SELECT r.run_id, {self._RUN}, {self._SPEC} FROM r "
                            "JOIN timers t ON t.name = r.timer ORDER BY t.name FOR UPDATE OF t",
                       (run_ids,)).fetchall()
        return {row[0]: tuple(row[1:]) for row in rows}

    def _write_outcomes(self, cur, now, outcomes):
        # One statement per table for all of them.
        if not outcomes:
            return
        with self._pipeline(cur):
            self._x(cur, "UPDATE history h SET outcome = v.outcome, error = v.error, "
                         "finished_at = ? FROM unnest(?::text[], ?::bigint[], ?::text[], "
                         "?::text[]) AS v(run_id, token, outcome, error) "
                         "WHERE h.run_id = v.run_id AND h.fencing_token = v.token",
                    (now, [o.run_id for o in outcomes], [o.token for o in outcomes],
                     [o.outcome for o in outcomes], [o.error for o in outcomes]))
            # A retry: pending again, due after its delay (NULL: the run ends).
            self._x(cur, "UPDATE runs r SET state = v.state, attempt = v.attempt, "
                         "due_at = COALESCE(v.due, r.due_at), "
                         "nominal_at = CASE WHEN v.due IS NULL THEN r.nominal_at END, "
                         "worker_id = CASE WHEN v.due IS NULL THEN r.worker_id END, "
                         "finished_at = CASE WHEN v.due IS NULL THEN ?::float8 "
                         "ELSE r.finished_at END, lease_expires = NULL, deadline_at = NULL "
                         "FROM unnest(?::text[], ?::text[], ?::bigint[], ?::float8[]) "
                         "AS v(run_id, state, attempt, due) WHERE r.run_id = v.run_id",
                    (now, [o.run_id for o in outcomes],
                     ["pending" if o.delay is not None else o.run_state for o in outcomes],
                     [o.attempt + 1 if o.delay is not None else o.attempt for o in outcomes],
                     [now + o.delay if o.delay is not None else None for o in outcomes]))
            last = {o.timer: o for o in outcomes if o.has_timer}  # a timer's last counts
            if last:
                self._x(cur, "UPDATE timers t SET last_run_at = ?, last_outcome = v.final, "
                             "last_error = v.error FROM unnest(?::text[], ?::text[], ?::text[]) "
                             "AS v(name, final, error) WHERE t.name = v.name",
                        (now, list(last), [o.final for o in last.values()],
                         [o.error for o in last.values()]))

    def _queue_free(self, cur, timer: str) -> bool:
        # The timer's row lock orders leases of its runs across instances;
        # one held elsewhere (a lease, a report, a redefinition in flight)
        # means not now, rather than a wait that could close a cycle.
        if self._x(cur, "SELECT 1 FROM timers WHERE name = ? FOR UPDATE SKIP LOCKED",
                   (timer,)).fetchone() is None:
            return False
        return self._x(cur, "SELECT 1 FROM runs WHERE timer = ? AND state = 'leased' LIMIT 1",
                       (timer,)).fetchone() is None

    def _next_token(self, cur) -> int:
        return self._x(cur, "SELECT nextval('fencing')").fetchone()[0]

    def _claim(self, cur, tasks, now):
        # Both walks and the fencing token in one round trip: the second
        # walk runs only when the first finds nothing (the limit stops the
        # union at its first row), and the token is drawn for the row
        # returned. A row skipped after drawing one leaves a gap, which
        # fencing does not mind.
        (expired, p1), (due, p2) = (self._claim_query(state, column, tasks, now)
                                    for state, column in self._LEASABLE)
        row = self._x(cur, f"WITH expired AS ({expired}), due AS ({due}) "
                           "SELECT c.*, nextval('fencing') FROM (SELECT * FROM expired "
                           "UNION ALL SELECT * FROM due) c LIMIT 1", p1 + p2).fetchone()
        return (None, None) if row is None else (row[:-1], row[-1])

    def _migrate(self, cur, now):
        self._lock_schema(cur)
        cur.execute("CREATE SEQUENCE IF NOT EXISTS fencing")
        return super()._migrate(cur, now)

    _TASKS = "t.task = ANY(?)"
    _SKIP_LOCKED = " FOR UPDATE OF r SKIP LOCKED"


def one_line(e: BaseException) -> str:
    return " ".join(str(e).split()) or type(e).__name__


def open_store(url: str) -> Store:
    """sqlite:///path/file.db (also sqlite:relative.db) or postgresql://..."""
    if url.startswith(("postgresql://", "postgres://")):
        return PostgresStore(url)
    if url.startswith("sqlite:"):
        path = url[len("sqlite:"):]
        if path.startswith("//"):
            path = path[2:]
        if not path:
            raise ValueError("sqlite URL names no file: " + url)
        return SQLiteStore(path)
    raise ValueError(f"unsupported database URL {url!r}: use sqlite:///path or postgresql://...")
