"""quor-service as it is run for months: the database restarting under
it, instances with skewed clocks, racing creations, the operator
controls over HTTP and the `quor --service` commands, and a start that
cannot work."""

from __future__ import annotations

import datetime as dt
import json
import glob
import shutil
import os
import subprocess
import sys
import threading
import time

import pytest

import quor
from conftest import DEADLINE, TOKEN, PostgresServer, wait_for

pytest.importorskip("aiohttp", reason="quor-service needs the service extra")


def stamp(text: str) -> float:
    return dt.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


def lease_one(svc, worker: str, task: str = "job", lease_seconds: float = 30):
    """Registers `worker` and polls once through `svc`: the lease or None."""
    assert svc.call("POST", "/v1/workers/register",
                    {"worker_id": worker, "tasks": [task], "lease_seconds": lease_seconds})[0] == 200
    status, lease = svc.call("POST", "/v1/workers/poll", {"worker_id": worker, "tasks": [task]})
    assert status == 200, lease
    return lease


def settle(svc, lease, worker: str, error: str | None = None):
    body = {"worker_id": worker, "fencing_token": lease["fencing_token"]}
    if error is not None:
        body["error"] = error
    return svc.call("POST", f"/v1/runs/{lease['run_id']}/{'fail' if error else 'succeed'}", body)


# -- the database under a running service -------------------------------------

def test_postgres_restart_under_a_running_service(start_service):
    pytest.importorskip("psycopg")
    try:
        server = PostgresServer()
    except (RuntimeError, OSError, subprocess.TimeoutExpired) as e:
        pytest.skip(f"PostgreSQL cannot be started: {e}")
    try:
        svc = start_service(server.create_database(), "--poll-wait", "0", "--log-level", "ERROR")
        client = quor.Client(svc.address, TOKEN)
        client.schedule("before", task="job", after="0s")

        # Down: a clear 503, not a 500 and not a hang.
        server.halt()
        status, answer = svc.call("GET", "/v1/timers")
        assert status == 503 and answer["error"].startswith("database unavailable"), answer

        # Back: every pooled connection broke; requests succeed again
        # without restarting the service.
        server.start()
        wait_for(lambda: svc.call("GET", "/v1/timers")[0] == 200)
        for i in range(10):  # more requests than the pool has connections
            assert svc.call("GET", "/v1/timers/before")[0] == 200
        client.schedule("after", task="job", after="0s")

        # Restarted once more while idle: the first request after it is
        # retried on a fresh connection and succeeds.
        server.halt()
        server.start()
        assert [t["name"] for t in client.list()] == ["after", "before"]
        worker = quor.Worker(svc.address, TOKEN, "w")
        got = []
        worker.task("job")(got.append)
        wait_for(lambda: worker.run_once(timeout=10) and len(got) == 2)
    finally:
        server.stop()


# -- creation races -------------------------------------------------------------

def test_concurrent_creations_of_one_name_make_one_timer(db, start_service):
    svc = start_service(db, "--poll-wait", "0")
    barrier = threading.Barrier(60)
    answers = []

    def create(i):
        barrier.wait()
        answers.append(svc.call("POST", "/v1/timers", {"name": "race", "task": "job",
                                                       "every": "1h", "payload": i}))

    def refused():
        # Refusals in the same wave change nothing for the others.
        barrier.wait()
        answers.append(svc.call("POST", "/v1/timers/nope/pause"))

    threads = ([threading.Thread(target=create, args=(i,)) for i in range(50)]
               + [threading.Thread(target=refused) for _ in range(10)])
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(status for status, _ in answers) == [200] * 50 + [404] * 10, answers
    (timer,) = quor.Client(svc.address, TOKEN).list()
    assert timer["name"] == "race" and timer["state"] == "scheduled"
    # One open run: leasing it leaves nothing else to lease for an hour.
    assert svc.call("POST", "/v1/timers/race/trigger")[0] == 200
    assert lease_one(svc, "w") is not None
    assert svc.call("POST", "/v1/workers/poll", {"worker_id": "w", "tasks": ["job"]}) == (200, None)


