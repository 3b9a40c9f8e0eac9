"""Run policies from Python: timeouts of async, plain and C-blocked
functions, overlapping runs under "allow", one run after the other under
"queue", and a restart in the middle of a run under each policy."""
import asyncio
import datetime
import logging
import signal
import subprocess
import sys
import threading
import warnings

import pytest

import quor
import quorctl
from conftest import module_env, wait_for, wait_status
from test_restart import events

TIMED_OUT = "timed out after 1s"


def schedule(name, **kwargs):
    """quor.schedule, skipping the test while the module ignores the policy
    keywords (it warns about keywords it does not know)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        quor.schedule(name, **kwargs)
    ignored = [str(w.message) for w in caught if issubclass(w.category, UserWarning)]
    if any("overlap" in m or "timeout" in m for m in ignored):
        pytest.skip("this build of quor does not take overlap=/timeout= yet")


def runs(data, timer):
    """The log's run records of `timer`, grouped by run id in log order."""
    out = {}
    for e in events(data):
        if e.get("timer_id") == timer and "run_id" in e:
            out.setdefault(e["run_id"], []).append(e)
    return out


def tags(records):
    return [e["type"] for e in records]


# ---- timeout ----

def test_async_task_is_cancelled_at_its_deadline(engine):
    seen = {}

    async def slow():
        try:
            await asyncio.sleep(60)
        except asyncio.CancelledError:
            seen["cancelled"] = True
            raise
        finally:
            seen["finally"] = True

    schedule("a", fn=slow, every="1h", timeout="1s", max_attempts=1)
    quorctl.Control(str(engine)).trigger("a")
    st = wait_status("a", lambda s: s["last_status"] == "DEAD")
    assert st["state"] == "dead"
    wait_for(lambda: seen.get("finally"))
    assert seen == {"cancelled": True, "finally": True}
    (records,) = runs(engine, "a").values()
    assert tags(records) == ["RUN_DUE", "RUN_STARTED", "RUN_FAILED", "RUN_DEAD"]
    assert records[2]["error"] == TIMED_OUT


def test_plain_function_gets_timeout_error_and_sees_its_deadline(engine, caplog):
    caplog.set_level(logging.INFO, logger="quor")
    seen = {}
    stop = threading.Event()

    def busy(ctx):
        seen["deadline"] = ctx["deadline"]
        seen["started"] = datetime.datetime.now(datetime.timezone.utc)
        try:
            while not stop.is_set():  # Python bytecode: interruptible
                sum(range(100))
        except TimeoutError:
            seen["interrupted"] = True
            raise

    schedule("p", fn=busy, every="1h", timeout="1s", max_attempts=1)
    quorctl.Control(str(engine)).trigger("p")
    wait_status("p", lambda s: s["last_status"] == "DEAD")
    wait_for(lambda: seen.get("interrupted"))
    stop.set()
    deadline = seen["deadline"]
    assert deadline.tzinfo is not None and deadline.utcoffset() == datetime.timedelta(0)
    assert datetime.timedelta(0) < deadline - seen["started"] <= datetime.timedelta(seconds=1)
    (records,) = runs(engine, "p").values()
    assert records[2]["error"] == TIMED_OUT
    # The timeout is logged as a failure; the late end of the call at INFO.
    wait_for(lambda: any("returned after it timed out" in r.getMessage() for r in caplog.records))
    messages = [(r.levelno, r.getMessage()) for r in caplog.records if r.name == "quor"]
    assert any(level == logging.WARNING and TIMED_OUT in m for level, m in messages)


def test_function_blocked_in_c_is_timed_out_and_its_late_return_ignored(engine, caplog):
    caplog.set_level(logging.INFO, logger="quor")
    release = threading.Event()
    calls = []

    def blocked():
        calls.append(1)
        release.wait()  # in C, with the GIL released: no exception reaches it
        return "late"

    schedule("c", fn=blocked, every="1h", timeout="1s", max_attempts=2)
    quorctl.Control(str(engine)).trigger("c")
    # Recorded at the deadline while the call still runs; the retry (in
    # 30 s) is pending.
    st = wait_status("c", lambda s: s["last_status"] == "FAILED: " + TIMED_OUT)
    assert st["state"] == "retrying"
    assert not release.is_set() and len(calls) == 1
    release.set()
    wait_for(lambda: any("returned after it timed out" in r.getMessage()
                         for r in caplog.records))
    (records,) = runs(engine, "c").values()
    assert tags(records) == ["RUN_DUE", "RUN_STARTED", "RUN_FAILED", "RUN_RETRYING"]
    assert quor.status("c")["last_status"] == "FAILED: " + TIMED_OUT


