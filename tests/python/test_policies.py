"""schedule()'s policy keywords: their checks, how the definition stores
and shows them, jitter and bounds in the fire times, catch-up after a
restart. (The run-time side of overlap and timeout: test_run_policies.py.)"""
import datetime
import json
import time

import pytest

import quor
from conftest import quor_json, wait_for, wait_status

UTC = datetime.timezone.utc


def noop():
    pass


def log_records(data_dir):
    return [json.loads(line) for line in (data_dir / "quor.aof").read_text().splitlines()]


def specs(data_dir):
    return [r["event"]["spec"] for r in log_records(data_dir) if "spec" in r["event"]]


def iso(t):
    return datetime.datetime.fromisoformat(t.replace("Z", "+00:00"))


START = "2030-01-01T00:00:00Z"


@pytest.mark.parametrize("kwargs, exc, text", [
    ({"overlap": "replace"}, ValueError,
     'overlap must be "skip", "queue" or "allow", got "replace"'),
    ({"overlap": "SKIP"}, ValueError, 'overlap must be "skip", "queue" or "allow", got "SKIP"'),
    ({"overlap": 1}, TypeError, "'int' object cannot be converted to 'str'"),
    ({"jitter": "0s"}, ValueError, "jitter must be a positive duration: 0s"),
    ({"jitter": "-5m"}, ValueError, "jitter: invalid duration: -5m"),
    ({"jitter": 30}, TypeError, "'int' object cannot be converted to 'str'"),
    ({"catchup": "1 h"}, ValueError, "catchup: invalid duration: 1 h"),
    ({"catchup": "0m"}, ValueError, "catchup must be a positive duration: 0s"),
    ({"timeout": "10"}, ValueError, "timeout: duration must end with s/m/h/d: 10"),
    ({"timeout": "0s"}, ValueError, "timeout must be a positive duration: 0s"),
    ({"start_at": datetime.datetime(2030, 1, 1)}, ValueError,
     "start_at must be timezone-aware datetime or RFC3339 string, got datetime"),
    ({"end_at": 1700000000}, ValueError,
     "end_at must be timezone-aware datetime or RFC3339 string, got int"),
    ({"end_at": "2030-01-01"}, ValueError, "invalid end_at datetime: premature end of input"),
    ({"start_at": START, "end_at": START}, ValueError, "end_at must be after start_at"),
    ({"start_at": START, "end_at": "2029-12-31T23:59:59Z"}, ValueError,
     "end_at must be after start_at"),
])
def test_refusals_before_and_after_start(tmp_path, kwargs, exc, text):
    # Refused without an engine (nothing queued) and with one (nothing written).
    for running in (False, True):
        if running:
            quor.start(str(tmp_path / "d"))
        with pytest.raises(exc) as info:
            quor.schedule("t", fn=noop, every="1m", **kwargs)
        assert str(info.value) == text
    assert quor.list() == []
    assert (tmp_path / "d" / "quor.aof").read_text() == ""


def test_definition_stores_shows_and_compares_the_options(engine):
    # No option: the record is the one quor always wrote.
    quor.schedule("plain", fn=noop, cron="0 3 * * *", overlap=None, jitter=None)
    assert list(specs(engine)[0]) == ["id", "schedule", "retry", "timezone", "created_at"]

    opts = dict(overlap="queue", catchup="2h", jitter="90s",
                start_at=datetime.datetime(2030, 1, 1, 2, tzinfo=datetime.timezone(datetime.timedelta(hours=2))),
                end_at="2031-01-01T00:00:00Z", timeout="5m")
    quor.schedule("t", fn=noop, cron="0 3 * * *", **opts)
    quor.schedule("t", fn=noop, cron="0 3 * * *", **opts)  # unchanged: nothing written
    quor.schedule("t", fn=noop, cron="0 3 * * *", **dict(opts, jitter="2m"))
    quor.schedule("t", fn=noop, cron="0 3 * * *")  # options dropped: a change too
    types = [r["event"]["type"] for r in log_records(engine)]
    assert types == ["TIMER_CREATED", "TIMER_CREATED", "TIMER_UPDATED", "TIMER_UPDATED"]
    stored = specs(engine)[1]
    assert {k: stored[k] for k in list(stored)[5:]} == {
        "overlap": "queue", "catchup": 7200, "jitter": 90, "start_at": "2030-01-01T00:00:00Z",
        "end_at": "2031-01-01T00:00:00Z", "timeout": 300}
    assert "jitter" not in specs(engine)[3]

    # `quor describe` shows the definition with the options that are set.
    quor.schedule("t", fn=noop, cron="0 3 * * *", **opts)
    d = quor_json(engine, "describe", "t")
    assert d["spec"]["jitter"] == 90 and d["spec"]["overlap"] == "queue"
    assert d["spec"]["start_at"] == "2030-01-01T00:00:00Z"
    # Before start_at: the first fire is the first match at or after it,
    # delayed by less than the jitter.
    first = iso(d["status"]["next_run_at"])
    nominal = datetime.datetime(2030, 1, 1, 3, tzinfo=UTC)
    assert nominal <= first < nominal + datetime.timedelta(seconds=90)
    assert "jitter" not in quor_json(engine, "describe", "plain")["spec"]