# -- skewed clocks ---------------------------------------------------------------

def faketime_or_skip(offset: str) -> dict:
    """The environment that moves a process's clock by `offset` through
    libfaketime (preloaded directly, so signals reach the process)."""
    found = glob.glob("/usr/lib/*/faketime/libfaketime.so.1")
    if not found:
        pytest.skip("libfaketime is not installed (Debian package faketime)")
    env = {"LD_PRELOAD": found[0], "FAKETIME": offset, "FAKETIME_DONT_FAKE_MONOTONIC": "1"}
    probe = subprocess.run([sys.executable, "-c", "import time; print(time.time())"],
                           capture_output=True, text=True, timeout=DEADLINE,
                           env={**os.environ, **env})
    if probe.returncode != 0 or abs(float(probe.stdout) - time.time() - 600) > 60:
        pytest.skip(f"libfaketime does not move the clock here: {probe.stdout} {probe.stderr}")
    return env


def test_instances_with_skewed_clocks_agree_on_due_instants_and_leases(postgres,
                                                                        start_service):
    skewed = faketime_or_skip("+10m")
    url = postgres.create_database()
    honest = start_service(url, "--poll-wait", "1")
    ahead = start_service(url, "--poll-wait", "1", env=skewed)

    # Due instants come from the database: "after 0s" posted through the
    # instance ten minutes ahead is due now, and an hour is an hour.
    now_timer = quor.Client(ahead.address, TOKEN).schedule("now", task="job", after="0s")
    assert abs(stamp(now_timer["next_run_at"]) - time.time()) < 60
    hour = quor.Client(ahead.address, TOKEN).schedule("hour", task="later", after="1h")
    assert abs(stamp(hour["next_run_at"]) - time.time() - 3600) < 60
    assert stamp(now_timer["created_at"]) < time.time() + 60

    # A 60 s lease granted through the honest instance is not expired by
    # the one whose clock is ten minutes ahead.
    lease = lease_one(honest, "w1", lease_seconds=60)
    assert lease is not None and lease["timer"] == "now"
    assert lease_one(ahead, "w2") is None
    assert settle(ahead, lease, "w1")[0] == 200
    history = quor.Client(honest.address, TOKEN).history("now")
    assert [(h["worker_id"], h["outcome"]) for h in history] == [("w1", "succeeded")]
    # And the other way round: a lease taken through the instance ahead
    # lasts its length for the honest one too.
    quor.Client(honest.address, TOKEN).schedule("again", task="job", after="0s")
    lease = lease_one(ahead, "w2", lease_seconds=60)
    assert lease is not None and lease["timer"] == "again"
    assert lease_one(honest, "w1") is None
    assert settle(honest, lease, "w2")[0] == 200


# -- operator controls -------------------------------------------------------------

def test_pause_resume_cancel_and_their_refusals(db, start_service):
    svc = start_service(db, "--poll-wait", "0")
    call = svc.call
    assert call("POST", "/v1/timers", {"name": "t", "task": "job", "every": "1h"})[0] == 200
    assert call("POST", "/v1/timers/t/trigger")[0] == 200

    status, paused = call("POST", "/v1/timers/t/pause")
    assert status == 200 and paused["state"] == "paused" and paused["next_run_at"] is None
    assert call("POST", "/v1/timers/t/pause")[1]["state"] == "paused"  # again: no change
    assert lease_one(svc, "w") is None  # its due run was dropped
    status, resumed = call("POST", "/v1/timers/t/resume")
    assert status == 200 and resumed["state"] == "scheduled"
    assert stamp(resumed["next_run_at"]) == pytest.approx(time.time() + 3600, abs=60)

    assert call("POST", "/v1/timers/t/cancel")[1]["state"] == "cancelled"
    for action in ("pause", "resume", "trigger"):
        assert call("POST", f"/v1/timers/t/{action}") == (409, {"error": "timer is cancelled: t"})
    # The same definition leaves it cancelled; a changed one revives it.
    assert call("POST", "/v1/timers", {"name": "t", "task": "job", "every": "1h"})[1][
        "state"] == "cancelled"
    revived = call("POST", "/v1/timers", {"name": "t", "task": "job", "every": "2h"})[1]
    assert revived["state"] == "scheduled" and revived["next_run_at"] is not None
    # An "after" timer starts afresh when posted again, but not out of
    # cancellation.
    call("POST", "/v1/timers", {"name": "once", "task": "job", "after": "1h"})
    call("POST", "/v1/timers/once/cancel")
    again = call("POST", "/v1/timers", {"name": "once", "task": "job", "after": "1h"})[1]
    assert again["state"] == "cancelled" and again["next_run_at"] is None

    # A paused timer keeps its definition through a new post, unarmed.
    call("POST", "/v1/timers/t/pause")
    assert call("POST", "/v1/timers/t/trigger") == (409, {"error": "timer is paused: t"})
    again = call("POST", "/v1/timers", {"name": "t", "task": "job", "every": "3h"})[1]
    assert again["state"] == "paused" and again["next_run_at"] is None

    for action in ("pause", "resume", "cancel", "trigger"):
        assert call("POST", f"/v1/timers/nope/{action}") == (404, {"error": "timer nope not found"})


