"""The `quor` command as an operator uses it: the installed console script
against an engine running in another process, and the run outcomes that
reach the logger "quor"."""
import datetime
import logging
import os
import socket
import subprocess
import sys
import threading

import pytest

import quor
from conftest import module_env, run_quor, wait_for, wait_status
from conftest import quor_json as quor_json_in

# The engine process: timers that leave traces in files, then waits for its
# standard input to close. TICK2_EVERY changes one definition across starts.
ENGINE = r"""
import os, pathlib, sys
import quor

out = pathlib.Path(sys.argv[1])

def mark(name):
    def fn():
        with open(out / name, "a") as f:
            f.write("x\n")
    fn.__name__ = name
    return fn

def broken():
    raise RuntimeError("always broken")

quor.start(str(out / "data"))
quor.schedule("tick", fn=mark("tick"), every="1s")
quor.schedule("tick2", fn=mark("tick2"), every=os.environ.get("TICK2_EVERY", "1s"))
quor.schedule("beat", fn=mark("beat"), every="1s")
quor.schedule("nightly", fn=mark("nightly"), cron="*/15 * * * *")
quor.schedule("bad", fn=mark("bad"), cron="bogus")
quor.schedule("broken", fn=broken, cron="0 0 1 1 *", max_attempts=1)
(out / "ready").write_text("1")
sys.stdin.read()
quor.shutdown(timeout=10.0)
"""


class EngineProcess:
    """A quor engine in a child interpreter, on `root`/data."""

    def __init__(self, root):
        self.root = root
        self.data = root / "data"
        self.proc = None

    def start(self, **env):
        (self.root / "ready").unlink(missing_ok=True)
        self.proc = subprocess.Popen(
            [sys.executable, "-c", ENGINE, str(self.root)], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=module_env(**env))
        wait_for(lambda: (self.root / "ready").exists() or self.proc.poll() is not None)
        assert self.proc.poll() is None, self.proc.communicate()

    def stop(self):
        if self.proc is None:
            return
        out, err = self.proc.communicate(input="", timeout=30)
        assert self.proc.returncode == 0, err
        self.proc = None

    def count(self, name):
        path = self.root / name
        return len(path.read_text().splitlines()) if path.exists() else 0


@pytest.fixture
def remote(tmp_path):
    engine = EngineProcess(tmp_path)
    engine.start()
    try:
        yield engine
    finally:
        if engine.proc is not None:
            engine.proc.kill()
            engine.proc.communicate()


def quor_json(engine, *args):
    return quor_json_in(engine.data, *args)


def wait_more(engine, name, n):
    """Waits until `name` has fired n more times."""
    start = engine.count(name)
    wait_for(lambda: engine.count(name) >= start + n)


def test_list_table_and_json(remote):
    r = run_quor("--dir", remote.data, "list")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0].split() == ["NEXT", "LEFT", "LAST", "PASSED", "STATUS", "TIMER",
                                "FUNCTION", "STATE"]
    assert lines[-1] == "6 timers listed."
    rows = {line.split()[-3]: line for line in lines[1:-2]}
    assert set(rows) == {"tick", "tick2", "beat", "nightly", "bad", "broken"}
    assert rows["nightly"].split()[-2:] == ["nightly", "scheduled"]
    assert " left " in rows["nightly"]
    # Unarmed timers come last, with a dash for the missing next run and
    # the reason it will not come.
    assert lines[-3] == rows["bad"]
    assert rows["bad"].split()[:2] == ["-", "never:"]
    assert "invalid cron expression" in rows["bad"]

    # Options after the command; --utc shows UTC times.
    utc = run_quor("list", "--utc", "--dir", remote.data)
    assert utc.returncode == 0, utc.stderr
    assert " UTC " in [l for l in utc.stdout.splitlines() if "nightly" in l][0]

    data = quor_json(remote, "list")
    assert sorted(s["id"] for s in data) == ["bad", "beat", "broken", "nightly", "tick", "tick2"]
    assert {s["state"] for s in data} == {"scheduled"}
    assert quor_json(remote, "status", "nightly")["fn_name"] == "nightly"
    assert quor_json(remote, "doctor")["timers"] == 6


