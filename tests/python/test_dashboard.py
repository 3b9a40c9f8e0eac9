"""The web dashboard of the in-process engine (`quor dashboard`): its API
over the control endpoint, and the page in a real browser."""

import contextlib
import json
import pathlib
import signal
import subprocess
import sys
import threading
import urllib.error
import urllib.request

import pytest

import quor
from conftest import module_env, run_python, wait_status
from quorctl.dashboard.server import DashboardServer, runs_from_history, wanted

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from dashboard_browser import browser  # noqa: E402,F401 - a fixture

ERROR = "ConnectionError: upstream unavailable\n  second line of the error"


def ok():
    pass


def broken():
    raise ConnectionError("upstream unavailable\n  second line of the error")


@contextlib.contextmanager
def serving(data_dir):
    """A dashboard server on a free port over the engine in `data_dir`."""
    server = DashboardServer(data_dir, port=0)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield server
    finally:
        server.shutdown()
        server.server_close()
        thread.join()


@pytest.fixture
def dashboard(engine):
    with serving(engine) as server:
        yield server


def get(server, path, token=None, method="GET"):
    """(status, headers, decoded body) of one request to `server`."""
    port = server.server_address[1]
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method,
                                 data=b"" if method == "POST" else None)
    if token is not False:
        req.add_header("Authorization", f"Bearer {token or server.token}")
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            body = r.read()
            status, headers = r.status, r.headers
    except urllib.error.HTTPError as e:
        body, status, headers = e.read(), e.code, e.headers
    if headers.get("Content-Type", "").startswith("application/json"):
        body = json.loads(body)
    return status, headers, body


# ---- the API ----

def test_api_answers_in_the_service_shapes(dashboard):
    quor.schedule("report", fn=ok, cron="0 9 * * 2-6", timezone="Europe/Paris",
                  max_attempts=5)
    quor.schedule("sync", fn=broken, after="1s", max_attempts=1)
    wait_status("sync", lambda s: s["state"] == "dead")

    status, _, timers = get(dashboard, "/v1/timers")
    assert status == 200
    by_name = {t["name"]: t for t in timers}
    report = by_name["report"]
    assert report["schedule"] == {"cron": "0 9 * * 2-6"}
    assert (report["timezone"], report["max_attempts"], report["state"]) == \
        ("Europe/Paris", 5, "scheduled")
    assert report["next_run_at"].endswith("Z") and report["last_outcome"] is None
    sync = by_name["sync"]
    assert sync["schedule"] == {"after": "1s"}
    assert (sync["state"], sync["last_outcome"], sync["retries_last_7d"]) == ("dead", "dead", 0)

    status, _, runs = get(dashboard, "/v1/timers/sync/history")
    assert status == 200 and len(runs) == 1
    run = runs[0]
    assert (run["attempt"], run["outcome"], run["error"]) == (1, "failed", ERROR)
    assert run["run_id"].startswith("run_")
    assert run["due_at"] <= run["started_at"] <= run["finished_at"]

    status, _, fires = get(dashboard, "/v1/timers/report/next?count=10")
    assert status == 200 and len(fires) == 10 and fires == sorted(fires)


def test_api_refusals(dashboard):
    quor.schedule("paused", fn=ok, every="1h")
    assert get(dashboard, "/v1/timers/paused/pause", method="POST")[0] == 200
    cases = [
        # (method, path, token, status, error text)
        ("GET", "/v1/timers", False, 401, "invalid bearer token"),
        ("GET", "/v1/timers", "wrong", 401, "invalid bearer token"),
        ("GET", "/v1/timers/nope", None, 404, "timer not found: nope"),
        ("GET", "/v1/timers/nope/history", None, 404, "timer not found: nope"),
        ("POST", "/v1/timers/nope/pause", None, 404, "timer not found: nope"),
        ("POST", "/v1/timers/paused/trigger", None, 409, "timer is paused: paused"),
        ("GET", "/v1/timers/paused/next?count=0", None, 400, "count must be an integer"),
        ("GET", "/v1/timers/paused/history?limit=x", None, 400, "limit must be an integer"),
        ("GET", "/v1/timers/paused/delete", None, 404, "no route"),
        ("GET", "/v2/timers", None, 404, "no route"),
    ]
    for method, path, token, code, text in cases:
        status, _, body = get(dashboard, path, token, method)
        assert (status, body["error"][:len(text)]) == (code, text), (method, path)


