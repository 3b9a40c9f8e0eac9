"""quor-service end to end, through quor.Client and quor.Worker, on SQLite
and on a real PostgreSQL server."""

from __future__ import annotations

import datetime as dt
import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
import urllib.request

import pytest

import quor
from conftest import DEADLINE, TOKEN, wait_for

pytest.importorskip("aiohttp", reason="quor-service needs the service extra")


def stamp(text: str | None) -> float:
    return dt.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


def test_round_trip_with_payload(db, start_service):
    svc = start_service(db, "--poll-wait", "1")
    client = quor.Client(svc.address, TOKEN)
    payload = {"n": 1, "nested": [1.5, "é", None, {"big": 2**60}]}
    answer = client.schedule("report", task="send", after="0s", payload=payload)
    assert answer["name"] == "report" and answer["schedule"] == {"after": "0s"}
    assert answer["state"] == "scheduled"

    worker = quor.Worker(svc.address, TOKEN, "w1")
    got = []
    worker.task("send")(got.append)
    assert wait_for(lambda: worker.run_once(timeout=10))
    assert got == [payload]

    status = client.status("report")
    assert status["state"] == "completed"
    assert status["last_outcome"] == "succeeded" and status["next_run_at"] is None
    assert client.list() == [status]
    (entry,) = client.history("report")
    assert entry["outcome"] == "succeeded" and entry["worker_id"] == "w1"
    assert entry["attempt"] == 1 and entry["error"] is None
    # Nothing more to run: the poll waits its second and answers null.
    assert worker.run_once(timeout=10) is False


def test_every_rearms_and_failures_follow_the_default_backoff(tmp_path, start_service):
    svc = start_service(f"sqlite:///{tmp_path / 's.db'}", "--poll-wait", "1")
    client = quor.Client(svc.address, TOKEN)
    client.schedule("tick", task="tick", every="1s")
    client.schedule("once", task="boom", after="0s", max_attempts=1)
    client.schedule("thrice", task="boom", after="0s", max_attempts=3)
    worker = quor.Worker(svc.address, TOKEN, "w1")
    worker.task("tick")(lambda p: None)

    @worker.task("boom")
    def boom(payload):
        raise ValueError("bad input")

    def settled():
        worker.run_once(timeout=10)
        return (len(client.history("tick")) >= 2 and client.history("once")
                and client.history("thrice"))

    wait_for(settled)
    runs = [h["run_id"] for h in client.history("tick")]
    assert len(set(runs)) == len(runs)  # every fire is a run of its own

    once = client.status("once")
    assert once["state"] == "dead" and once["last_error"] == "ValueError: bad input"
    thrice = client.status("thrice")
    assert thrice["state"] == "retrying" and thrice["attempt"] == 2
    # Exponential from 30 s: the second attempt waits 30 s.
    delay = stamp(thrice["next_run_at"]) - stamp(thrice["last_run_at"])
    assert delay == pytest.approx(30, abs=0.01)
    assert [h["outcome"] for h in client.history("thrice")] == ["failed"]


def test_two_workers_run_each_run_once(db, start_service):
    svc = start_service(db, "--poll-wait", "1")
    client = quor.Client(svc.address, TOKEN)
    runs = 40
    for i in range(runs):
        client.schedule(f"t{i}", task="job", after="0s", payload=i)
    seen = []
    lock = threading.Lock()
    errors = []

    def work(worker_id):
        w = quor.Worker(svc.address, TOKEN, worker_id)

        @w.task("job")
        def job(payload):
            with lock:
                seen.append((worker_id, payload))

        try:
            end = time.monotonic() + DEADLINE
            while time.monotonic() < end:
                with lock:
                    if len(seen) >= runs:
                        return
                w.run_once(timeout=10)
        except Exception as e:  # noqa: BLE001 - asserted below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(f"w{k}",)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert sorted(p for _, p in seen) == list(range(runs))
    for i in range(runs):
        assert [h["outcome"] for h in client.history(f"t{i}")] == ["succeeded"]