def test_pause_survives_restart_and_resume_rearms(remote):
    wait_more(remote, "tick", 1)
    paused = quor_json(remote, "pause", "tick")
    assert paused["state"] == "paused" and paused["next_run_at"] is None
    before = remote.count("tick")
    wait_more(remote, "beat", 3)
    # A run already in flight at the pause may still finish.
    assert remote.count("tick") <= before + 1

    remote.stop()
    remote.start()
    assert quor_json(remote, "status", "tick")["state"] == "paused"
    settled = remote.count("tick")
    wait_more(remote, "beat", 3)
    assert remote.count("tick") == settled

    r = run_quor("--dir", remote.data, "resume", "tick")
    assert r.returncode == 0, r.stderr
    assert r.stdout == "tick: scheduled\n"
    assert quor_json(remote, "status", "tick")["next_run_at"] is not None
    wait_more(remote, "tick", 2)


def test_cancel_is_terminal_until_the_definition_changes(remote):
    assert quor_json(remote, "cancel", "tick2")["state"] == "cancelled"
    for command in ("resume", "trigger"):
        r = run_quor("--dir", remote.data, command, "tick2")
        assert (r.returncode, r.stderr) == (1, "quor: timer is cancelled: tick2\n")

    remote.stop()
    remote.start()  # same definition: still cancelled
    assert quor_json(remote, "status", "tick2")["state"] == "cancelled"
    remote.stop()
    remote.start(TICK2_EVERY="2s")  # changed: revived
    assert quor_json(remote, "status", "tick2")["state"] == "scheduled"
    history = [e["event"]["type"] for e in quor_json(remote, "history", "tick2", "-n", "2")]
    assert history == ["TIMER_UPDATED", "TIMER_RESUMED"]
    wait_more(remote, "tick2", 1)


def test_trigger_runs_once_now(remote):
    assert quor_json(remote, "trigger", "nightly") == {"triggered": True}
    wait_for(lambda: remote.count("nightly") == 1)
    status = wait_for(lambda: (s := quor_json(remote, "status", "nightly"))["last_status"] and s)
    assert status["last_status"] == "OK"
    assert status["next_run_at"] is not None
    r = run_quor("--dir", remote.data, "trigger", "nightly")
    assert (r.returncode, r.stdout) == (0, "nightly: triggered\n")


def test_next_and_describe(remote):
    fires = quor_json(remote, "next", "nightly", "-n", "4")
    times = [datetime.datetime.fromisoformat(t.replace("Z", "+00:00")) for t in fires]
    assert len(times) == 4
    assert all(b - a == datetime.timedelta(minutes=15) for a, b in zip(times, times[1:]))
    assert all(t.minute % 15 == 0 and t.second == 0 for t in times)
    assert len(quor_json(remote, "next", "nightly")) == 5

    r = run_quor("--dir", remote.data, "next", "bad")
    assert (r.returncode, r.stderr) == (1, "quor: invalid cron expression: Invalid cron expression.\n")

    d = quor_json(remote, "describe", "nightly")
    assert d["spec"]["schedule"] == {"expr": "*/15 * * * *", "kind": "cron"}
    assert d["spec"]["timezone"] == "UTC"
    assert d["status"]["id"] == "nightly"
    text = run_quor("--dir", remote.data, "describe", "nightly").stdout
    assert "schedule: cron */15 * * * *" in text
    assert "retry: 3 attempts, exponential from 30s up to 1h" in text


def serve_once(path, reply):
    """A stand-in engine on `path`: accepts one connection, reads its line,
    writes `reply` (maybe nothing) and closes."""
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(str(path))
    server.listen(1)

    def run():
        conn, _ = server.accept()
        with conn:
            try:
                conn.makefile("rb").readline()
                conn.sendall(reply)
            except OSError:
                pass  # the client went away first
        server.close()

    threading.Thread(target=run, daemon=True).start()


