"""Durable state of the service: timers, runs, their lease history, the
registered workers and the fencing counter, in SQLite or PostgreSQL.

Every operation is one database transaction and runs on a thread of the
store's executor (the HTTP side stays asynchronous). A timer has at most
one open run: "pending" (waiting for its due instant, a retry or a lease
that ran out) or "leased". Leasing takes the oldest due run whose task the
worker serves, gives it a fencing token from one counter that only grows,
and records a history entry per lease. A report is accepted only with the
run's current token, so the holder of an older lease changes nothing.
"""

from __future__ import annotations

import contextlib
import json
import sqlite3
import threading
import time
import uuid
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Any, Iterator

import quor

from .schedule import Timer, first_fire, next_regular_fire

# Answers of history() hold at most this many entries, the newest ones.
HISTORY_LIMIT = 100
HISTORY_MAX_LIMIT = 10000


class StoreError(Exception):
    """A refusal with an HTTP status: 400, 404 or 409."""

    def __init__(self, status: int, message: str) -> None:
        super().__init__(message)
        self.status = status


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
]

OPEN_STATES = ("pending", "leased")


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

    def answer(self) -> dict:
        return {"run_id": self.run_id, "timer": self.timer, "task": self.task,
                "payload": self.payload, "attempt": self.attempt,
                "fencing_token": self.fencing_token, "due_at": iso(self.due_at)}


