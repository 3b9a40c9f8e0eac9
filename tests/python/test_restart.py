"""Restarts lose no run: a run killed mid-way is closed out at the next start
and retried, a retry pending at a kill runs at its recorded instant, and
`every` keeps its cadence across a restart."""
import calendar
import json
import logging
import re
import signal
import subprocess
import sys
import time

import pytest

import quor
from conftest import module_env, wait_for, wait_status

INTERRUPTED = "interrupted: the process stopped during the run"

# Runs "t" every second; its task records its run id in `marker` and then
# blocks until the process is killed. Prints the status after scheduling.
BLOCKING_CHILD = r'''
import json, sys, threading, quor
d, marker, attempts = sys.argv[1], sys.argv[2], int(sys.argv[3])
def work(ctx):
    with open(marker, "w") as f:
        f.write(ctx["run_id"])
    threading.Event().wait()
quor.start(d)
quor.schedule("t", fn=work, every="1s", max_attempts=attempts)
print(json.dumps(quor.status("t")), flush=True)
threading.Event().wait()
'''


class Child:
    """A child interpreter running BLOCKING_CHILD; killed with SIGKILL."""

    def __init__(self, data, marker, attempts):
        self.proc = subprocess.Popen(
            [sys.executable, "-c", BLOCKING_CHILD, str(data), str(marker), str(attempts)],
            env=module_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        assert line, self.proc.stderr.read()
        self.status = json.loads(line)

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=30)
        self.proc.stdout.close()
        self.proc.stderr.close()


@pytest.fixture
def children():
    started = []

    def spawn(*args):
        started.append(Child(*args))
        return started[-1]

    yield spawn
    for child in started:
        if child.proc.poll() is None:
            child.kill()


def events(data):
    """The log's events; a line still being written is left out."""
    with open(data / "quor.aof") as f:
        return [json.loads(line)["event"] for line in f if line.endswith("\n")]


def nanos(text):
    """An RFC 3339 instant ("Z" or "+00:00") as integer nanoseconds."""
    m = re.fullmatch(r"(.{19})(?:\.(\d{1,9}))?(?:Z|\+00:00)", text)
    assert m, text
    base = time.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S")
    frac = (m.group(2) or "").ljust(9, "0")
    return calendar.timegm(base) * 10**9 + int(frac)


def kill_during_run(children, data, marker, attempts):
    """Starts a child whose run of "t" blocks, kills it mid-run; returns the run id."""
    child = children(data, marker, attempts)
    run_id = wait_for(lambda: marker.exists() and marker.read_text())
    # The run's start reaches the log shortly after its call began.
    wait_for(lambda: [e["type"] for e in events(data)][-2:] == ["RUN_DUE", "RUN_STARTED"])
    child.kill()
    tail = [e["type"] for e in events(data)][-2:]
    assert tail == ["RUN_DUE", "RUN_STARTED"]
    return run_id


@pytest.mark.parametrize("attempts, decision", [(1, "RUN_DEAD"), (3, "RUN_RETRYING")])
def test_run_killed_mid_way_is_closed_out_at_the_next_start(tmp_path, children, attempts,
                                                            decision, caplog):
    data, marker = tmp_path / "d", tmp_path / "marker"
    run_id = kill_during_run(children, data, marker, attempts)
    before = len(events(data))

    caplog.set_level(logging.WARNING, logger="quor")
    quor.start(str(data))  # nothing bound yet: the close-out is the open's own
    # Logged as an in-process failure is: WARNING, and ERROR when it is dead.
    logged = [(r.levelno, r.timer_id, r.run_id) for r in caplog.records if r.name == "quor"]
    levels = [logging.WARNING] + ([logging.ERROR] if decision == "RUN_DEAD" else [])
    assert logged == [(level, "t", run_id) for level in levels]
    assert f"failed: {INTERRUPTED}" in caplog.records[0].getMessage()
    added = events(data)[before:]
    assert [e["type"] for e in added] == ["RUN_FAILED", decision]
    failed, decided = added
    assert failed["error"] == INTERRUPTED and failed["attempt"] == 1
    assert {e["run_id"] for e in added} == {run_id}
    st = quor.status("t")
    if decision == "RUN_DEAD":
        assert st["last_status"] == "DEAD"
    else:
        assert st["last_status"] == "FAILED: " + INTERRUPTED
        assert decided["attempt"] == 2
        # The default backoff: 30 s after the failed attempt.
        assert nanos(decided["next_retry_at"]) == nanos(failed["finished_at"]) + 30 * 10**9
    quor.shutdown()
    quor.start(str(data))
    assert len(events(data)) == before + 2  # settled once


def test_retry_pending_at_a_kill_runs_under_its_run_id_at_its_instant(tmp_path, children):
    data, marker = tmp_path / "d", tmp_path / "marker"
    run_id = kill_during_run(children, data, marker, 3)
    # The second process closes the run out and arms its retry, then is
    # killed while the retry waits.
    second = children(data, tmp_path / "unused", 3)
    assert second.status["state"] == "retrying"
    second.kill()
    retrying = [e for e in events(data) if e["type"] == "RUN_RETRYING"]
    assert len(retrying) == 1 and retrying[0]["run_id"] == run_id
    retry_at = nanos(retrying[0]["next_retry_at"])
    before = len(events(data))

    calls = []
    quor.start(str(data))
    quor.schedule("t", fn=lambda ctx: calls.append(ctx["run_id"]), every="1s")
    assert quor.status("t")["state"] == "retrying"
    # The retry waits out the rest of its 30 s backoff.
    wait_status("t", lambda st: st["last_status"] == "OK", timeout=90)
    assert calls[0] == run_id
    run = events(data)[before:before + 3]
    assert [e["type"] for e in run] == ["RUN_DUE", "RUN_STARTED", "RUN_SUCCEEDED"]
    assert {e["run_id"] for e in run} == {run_id}
    assert nanos(run[0]["scheduled_at"]) == retry_at
    assert nanos(run[1]["started_at"]) >= retry_at
    assert run[1]["attempt"] == 2


def last_success(data):
    return [e for e in events(data) if e["type"] == "RUN_SUCCEEDED"][-1]


@pytest.mark.parametrize("downtime", [False, True], ids=["quick-restart", "long-downtime"])
def test_every_keeps_its_cadence_across_a_restart(tmp_path, downtime):
    data = tmp_path / "d"
    quor.start(str(data))
    quor.schedule("t", fn=lambda: None, every="3s")
    wait_status("t", lambda st: st["last_status"] == "OK")
    quor.shutdown()
    ended = nanos(last_success(data)["finished_at"])
    interval = 3 * 10**9
    if downtime:
        # Down for longer than the interval: the next fire has passed.
        wait_for(lambda: time.time_ns() > ended + interval + 10**9)

    before = len(events(data))
    quor.start(str(data))
    restarted = time.time_ns()
    quor.schedule("t", fn=lambda: None, every="3s")
    scheduled = time.time_ns()
    wait_for(lambda: any(e["type"] == "RUN_SUCCEEDED" for e in events(data)[before:]))
    due = events(data)[before]
    assert due["type"] == "RUN_DUE"
    first = nanos(due["scheduled_at"])
    if ended + interval > scheduled:
        assert not downtime
        assert first == ended + interval  # not a full interval from the restart
    else:
        assert restarted <= first <= scheduled  # once, at once
    # Then the interval again, from that run's end: no backlog.
    st = wait_status("t", lambda st: st["next_run_at"] is not None and st["state"] == "scheduled")
    assert nanos(st["next_run_at"]) == nanos(last_success(data)["finished_at"]) + interval