def test_errors_and_exit_codes(remote, tmp_path):
    d = remote.data
    cases = [
        (["pause", "nosuch"], 1, "quor: timer not found: nosuch\n"),
        (["status", "nosuch"], 1, "quor: timer not found: nosuch\n"),
        (["next", "tick", "-n", "0"], 1, "quor: count must be between 1 and 1000\n"),
        (["next", "tick", "-n", "1001"], 1, "quor: count must be between 1 and 1000\n"),
        (["pause"], 2, "the following arguments are required: NAME"),
        (["bogus"], 2, "invalid choice: 'bogus'"),
        (["history", "tick", "-n", "-1"], 2, "-n must not be negative"),
    ]
    for args, code, err in cases:
        r = run_quor("--dir", d, *args)
        assert r.returncode == code, (args, r.stderr)
        assert err in r.stderr, (args, r.stderr)
        assert r.stderr.count("\n") <= 2, r.stderr

    # No engine: no socket at all, or a socket nobody listens on.
    stale = tmp_path / "stale"
    stale.mkdir()
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(str(stale / "quor.sock"))
    s.close()
    for where in (tmp_path / "nowhere", stale):
        r = run_quor("--dir", where, "list")
        assert r.returncode == 3, r.stderr
        assert r.stderr.startswith(f"quor: no engine running in {where}"), r.stderr
        # Checked before usage errors.
        assert run_quor("--dir", where, "pause").returncode == 3

    # A listener, but no token file; then a token but no reply.
    fake = tmp_path / "fake"
    fake.mkdir()
    serve_once(fake / "quor.sock", b"")
    r = run_quor("--dir", fake, "list")
    assert r.returncode == 4, r.stderr
    assert "cannot read the control token" in r.stderr
    (fake / "quor.sock").unlink()
    (fake / "quor.token").write_text("t" * 64 + "\n")
    serve_once(fake / "quor.sock", b"")
    r = run_quor("--dir", fake, "list")
    assert r.returncode == 5, r.stderr
    assert "closed the connection without a reply" in r.stderr


def test_data_directory_discovery(remote, tmp_path):
    assert run_quor("list", QUOR_HOME=str(remote.data)).returncode == 0
    # ./.quor counts only when it holds the socket.
    work = tmp_path / "work"
    (work / ".quor").mkdir(parents=True)
    r = run_quor("list", cwd=work, HOME=str(tmp_path / "home"))
    assert r.returncode == 3 and str(tmp_path / "home" / ".quor") in r.stderr, r.stderr
    os.symlink(remote.data / "quor.sock", work / ".quor" / "quor.sock")
    os.symlink(remote.data / "quor.token", work / ".quor" / "quor.token")
    assert run_quor("list", cwd=work, HOME=str(tmp_path / "home")).returncode == 0


def test_control_class(remote):
    import quorctl

    c = quorctl.Control(remote.data)
    assert c.status("nosuch") is None
    assert c.pause("beat")["state"] == "Paused"
    assert c.resume("beat")["state"] == "Scheduled"
    with pytest.raises(quorctl.ControlError, match="^timer not found: x$"):
        c.describe("x")
    assert [e["event"]["type"] for e in c.history("beat", limit=2)] == [
        "TIMER_PAUSED", "TIMER_RESUMED"]
    assert c.compact() == {"compacted": True}


# ---- the logger ----

def raise_value_error():
    raise ValueError("bad input")


def succeed():
    pass


def test_run_outcomes_reach_the_logger(engine, caplog):
    assert any(isinstance(h, logging.NullHandler) for h in logging.getLogger("quor").handlers)
    caplog.set_level(logging.DEBUG, logger="quor")
    quor.schedule("dead", fn=raise_value_error, after="1s", max_attempts=1)
    quor.schedule("retried", fn=raise_value_error, after="1s", max_attempts=3)
    quor.schedule("fine", fn=succeed, after="1s")
    wait_status("dead", lambda s: s["state"] == "dead")
    wait_status("retried", lambda s: s["state"] == "retrying")
    fine = wait_status("fine", lambda s: s["last_status"] == "OK")

    def records(name):
        return [r for r in caplog.records if r.name == "quor" and r.timer_id == name]

    dead = wait_for(lambda: len(records("dead")) == 2 and records("dead"))
    warning, error = dead
    assert (warning.levelno, error.levelno) == (logging.WARNING, logging.ERROR)
    assert warning.exc_info[0] is ValueError
    assert "raise ValueError" in caplog.text  # the traceback
    for r in dead:
        assert "'dead'" in r.getMessage() and r.run_id in r.getMessage()
        assert r.run_id.startswith("run_")
    assert "failed on attempt 1: ValueError: bad input" in warning.getMessage()
    assert "is dead after attempt 1" in error.getMessage()

    retried = wait_for(lambda: records("retried"))
    assert [r.levelno for r in retried] == [logging.WARNING]

    (ok,) = wait_for(lambda: records("fine"))
    assert ok.levelno == logging.DEBUG
    assert "succeeded in" in ok.getMessage() and " ms" in ok.getMessage()
    assert quor.status("fine")["last_status"] == fine["last_status"]
