"""quor-service enforcing a timer's run policies through real HTTP, on
SQLite and PostgreSQL: overlap with a run held leased, timeout with a
worker that never reports, catch-up after the service was down, each
with a restart of the service in the middle; and two instances on one
PostgreSQL database under every overlap policy."""

from __future__ import annotations

import asyncio
import datetime as dt
import sqlite3
import threading
import time
import urllib.request

import pytest

from conftest import wait_for

pytest.importorskip("aiohttp", reason="quor-service needs the service extra")

FAST = ("--poll-wait", "0.2")


def stamp(text: str | None) -> float:
    return dt.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


def iso(ts: float) -> str:
    return dt.datetime.fromtimestamp(ts, dt.timezone.utc).isoformat()


class Svc:
    """The service under test, restartable on its database."""

    def __init__(self, start_service, db: str) -> None:
        self._start, self.db = start_service, db
        self.proc = start_service(db, *FAST)

    def restart(self) -> None:
        assert self.proc.stop() == 0
        self.proc = self._start(self.db, *FAST)

    def call(self, method: str, path: str, body=None):
        return self.proc.call(method, path, body)

    def ok(self, method: str, path: str, body=None):
        status, answer = self.call(method, path, body)
        assert status == 200, (method, path, status, answer)
        return answer

    def timer(self, name: str) -> dict:
        return self.ok("GET", f"/v1/timers/{name}")

    def history(self, name: str) -> list[dict]:
        return self.ok("GET", f"/v1/timers/{name}/history")


