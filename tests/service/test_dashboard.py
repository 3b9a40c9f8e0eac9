"""The web dashboard served by quor-service at /ui/: its files, the
fields it adds to timer answers for the page, and the page in a real
browser against a live service."""

from __future__ import annotations

import json
import pathlib
import sqlite3
import sys
import time
import urllib.error
import urllib.request

import pytest

import quor
from conftest import TOKEN, wait_for

pytest.importorskip("aiohttp", reason="quor-service needs the service extra")

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from dashboard_browser import browser  # noqa: E402,F401 - a fixture

ERROR = "ValueError: bad input\nsecond line"
DAY = 86400.0


def boom(payload):
    raise ValueError("bad input\nsecond line")


def settle(svc, names):
    """Schedules `names` to fail once each, runs them, and waits until all
    are dead."""
    client = quor.Client(svc.address, TOKEN)
    for name in names:
        client.schedule(name, task="boom", after="0s", max_attempts=1)
    worker = quor.Worker(svc.address, TOKEN, "w1")
    worker.task("boom")(boom)

    def done():
        worker.run_once(timeout=10)
        return all(client.status(n)["state"] == "dead" for n in names)

    wait_for(done)
    return client


def add_history(db, rows):
    """Lease records (timer, attempt, started_at, finished_at) written
    straight into the service's database."""
    sql = ("INSERT INTO history (timer, run_id, attempt, worker_id, fencing_token, due_at, "
           "started_at, finished_at, outcome, error) VALUES ({})")
    values = [(t, f"run_{i}", a, "w", 1000 + i, s, s, f, "failed", "E") for i, (t, a, s, f)
              in enumerate(rows)]
    if db.startswith("sqlite"):
        conn = sqlite3.connect(db.split("sqlite:///", 1)[1], timeout=30)
        with conn:
            conn.executemany(sql.format(", ".join("?" * 10)), values)
        conn.close()
    else:
        import psycopg
        with psycopg.connect(db) as conn:
            conn.cursor().executemany(sql.format(", ".join(["%s"] * 10)), values)


def fetch(svc, path, headers=None):
    req = urllib.request.Request(svc.address + path, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


def test_files_need_no_token_and_the_api_still_does(tmp_path, start_service):
    svc = start_service(f"sqlite:///{tmp_path / 's.db'}")
    status, headers, body = fetch(svc, "/ui/")
    assert status == 200 and b"<title>quor dashboard</title>" in body
    assert fetch(svc, "/ui")[2] == body  # redirected to /ui/
    assert headers["Content-Type"].startswith("text/html")
    assert "frame-ancestors 'none'" in headers["Content-Security-Policy"]
    assert fetch(svc, "/ui/app.js")[1]["Content-Type"].startswith("text/javascript")
    for path in ("/ui/../cli.py", "/ui/%2e%2e/server.py", "/ui/nothing.js"):
        assert fetch(svc, path)[0] == 404, path
    # The page's header alone opens nothing.
    assert fetch(svc, "/v1/timers", {"X-Quor-Dashboard": "1"})[0] == 401


def test_timer_answers_gain_the_pages_fields_only_for_the_page(db, start_service):
    svc = start_service(db, "--poll-wait", "1")
    settle(svc, ["once", "other"])
    now = time.time()
    add_history(db, [("once", 3, now - 8 * DAY, now - 8 * DAY + 1),  # too old to count
                     ("once", 2, now - DAY, now - DAY + 0.25),       # a retry this week
                     ("other", 2, now - 60, None)])                  # still running
    # Other clients get the answers unchanged.
    assert all("retries_last_7d" not in t for t in svc.call("GET", "/v1/timers")[1])

    def as_page(path):
        status, _, body = fetch(svc, path, {"X-Quor-Dashboard": "1",
                                            "Authorization": f"Bearer {TOKEN}"})
        return status, json.loads(body)

    status, timers = as_page("/v1/timers")
    assert status == 200
    timers = {t["name"]: t for t in timers}
    assert timers["once"]["retries_last_7d"] == 1 and timers["other"]["retries_last_7d"] == 1
    # The newest finished lease record gives the duration; one still
    # running gives none, so the one before it does.
    assert timers["once"]["last_duration_ms"] == 250
    assert isinstance(timers["other"]["last_duration_ms"], int)
    assert as_page("/v1/timers/other")[1]["retries_last_7d"] == 1
    status, answer = as_page("/v1/timers/nope")
    assert status == 404 and "not found" in answer["error"]
    status, history = as_page("/v1/timers/once/history")
    assert status == 200 and all("retries_last_7d" not in h for h in history)


def sign_in(browser, svc):
    browser.driver.get(svc.address + "/ui/")
    browser.wait(lambda: browser.css("#login-view")[0].is_displayed(), what="login form")
    browser.css("#token-input")[0].send_keys(TOKEN)
    browser.css("#login-form button")[0].click()


def test_page_shows_the_services_timers_and_a_failed_runs_error(tmp_path, start_service,
                                                                 browser):
    svc = start_service(f"sqlite:///{tmp_path / 's.db'}", "--poll-wait", "1")
    client = settle(svc, ["sync"])
    client.schedule("heartbeat", task="beat", every="1h")
    client.schedule("report", task="send", cron="0 9 * * 2-6", timezone="Europe/Paris")
    sign_in(browser, svc)
    browser.wait(lambda: browser.row_names() == ["heartbeat", "report", "sync"], what="rows")
    assert "at 09:00, on Monday to Friday" in browser.css('tr[data-name="report"]')[0].text
    assert browser.texts("#counts a") == ["3 timers", "1 dead", "2 scheduled"]
    first = browser.css('tr[data-name="heartbeat"] .countdown')[0].text
    browser.wait(lambda: browser.css('tr[data-name="heartbeat"] .countdown')[0].text != first,
                 what="countdown change")

    browser.css('tr[data-name="sync"] a')[0].click()
    assert browser.wait(lambda: browser.texts("#runs pre.error"), what="error") == [ERROR]
    assert "w1" in browser.css("#runs tbody tr")[0].text
    # The token stays for the tab: a reload needs no new sign-in.
    browser.driver.refresh()
    browser.wait(lambda: browser.texts("#runs pre.error") == [ERROR], what="after reload")


def test_page_pauses_and_resumes_a_service_timer(tmp_path, start_service, browser):
    svc = start_service(f"sqlite:///{tmp_path / 's.db'}")
    client = quor.Client(svc.address, TOKEN)
    client.schedule("heartbeat", task="beat", every="1h")
    status, answer = svc.call("GET", "/v1/timers/heartbeat/next?count=10")
    if status == 404 and "no route" in answer.get("error", ""):
        pytest.skip("this quor-service has no operator routes yet")
    sign_in(browser, svc)
    browser.wait(lambda: browser.row_names() == ["heartbeat"], what="rows")
    browser.css('tr[data-name="heartbeat"] a')[0].click()
    browser.wait(lambda: len(browser.css("#next-fires li time")) == 10, what="next fires")
    button = {b.get_attribute("data-action"): b for b in browser.css("[data-action]")}
    button["pause"].click()
    wait_for(lambda: client.status("heartbeat")["state"] == "paused")
    browser.wait(lambda: browser.css("#timer-state")[0].text == "paused", what="paused")
    button["resume"].click()
    wait_for(lambda: client.status("heartbeat")["state"] == "scheduled")