def test_next_lists_jittered_instants_within_bounds(engine):
    quor.schedule("t", fn=noop, cron="*/10 * * * *", jitter="5m",
                  end_at=datetime.datetime.now(UTC) + datetime.timedelta(hours=1))
    fires = [iso(t) for t in quor_json(engine, "next", "t", "-n", "10")]
    assert 5 <= len(fires) <= 7  # one hour of ten-minute fires, then none
    for t in fires:
        nominal = t.replace(minute=t.minute - t.minute % 10, second=0, microsecond=0)
        assert t - nominal < datetime.timedelta(minutes=5)
    assert fires == sorted(fires) and len(set(fires)) == len(fires)
    assert iso(quor.status("t")["next_run_at"]) == fires[0]


def test_timer_past_end_at_stays_listed_without_next_run(engine):
    ran = []
    quor.schedule("t", fn=lambda: ran.append(1), every="1s",
                  end_at=datetime.datetime.now(UTC) + datetime.timedelta(seconds=1.5))
    st = wait_status("t", lambda s: s["last_status"] == "OK" and s["next_run_at"] is None
                     and s["state"] == "scheduled")
    assert st["id"] == "t" and [s["id"] for s in quor.list()] == ["t"]
    assert 1 <= len(ran) <= 2
    d = quor_json(engine, "describe", "t")
    assert d["status"]["cannot_fire"] is None and d["status"]["done"] is True


def test_catchup_after_restart_runs_the_missed_fire_once(tmp_path):
    data = tmp_path / "d"
    ran = []
    at = datetime.datetime.now(UTC) + datetime.timedelta(seconds=3)
    # Without catch-up a missed `at` never runs; with it, once, at its instant.
    for name, extra in (("plain", {}), ("caught", {"catchup": "1h"})):
        quor.start(str(data))
        quor.schedule(name, fn=lambda: ran.append(name), at=at, **extra)
        quor.shutdown()
    wait_for(lambda: datetime.datetime.now(UTC) > at + datetime.timedelta(seconds=0.2))
    quor.start(str(data))
    try:
        for name, extra in (("plain", {}), ("caught", {"catchup": "1h"})):
            quor.schedule(name, fn=lambda ctx: ran.append(ctx["timer_id"]), at=at, **extra)
        wait_status("caught", lambda s: s["last_status"] == "OK")
        dues = [r["event"] for r in log_records(data) if r["event"]["type"] == "RUN_DUE"]
        assert [(e["timer_id"], iso(e["scheduled_at"])) for e in dues] == [("caught", at)]
        assert ran == ["caught"]
        assert quor.status("plain")["next_run_at"] is None
    finally:
        quor.shutdown()


def test_dashboard_shows_the_options_that_are_set(engine):
    import quorctl
    from quorctl.dashboard.server import Api

    quor.schedule("t", fn=noop, every="1h", catchup="2h", jitter="90s", timeout="10m",
                  overlap="allow", end_at="2031-01-01T00:00:00Z")
    quor.schedule("plain", fn=noop, every="1h")
    api = Api(quorctl.Control(engine))
    t = api.timer("t")
    assert {k: t[k] for k in ("overlap", "catchup", "jitter", "timeout", "end_at")} == {
        "overlap": "allow", "catchup": "2h", "jitter": "90s", "timeout": "10m",
        "end_at": "2031-01-01T00:00:00Z"}
    assert "start_at" not in t and "jitter" not in api.timer("plain")
    # `quor describe` prints them under the definition.
    from quorctl.__main__ import describe_text
    text = describe_text(quor_json(engine, "describe", "t"), utc=True)
    assert "jitter" in text and "up to 1min 30s" in text and "catch-up" in text
    assert "jitter" not in describe_text(quor_json(engine, "describe", "plain"), utc=True)


def test_service_helper_computes_fires_with_the_engine_code(engine):
    # quor._next_fire with a policy gives the engine's own instants.
    policy = {"jitter": "5m", "end_at": "2031-01-01T00:00:00Z", "overlap": None}
    quor.schedule("t", fn=noop, cron="0 * * * *", **policy)
    armed = iso(quor.status("t")["next_run_at"]).timestamp()
    now = time.time()
    assert quor._next_fire("cron", "0 * * * *", "UTC", now, name="t", policy=policy) == \
        pytest.approx(armed, abs=1e-3)
    # Without a policy: the plain schedule; past end_at: none.
    assert quor._next_fire("cron", "0 * * * *", "UTC", now) % 3600 == 0
    assert quor._next_fire("cron", "0 * * * *", "UTC", now, name="t",
                           policy={"end_at": "2020-01-01T00:00:00Z"}) is None
    with pytest.raises(ValueError, match="^jitter must be a positive duration: 0s$"):
        quor._next_fire("every", "1m", "UTC", now, policy={"jitter": "0s"})
    with pytest.raises(TypeError, match="policy must be a dict"):
        quor._next_fire("every", "1m", "UTC", now, policy=["jitter"])