class Store:
    """The dialect-neutral operations; subclasses supply connections,
    transactions and the few statements that differ."""

    placeholder = "?"
    types = {"id": "INTEGER PRIMARY KEY AUTOINCREMENT", "real": "REAL"}

    def __init__(self, threads: int) -> None:
        self.executor = ThreadPoolExecutor(max_workers=threads, thread_name_prefix="quor-store")
        self._local = threading.local()
        self._conns_lock = threading.Lock()
        self._conns: list[Any] = []  # every connection the threads opened

    # -- dialect hooks ----------------------------------------------------
    def _connect(self):
        raise NotImplementedError

    @contextlib.contextmanager
    def _transaction(self, conn) -> Iterator[Any]:
        raise NotImplementedError

    def _next_token(self, cur) -> int:
        raise NotImplementedError

    def _claim(self, cur, tasks: list[str], now: float):
        raise NotImplementedError

    def _lock_schema(self, cur) -> None:
        pass

    def _lock_timer(self, cur, name: str) -> None:
        pass

    def _create_version_table(self, cur) -> None:
        cur.execute("CREATE TABLE IF NOT EXISTS schema_version (version BIGINT NOT NULL)")

    # -- plumbing -----------------------------------------------------------
    def _conn(self):
        conn = getattr(self._local, "conn", None)
        if conn is None:
            conn = self._local.conn = self._connect()
            with self._conns_lock:
                self._conns.append(conn)
        return conn

    @contextlib.contextmanager
    def tx(self) -> Iterator[Any]:
        with self._transaction(self._conn()) as cur:
            yield cur

    def _x(self, cur, sql: str, params: tuple = ()):
        if self.placeholder != "?":
            sql = sql.replace("?", self.placeholder)
        cur.execute(sql, params)
        return cur

    def close(self) -> None:
        """Waits for the operations in progress, then closes every
        connection."""
        self.executor.shutdown(wait=True)
        with self._conns_lock:
            conns, self._conns = self._conns, []
        for conn in conns:
            conn.close()

    # -- schema -------------------------------------------------------------
    def migrate(self) -> int:
        """Creates or upgrades the schema; returns the version in force."""
        with self.tx() as cur:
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
            self._x(cur, "UPDATE schema_version SET version = ?", (len(MIGRATIONS),))
        return len(MIGRATIONS)

    # -- timers -------------------------------------------------------------
    def put_timer(self, timer: Timer, now: float) -> dict:
        """Creates or updates a timer. A changed schedule drops the timer's
        pending run (a retry included) and arms the first fire of the new
        one; a leased run finishes under its lease."""
        with self.tx() as cur:
            self._lock_timer(cur, timer.name)
            old = self._x(cur, "SELECT kind, value, timezone, max_attempts, registered_at "
                               "FROM timers WHERE name = ?", (timer.name,)).fetchone()
            payload = None if timer.payload is None else json.dumps(timer.payload)
            if old is None:
                self._x(cur, "INSERT INTO timers (name, task, payload, kind, value, timezone, "
                             "max_attempts, registered_at, created_at, updated_at) "
                             "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                        (timer.name, timer.task, payload, timer.kind, timer.value,
                         timer.timezone, timer.max_attempts, now, now, now))
                rearm = True
            else:
                # An "after" timer counts from its latest registration, so
                # registering it again starts it afresh.
                rearm = (timer.kind == "after" or
                         tuple(old[:4]) != (timer.kind, timer.value, timer.timezone,
                                            timer.max_attempts))
                registered = now if rearm else old[4]
                self._x(cur, "UPDATE timers SET task = ?, payload = ?, kind = ?, value = ?, "
                             "timezone = ?, max_attempts = ?, registered_at = ?, updated_at = ? "
                             "WHERE name = ?",
                        (timer.task, payload, timer.kind, timer.value, timer.timezone,
                         timer.max_attempts, registered, now, timer.name))
            if rearm:
                self._x(cur, "DELETE FROM runs WHERE timer = ? AND state = 'pending'",
                        (timer.name,))
                due = first_fire(timer, now)
                if due is not None:
                    self._insert_run(cur, timer.name, due)
            return self._timer_view(cur, timer.name, now)

    def _insert_run(self, cur, timer: str, due: float) -> None:
        self._x(cur, "INSERT INTO runs (run_id, timer, attempt, state, due_at) "
                     "VALUES (?, ?, 1, 'pending', ?)", (new_run_id(), timer, due))

    _TIMER_COLUMNS = ("t.name, t.task, t.payload, t.kind, t.value, t.timezone, t.max_attempts, "
                      "t.created_at, t.updated_at, t.last_run_at, t.last_outcome, t.last_error, "
                      "r.state, r.due_at, r.attempt, r.lease_expires")
    # The timer's open run: the earliest one, should a leased run of an
    # earlier definition still be out while its successor waits.
    _OPEN_RUN = ("LEFT JOIN runs r ON r.run_id = (SELECT o.run_id FROM runs o "
                 "WHERE o.timer = t.name AND o.state IN ('pending', 'leased') "
                 "ORDER BY o.state DESC, o.due_at LIMIT 1)")

    @staticmethod
    def _view(row, now: float) -> dict:
        (name, task, payload, kind, value, timezone, max_attempts, created, updated,
         last_run, last_outcome, last_error, run_state, due, attempt, expires) = row
        if run_state == "leased":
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
            "next_run_at": iso(due) if run_state == "pending" else None,
            "attempt": attempt if run_state is not None else None,
            "last_run_at": iso(last_run),
            "last_outcome": last_outcome,
            "last_error": last_error,
            "created_at": iso(created),
            "updated_at": iso(updated),
        }

    def _timer_view(self, cur, name: str, now: float) -> dict:
        row = self._x(cur, f"SELECT {self._TIMER_COLUMNS} FROM timers t {self._OPEN_RUN} "
                           "WHERE t.name = ?", (name,)).fetchone()
        if row is None:
            raise StoreError(404, f"timer {name} not found")
        return self._view(row, now)

    def get_timer(self, name: str) -> dict:
        with self.tx() as cur:
            return self._timer_view(cur, name, time.time())

    def list_timers(self) -> list[dict]:
        now = time.time()
        with self.tx() as cur:
            rows = self._x(cur, f"SELECT {self._TIMER_COLUMNS} FROM timers t {self._OPEN_RUN} "
                                "ORDER BY t.name").fetchall()
            return [self._view(row, now) for row in rows]

    def history(self, name: str, limit: int = HISTORY_LIMIT) -> list[dict]:
        with self.tx() as cur:
            if self._x(cur, "SELECT 1 FROM timers WHERE name = ?", (name,)).fetchone() is None:
                raise StoreError(404, f"timer {name} not found")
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

    # -- workers and leases ---------------------------------------------------
    def register(self, worker_id: str, tasks: list[str], lease_seconds: float) -> None:
        text = json.dumps(sorted(set(tasks)))
        with self.tx() as cur:
            self._x(cur, "INSERT INTO workers (worker_id, tasks, lease_seconds) VALUES (?, ?, ?) "
                         "ON CONFLICT (worker_id) DO UPDATE SET tasks = excluded.tasks, "
                         "lease_seconds = excluded.lease_seconds "
                         "WHERE workers.tasks <> excluded.tasks "
                         "OR workers.lease_seconds <> excluded.lease_seconds",
                    (worker_id, text, lease_seconds))

    def lease_seconds(self, worker_id: str) -> float | None:
        with self.tx() as cur:
            row = self._x(cur, "SELECT lease_seconds FROM workers WHERE worker_id = ?",
                          (worker_id,)).fetchone()
        return None if row is None else float(row[0])

    def lease(self, worker_id: str, tasks: list[str], lease_seconds: float,
              now: float) -> tuple[Lease | None, float | None]:
        """Leases the oldest due run of one of `tasks`. Returns the lease, or
        None and the instant the next run of those tasks falls due (or a
        lease runs out), when known."""
        if not tasks:
            return None, None
        with self.tx() as cur:
            row = self._claim(cur, tasks, now)
            if row is None:
                upcoming = self._next_due(cur, tasks)
                return None, upcoming
            run_id, timer, attempt, state, due, old_token, task, payload = row
            if state == "leased":
                # The previous holder's lease ran out: its entry says so, and
                # its token is no longer current.
                self._x(cur, "UPDATE history SET outcome = 'expired', finished_at = ? "
                             "WHERE run_id = ? AND fencing_token = ?",
                        (now, run_id, old_token))
            token = self._next_token(cur)
            self._x(cur, "UPDATE runs SET state = 'leased', worker_id = ?, fencing_token = ?, "
                         "lease_expires = ? WHERE run_id = ?",
                    (worker_id, token, now + lease_seconds, run_id))
            self._x(cur, "INSERT INTO history (timer, run_id, attempt, worker_id, fencing_token, "
                         "due_at, started_at, outcome) VALUES (?, ?, ?, ?, ?, ?, ?, 'running')",
                    (timer, run_id, attempt, worker_id, token, due, now))
            return Lease(run_id, timer, task, None if payload is None else json.loads(payload),
                         attempt, token, due, expired=state == "leased"), None

    def report(self, run_id: str, worker_id: str, token: int, error: str | None,
               now: float) -> dict:
        """Settles a leased run: success, or failure with a retry or the
        end. Refused with 409 unless worker and token hold the current
        lease."""
        with self.tx() as cur:
            row = self._x(cur, "SELECT timer, attempt, state, worker_id, fencing_token "
                               "FROM runs WHERE run_id = ?" + self._for_update,
                          (run_id,)).fetchone()
            if row is None:
                raise StoreError(404, f"run {run_id} not found")
            timer, attempt, state, holder, current = row
            if state != "leased" or current != token or holder != worker_id:
                raise StoreError(409, f"stale fencing token {token} for run {run_id}")
            self._lock_timer(cur, timer)
            spec = self._x(cur, "SELECT kind, value, timezone, max_attempts, registered_at "
                                "FROM timers WHERE name = ?", (timer,)).fetchone()
            outcome = "succeeded" if error is None else "failed"
            self._x(cur, "UPDATE history SET outcome = ?, error = ?, finished_at = ? "
                         "WHERE run_id = ? AND fencing_token = ?",
                    (outcome, error, now, run_id, token))
            final = outcome
            delay = None
            if error is not None and spec is not None:
                delay = quor._retry_delay(min(int(spec[3]), 0xFFFFFFFF), attempt)
            if delay is not None:
                self._x(cur, "UPDATE runs SET state = 'pending', attempt = ?, due_at = ?, "
                             "worker_id = NULL, lease_expires = NULL WHERE run_id = ?",
                        (attempt + 1, now + delay, run_id))
            else:
                final = "succeeded" if error is None else "dead"
                self._x(cur, "UPDATE runs SET state = ?, finished_at = ?, lease_expires = NULL "
                             "WHERE run_id = ?", (final, now, run_id))
            if spec is not None:
                self._x(cur, "UPDATE timers SET last_run_at = ?, last_outcome = ?, "
                             "last_error = ? WHERE name = ?", (now, final, error, timer))
                if delay is None:
                    self._arm_next(cur, timer, spec, now)
            return {"run_id": run_id, "outcome": final, "attempt": attempt,
                    "next_attempt_at": iso(now + delay) if delay is not None else None}

    _for_update = ""

    def lease_started(self, run_id: str, token: int) -> tuple[str, float] | None:
        """The timer and start of the lease `token` of a run (for metrics)."""
        with self.tx() as cur:
            row = self._x(cur, "SELECT timer, started_at FROM history "
                               "WHERE run_id = ? AND fencing_token = ?",
                          (run_id, token)).fetchone()
        return None if row is None else (row[0], float(row[1]))

    def _arm_next(self, cur, name: str, spec, now: float) -> None:
        """The next regular fire of a recurring timer, unless the timer
        already has an open run (it was redefined meanwhile)."""
        kind, value, timezone, max_attempts, registered = spec
        if self._x(cur, "SELECT 1 FROM runs WHERE timer = ? AND state IN ('pending', 'leased')",
                   (name,)).fetchone() is not None:
            return
        due = next_regular_fire(kind, value, timezone, now, registered)
        if due is not None:
            self._insert_run(cur, name, due)

    def _next_due(self, cur, tasks: list[str]) -> float | None:
        raise NotImplementedError


