"""What a new user meets first, through the installed module and the `quor`
command: zero intervals, misspelt keywords and mypy, the next fire (retry
included), `quor stop`, one vocabulary, timers that cannot fire, one-offs
that are done, the demo, and schedule() calls that no start() applies."""
import datetime
import os
import pathlib
import re
import subprocess
import sys
import threading
import warnings

import pytest

import quor
import quorctl
from conftest import quor_json, run_quor, run_script, wait_for, wait_status

ROOT = pathlib.Path(__file__).resolve().parents[2]


def noop():
    pass


def fail():
    raise ConnectionError("upstream unavailable")


def instant(text):
    return datetime.datetime.fromisoformat(text)


# ---- every="0s" ----

@pytest.mark.parametrize("every", ["0s", "0m", " 0d "])
def test_zero_interval_is_refused_queued_or_running(tmp_path, every):
    message = f"^every must be a positive duration: {re.escape(every)}$"
    with pytest.raises(ValueError, match=message):
        quor.schedule("hot", fn=noop, every=every)
    quor.start(str(tmp_path / "d"))
    with pytest.raises(ValueError, match=message):
        quor.schedule("hot", fn=noop, every=every)
    assert quor.status("hot") is None


def test_stored_zero_interval_is_shown_invalid(tmp_path):
    # An older version stored a zero interval; this one never arms it.
    d = tmp_path / "d"
    quor.start(str(d))
    quor.schedule("hot", fn=noop, every="5s")
    quor.shutdown()
    aof = d / "quor.aof"
    aof.write_text(aof.read_text().replace('"seconds":5', '"seconds":0'))
    quor.start(str(d))
    reason = "every must be a positive duration: 0s"
    r = run_quor("--dir", d, "next", "hot")
    assert (r.returncode, r.stderr) == (1, f"quor: {reason}\n")
    (hot,) = quor_json(d, "list")
    assert (hot["cannot_fire"], hot["next_run_at"]) == (reason, None)
    with pytest.raises(ValueError, match=f"^{reason}$"):
        quor.schedule("hot", fn=noop, every="0s")


# ---- unknown keywords ----

def test_unknown_keyword_warns_at_the_call_and_is_ignored(engine):
    with pytest.warns(UserWarning) as caught:
        quor.schedule("berlin", fn=noop, every="1h", tz="Europe/Berlin")
    assert [str(w.message) for w in caught] == [
        "schedule() ignores the unknown keyword 'tz' "
        "(it takes fn, cron, every, after, at, timezone, max_attempts, "
        "overlap, catchup, jitter, start_at, end_at, timeout)"]
    assert caught[0].filename == __file__
    assert quor.status("berlin")["state"] == "scheduled"

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        # Known keywords only: silent.
        quor.schedule("quiet", fn=noop, cron="0 9 * * *", timezone="UTC", max_attempts=2)
        # A warning turned into an error stores nothing.
        with pytest.raises(UserWarning, match="'payload'"):
            quor.schedule("strict", fn=noop, every="1h", payload=1)
    assert quor.status("strict") is None


# A user's program as mypy --strict sees it: correct calls of every kind,
# then lines that must be flagged (marked "# flagged").
USER_PROGRAM = '''\
from __future__ import annotations

import datetime

import quor
import quorctl


def job() -> None:
    pass


def report(ctx: quor.TimerContext) -> None:
    print(ctx["run_id"])


quor.start()
quor.schedule("a", fn=job, every="5m")
quor.schedule("b", fn=report, cron="0 9 * * 2-6", timezone="Europe/Paris", max_attempts=1)
quor.schedule("c", fn=job, after="30s")
quor.schedule("d", fn=job, at=datetime.datetime.now(datetime.timezone.utc))
quor.schedule("h", fn=job, cron="0 * * * *", overlap="queue", catchup="1h", jitter="5m",
              start_at=datetime.datetime.now(datetime.timezone.utc),
              end_at="2031-01-01T00:00:00Z", timeout="10m")
status = quor.status("a")
if status is not None:
    print(status["next_run_at"], status["state"])
client = quor.Client("http://127.0.0.1:8080", "token")
print(client.status("a")["state"])
for run in client.history("a", limit=5):
    print(run["outcome"], run["fencing_token"])
for timer in quorctl.Control().list():
    print(timer["id"], timer["cannot_fire"])
quor.schedule("e", fn=job, every="1s", tz="Europe/Berlin")  # flagged
quor.schedule("f", fn=job, every=5)  # flagged
quor.schedule("g", fn=job, cron="* * * * *", every="1s")  # flagged
quor.schedule("i", fn=job, every="1m", overlap="replace")  # flagged
'''


