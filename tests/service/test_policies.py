"""quor-service with schedule policies: the POST body's jitter, start_at,
end_at (and the stored overlap, catchup, timeout), checked by the engine's
code, stored with the definition, shown in answers, and applied to fire
times exactly as the in-process engine applies them."""

from __future__ import annotations

import datetime as dt
import time

import pytest

import quor
from conftest import TOKEN

pytest.importorskip("aiohttp", reason="quor-service needs the service extra")


def stamp(text: str | None) -> float:
    return dt.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


POLICY = {"jitter": "20m", "end_at": "2031-01-01T00:00:00Z", "overlap": "queue",
          "catchup": "1h", "timeout": "5m"}


def test_policy_is_stored_shown_and_applied(db, start_service):
    svc = start_service(db)
    body = {"name": "hourly", "task": "t", "cron": "0 * * * *", **POLICY}
    status, t = svc.call("POST", "/v1/timers", body)
    assert status == 200, t
    assert {k: t[k] for k in POLICY} == POLICY
    # The first fire is the engine's own for this name and policy.
    due = stamp(t["next_run_at"])
    assert due == pytest.approx(quor._next_fire("cron", "0 * * * *", "UTC", time.time(),
                                                name="hourly", policy=POLICY), abs=1e-3)
    status, fires = svc.call("GET", "/v1/timers/hourly/next?count=6")
    assert status == 200 and stamp(fires[0]) == due
    for f in map(stamp, fires):
        assert 0 <= f % 3600 < 1200  # within the jitter after each full hour
    # Posting the answer back changes nothing; a changed option re-arms.
    again = svc.call("POST", "/v1/timers", t)[1]
    assert {**again, "updated_at": None} == {**t, "updated_at": None}
    status, plain = svc.call("POST", "/v1/timers", {"name": "hourly", "task": "t",
                                                    "cron": "0 * * * *"})
    assert status == 200 and "jitter" not in plain
    assert stamp(plain["next_run_at"]) % 3600 == 0
    # A plain timer's answer is as it always was.
    assert set(plain) == {"name", "task", "payload", "schedule", "timezone", "max_attempts",
                          "state", "next_run_at", "attempt", "last_run_at", "last_outcome",
                          "last_error", "created_at", "updated_at"}


def test_bounds(db, start_service):
    svc = start_service(db)
    status, ended = svc.call("POST", "/v1/timers", {"name": "ended", "task": "t",
                                                   "every": "1m",
                                                   "end_at": "2020-01-01T00:00:00Z"})
    assert status == 200 and ended["next_run_at"] is None and ended["state"] == "idle"
    status, later = svc.call("POST", "/v1/timers", {"name": "later", "task": "t",
                                                   "every": "1m",
                                                   "start_at": "2030-06-01T12:00:00+02:00"})
    assert status == 200 and later["next_run_at"] == "2030-06-01T10:00:00.000Z"


@pytest.mark.parametrize("extra, error", [
    ({"jitter": "0s"}, "jitter must be a positive duration: 0s"),
    ({"jitter": 30}, "jitter must be a string"),
    ({"catchup": "soon"}, "catchup: duration must end with s/m/h/d: soon"),
    ({"overlap": "replace"}, 'overlap must be "skip", "queue" or "allow", got "replace"'),
    ({"start_at": "2030-01-01T00:00:00Z", "end_at": "2029-01-01T00:00:00Z"},
     "end_at must be after start_at"),
    ({"end_at": "tomorrow"}, "invalid end_at datetime: input contains invalid characters"),
])
def test_bad_policy_is_refused_and_nothing_stored(tmp_path, start_service, extra, error):
    svc = start_service(f"sqlite:///{tmp_path / 'service.db'}")
    status, answer = svc.call("POST", "/v1/timers",
                              {"name": "t", "task": "t", "every": "1m", **extra})
    assert (status, answer) == (400, {"error": error})
    assert svc.call("GET", "/v1/timers")[1] == []


def test_jittered_fire_survives_a_restart(tmp_path, start_service):
    db = f"sqlite:///{tmp_path / 'service.db'}"
    svc = start_service(db)
    client = quor.Client(svc.address, TOKEN)
    first = client.schedule("daily", task="t", cron="0 3 * * *", jitter="1h")
    assert first["jitter"] == "1h" and stamp(first["next_run_at"]) % 86400 != 3 * 3600
    assert svc.stop() == 0
    svc = start_service(db)
    again = quor.Client(svc.address, TOKEN).status("daily")
    assert again["next_run_at"] == first["next_run_at"] and again["jitter"] == "1h"


# What each schema version added, undone in reverse to give a database as
# an older version left it.
DOWNGRADES = {
    4: ["DROP INDEX runs_deadline", "DROP TABLE instances",
        "ALTER TABLE runs DROP COLUMN deadline_at", "ALTER TABLE runs DROP COLUMN nominal_at",
        "ALTER TABLE timers DROP COLUMN skipped", "ALTER TABLE timers DROP COLUMN overlap"],
    3: ["ALTER TABLE timers DROP COLUMN policy"],
}


@pytest.mark.parametrize("version", [2, 3])
def test_database_of_an_older_schema_is_upgraded(tmp_path, start_service, version):
    import sqlite3
    path = tmp_path / "service.db"
    svc = start_service(f"sqlite:///{path}")
    before = svc.call("POST", "/v1/timers", {"name": "old", "task": "t", "every": "1h"})[1]
    if version >= 3:
        queued = svc.call("POST", "/v1/timers", {"name": "queued", "task": "t",
                                                 "every": "1h", "overlap": "queue"})[1]
    assert svc.stop() == 0
    with sqlite3.connect(path) as conn:
        for undone in range(4, version, -1):
            for sql in DOWNGRADES[undone]:
                conn.execute(sql)
        conn.execute("UPDATE schema_version SET version = ?", (version,))
    svc = start_service(f"sqlite:///{path}")
    assert svc.call("GET", "/v1/timers/old")[1] == before
    status, t = svc.call("POST", "/v1/timers", {"name": "old", "task": "t", "every": "1h",
                                                "jitter": "1m"})
    assert status == 200 and t["jitter"] == "1m"
    if version >= 3:
        # An overlap stored before it had a column of its own still holds.
        assert svc.call("GET", "/v1/timers/queued")[1] == queued
        with sqlite3.connect(path) as conn:
            assert conn.execute("SELECT overlap FROM timers WHERE name = 'queued'"
                                ).fetchall() == [("queue",)]
