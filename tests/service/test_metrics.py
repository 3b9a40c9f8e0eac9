"""quor-service's GET /metrics: the token rule, text that prometheus_client's
parser reads, the definitions shared with the engine, and counters that
move as workers lease and report runs (retries, death, expired leases,
stale reports)."""

from __future__ import annotations

import datetime as dt
import sqlite3
import time
import urllib.error
import urllib.request

import pytest

import quor
from conftest import DEADLINE, TOKEN, wait_for

pytest.importorskip("aiohttp", reason="quor-service needs the service extra")
parser = pytest.importorskip("prometheus_client.parser")


def scrape(svc, token: str | None = TOKEN):
    req = urllib.request.Request(svc.address + "/metrics")
    if token is not None:
        req.add_header("Authorization", f"Bearer {token}")
    try:
        with urllib.request.urlopen(req, timeout=DEADLINE) as r:
            return r.status, r.headers["Content-Type"], r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.headers["Content-Type"], e.read().decode()


def families(svc):
    status, ctype, text = scrape(svc)
    assert status == 200 and ctype.startswith("text/plain; version=0.0.4"), text
    return {f.name: f for f in parser.text_string_to_metric_families(text)}


def value(fams, family, sample_name=None, **labels):
    found = [s.value for s in fams[family].samples
             if s.name == (sample_name or family) and s.labels == labels]
    assert len(found) <= 1, found
    return found[0] if found else None


class RawWorker:
    """A worker speaking the HTTP API, so that tests choose each report."""

    def __init__(self, svc, worker_id: str, lease_seconds: float = 30) -> None:
        self.svc = svc
        self.id = worker_id
        status, _ = svc.call("POST", "/v1/workers/register",
                             {"worker_id": worker_id, "tasks": ["job"],
                              "lease_seconds": lease_seconds})
        assert status == 200

    def poll(self) -> dict:
        def leased():
            status, run = self.svc.call("POST", "/v1/workers/poll",
                                        {"worker_id": self.id, "tasks": ["job"]})
            assert status == 200
            return run
        return wait_for(leased)

    def report(self, run: dict, error: str | None = None) -> int:
        body = {"worker_id": self.id, "fencing_token": run["fencing_token"]}
        if error is not None:
            body["error"] = error
        kind = "succeed" if error is None else "fail"
        return self.svc.call("POST", f"/v1/runs/{run['run_id']}/{kind}", body)[0]


def due_now(db_path) -> None:
    """Moves every pending run's due instant to now: the retry backoff
    (30 s and more) is not what these tests wait for."""
    with sqlite3.connect(db_path) as conn:
        conn.execute("UPDATE runs SET due_at = ? WHERE state = 'pending'", (time.time(),))


@pytest.fixture
def service(tmp_path, start_service):
    path = tmp_path / "s.db"
    svc = start_service(f"sqlite:///{path}", "--poll-wait", "0.2")
    svc.db_path = path
    return svc


def test_retries_death_and_success_move_the_counters(service):
    client = quor.Client(service.address, TOKEN)
    client.schedule("flaky", task="job", after="0s", max_attempts=3)
    client.schedule("doomed", task="job", after="0s", max_attempts=1)
    client.schedule("later", task="job", every="1h")
    w = RawWorker(service, "w1")
    errors = {"flaky": ["a", "b", None], "doomed": ["x"]}
    while any(errors.values()):
        run = w.poll()
        assert w.report(run, errors[run["timer"]].pop(0)) == 200
        due_now(service.db_path)

    fams = families(service)
    assert value(fams, "quor_runs", "quor_runs_total", timer="flaky", outcome="failed") == 2
    assert value(fams, "quor_runs", "quor_runs_total", timer="flaky", outcome="succeeded") == 1
    assert value(fams, "quor_runs", "quor_runs_total", timer="doomed", outcome="dead") == 1
    for hist in ("quor_run_duration_seconds", "quor_fire_lateness_seconds"):
        assert value(fams, hist, hist + "_count") == 4
    flaky = client.status("flaky")
    assert value(fams, "quor_last_success_timestamp_seconds", timer="flaky") == \
        pytest.approx(stamp(flaky["last_run_at"]), abs=1e-3)
    assert value(fams, "quor_last_success_timestamp_seconds", timer="doomed") is None
    assert value(fams, "quor_next_fire_timestamp_seconds", timer="later") == \
        pytest.approx(stamp(client.status("later")["next_run_at"]), abs=1e-3)
    assert value(fams, "quor_timers", state="completed") == 1
    assert value(fams, "quor_timers", state="dead") == 1
    assert value(fams, "quor_timers", state="scheduled") == 1
    assert value(fams, "quor_timers", state="running") == 0
    assert value(fams, "quor_runs_in_progress") == 0
    assert "quor_log_syncs" not in fams  # the engine's own


def test_expired_lease_and_stale_report_are_counted(service):
    quor.Client(service.address, TOKEN).schedule("job", task="job", after="0s")
    slow = RawWorker(service, "slow", lease_seconds=0.2)
    first = slow.poll()
    assert value(families(service), "quor_runs_in_progress") == 1
    fast = RawWorker(service, "fast")
    second = fast.poll()  # once the short lease has run out
    assert second["run_id"] == first["run_id"]
    assert slow.report(first) == 409
    assert fast.report(second) == 200

    fams = families(service)
    assert value(fams, "quor_leases_expired", "quor_leases_expired_total") == 1
    assert value(fams, "quor_stale_reports", "quor_stale_reports_total") == 1
    assert value(fams, "quor_runs", "quor_runs_total", timer="job", outcome="interrupted") == 1
    assert value(fams, "quor_runs", "quor_runs_total", timer="job", outcome="succeeded") == 1


def test_report_to_another_instance_is_counted_there(tmp_path, start_service):
    db = f"sqlite:///{tmp_path / 's.db'}"
    one = start_service(db, "--poll-wait", "0.2")
    two = start_service(db, "--poll-wait", "0.2")
    quor.Client(one.address, TOKEN).schedule("job", task="job", after="0s")
    run = RawWorker(one, "w").poll()
    assert RawWorker(two, "w").report(run) == 200
    fams = families(two)
    assert value(fams, "quor_runs", "quor_runs_total", timer="job", outcome="succeeded") == 1
    assert value(fams, "quor_run_duration_seconds", "quor_run_duration_seconds_count") == 1


@pytest.mark.parametrize("public, token, status", [
    (False, TOKEN, 200),
    (False, None, 401),
    (False, "wrong", 401),
    (True, None, 200),
])
def test_metrics_need_the_token_unless_public(tmp_path, start_service, public, token, status):
    svc = start_service(f"sqlite:///{tmp_path / 's.db'}",
                        *(["--metrics-public"] if public else []))
    assert scrape(svc, token)[0] == status
    # The rest of the API keeps its token either way.
    assert svc.call("GET", "/v1/timers", token="wrong")[0] == 401


def test_service_metrics_follow_the_shared_definitions(service):
    defs = {d["name"]: d for d in quor._metric_definitions()["metrics"]}
    fams = families(service)
    exported = {name for name, d in defs.items() if "service" in d["hosts"]}
    seen = set()
    for name, fam in fams.items():
        full = name + "_total" if fam.type == "counter" else name
        assert full in defs, full
        seen.add(full)
        assert fam.type == defs[full]["type"]
        assert fam.documentation == defs[full]["help"]
    assert seen == exported
    assert quor._metric_definitions()["run_outcomes"] == (
        "succeeded", "failed", "dead", "interrupted")


def stamp(text: str) -> float:
    return dt.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()