def test_lease_expiry_hands_the_run_over(db, start_service):
    svc = start_service(db, "--poll-wait", "1")
    client = quor.Client(svc.address, TOKEN)
    client.schedule("job", task="job", after="0s", payload="p")
    # A worker with a one-second lease takes the run and stalls.
    assert svc.call("POST", "/v1/workers/register",
                    {"worker_id": "slow", "tasks": ["job"], "lease_seconds": 1})[0] == 200
    status, first = svc.call("POST", "/v1/workers/poll", {"worker_id": "slow", "tasks": ["job"]})
    assert status == 200 and first["payload"] == "p"
    assert client.status("job")["state"] == "running"

    fast = quor.Worker(svc.address, TOKEN, "fast")
    second = []

    @fast.task("job")
    def job(payload):
        second.append(payload)

    wait_for(lambda: fast.run_once(timeout=10))
    assert second == ["p"]

    late = svc.call("POST", f"/v1/runs/{first['run_id']}/succeed",
                    {"worker_id": "slow", "fencing_token": first["fencing_token"]})
    assert late[0] == 409 and "stale fencing token" in late[1]["error"]
    late_fail = svc.call("POST", f"/v1/runs/{first['run_id']}/fail",
                         {"worker_id": "slow", "fencing_token": first["fencing_token"],
                          "error": "late"})
    assert late_fail[0] == 409

    history = client.history("job")
    assert [(h["worker_id"], h["outcome"]) for h in history] == [
        ("slow", "expired"), ("fast", "succeeded")]
    assert history[0]["run_id"] == history[1]["run_id"] == first["run_id"]
    assert history[1]["fencing_token"] > history[0]["fencing_token"]
    status = client.status("job")
    assert status["last_outcome"] == "succeeded" and status["last_error"] is None


WORKER_SCRIPT = textwrap.dedent('''
    import sys, time
    import quor
    address, worker_id, out_path = sys.argv[1:4]
    w = quor.Worker(address, "test-token", worker_id)
    out = open(out_path, "a", buffering=1)
    w.task("job")(lambda payload: out.write(f"{payload}\\n"))
    idle = 0
    end = time.monotonic() + 240
    while idle < 3 and time.monotonic() < end:
        idle = 0 if w.run_once(timeout=15) else idle + 1
''')


def test_two_instances_on_one_postgres_run_each_run_once(postgres, start_service, tmp_path):
    url = postgres.create_database()
    a = start_service(url, "--poll-wait", "1")
    b = start_service(url, "--poll-wait", "1")
    client = quor.Client(a.address, TOKEN)
    runs = 1000
    for i in range(runs):
        client.schedule(f"t{i:04d}", task="job", after="0s", payload=i)
    outs = [tmp_path / f"w{k}.txt" for k in range(4)]
    procs = [subprocess.Popen([sys.executable, "-c", WORKER_SCRIPT,
                               (a if k % 2 == 0 else b).address, f"w{k}", str(outs[k])])
             for k in range(4)]
    try:
        for p in procs:
            assert p.wait(timeout=300) == 0
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
    done = sorted(int(line) for out in outs for line in out.read_text().split())
    assert done == list(range(runs))
    # Every worker got some of the work, through both instances.
    assert all(out.read_text() for out in outs)
    timers = quor.Client(b.address, TOKEN).list()
    assert len(timers) == runs
    assert {t["last_outcome"] for t in timers} == {"succeeded"}