def test_a_run_in_flight_when_paused_finishes_without_rearming(db, start_service):
    svc = start_service(db, "--poll-wait", "0")
    svc.call("POST", "/v1/timers", {"name": "ok", "task": "job", "every": "1h"})
    svc.call("POST", "/v1/timers", {"name": "bad", "task": "job", "every": "1h"})
    for name in ("ok", "bad"):
        svc.call("POST", f"/v1/timers/{name}/trigger")
    first, second = lease_one(svc, "w"), lease_one(svc, "w")
    leases = {first["timer"]: first, second["timer"]: second}
    for name in ("ok", "bad"):
        assert svc.call("POST", f"/v1/timers/{name}/pause")[1]["state"] == "paused"
    assert settle(svc, leases["ok"], "w")[1]["outcome"] == "succeeded"
    failed = settle(svc, leases["bad"], "w", error="E: x")[1]
    assert failed["outcome"] == "failed" and failed["next_attempt_at"] is None  # no retry
    for name, outcome in (("ok", "succeeded"), ("bad", "failed")):
        status = svc.call("GET", f"/v1/timers/{name}")[1]
        assert (status["state"], status["next_run_at"], status["last_outcome"]) == (
            "paused", None, outcome)


def test_trigger_runs_once_now_and_is_refused_while_leased(db, start_service):
    svc = start_service(db, "--poll-wait", "0")
    svc.call("POST", "/v1/timers", {"name": "t", "task": "job", "cron": "0 3 * * *"})
    svc.call("POST", "/v1/timers", {"name": "once", "task": "job", "after": "0s"})
    lease = lease_one(svc, "w")
    assert lease["timer"] == "once"
    assert settle(svc, lease, "w")[0] == 200
    nightly = svc.call("GET", "/v1/timers/t")[1]["next_run_at"]

    status, triggered = svc.call("POST", "/v1/timers/t/trigger")
    assert status == 200 and abs(stamp(triggered["next_run_at"]) - time.time()) < 60
    lease = lease_one(svc, "w")
    assert lease["timer"] == "t" and lease["attempt"] == 1
    assert svc.call("POST", "/v1/timers/t/trigger") == (409, {"error": "timer t has a run in progress"})
    assert svc.call("DELETE", "/v1/timers/t")[0] == 409
    assert settle(svc, lease, "w")[0] == 200
    # The trigger took the place of the next regular fire, and the chain
    # goes on from the schedule.
    assert svc.call("GET", "/v1/timers/t")[1]["next_run_at"] == nightly
    # A one-off that has run can be run again.
    assert svc.call("POST", "/v1/timers/once/trigger")[1]["state"] == "scheduled"
    assert lease_one(svc, "w")["timer"] == "once"