def test_without_an_engine_the_api_says_so(tmp_path):
    with serving(tmp_path) as server:
        status, _, body = get(server, "/v1/timers")
        assert status == 503 and body["error"].startswith(f"no engine running in {tmp_path}")
        assert get(server, "/ui/", token=False)[0] == 200


def test_files_are_served_without_a_token_and_nothing_else(dashboard):
    status, headers, body = get(dashboard, "/ui/", token=False)
    assert status == 200 and b"<title>quor dashboard</title>" in body
    for path in ("/", "/ui"):  # redirected to /ui/
        assert get(dashboard, path, token=False)[2] == body
    assert "frame-ancestors 'none'" in headers["Content-Security-Policy"]
    assert get(dashboard, "/ui/app.js", token=False)[1]["Content-Type"].startswith(
        "text/javascript")
    for path in ("/ui/../__init__.py", "/ui/%2e%2e/__init__.py", "/ui/..%2f__init__.py",
                 "/ui/server.py", "/ui/.hidden.js", "/ui/static/app.js"):
        assert get(dashboard, path, token=False)[0] == 404, path


def test_the_installed_package_carries_the_files(tmp_path):
    r = run_python(["-c", "import quorctl.dashboard as d; "
                          "print(sorted(p.name for p in d.STATIC_DIR.iterdir()))"], cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["['app.js',", "'index.html',", "'style.css']"]


def test_names_with_odd_characters_reach_their_timer(dashboard):
    name = "a b/c?d%e#f"
    quor.schedule(name, fn=ok, every="1h")
    quoted = urllib.request.quote(name, safe="")
    status, _, timer = get(dashboard, f"/v1/timers/{quoted}")
    assert (status, timer["name"]) == (200, name)
    assert get(dashboard, f"/v1/timers/{quoted}/pause", method="POST")[2]["state"] == "paused"


def event(kind, run_id="run_1", **fields):
    return {"v": 1, "ts": "2026-03-01T08:00:00Z",
            "event": {"type": kind, "timer_id": "t", "run_id": run_id, **fields}}


def test_runs_are_folded_from_the_log():
    history = [
        {"v": 1, "ts": "2026-03-01T07:00:00Z", "event": {"type": "TIMER_CREATED", "spec": {}}},
        event("RUN_DUE", scheduled_at="2026-03-01T08:00:00Z"),
        event("RUN_STARTED", started_at="2026-03-01T08:00:00.250Z", attempt=1),
        event("RUN_FAILED", finished_at="2026-03-01T08:00:01.750Z", error="E: boom", attempt=1),
        event("RUN_RETRYING", attempt=2, next_retry_at="2026-03-01T08:00:31Z"),
        event("RUN_DUE", scheduled_at="2026-03-01T08:00:31Z"),
        event("RUN_STARTED", started_at="2026-03-01T08:00:31.5Z", attempt=2),
        event("RUN_SUCCEEDED", finished_at="2026-03-01T08:00:32Z", duration_ms=500),
        # A run settled by a log this reader never saw the start of.
        event("RUN_SUCCEEDED", "run_x", finished_at="2026-03-01T09:00:00Z", duration_ms=1),
        event("RUN_DUE", "run_2", scheduled_at="2026-03-01T09:00:00Z"),
        event("RUN_STARTED", "run_2", started_at="2026-03-01T09:00:02Z", attempt=1),
    ]
    got = [(r["run_id"], r["attempt"], r["due_at"], r["outcome"], r["error"], r["duration_ms"],
            r["finished_at"]) for r in runs_from_history(history)]
    assert got == [
        ("run_1", 1, "2026-03-01T08:00:00Z", "failed", "E: boom", 1500,
         "2026-03-01T08:00:01.750Z"),
        ("run_1", 2, "2026-03-01T08:00:31Z", "succeeded", None, 500, "2026-03-01T08:00:32Z"),
        ("run_2", 1, "2026-03-01T09:00:00Z", "running", None, None, None),
    ]


@pytest.mark.parametrize("argv, expected", [
    (["dashboard"], True),
    (["--dir", "d", "--json", "dashboard", "--port", "0"], True),
    (["--dir=d", "dashboard"], True),
    (["--dir", "dashboard", "list"], False),
    (["status", "dashboard"], False),
    (["--utc"], False),
])
def test_the_command_word_is_found(argv, expected):
    assert wanted(argv) is expected


def test_quor_dashboard_serves_until_terminated(engine):
    quor.schedule("beat", fn=ok, every="1h")
    proc = subprocess.Popen([sys.executable, "-m", "quorctl", "--dir", str(engine),
                             "dashboard", "--port", "0"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=module_env())
    try:
        line = proc.stdout.readline()
        assert line.startswith(f"dashboard of {engine} on http://127.0.0.1:"), line
        url = line.split()[-1]
        base, token = url.split("/ui/#token=")
        req = urllib.request.Request(base + "/v1/timers/beat",
                                     headers={"Authorization": f"Bearer {token}"})
        with urllib.request.urlopen(req, timeout=30) as r:
            assert json.loads(r.read())["name"] == "beat"
    finally:
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=30)
    assert proc.returncode == 0, err


# ---- the page in a browser ----

def quor_status(data_dir, name):
    r = subprocess.run([sys.executable, "-m", "quorctl", "--dir", str(data_dir), "status", name],
                       capture_output=True, text=True, timeout=60, env=module_env())
    assert r.returncode == 0, r.stderr
    return r.stdout


def test_page_lists_the_engines_timers_and_counts_them(dashboard, browser):
    quor.schedule("report", fn=ok, cron="0 9 * * mon-fri", timezone="Europe/Paris")
    quor.schedule("heartbeat", fn=ok, every="10m")
    quor.schedule("sync", fn=broken, after="1s", max_attempts=1)
    wait_status("sync", lambda s: s["state"] == "dead")
    browser.driver.get(dashboard.url)
    # Sorted by next run; a timer with none comes last.
    browser.wait(lambda: browser.row_names() == ["heartbeat", "report", "sync"], what="rows")
    assert "#token=" not in browser.driver.current_url
    row = browser.css('#timers tr[data-name="report"]')[0].text
    assert "at 09:00, on Monday to Friday" in row and "cron 0 9 * * mon-fri" in row
    assert "Europe/Paris" in row and "scheduled" in row
    assert "every 10 minutes" in browser.css('#timers tr[data-name="heartbeat"]')[0].text
    assert browser.texts("#counts a") == ["3 timers", "1 dead", "2 scheduled"]
    # UTC on hover, the viewer's zone in the text.
    when = browser.css('#timers tr[data-name="report"] time')[0]
    assert when.get_attribute("title").endswith(" UTC")

    # The countdown moves between two reads, without a reload.
    marker = browser.driver.execute_script("return window.quorMarker = 1")
    first = browser.css('#timers tr[data-name="heartbeat"] .countdown')[0].text
    assert first.startswith("in ")
    browser.wait(lambda: browser.css('#timers tr[data-name="heartbeat"] .countdown')[0].text
                 != first, what="countdown change")
    assert browser.driver.execute_script("return window.quorMarker") == marker

    # Filters by state and by outcome; the page refreshes by itself.
    from selenium.webdriver.support.ui import Select
    Select(browser.css("#filter-state")[0]).select_by_value("dead")
    browser.wait(lambda: browser.row_names() == ["sync"], what="state filter")
    Select(browser.css("#filter-state")[0]).select_by_value("")
    Select(browser.css("#filter-outcome")[0]).select_by_value("none")
    browser.wait(lambda: browser.row_names() == ["heartbeat", "report"], what="outcome filter")
    Select(browser.css("#filter-outcome")[0]).select_by_value("")
    quor.schedule("later", fn=ok, every="2h")
    browser.wait(lambda: "later" in browser.row_names(), what="refresh")


def test_timer_page_shows_a_failed_runs_error_and_steers_the_timer(dashboard, browser, engine):
    quor.schedule("sync", fn=broken, after="1s", max_attempts=1)
    quor.schedule("beat", fn=ok, every="1h")
    wait_status("sync", lambda s: s["state"] == "dead")
    browser.driver.get(dashboard.url)
    browser.wait(lambda: browser.css('#timers tr[data-name="sync"] a'), what="list")
    browser.css('#timers tr[data-name="sync"] a')[0].click()
    errors = browser.wait(lambda: browser.texts("#runs pre.error"), what="error text")
    assert errors == [ERROR]
    row = browser.css("#runs tbody tr")[0].text
    assert "failed" in row and " ms" in row

    browser.driver.get(dashboard.url.split("#")[0] + "#/timer/beat")
    browser.wait(lambda: browser.css("#timer-name")[0].text == "beat", what="timer page")
    browser.wait(lambda: len(browser.css("#next-fires li time")) == 10, what="next fires")
    button = {b.get_attribute("data-action"): b for b in browser.css("[data-action]")}
    assert not button["resume"].is_enabled()

    def state_shown():
        return browser.css("#timer-state")[0].text

    button["pause"].click()
    browser.wait(lambda: state_shown() == "paused", what="paused")
    assert "state: paused" in quor_status(engine, "beat")
    assert not button["pause"].is_enabled() and not button["trigger"].is_enabled()
    button["resume"].click()
    browser.wait(lambda: state_shown() == "scheduled", what="resumed")
    assert "state: scheduled" in quor_status(engine, "beat")

    button["trigger"].click()
    wait_status("beat", lambda s: s["last_status"] == "OK")
    browser.wait(lambda: browser.css('#runs tbody tr[data-outcome="succeeded"]'),
                 what="triggered run")

    # Cancel asks first: dismissed, nothing happens; accepted, it is cancelled.
    button["cancel"].click()
    browser.driver.switch_to.alert.dismiss()
    assert quor.status("beat")["state"] == "scheduled"
    button["cancel"].click()
    browser.driver.switch_to.alert.accept()
    browser.wait(lambda: state_shown() == "cancelled", what="cancelled")
    assert "state: cancelled" in quor_status(engine, "beat")


def test_page_asks_for_a_token_it_lacks_or_that_is_refused(dashboard, browser):
    quor.schedule("beat", fn=ok, every="1h")
    browser.driver.get(dashboard.url.split("#")[0] + "#/")
    browser.driver.execute_script("sessionStorage.clear(); location.reload()")
    browser.wait(lambda: browser.css("#login-view")[0].is_displayed(), what="login form")
    browser.css("#token-input")[0].send_keys("wrong")
    browser.css("#login-form button")[0].click()
    browser.wait(lambda: "token refused" in browser.css("#flash")[0].text, what="refusal")
    browser.css("#token-input")[0].send_keys(dashboard.token)
    browser.css("#login-form button")[0].click()
    browser.wait(lambda: browser.row_names() == ["beat"], what="list after login")


SCHEDULE_WORDS = [
    ({"cron": "0 9 * * 2-6"}, "at 09:00, on Monday to Friday"),
    ({"cron": "0 9 * * MON-fri"}, "at 09:00, on Monday to Friday"),
    ({"cron": "30 2 * * *"}, "at 02:30 every day"),
    ({"cron": "0 8,17 * * 1,7"}, "at 08:00, 17:00, on Sunday, Saturday"),
    ({"cron": "*/15 * * * *"}, "every 15 minutes"),
    ({"cron": "5 * * * *"}, "every hour at minute 5"),
    ({"cron": "0 * * * *"}, "every hour, on the hour"),
    ({"cron": "* * * * *"}, "every minute"),
    ({"cron": "0 6 1 * *"}, "at 06:00, on day 1 of the month"),
    ({"cron": "0 6 13 * 6"}, "at 06:00, on day 13 of the month, when it is Friday"),
    ({"cron": "0 0 1 jan,jul *"}, "at 00:00, on day 1 of the month, in January, July"),
    ({"cron": "0-30/10 9-17 * * *"}, "at minute 0 to 30 every 10 of hour 9 to 17 every day"),
    ({"cron": "0 9 * * 2-6 2027"}, "cron 0 9 * * 2-6 2027"),   # not five fields
    ({"cron": "0 9 * * funday"}, "cron 0 9 * * funday"),       # not a day
    ({"every": "10m"}, "every 10 minutes"),
    ({"every": "1h30m"}, "every 1 hour 30 minutes"),
    ({"every": "1d"}, "every 1 day"),
    ({"every": "soon"}, "every soon"),
    ({"after": "0s"}, "once, as soon as it was set"),
    ({"after": "90s"}, "once, 90 seconds after it was set"),
]


def test_schedules_in_words(dashboard, browser):
    browser.driver.get(dashboard.url)
    browser.wait(lambda: browser.driver.execute_script("return typeof scheduleText")
                 == "function", what="the page's script")
    got = browser.driver.execute_script(
        "return arguments[0].map((s) => scheduleText(s))", [s for s, _ in SCHEDULE_WORDS])
    assert [words for words, _ in got] == [words for _, words in SCHEDULE_WORDS]
    assert [written for _, written in got] == \
        [" ".join(*s.items()) for s, _ in SCHEDULE_WORDS]