def test_sigkill_mid_run_loses_nothing(db, start_service):
    svc = start_service(db, "--poll-wait", "1")
    client = quor.Client(svc.address, TOKEN)
    client.schedule("leased", task="job", after="0s", payload={"k": 1})
    client.schedule("later", task="job", after="1h")
    client.schedule("nightly", task="job", cron="0 3 * * *", timezone="Europe/Berlin")
    before = {t["name"]: t for t in client.list()}
    assert svc.call("POST", "/v1/workers/register",
                    {"worker_id": "doomed", "tasks": ["job"], "lease_seconds": 2})[0] == 200
    status, lease = svc.call("POST", "/v1/workers/poll", {"worker_id": "doomed", "tasks": ["job"]})
    assert status == 200 and lease["timer"] == "leased"

    svc.proc.kill()
    svc.stop()
    svc = start_service(db, "--poll-wait", "1")
    client = quor.Client(svc.address, TOKEN)
    after = {t["name"]: t for t in client.list()}
    assert after.keys() == before.keys()
    assert after["later"]["next_run_at"] == before["later"]["next_run_at"]
    assert after["nightly"]["next_run_at"] == before["nightly"]["next_run_at"]
    assert after["leased"]["state"] == "running"

    worker = quor.Worker(svc.address, TOKEN, "survivor")
    got = []
    worker.task("job")(got.append)
    wait_for(lambda: worker.run_once(timeout=10))
    assert got == [{"k": 1}]
    history = client.history("leased")
    assert [h["outcome"] for h in history] == ["expired", "succeeded"]
    assert history[1]["run_id"] == lease["run_id"]
    assert history[1]["fencing_token"] > lease["fencing_token"]


def _addr(svc):
    return svc.address.removeprefix("http://")


BAD_SCHEDULES = [
    (dict(), "exactly one of cron, every, after, at is required"),
    (dict(every="1s", after="1s"), "exactly one of cron, every, after, at is required"),
    (dict(cron="61 * * * *"), "invalid cron expression"),
    (dict(cron="* * *"), "invalid cron expression"),
    (dict(every="5x"), "duration must end with s/m/h/d: 5x"),
    (dict(every="0s"), "every must be a positive duration: 0s"),
    (dict(after="s"), "invalid duration"),
    (dict(at="tomorrow"), "invalid at datetime"),
    (dict(cron="0 3 * * *", timezone="Mars/Olympus"), "Mars/Olympus"),
    (dict(every="1m", timezone="Nowhere"), "Nowhere"),
]


def test_bad_input_through_client(tmp_path, start_service):
    svc = start_service(f"sqlite:///{tmp_path / 's.db'}", "--poll-wait", "0")
    client = quor.Client(svc.address, TOKEN)
    addr = _addr(svc)
    for kwargs, text in BAD_SCHEDULES:
        with pytest.raises(RuntimeError) as e:
            client.schedule("x", task="job", **kwargs)
        assert str(e.value).startswith(f"HTTP 400 from {addr}: "), kwargs
        assert text in str(e.value), (kwargs, str(e.value))
    for name in ["a/b", "a?b", "tab\there", "a b", "100%", "caf\u00e9"]:
        with pytest.raises(RuntimeError, match="^HTTP 400 .*not allowed in a URL path"):
            client.schedule(name, task="job", every="1m")
    assert client.list() == []  # nothing refused was stored

    with pytest.raises(RuntimeError, match=f"^HTTP 404 from {addr}: timer nope not found$"):
        client.status("nope")
    with pytest.raises(RuntimeError, match=f"^HTTP 404 from {addr}: timer nope not found$"):
        client.history("nope")
    for bad in [quor.Client(svc.address, "wrong"), quor.Client(svc.address, "")]:
        with pytest.raises(RuntimeError, match=f"^HTTP 401 from {addr}: invalid bearer token$"):
            bad.list()
    worker = quor.Worker(svc.address, "wrong", "w")
    with pytest.raises(RuntimeError, match=f"^HTTP 401 from {addr}: invalid bearer token$"):
        worker.run_once(timeout=5)

    # Bodies no Client would send.
    for path, body in [
        ("/v1/timers", b"{not json"),
        ("/v1/timers", b"[1]"),
        ("/v1/timers", {"name": "x", "task": "t", "every": "1s", "colour": "red"}),
        ("/v1/timers", {"name": "x", "task": "t", "every": "1s", "max_attempts": -1}),
        ("/v1/timers", {"name": "x", "task": "t", "every": 5}),
        ("/v1/workers/register", {"worker_id": "w", "tasks": ["t"], "lease_seconds": 0}),
        ("/v1/workers/register", {"worker_id": "w", "tasks": "t"}),
        ("/v1/runs/r/succeed", {"worker_id": "w", "fencing_token": "1"}),
    ]:
        status, answer = svc.call("POST", path, body)
        assert status == 400 and answer["error"], (path, body, answer)
    assert svc.call("POST", "/v1/runs/run_x/succeed",
                    {"worker_id": "w", "fencing_token": 1}) == (404, {"error": "run run_x not found"})
    assert svc.call("POST", "/v1/workers/poll", {"worker_id": "ghost", "tasks": ["t"]}) == (
        409, {"error": "worker ghost is not registered"})
    assert svc.call("GET", "/v1/elsewhere")[0] == 404
    assert client.list() == []

    # The health check needs no token.
    with urllib.request.urlopen(svc.address + "/healthz", timeout=DEADLINE) as r:
        assert r.status == 200


