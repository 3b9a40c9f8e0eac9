"""One firing chain per timer, re-arming from the current definition, and a
bounded pool of run threads."""
import datetime
import inspect
import os
import threading
import time

import quor
from conftest import wait_for, wait_status


def fire_times(name):
    """A task that records when it starts, and the list it appends to."""
    times = []

    def task():
        times.append(time.monotonic())
    return task, times


def runs_within(times, start, window):
    return sum(1 for t in times if start <= t < start + window)


def test_rescheduling_during_a_run_keeps_one_chain(engine):
    times = []
    first = threading.Event()
    release = threading.Event()

    def task():
        times.append(time.monotonic())
        if not first.is_set():
            first.set()
            release.wait(20)

    quor.schedule("t", fn=task, every="1s")
    assert first.wait(20)
    # Same definition while the run is in flight: it arms the next fire (the
    # run may overlap it) and the settling run arms nothing more.
    quor.schedule("t", fn=task, every="1s")
    release.set()
    wait_for(lambda: len(times) >= 3)
    start = time.monotonic()
    time.sleep(4)
    # One chain fires about once a second (fewer on a slow machine); two
    # chains would fire about eight times.
    assert runs_within(times, start, 4) <= 6, times


def test_task_that_reschedules_itself_keeps_one_chain(engine):
    times = []

    def task():
        times.append(time.monotonic())
        quor.schedule("self", fn=task, every="1s")

    quor.schedule("self", fn=task, every="1s")
    wait_for(lambda: len(times) >= 3)
    start = time.monotonic()
    time.sleep(4)
    assert runs_within(times, start, 4) <= 6, times


def test_update_during_a_run_rearms_from_the_new_definition(engine):
    started = threading.Event()
    release = threading.Event()

    def task():
        started.set()
        release.wait(20)

    quor.schedule("t", fn=task, every="1s")
    assert started.wait(20)
    quor.schedule("t", fn=task, every="1h")
    release.set()
    st = wait_status("t", lambda s: s["last_status"] == "OK")
    ahead = (datetime.datetime.fromisoformat(st["next_run_at"])
             - datetime.datetime.now(datetime.timezone.utc))
    assert ahead > datetime.timedelta(minutes=30), st


def native_threads():
    return len(os.listdir("/proc/self/task"))


def schedule_burst(data_dir, n, task, done, lead=1.0):
    """Starts an engine and schedules n `at` timers for one instant. An `at`
    instant that has passed when its timer is recorded never fires, so where
    the machine records n timers slower than the lead, it starts over in a
    fresh directory with twice the lead, forgetting what ran (`done`)."""
    attempt = 0
    while True:
        quor.start(str(data_dir / str(attempt)))
        at = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=lead)
        for i in range(n):
            quor.schedule("b%d" % i, fn=task, at=at.isoformat())
        if datetime.datetime.now(datetime.timezone.utc) < at:
            return
        quor.shutdown(10)
        done.clear()
        attempt += 1
        lead *= 2


def test_threads_stay_within_the_bound_during_a_burst(tmp_path, monkeypatch):
    bound = 4
    monkeypatch.setenv("QUOR_WORKERS", str(bound))
    done = set()
    lock = threading.Lock()

    def task(ctx):
        time.sleep(0.001)
        with lock:
            done.add(ctx["timer_id"])

    n = 300
    schedule_burst(tmp_path, n, task, done)
    try:
        stop = threading.Event()
        peak = [0]
        baseline = native_threads() + 1  # this process so far, plus the sampler

        def sample():
            while not stop.is_set():
                peak[0] = max(peak[0], native_threads())
                time.sleep(0.002)
        sampler = threading.Thread(target=sample)
        sampler.start()
        try:
            wait_for(lambda: len(done) == n, timeout=60)
        finally:
            stop.set()
            sampler.join()
        assert done == {"b%d" % i for i in range(n)}
        # The pool's threads and the log writer's one background thread.
        assert peak[0] <= baseline + bound + 1, (peak[0], baseline)
    finally:
        quor.shutdown(10)


def test_calling_form_is_decided_afresh_on_every_run(engine):
    """The calling form may be remembered between runs only while a fresh
    inspect.signature would decide the same; each run here changes what it
    would decide for the next one."""
    calls = []

    def g():
        calls.append("g" if f and g else "")  # the same free variables as f

    def f(*args):
        calls.append(len(args))
        step = len(calls)
        if step == 1:
            f.__signature__ = inspect.Signature()  # no parameter: no context
        elif step == 2:
            f.__signature__ = 42  # inspect.signature raises: no context
        elif step == 3:
            del f.__signature__  # back to (*args): the context
        elif step == 4:
            f.__code__ = g.__code__  # a new code object without parameters

    quor.schedule("form", fn=f, every="1s")
    wait_for(lambda: len(calls) >= 5, timeout=60)
    assert calls[:5] == [1, 0, 0, 1, "g"]