def mypy_strict(tmp_path, target):
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                           "--cache-dir", str(tmp_path / "cache"), str(target)],
                          capture_output=True, text=True, timeout=300, cwd=tmp_path)


def test_mypy_strict_flags_what_the_runtime_would_ignore(tmp_path):
    program = tmp_path / "app.py"
    program.write_text(USER_PROGRAM)
    r = mypy_strict(tmp_path, program)
    flagged = {int(m) for m in re.findall(r"^.*app\.py:(\d+): error", r.stdout, re.M)}
    expected = {n for n, line in enumerate(USER_PROGRAM.splitlines(), 1) if "# flagged" in line}
    assert flagged == expected, r.stdout
    assert "import-untyped" not in r.stdout
    # The quor command's own package is typed throughout.
    r = mypy_strict(tmp_path, ROOT / "quorctl")
    assert r.returncode == 0, r.stdout


# ---- the next fire ----

def test_next_fire_is_the_real_one_retry_included(engine):
    quor.schedule("flaky", fn=fail, every="1h", max_attempts=3)
    quorctl.Control(engine).trigger("flaky")
    st = wait_status("flaky", lambda s: s["state"] == "retrying")
    retry, last = instant(st["next_run_at"]), instant(st["last_run_at"])
    assert abs((retry - last).total_seconds() - 30) < 1

    wire = quor_json(engine, "status", "flaky")
    assert (wire["next_run_at"], wire["next_is_retry"]) == (st["next_run_at"], True)
    fires = quor_json(engine, "next", "flaky", "-n", "3")
    assert fires[0] == st["next_run_at"]
    # The regular chain goes on an interval after the run.
    assert abs((instant(fires[1]) - last).total_seconds() - 3600) < 5
    assert instant(fires[2]) - instant(fires[1]) == datetime.timedelta(hours=1)

    shown = run_quor("--dir", engine, "--utc", "next", "flaky", "-n", "2").stdout.splitlines()
    assert shown[0].endswith(" UTC (retry)") and shown[1].endswith(" UTC"), shown
    row = [r for r in run_quor("--dir", engine, "list").stdout.splitlines() if "flaky" in r]
    assert "(retry)" in row[0] and row[0].endswith("retrying"), row

    # An `every` timer's next fires count from its armed fire, not from now.
    quor.schedule("hourly", fn=noop, every="1h")
    quorctl.Control(engine).trigger("hourly")
    st = wait_status("hourly", lambda s: s["last_status"] == "OK" and s["next_run_at"])
    assert quor_json(engine, "next", "hourly", "-n", "1") == [st["next_run_at"]]


# ---- quor stop ----