def test_update_replaces_the_schedule(tmp_path, start_service):
    svc = start_service(f"sqlite:///{tmp_path / 's.db'}", "--poll-wait", "0")
    client = quor.Client(svc.address, TOKEN)
    first = client.schedule("t", task="job", cron="0 3 * * *")
    again = client.schedule("t", task="job", cron="0 3 * * *", payload=[1])
    assert again["next_run_at"] == first["next_run_at"] and again["payload"] == [1]
    moved = client.schedule("t", task="job", every="1h")
    assert moved["schedule"] == {"every": "1h"}
    assert stamp(moved["next_run_at"]) == pytest.approx(time.time() + 3600, abs=60)
    assert len(client.list()) == 1
    # Fires beyond the range of instants, or already past, leave a timer
    # that never fires.
    far = client.schedule("far", task="job", every="100000000d")
    past = client.schedule("past", task="job", at="2001-01-01T00:00:00Z")
    for t in (far, past):
        assert t["state"] == "idle" and t["next_run_at"] is None


@pytest.mark.parametrize("args, text", [
    (["--host", "0.0.0.0"], "--allow-remote"),
    (["--poll-wait", "25"], "--poll-wait"),
    (["--db", "mysql://x"], "unsupported database URL"),
])
def test_command_line_refusals(tmp_path, args, text):
    cmd = [sys.executable, "-m", "quor_service", "--port", "0", "--token", "t",
           "--db", f"sqlite:///{tmp_path / 's.db'}", *args]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=DEADLINE,
                       env={**os.environ, "QUOR_SERVICE_TOKEN": ""})
    assert r.returncode != 0 and text in r.stderr


def test_token_from_environment(tmp_path):
    env = {**os.environ, "QUOR_SERVICE_TOKEN": "from-env"}
    proc = subprocess.Popen([sys.executable, "-m", "quor_service", "--port", "0",
                             "--db", f"sqlite:///{tmp_path / 's.db'}"],
                            stdout=subprocess.PIPE, text=True, env=env)
    try:
        address = proc.stdout.readline().split()[-1]
        assert quor.Client(address, "from-env").list() == []
    finally:
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=DEADLINE) == 0
        proc.stdout.close()


def test_schema_from_a_newer_version_is_refused(tmp_path, start_service):
    path = tmp_path / "s.db"
    start_service(f"sqlite:///{path}").stop()
    import sqlite3
    with sqlite3.connect(path) as conn:
        assert conn.execute("SELECT version FROM schema_version").fetchall() == [(4,)]
        conn.execute("UPDATE schema_version SET version = 99")
    r = subprocess.run([sys.executable, "-m", "quor_service", "--port", "0", "--token", "t",
                        "--db", f"sqlite:///{path}"], capture_output=True, text=True,
                       timeout=DEADLINE)
    assert r.returncode == 1
    assert "database schema version 99 is newer than this quor-service understands" in r.stderr