def test_next_lists_the_real_next_fires(db, start_service):
    svc = start_service(db, "--poll-wait", "0")
    svc.call("POST", "/v1/timers", {"name": "cron", "task": "job", "cron": "30 2 * * *",
                                    "timezone": "Europe/Berlin"})
    status, fires = svc.call("GET", "/v1/timers/cron/next?count=3")
    assert status == 200 and len(fires) == 3
    assert fires[0] == svc.call("GET", "/v1/timers/cron")[1]["next_run_at"]
    assert [stamp(b) - stamp(a) for a, b in zip(fires, fires[1:])] in (
        [86400, 86400], [86400, 82800], [82800, 86400], [86400, 90000], [90000, 86400])
    assert len(svc.call("GET", "/v1/timers/cron/next")[1]) == 5

    # A waiting retry comes first, then the schedule's fires after it.
    svc.call("POST", "/v1/timers", {"name": "flaky", "task": "flaky", "every": "1h"})
    svc.call("POST", "/v1/timers/flaky/trigger")
    lease = lease_one(svc, "w", task="flaky")
    retry = settle(svc, lease, "w", error="E: x")[1]["next_attempt_at"]
    fires = svc.call("GET", "/v1/timers/flaky/next?count=2")[1]
    assert fires[0] == retry and stamp(fires[1]) - stamp(fires[0]) == pytest.approx(3600)

    svc.call("POST", "/v1/timers", {"name": "past", "task": "job", "at": "2001-01-01T00:00:00Z"})
    assert svc.call("GET", "/v1/timers/past/next") == (200, [])
    for query, expected in [("count=0", 400), ("count=1001", 400), ("count=x", 400),
                            ("count=1000", 200)]:
        assert svc.call("GET", f"/v1/timers/cron/next?{query}")[0] == expected, query
    assert svc.call("GET", "/v1/timers/cron/next?count=0")[1] == {
        "error": "count must be between 1 and 1000"}
    assert svc.call("GET", "/v1/timers/nope/next")[0] == 404


def test_delete_removes_the_timer_and_its_history(db, start_service):
    svc = start_service(db, "--poll-wait", "0")
    svc.call("POST", "/v1/timers", {"name": "t", "task": "job", "after": "0s"})
    assert settle(svc, lease_one(svc, "w"), "w")[0] == 200
    assert svc.call("DELETE", "/v1/timers/t") == (200, {"name": "t", "deleted": True})
    assert svc.call("GET", "/v1/timers/t")[0] == 404
    assert svc.call("DELETE", "/v1/timers/t") == (404, {"error": "timer t not found"})
    # The name starts afresh.
    svc.call("POST", "/v1/timers", {"name": "t", "task": "job", "after": "1h"})
    assert svc.call("GET", "/v1/timers/t/history") == (200, [])
    assert svc.call("PUT", "/v1/timers/t")[0] == 405


def test_a_timer_answer_can_be_posted_back(tmp_path, start_service):
    svc = start_service(f"sqlite:///{tmp_path / 's.db'}", "--poll-wait", "0")
    _, answer = svc.call("POST", "/v1/timers", {"name": "t", "task": "job", "every": "1s"})
    answer["schedule"] = {"every": "2s"}
    status, updated = svc.call("POST", "/v1/timers", answer)
    assert status == 200 and updated["schedule"] == {"every": "2s"}
    for schedule, text in [({"every": "1s", "cron": "* * * * *"}, "exactly one"),
                           ({"hourly": "1"}, "exactly one"), ("1s", "exactly one")]:
        status, err = svc.call("POST", "/v1/timers", {**answer, "schedule": schedule})
        assert status == 400 and text in err["error"], schedule
    status, err = svc.call("POST", "/v1/timers", {**answer, "every": "1s"})
    assert status == 400 and "not both" in err["error"]


# -- the quor command against a service -------------------------------------------

def quor_cmd(*args: str, env: dict | None = None) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "quorctl", *args], capture_output=True,
                          text=True, timeout=DEADLINE,
                          env={**os.environ, "TZ": "UTC", **(env or {})})


