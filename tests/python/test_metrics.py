"""The engine's metrics as a scraper sees them: `quor metrics` and
`quor serve-metrics` against a live engine, read with prometheus_client's
own parser, and counters that move as runs happen."""
import datetime
import pathlib
import subprocess
import sys
import urllib.error
import urllib.request

import pytest

import quor
import quorctl
from conftest import wait_for, wait_status

parser = pytest.importorskip("prometheus_client.parser")

QUOR = pathlib.Path(sys.executable).parent / "quor"


def families(text):
    """{name: family} of a scrape; the parser rejects malformed text."""
    return {f.name: f for f in parser.text_string_to_metric_families(text)}


def value(fams, family, sample_name=None, **labels):
    """The value of the one sample of `family` with exactly these labels."""
    found = [s.value for s in fams[family].samples
             if s.name == (sample_name or family) and s.labels == labels]
    assert len(found) == 1, (family, labels, fams[family].samples)
    return found[0]


def quor_cmd(*args):
    return subprocess.run([str(QUOR), *args], capture_output=True, text=True, timeout=60)


def flaky(outcomes):
    """A task that raises for each True in `outcomes`, in turn."""
    def fn():
        if outcomes.pop(0):
            raise RuntimeError("not yet")
    return fn


def test_a_run_that_fails_twice_then_succeeds_shows_in_the_counters(engine):
    control = quorctl.Control(engine)
    calls = [True, True, False]
    # A schedule that never comes due by itself: each run is a trigger.
    quor.schedule("flaky", fn=flaky(calls), cron="0 0 1 1 *")
    quor.schedule("idle", fn=lambda: None, every="1h")
    for left in (2, 1, 0):
        control.trigger("flaky")
        wait_for(lambda: len(calls) == left)
        wait_status("flaky", lambda s: s["state"] != "running")  # settled
    wait_status("flaky", lambda s: s["last_status"] == "OK")

    done = quor_cmd("--dir", str(engine), "metrics")
    assert done.returncode == 0, done.stderr
    fams = families(done.stdout)
    runs = "quor_runs"  # the parser names a counter's family without "_total"
    sample = "quor_runs_total"
    assert value(fams, runs, sample, timer="flaky", outcome="failed") == 2
    assert value(fams, runs, sample, timer="flaky", outcome="succeeded") == 1
    assert value(fams, runs, sample, timer="flaky", outcome="dead") == 0
    assert value(fams, runs, sample, timer="idle", outcome="succeeded") == 0
    assert fams[runs].type == "counter"
    for hist in ("quor_run_duration_seconds", "quor_fire_lateness_seconds"):
        assert fams[hist].type == "histogram"
        assert value(fams, hist, hist + "_count") == 3
        assert value(fams, hist, hist + "_bucket", le="+Inf") == 3
    last = value(fams, "quor_last_success_timestamp_seconds", timer="flaky")
    assert abs(last - quor_time(quor.status("flaky")["last_run_at"])) < 0.01
    nxt = value(fams, "quor_next_fire_timestamp_seconds", timer="idle")
    assert nxt == pytest.approx(quor_time(quor.status("idle")["next_run_at"]), abs=1e-3)
    assert value(fams, "quor_timers", state="scheduled") == 2
    assert value(fams, "quor_runs_in_progress") == 0
    assert value(fams, "quor_log_syncs", "quor_log_syncs_total") > 0
    assert value(fams, "quor_log_bytes", "quor_log_bytes_total") == \
        (engine / "quor.aof").stat().st_size
    # The service's own counters are not the engine's.
    assert "quor_leases_expired" not in fams


def quor_time(text):
    return datetime.datetime.fromisoformat(text).timestamp()


@pytest.fixture
def serve_metrics(tmp_path):
    """serve_metrics(data_dir) -> base URL of a `quor serve-metrics` child."""
    procs = []

    def start(data_dir):
        proc = subprocess.Popen([str(QUOR), "--dir", str(data_dir), "serve-metrics",
                                 "--port", "0"], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        procs.append(proc)
        line = proc.stdout.readline()
        assert line.startswith("serving metrics on http://127.0.0.1:"), proc.stderr.read()
        return line.split()[-1].rsplit("/", 1)[0]

    yield start
    for proc in procs:
        proc.terminate()
        assert proc.wait(timeout=30) == 0
        proc.stdout.close()
        proc.stderr.close()


def get(url):
    try:
        with urllib.request.urlopen(url, timeout=30) as r:
            return r.status, r.headers["Content-Type"], r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.headers["Content-Type"], e.read().decode()


def test_serve_metrics_answers_each_scrape_from_the_engine(tmp_path, serve_metrics):
    data_dir = tmp_path / "data"
    base = serve_metrics(data_dir)
    # No engine yet: the scrape fails visibly, the server stays up.
    status, _, body = get(base + "/metrics")
    assert status == 503 and "no engine running" in body

    quor.start(str(data_dir))
    quor.schedule("a", fn=lambda: None, every="1h")
    status, ctype, body = get(base + "/metrics")
    assert status == 200 and ctype.startswith("text/plain; version=0.0.4")
    assert value(families(body), "quor_timers", state="scheduled") == 1
    quor.schedule("b", fn=lambda: None, every="1h")
    assert value(families(get(base + "/metrics")[2]), "quor_timers", state="scheduled") == 2

    assert get(base + "/other")[0] == 404
    quor.shutdown(timeout=10.0)


@pytest.mark.parametrize("args, code, text", [
    (["serve-metrics", "--port", "70000"], 2, "--port must be from 0 to 65535"),
    (["serve-metrics", "--host", "0.0.0.0"], 2, "add --allow-remote"),
    (["metrics"], 3, "no engine running"),
])
def test_metrics_command_refusals(tmp_path, args, code, text):
    (tmp_path / "data").mkdir()
    if code == 2:  # usage errors are reported once an engine could be asked
        quor.start(str(tmp_path / "data"))
    try:
        done = quor_cmd("--dir", str(tmp_path / "data"), *args)
    finally:
        quor.shutdown(timeout=10.0)
    assert done.returncode == code and text in done.stderr, done