def test_a_timeout_never_reaches_the_threads_next_run(tmp_path, monkeypatch):
    # One pool thread: the blocked call's thread makes the next run too.
    monkeypatch.setenv("QUOR_WORKERS", "1")
    quor.start(str(tmp_path / "d"))
    # The task is a C function itself: no bytecode of the call runs after
    # the TimeoutError is set, so it is still pending when the call returns.
    held = threading.Lock()
    held.acquire()

    def busy():
        for _ in range(2000):  # bytecode that would raise a pending TimeoutError
            sum(range(50))

    schedule("blocked", fn=held.acquire, every="1h", timeout="1s", max_attempts=1)
    schedule("busy", fn=busy, every="1h")
    control = quorctl.Control(str(tmp_path / "d"))
    control.trigger("blocked")
    wait_status("blocked", lambda s: s["last_status"] == "DEAD")
    control.trigger("busy")  # waits for the one thread
    held.release()
    assert wait_status("busy", lambda s: s["last_status"] is not None)["last_status"] == "OK"


def test_a_call_that_returns_in_time_is_not_touched(engine):
    done = threading.Event()

    def quick(ctx):
        assert "deadline" in ctx
        done.set()

    schedule("q", fn=quick, every="1h", timeout="1h")
    quorctl.Control(str(engine)).trigger("q")
    wait_status("q", lambda s: s["last_status"] == "OK")
    assert done.is_set()


# ---- overlap ----

def test_allow_runs_two_calls_at_once(engine):
    barrier = threading.Barrier(2, timeout=30)
    met = []

    def meet(ctx):
        barrier.wait()  # passes only with two calls in progress at once
        met.append(ctx["run_id"])

    schedule("al", fn=meet, every="1s", overlap="allow", max_attempts=1)
    wait_for(lambda: len(met) >= 2)
    barrier.abort()  # a later call waiting for a partner fails at once
    quor.shutdown(timeout=10.0)
    ok = [r for r in runs(engine, "al").values() if tags(r)[-1] == "RUN_SUCCEEDED"]
    assert len(ok) >= 2 and len(set(met)) == len(met)


def test_queue_runs_one_after_the_other(engine):
    release = threading.Event()
    lock = threading.Lock()
    state = {"in": 0, "most": 0, "calls": 0}

    def work():
        with lock:
            state["in"] += 1
            state["calls"] += 1
            state["most"] = max(state["most"], state["in"])
        release.wait(30)
        with lock:
            state["in"] -= 1

    schedule("qu", fn=work, every="1s", overlap="queue")
    control = quorctl.Control(str(engine))
    # While the first call blocks: one fire waits, the next is skipped.
    wait_for(lambda: control.describe("qu")["skipped"] >= 1)
    assert state["calls"] == 1
    release.set()
    wait_for(lambda: state["calls"] >= 2)  # the waiting fire, at once
    quor.shutdown(timeout=10.0)
    assert state["most"] == 1


# ---- a restart in the middle of a run ----

POLICY_CHILD = r'''
import json, sys, threading, quor
d, marker, overlap = sys.argv[1], sys.argv[2], sys.argv[3]
lock = threading.Lock()
def work(ctx):
    with lock, open(marker, "a") as f:
        f.write(ctx["run_id"] + "\n")
    threading.Event().wait()
quor.start(d)
quor.schedule("t", fn=work, every="1s", overlap=overlap, timeout="1h")
print(json.dumps(quor.status("t")), flush=True)
threading.Event().wait()
'''


@pytest.mark.parametrize("overlap, in_flight", [("skip", 1), ("queue", 1), ("allow", 2)])
def test_restart_mid_run_closes_out_every_run(tmp_path, overlap, in_flight):
    data, marker = tmp_path / "d", tmp_path / "marker"
    probe = subprocess.run(
        [sys.executable, "-W", "error::UserWarning", "-c",
         "import quor; quor.schedule('x', fn=print, every='1s', overlap='allow', timeout='1s')"],
        env=module_env(), capture_output=True, text=True, timeout=60)
    if probe.returncode != 0:
        pytest.skip("this build of quor does not take overlap=/timeout= yet")
    child = subprocess.Popen(
        [sys.executable, "-c", POLICY_CHILD, str(data), str(marker), overlap],
        env=module_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline(), child.stderr.read()
        wait_for(lambda: marker.exists() and
                 len(marker.read_text().split()) >= in_flight)
        if overlap == "queue":
            # A fire has come due during the run and waits.
            wait_for(lambda: quorctl.Control(str(data)).describe("t")["skipped"] >= 1)
    finally:
        child.send_signal(signal.SIGKILL)
        child.communicate(timeout=30)
    open_runs = set(marker.read_text().split())
    assert len(open_runs) >= in_flight
    if overlap != "allow":
        assert len(open_runs) == 1

    quor.start(str(data))
    closed = runs(data, "t")
    for run_id in open_runs:
        assert tags(closed[run_id])[-2:] == ["RUN_FAILED", "RUN_RETRYING"]
        assert closed[run_id][-2]["error"] == "interrupted: the process stopped during the run"
    # Bound again with its policy, the timer goes on: its retry, run now.
    done = threading.Event()
    schedule("t", fn=done.set, every="1s", overlap=overlap, timeout="1h")
    quorctl.Control(str(data)).trigger("t")
    wait_for(done.is_set)