def test_quor_command_drives_a_service(tmp_path, start_service):
    svc = start_service(f"sqlite:///{tmp_path / 's.db'}", "--poll-wait", "0")
    svc.call("POST", "/v1/timers", {"name": "report", "task": "send", "cron": "0 8 * * *"})
    svc.call("POST", "/v1/timers", {"name": "flaky", "task": "flaky", "after": "0s",
                                    "payload": {"k": 1}})
    settle(svc, lease_one(svc, "w", task="flaky"), "w", error="IOError: disk")
    base = ("--service", svc.address, "--token", TOKEN)

    r = quor_cmd(*base, "list")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0].split() == ["NEXT", "LEFT", "LAST", "PASSED", "STATUS", "TIMER",
                                "FUNCTION", "STATE"]
    assert lines[-1] == "2 timers listed."
    assert "FAILED: IOError: disk" in r.stdout and " retrying" in r.stdout
    assert "08:00:00 UTC" in lines[1] or "08:00:00 UTC" in lines[2]

    r = quor_cmd(*base, "status", "flaky", "--utc")
    assert r.returncode == 0 and "state: retrying" in r.stdout
    assert "last status: FAILED: IOError: disk" in r.stdout
    r = quor_cmd(*base, "describe", "report")
    assert r.returncode == 0 and "schedule: cron 0 8 * * *" in r.stdout
    r = quor_cmd(*base, "history", "flaky")
    assert r.returncode == 0 and " failed " in r.stdout and "error=IOError: disk" in r.stdout
    r = quor_cmd(*base, "next", "report", "-n", "2")
    assert r.returncode == 0 and len(r.stdout.splitlines()) == 2
    assert all(line.endswith("08:00:00 UTC") for line in r.stdout.splitlines())
    r = quor_cmd(*base, "--json", "next", "report", "-n", "1")
    assert r.returncode == 0 and len(json.loads(r.stdout)) == 1

    for args, out in [(("pause", "report"), "report: paused\n"),
                      (("resume", "report"), "report: scheduled\n"),
                      (("trigger", "report"), "report: triggered\n"),
                      (("cancel", "report"), "report: cancelled\n")]:
        r = quor_cmd(*base, *args)
        assert (r.returncode, r.stdout) == (0, out), (args, r.stderr)

    # The token from the environment, and the exit codes of the local form.
    env = {"QUOR_SERVICE_TOKEN": TOKEN}
    assert quor_cmd("--service", svc.address, "list", env=env).returncode == 0
    for args, code, text in [
        ((*base, "status", "nope"), 1, "quor: timer nope not found\n"),
        ((*base, "trigger", "report"), 1, "quor: timer is cancelled: report\n"),
        ((*base, "next", "report", "-n", "0"), 1, "quor: count must be between 1 and 1000\n"),
        (("--service", svc.address, "--token", "wrong", "list"), 4, None),
        (("--service", svc.address, "list"), 4, None),
        (("--service", "http://127.0.0.1:1", "--token", TOKEN, "list"), 3, None),
        ((*base, "compact"), 2, None),
        ((*base, "status"), 2, None),
    ]:
        r = quor_cmd(*args, env={"QUOR_SERVICE_TOKEN": ""})
        assert r.returncode == code, (args, r.stdout, r.stderr)
        if text is not None:
            assert r.stderr == text, args
        else:
            assert r.stderr.strip(), args


# -- starts that cannot work --------------------------------------------------------

NO_AIOHTTP = ("import sys; sys.modules['aiohttp'] = None; sys.argv[0] = 'quor-service'; "
              "from quor_service.cli import main; sys.exit(main(sys.argv[1:]))")


@pytest.mark.parametrize("how, db, text", [
    ("module", "sqlite://{tmp}/missing/dir/x.db", "directory {tmp}/missing/dir does not exist"),
    ("no-extra", "sqlite://{tmp}/s.db", "missing aiohttp: install the service extra"),
])
def test_a_start_that_cannot_work_says_why_in_one_line(tmp_path, how, db, text):
    db = db.format(tmp=tmp_path)
    args = ["--port", "0", "--token", "t", "--db", db]
    cmd = ([sys.executable, "-m", "quor_service", *args] if how == "module"
           else [sys.executable, "-c", NO_AIOHTTP, *args])
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=DEADLINE)
    assert r.returncode == 2
    assert r.stdout == "" and len(r.stderr.splitlines()) == 1, r.stderr
    assert r.stderr.startswith("quor-service: ") and text.format(tmp=tmp_path) in r.stderr