class RawWorker:
    """A worker speaking the API directly, so a test decides when (and
    whether) each run is reported."""

    def __init__(self, svc: Svc, worker_id: str, task: str = "job") -> None:
        self.svc, self.id, self.task = svc, worker_id, task
        svc.ok("POST", "/v1/workers/register",
               {"worker_id": worker_id, "tasks": [task], "lease_seconds": 600})

    def poll(self) -> dict | None:
        return self.svc.ok("POST", "/v1/workers/poll", {"worker_id": self.id,
                                                        "tasks": [self.task]})

    def lease(self) -> dict:
        return wait_for(self.poll)

    def report(self, lease: dict, error: str | None = None):
        body = {"worker_id": self.id, "fencing_token": lease["fencing_token"]}
        if error is not None:
            body["error"] = error
        return self.svc.call("POST", f"/v1/runs/{lease['run_id']}/"
                                     f"{'fail' if error else 'succeed'}", body)

    def nothing_for(self, seconds: float) -> None:
        """No run is leased to it for `seconds` of polling."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            assert self.poll() is None


def scrape(svc: Svc) -> str:
    req = urllib.request.Request(svc.proc.address + "/metrics")
    req.add_header("Authorization", f"Bearer {svc.proc.token}")
    with urllib.request.urlopen(req, timeout=60) as r:
        return r.read().decode()


def execute(db: str, sql: str, params: tuple = ()) -> list:
    """One statement on the service's database, beside the service, as an
    outage or an earlier day would have left the rows."""
    if db.startswith("sqlite:"):
        with sqlite3.connect(db[len("sqlite:///"):], timeout=30) as conn:
            return conn.execute(sql, params).fetchall()
    import psycopg
    with psycopg.connect(db, autocommit=True) as conn:
        cur = conn.execute(sql.replace("?", "%s"), params)
        return cur.fetchall() if cur.description else []


# -- overlap -------------------------------------------------------------------

def test_skip_arms_after_the_run_and_counts_the_cron_fires_inside_it(db, start_service):
    svc = Svc(start_service, db)
    svc.ok("POST", "/v1/timers", {"name": "tick", "task": "job", "every": "1s"})
    a, b = RawWorker(svc, "a"), RawWorker(svc, "b")
    first = a.lease()
    assert svc.timer("tick")["next_run_at"] is None  # nothing armed during the run
    svc.restart()
    b.nothing_for(2.5)
    assert a.report(first)[0] == 200
    second = b.lease()
    assert second["run_id"] != first["run_id"]
    # The interval counts from the run's end.
    assert stamp(second["due_at"]) >= stamp(svc.history("tick")[0]["finished_at"]) + 1 - 0.01

    # A cron run that has been due for three minutes passes over the fires
    # of the minutes between: counted as skipped, the next one is ahead.
    svc.ok("POST", "/v1/timers", {"name": "minutely", "task": "cron", "cron": "* * * * *"})
    assert "skipped" not in svc.timer("minutely")
    minute = time.time() // 60 * 60
    execute(db, "UPDATE runs SET due_at = ? WHERE timer = 'minutely'", (minute - 180,))
    c = RawWorker(svc, "c", "cron")
    run = c.lease()
    assert stamp(run["due_at"]) == minute - 180
    assert c.report(run)[0] == 200
    t = svc.timer("minutely")
    assert t["skipped"] in (3, 4)  # 4 when a minute began since `minute`
    assert time.time() < stamp(t["next_run_at"]) <= time.time() + 60


def test_queue_holds_one_fire_until_the_run_ends(db, start_service):
    svc = Svc(start_service, db)
    svc.ok("POST", "/v1/timers", {"name": "q", "task": "job", "every": "1s",
                                  "overlap": "queue"})
    a, b = RawWorker(svc, "a"), RawWorker(svc, "b")
    first = a.lease()
    # The next fire is armed at its nominal time as the fire is leased...
    waiting = stamp(svc.timer("q")["next_run_at"])
    assert waiting == pytest.approx(stamp(first["due_at"]) + 1, abs=0.01)
    wait_for(lambda: time.time() > waiting + 2)
    svc.restart()
    # ...and, due, waits while the run is leased.
    b.nothing_for(1.0)
    t = svc.timer("q")
    assert t["state"] == "running" and stamp(t["next_run_at"]) == waiting
    # The leased run, not the waiting fire, decides what is refused.
    assert svc.call("POST", "/v1/timers/q/trigger")[0] == 409
    assert svc.call("DELETE", "/v1/timers/q")[0] == 409
    assert a.report(first)[0] == 200
    second = b.lease()
    assert stamp(second["due_at"]) == waiting
    # The fires while it waited are dropped and counted; the next one is
    # ahead, on the grid of the first.
    t = svc.timer("q")
    assert t["skipped"] >= 2
    following = stamp(t["next_run_at"])
    assert following > time.time() - 0.5
    periods = following - stamp(first["due_at"])
    assert abs(periods - round(periods)) < 0.01
    assert b.report(second)[0] == 200


def test_allow_leases_runs_of_one_timer_side_by_side(db, start_service):
    svc = Svc(start_service, db)
    svc.ok("POST", "/v1/timers", {"name": "p", "task": "job", "every": "1s",
                                  "overlap": "allow", "max_attempts": 1})
    a, b = RawWorker(svc, "a"), RawWorker(svc, "b")
    first = a.lease()
    second = b.lease()  # while the first is still leased
    assert second["run_id"] != first["run_id"]
    assert stamp(second["due_at"]) == pytest.approx(stamp(first["due_at"]) + 1, abs=0.01)
    svc.restart()
    # Each run settles on its own, whatever the other's outcome.
    assert a.report(first, "boom")[1]["outcome"] == "dead"
    assert b.report(second)[1]["outcome"] == "succeeded"
    outcomes = {h["run_id"]: (h["outcome"], h["error"]) for h in svc.history("p")}
    assert outcomes[first["run_id"]] == ("failed", "boom")
    assert outcomes[second["run_id"]] == ("succeeded", None)
    assert svc.timer("p")["next_run_at"] is not None


# -- timeout -------------------------------------------------------------------

@pytest.mark.parametrize("restart", ["before the deadline", "across the deadline"])
def test_a_run_never_reported_times_out_and_is_retried(db, start_service, restart):
    svc = Svc(start_service, db)
    svc.ok("POST", "/v1/timers", {"name": "slow", "task": "job", "after": "0s",
                                  "timeout": "2s", "max_attempts": 2})
    w = RawWorker(svc, "w")
    lease = w.lease()
    started = svc.history("slow")[0]["started_at"]
    assert stamp(lease["deadline"]) == pytest.approx(stamp(started) + 2, abs=0.01)
    if restart == "before the deadline":
        svc.restart()
    else:
        svc.proc.stop()
        wait_for(lambda: time.time() > stamp(lease["deadline"]) + 0.5)
        svc.proc = start_service(db, *FAST)
    wait_for(lambda: svc.timer("slow")["state"] == "retrying")
    (entry,) = svc.history("slow")
    assert (entry["outcome"], entry["error"]) == ("failed", "timed out after 2s")
    assert stamp(entry["finished_at"]) >= stamp(lease["deadline"])
    # The worker's late report is refused, as for an expired lease.
    assert w.report(lease)[0] == 409
    # The retry gets a fresh deadline; the last attempt timing out is dead.
    svc.ok("POST", "/v1/timers/slow/trigger")
    retry = w.lease()
    assert retry["attempt"] == 2 and stamp(retry["deadline"]) > stamp(lease["deadline"])
    wait_for(lambda: svc.timer("slow")["state"] == "dead")
    t = svc.timer("slow")
    assert (t["last_outcome"], t["last_error"]) == ("dead", "timed out after 2s")
    assert w.report(retry)[0] == 409
    # Counted in the metrics like a reported failure.
    assert any(line.endswith(" 1.0") and 'timer="slow"' in line and 'outcome="dead"' in line
               for line in scrape(svc).splitlines() if line.startswith("quor_runs_total{"))


def test_a_run_reported_in_time_is_not_timed_out(db, start_service):
    svc = Svc(start_service, db)
    svc.ok("POST", "/v1/timers", {"name": "quick", "task": "job", "after": "0s",
                                  "timeout": "1s"})
    w = RawWorker(svc, "w")
    lease = w.lease()
    assert w.report(lease)[1]["outcome"] == "succeeded"
    wait_for(lambda: time.time() > stamp(lease["deadline"]) + 1.5)
    assert [h["outcome"] for h in svc.history("quick")] == ["succeeded"]
    # Without a timeout the lease has no deadline.
    svc.ok("POST", "/v1/timers", {"name": "plain", "task": "job", "after": "0s"})
    assert "deadline" not in w.lease()


def sleeps_in_python(seen: dict):
    def job(ctx):
        seen["deadline"] = ctx["deadline"]
        try:
            end = time.monotonic() + 120
            while time.monotonic() < end:
                time.sleep(0.02)
        except BaseException as e:
            seen["raised"] = type(e)
            raise
    return job


def awaits(seen: dict):
    async def job(ctx):
        seen["deadline"] = ctx["deadline"]
        try:
            await asyncio.sleep(120)
        except BaseException as e:
            seen["raised"] = type(e)
            raise
    return job


@pytest.mark.parametrize("make_job, raised", [(sleeps_in_python, TimeoutError),
                                              (awaits, asyncio.CancelledError)])
def test_quor_worker_stops_the_call_at_the_deadline(db, start_service, make_job, raised):
    quor = pytest.importorskip("quor")
    svc = Svc(start_service, db)
    svc.ok("POST", "/v1/timers", {"name": "slow", "task": "job", "after": "0s",
                                  "timeout": "1s", "payload": {"n": 1}})
    worker = quor.Worker(svc.proc.address, svc.proc.token, "w")
    seen: dict = {}
    worker.task("job")(make_job(seen))
    try:
        assert worker.run_once(timeout=60)
    except RuntimeError as e:
        # The service timed the run out first and refused the late report.
        assert "HTTP 409" in str(e)
    assert seen["raised"] is raised
    wait_for(lambda: svc.history("slow")[0]["outcome"] == "failed")
    (entry,) = svc.history("slow")
    assert entry["error"] == "timed out after 1s"
    deadline = seen["deadline"]
    assert deadline.tzinfo is dt.timezone.utc
    assert deadline.timestamp() == pytest.approx(stamp(entry["started_at"]) + 1, abs=0.01)


# -- catch-up ------------------------------------------------------------------

@pytest.mark.parametrize("catchup, caught", [(None, True), ("1h", True), ("5m", False)])
def test_cron_fire_missed_while_down(db, start_service, catchup, caught):
    """A daily fire ten minutes ago, missed while the service was down
    (the timer dates from an hour before): run at once when within the
    window, else dropped for the next day's. Without a window the missed
    run is leased when the service is back, as always."""
    svc = Svc(start_service, db)
    missed = (time.time() - 600) // 60 * 60
    when = time.gmtime(missed)
    body = {"name": "daily", "task": "job", "cron": f"{when.tm_min} {when.tm_hour} * * *",
            "catchup": catchup}
    svc.ok("POST", "/v1/timers", body)
    assert stamp(svc.timer("daily")["next_run_at"]) == missed + 86400
    assert svc.proc.stop() == 0
    execute(db, "UPDATE timers SET registered_at = ?, created_at = ?", (missed - 3000,) * 2)
    execute(db, "UPDATE runs SET due_at = ?", (missed,))
    svc.proc = start_service(db, *FAST)
    w = RawWorker(svc, "w")
    if caught:
        lease = w.lease()
        assert stamp(lease["due_at"]) == missed
        assert w.report(lease)[0] == 200
        svc.restart()  # nothing left to catch up
        assert stamp(svc.timer("daily")["next_run_at"]) == missed + 86400
    else:
        assert stamp(svc.timer("daily")["next_run_at"]) == missed + 86400
        w.nothing_for(1.0)
        assert svc.history("daily") == []


@pytest.mark.parametrize("catchup, outage, caught", [
    ("1h", 3.0, True), ("1s", 4.0, False), (None, 4.0, True)])
def test_at_fire_missed_while_down(db, start_service, catchup, outage, caught):
    svc = Svc(start_service, db)
    at = time.time() + 1.5
    svc.ok("POST", "/v1/timers", {"name": "once", "task": "job", "at": iso(at),
                                  "catchup": catchup})
    assert svc.proc.stop() == 0
    wait_for(lambda: time.time() > at + outage)
    svc.proc = start_service(db, *FAST)
    w = RawWorker(svc, "w")
    if caught:
        lease = w.lease()
        assert stamp(lease["due_at"]) == pytest.approx(at, abs=0.001)
    else:
        w.nothing_for(1.0)
        t = svc.timer("once")
        assert t["state"] == "idle" and t["next_run_at"] is None


def test_catch_up_coalesces_the_missed_fires_into_the_latest(db, start_service):
    """Minutely fires missed within the window since the last run: one
    run, due at the latest of them."""
    svc = Svc(start_service, db)
    svc.ok("POST", "/v1/timers", {"name": "m", "task": "job", "cron": "* * * * *",
                                  "catchup": "1h"})
    svc.ok("POST", "/v1/timers/m/trigger")
    w = RawWorker(svc, "w")
    assert w.report(w.lease())[0] == 200
    assert svc.proc.stop() == 0
    minute = time.time() // 60 * 60
    execute(db, "UPDATE timers SET registered_at = ?, last_run_at = ?",
            (minute - 600, minute - 400))
    execute(db, "UPDATE runs SET due_at = ? WHERE state = 'pending'", (minute - 300,))
    svc.proc = start_service(db, *FAST)
    lease = w.lease()
    assert stamp(lease["due_at"]) >= minute  # the latest minute, not five minutes ago
    assert w.report(lease)[0] == 200
    assert len(svc.history("m")) == 2
    assert stamp(svc.timer("m")["next_run_at"]) > time.time()


# -- two instances on one PostgreSQL database -------------------------------------

def test_two_instances_never_double_lease_under_any_overlap(postgres, start_service):
    """Workers polling both instances at once, holding each run a while:
    a run is never held twice at once, and runs of a "queue" (and a
    "skip") timer never overlap."""
    db = postgres.create_database()
    one = Svc(start_service, db)
    two = Svc(start_service, db)
    for overlap in ("skip", "queue", "allow"):
        one.ok("POST", "/v1/timers", {"name": overlap, "task": "job", "every": "1s",
                                      "overlap": overlap})
    workers = [RawWorker(svc, f"w{i}") for i, svc in enumerate([one, two] * 3)]
    end = time.monotonic() + 8
    leased: list[str] = []
    errors: list[BaseException] = []

    def work(w: RawWorker) -> None:
        try:
            while time.monotonic() < end:
                lease = w.poll()
                if lease is None:
                    continue
                leased.append(lease["run_id"])
                time.sleep(0.6 + (hash(lease["run_id"]) % 5) / 5)
                assert w.report(lease)[0] == 200
        except BaseException as e:  # noqa: BLE001 - raised in the test
            errors.append(e)

    threads = [threading.Thread(target=work, args=(w,)) for w in workers]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    assert len(set(leased)) == len(leased)  # every lease a run of its own
    for overlap in ("skip", "queue", "allow"):
        # Leases and reports in the database's clock, oldest first.
        spans = [(stamp(h["started_at"]), stamp(h["finished_at"]))
                 for h in one.history(overlap)]
        assert len(spans) >= 3 and all(h["outcome"] == "succeeded"
                                       for h in one.history(overlap))
        apart = [got >= done for (_, done), (got, _) in zip(spans, spans[1:])]
        assert all(apart) if overlap != "allow" else not all(apart), (overlap, spans)