def test_quor_stop_is_the_programs_shutdown(engine):
    started, release = threading.Event(), threading.Event()

    def slow():
        started.set()
        release.wait(30)

    quor.schedule("slow", fn=slow, every="1h")
    quorctl.Control(engine).trigger("slow")
    assert started.wait(20)
    stop = subprocess.Popen([sys.executable, "-m", "quorctl", "--dir", str(engine), "stop"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def stopping():
        try:
            quorctl.Control(engine).trigger("nosuch")
        except quorctl.ControlError as e:
            return str(e) == "engine has already been shut down"
        return False

    # The run in flight holds the stop: the endpoint still answers.
    wait_for(stopping)
    assert quor.status("slow")["state"] == "running"
    assert run_quor("--dir", engine, "status", "slow").returncode == 0
    assert stop.poll() is None
    release.set()
    out, err = stop.communicate(timeout=60)
    assert (stop.returncode, out, err) == (0, "engine stopped\n", "")

    r = run_quor("--dir", engine, "list")
    assert r.returncode == 3 and "no engine running" in r.stderr, r.stderr
    assert quor.status("slow") is None and quor.list() == []
    quor.shutdown()  # returns normally
    quor.schedule("later", fn=noop, every="1h")  # queued, as after shutdown
    quor.start(str(engine))
    assert quor.status("later")["state"] == "scheduled"
    assert quor.status("slow")["last_status"] == "OK"


# ---- one vocabulary ----

def test_cli_json_speaks_the_module_vocabulary(engine):
    quor.schedule("a", fn=noop, every="1h")
    quor.schedule("b", fn=fail, cron="0 0 1 1 *", max_attempts=1)
    control = quorctl.Control(engine)
    control.trigger("a")
    control.trigger("b")
    wait_status("a", lambda s: s["last_status"] == "OK")
    wait_status("b", lambda s: s["state"] == "dead")

    for name in ("a", "b"):
        module = quor.status(name)
        wire = quor_json(engine, "status", name)
        assert {k: wire[k] for k in module} == module
    assert [{k: s[k] for k in quor.status("a")} for s in quor_json(engine, "list")] == \
        sorted(quor.list(), key=lambda s: s["id"])
    # The protocol itself keeps its documented shapes.
    assert control.status("a")["state"] == "Scheduled"
    assert control.status("a")["next_run_at"].endswith("Z")

    assert run_quor("--dir", engine, "pause", "a").stdout == "a: paused\n"
    history = quor_json(engine, "history", "a")
    assert history and all(e["ts"].endswith("+00:00") for e in history)
    assert quor_json(engine, "describe", "a")["spec"]["created_at"].endswith("+00:00")
    assert all(t.endswith("+00:00") for t in quor_json(engine, "next", "a"))


# ---- timers that cannot fire, and one-offs that are done ----

CANNOT_FIRE = [
    ("badcron", {"cron": "bogus"}, "invalid cron expression: Invalid cron expression."),
    ("badzone", {"cron": "0 9 * * *", "timezone": "Mars/Olympus"},
     "invalid timezone: Mars/Olympus"),
    ("past", {"at": "2001-01-01T00:00:00Z"}, "at instant has passed"),
]


def test_list_and_status_say_why_a_timer_cannot_fire(engine):
    for name, kind, _ in CANNOT_FIRE:
        quor.schedule(name, fn=noop, **kind)
    quor.schedule("fine", fn=noop, every="1h")
    listed = {s["id"]: s for s in quor_json(engine, "list")}
    assert listed["fine"]["cannot_fire"] is None
    table = run_quor("--dir", engine, "list").stdout
    for name, _, reason in CANNOT_FIRE:
        assert (listed[name]["state"], listed[name]["cannot_fire"]) == ("scheduled", reason)
        assert f"cannot fire: {reason}" in run_quor("--dir", engine, "status", name).stdout
        row = [line for line in table.splitlines() if f" {name} " in line][0]
        assert "never: " in row, row
        assert quor.status(name)["next_run_at"] is None


def test_one_off_that_has_run_is_done(engine):
    quor.schedule("once", fn=noop, after="1s")
    wait_status("once", lambda s: s["last_status"] == "OK")
    wire = quor_json(engine, "status", "once")
    assert (wire["state"], wire["done"], wire["cannot_fire"]) == ("scheduled", True, None)
    assert "state: done" in run_quor("--dir", engine, "status", "once").stdout


def test_demo_cleans_up_and_aligns_its_times(tmp_path):
    r = subprocess.run([sys.executable, str(ROOT / "examples" / "quickstart.py")],
                       capture_output=True, text=True, timeout=120,
                       env=dict(os.environ, TMPDIR=str(tmp_path)))
    assert r.returncode == 0, r.stderr
    assert list(tmp_path.glob("quor-demo-*")) == []
    times = re.findall(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\S*", r.stdout)
    assert times and {len(t) for t in times} == {len("2026-01-01 00:00:00.000")}, r.stdout
    assert re.search(r"^report +done ", r.stdout, re.M), r.stdout


# ---- schedule() calls that no start() applies ----

@pytest.mark.parametrize("body, expected", [
    ("quor.schedule('a', fn=print, every='1h')\n"
     "quor.schedule('b', fn=print, after='1m')\n"
     "quor.schedule('a', fn=print, every='2h')\n",
     "2 timers were scheduled but never stored, since no start() followed the schedule() "
     "calls: 'a', 'b'"),
    ("quor.start(DIR)\nquor.shutdown()\nquor.schedule('late', fn=print, every='1h')\n",
     "1 timer was scheduled but never stored, since no start() followed the schedule() "
     "calls: 'late'"),
    ("quor.schedule('a', fn=print, every='1h')\nquor.start(DIR)\nquor.shutdown()\n", None),
], ids=["never-started", "after-shutdown", "applied"])
def test_exit_warns_about_queued_calls_never_applied(tmp_path, body, expected):
    r = run_script(f"import quor\nDIR = {str(tmp_path / 'd')!r}\n" + body)
    assert r.returncode == 0, r.stderr
    warned = [line.split("UserWarning: ", 1)[1] for line in r.stderr.splitlines()
              if "UserWarning: " in line]
    assert warned == ([] if expected is None else [f"quor: {expected}"]), r.stderr