# -- the README's curl worker --------------------------------------------------------

def readme_curl_worker() -> str:
    """The shell worker of the README's "Scaling out" section."""
    readme = open(os.path.join(os.path.dirname(__file__), "..", "..", "README.md")).read()
    blocks = readme.split("```sh\n")[1:]
    (script,) = [b.split("```")[0] for b in blocks if "/v1/workers/poll" in b]
    return script


def test_the_readme_curl_worker_runs_and_reports(tmp_path, start_service):
    if shutil.which("curl") is None:
        pytest.skip("curl is not installed")
    svc = start_service(f"sqlite:///{tmp_path / 's.db'}", "--poll-wait", "1")
    client = quor.Client(svc.address, TOKEN)
    client.schedule("good", task="send", after="0s", payload={"to": "a"})
    client.schedule("bad", task="send", after="0s", payload="fail", max_attempts=1)
    send = tmp_path / "send.sh"
    send.write_text("#!/bin/sh\nrun=$(cat)\necho \"$run\" >> done.txt\n"
                    "case \"$run\" in *'\"payload\": \"fail\"'*) exit 1;; esac\n")
    send.chmod(0o755)
    script = readme_curl_worker().replace("S=http://127.0.0.1:8080", f"S={svc.address}")
    worker = subprocess.Popen(["bash", "-c", script], cwd=tmp_path, stdout=subprocess.DEVNULL,
                              env={**os.environ, "QUOR_SERVICE_TOKEN": TOKEN})
    try:
        wait_for(lambda: client.status("good")["last_outcome"] == "succeeded"
                 and client.status("bad")["last_outcome"] == "dead")
    finally:
        worker.kill()
        worker.wait()
    assert client.status("bad")["last_error"] == "send.sh failed"
    assert [h["worker_id"] for h in client.history("good")] == ["sh-1"]
    assert '"to": "a"' in (tmp_path / "done.txt").read_text()


# -- broken connections inside one operation ------------------------------------------

def test_a_broken_connection_is_retried_only_when_nothing_was_committed(postgres):
    """Store.run directly: the operation's connection is killed by another
    one, before the commit (retried once on a fresh connection: the op's
    first attempt leaves nothing) and at the commit (503, outcome unknown)."""
    import psycopg
    from quor_service.store import PostgresStore, StoreError
    url = postgres.create_database()
    store = PostgresStore(url, threads=2)
    store.open()
    store.migrate()
    killer = psycopg.connect(url, autocommit=True)
    calls = []

    def kill_own_backend(cur):
        cur.execute("SELECT pg_backend_pid()")
        # Waits (up to 10 s) until the backend has gone.
        killer.execute("SELECT pg_terminate_backend(%s, 10000)", (cur.fetchone()[0],))

    def op(cur, now, kill_first_attempt):
        calls.append(now)
        cur.execute("INSERT INTO workers (worker_id, tasks, lease_seconds) "
                    "VALUES (%s, '[]', 1)", (f"w{len(calls)}",))
        if kill_first_attempt and len(calls) == 1:
            kill_own_backend(cur)
            cur.execute("SELECT 1")  # meets the broken connection
        return "done"

    def at_commit(cur, now):
        cur.execute("INSERT INTO workers (worker_id, tasks, lease_seconds) "
                    "VALUES ('late', '[]', 1)")
        kill_own_backend(cur)  # the COMMIT that follows finds it gone

    try:
        assert store.run(op, True) == "done" and len(calls) == 2
        workers = [r[0] for r in killer.execute("SELECT worker_id FROM workers")]
        assert workers == ["w2"]  # the first attempt left nothing
        with pytest.raises(StoreError) as e:
            store.run(at_commit)
        assert e.value.status == 503 and "may or may not have been stored" in str(e.value)
        assert store.run(lambda cur, now: "again") == "again"  # the pool recovered
    finally:
        killer.close()
        store.close()