class SQLiteStore(Store):
    """One file, WAL mode, full sync: a committed change survives a crash
    of the process or the machine. One thread does all the work, which is
    what SQLite's single writer wants anyway."""

    def __init__(self, path: str) -> None:
        super().__init__(threads=1)
        self.path = path

    def _connect(self):
        conn = sqlite3.connect(self.path, isolation_level=None, timeout=30.0,
                               check_same_thread=False)
        conn.execute("PRAGMA journal_mode = WAL")
        conn.execute("PRAGMA synchronous = FULL")
        conn.execute("PRAGMA busy_timeout = 30000")
        return conn

    @contextlib.contextmanager
    def _transaction(self, conn):
        cur = conn.cursor()
        cur.execute("BEGIN IMMEDIATE")
        try:
            yield cur
        except BaseException:
            cur.execute("ROLLBACK")
            raise
        cur.execute("COMMIT")

    def _next_token(self, cur) -> int:
        cur.execute("UPDATE fencing SET last = last + 1 RETURNING last")
        return cur.fetchone()[0]

    def migrate(self) -> int:
        version = super().migrate()
        with self.tx() as cur:
            cur.execute("CREATE TABLE IF NOT EXISTS fencing (last INTEGER NOT NULL)")
            if cur.execute("SELECT 1 FROM fencing").fetchone() is None:
                cur.execute("INSERT INTO fencing (last) VALUES (0)")
        return version

    _TASKS = "t.task IN (SELECT value FROM json_each(?))"

    def _claim(self, cur, tasks, now):
        return cur.execute(
            "SELECT r.run_id, r.timer, r.attempt, r.state, r.due_at, r.fencing_token, t.task, "
            "t.payload FROM runs r JOIN timers t ON t.name = r.timer "
            f"WHERE {self._TASKS} AND ((r.state = 'pending' AND r.due_at <= ?) "
            "OR (r.state = 'leased' AND r.lease_expires <= ?)) "
            "ORDER BY r.due_at LIMIT 1", (json.dumps(tasks), now, now)).fetchone()

    def _next_due(self, cur, tasks):
        row = cur.execute(
            "SELECT MIN(CASE WHEN r.state = 'pending' THEN r.due_at ELSE r.lease_expires END) "
            f"FROM runs r JOIN timers t ON t.name = r.timer WHERE {self._TASKS} "
            "AND r.state IN ('pending', 'leased')", (json.dumps(tasks),)).fetchone()
        return row[0] if row else None


class PostgresStore(Store):
    """Several service instances may share one database: leasing locks the
    chosen run row and skips rows other transactions hold, so two
    instances never lease one run at once; the fencing counter is a
    sequence."""

    placeholder = "%s"
    types = {"id": "BIGSERIAL PRIMARY KEY", "real": "DOUBLE PRECISION"}
    _for_update = " FOR UPDATE"

    def __init__(self, url: str, threads: int = 4) -> None:
        super().__init__(threads=threads)
        self.url = url
        import psycopg  # noqa: F401 - fail early when the extra is missing

    def _connect(self):
        import psycopg
        return psycopg.connect(self.url, autocommit=True)

    @contextlib.contextmanager
    def _transaction(self, conn):
        with conn.transaction():
            with conn.cursor() as cur:
                yield cur

    def _lock_schema(self, cur) -> None:
        # Instances starting together migrate one after the other.
        cur.execute("SELECT pg_advisory_xact_lock(7160501)")

    def _lock_timer(self, cur, name: str) -> None:
        cur.execute("SELECT 1 FROM timers WHERE name = %s FOR UPDATE", (name,))

    def _next_token(self, cur) -> int:
        cur.execute("SELECT nextval('fencing')")
        return cur.fetchone()[0]

    def migrate(self) -> int:
        with self.tx() as cur:
            self._lock_schema(cur)
            cur.execute("CREATE SEQUENCE IF NOT EXISTS fencing")
        return super().migrate()

    def _claim(self, cur, tasks, now):
        cur.execute(
            "SELECT r.run_id, r.timer, r.attempt, r.state, r.due_at, r.fencing_token, t.task, "
            "t.payload FROM runs r JOIN timers t ON t.name = r.timer "
            "WHERE t.task = ANY(%s) AND ((r.state = 'pending' AND r.due_at <= %s) "
            "OR (r.state = 'leased' AND r.lease_expires <= %s)) "
            "ORDER BY r.due_at LIMIT 1 FOR UPDATE OF r SKIP LOCKED", (tasks, now, now))
        return cur.fetchone()

    def _next_due(self, cur, tasks):
        cur.execute(
            "SELECT MIN(CASE WHEN r.state = 'pending' THEN r.due_at ELSE r.lease_expires END) "
            "FROM runs r JOIN timers t ON t.name = r.timer WHERE t.task = ANY(%s) "
            "AND r.state IN ('pending', 'leased')", (tasks,))
        row = cur.fetchone()
        return row[0] if row else None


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
