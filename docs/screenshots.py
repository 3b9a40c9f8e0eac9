"""Screenshots of the dashboard for the README (`make screenshots`).

    python docs/screenshots.py OUT_DIR

Starts an engine with a few timers in a temporary data directory, serves
its dashboard, and saves the timer list and a timer's page as PNGs from
headless Chromium (the browser of the tests); then the same page served by
quor-service on a temporary SQLite database.
"""
import os
import pathlib
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

import quor  # noqa: E402
from dashboard_browser import Browser, missing  # noqa: E402
from quorctl.dashboard.server import DashboardServer  # noqa: E402

# The viewer's zone in the pictures: times show in it, UTC on hover.
os.environ["TZ"] = "Europe/Paris"
TOKEN = "screenshot-token"


def backup():
    time.sleep(0.35)


def report():
    time.sleep(0.05)


def sync():
    raise ConnectionError("upstream unavailable: GET https://billing.internal/v2/invoices "
                          "timed out after 30 s")


def wait(predicate, what, timeout=60):
    end = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > end:
            raise SystemExit(f"screenshots: {what} did not happen within {timeout} s")
        time.sleep(0.05)


def engine_pages(out, browser, data_dir):
    quor.start(data_dir)
    try:
        quor.schedule("backup", fn=backup, cron="30 2 * * *", timezone="Europe/Berlin")
        quor.schedule("report", fn=report, cron="0 9 * * mon-fri", timezone="Europe/Paris")
        quor.schedule("heartbeat", fn=report, every="10m")
        quor.schedule("sync", fn=sync, every="15m", max_attempts=5)
        quor.schedule("cleanup", fn=report, every="6h")
        quor.schedule("year-end", fn=report, at="2027-01-01T00:00:00Z")
        server = DashboardServer(data_dir, port=0, token=TOKEN)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        from quorctl import Control
        control = Control(data_dir)
        for name, runs in (("backup", 1), ("heartbeat", 2), ("sync", 3)):
            for _ in range(runs):
                before = quor.status(name)["last_run_at"]
                control.trigger(name)
                wait(lambda: quor.status(name)["last_run_at"] not in (None, before)
                     and quor.status(name)["state"] != "running", f"a run of {name}")
        control.pause("cleanup")

        browser.driver.get(server.url)
        browser.wait(lambda: len(browser.row_names()) == 6, what="the timer list")
        time.sleep(0.5)
        browser.screenshot(out / "dashboard-list.png")
        browser.driver.get(server.url.split("#")[0] + "#/timer/sync")
        browser.wait(lambda: len(browser.css("#runs pre.error")) == 3, what="the runs of sync")
        browser.wait(lambda: len(browser.css("#next-fires li time")) == 10, what="fire times")
        time.sleep(0.5)
        browser.screenshot(out / "dashboard-timer.png")
        server.shutdown()
    finally:
        quor.shutdown(timeout=10)


def service_page(out, browser, tmp):
    proc = subprocess.Popen([sys.executable, "-m", "quor_service", "--db",
                             f"sqlite:///{tmp}/service.db", "--port", "0", "--token", TOKEN,
                             "--poll-wait", "1"], stdout=subprocess.PIPE, text=True)
    try:
        address = proc.stdout.readline().split()[-1]
        client = quor.Client(address, TOKEN)
        client.schedule("invoices", task="bill", cron="0 6 1 * *", timezone="America/New_York")
        client.schedule("heartbeat", task="beat", every="30s")
        client.schedule("digest", task="beat", after="0s")
        client.schedule("export", task="export", after="0s", max_attempts=1)
        worker = quor.Worker(address, TOKEN, "worker-1")
        worker.task("beat")(lambda payload: time.sleep(0.2))

        @worker.task("export")
        def export(payload):
            raise PermissionError("bucket s3://exports is read-only")

        def settled():
            worker.run_once(timeout=5)
            return (client.status("export")["state"] == "dead"
                    and client.status("digest")["last_outcome"] == "succeeded")

        wait(settled, "the service's runs")
        browser.driver.get(f"{address}/ui/#token={TOKEN}")
        browser.wait(lambda: len(browser.row_names()) == 4, what="the service's list")
        time.sleep(0.5)
        browser.screenshot(out / "dashboard-service.png")
    finally:
        proc.terminate()
        proc.wait(timeout=30)


def main():
    out = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")
    out.mkdir(parents=True, exist_ok=True)
    why = missing()
    if why:
        raise SystemExit(f"screenshots: {why}")
    browser = Browser(width=1360, height=500)
    try:
        with tempfile.TemporaryDirectory() as tmp:
            engine_pages(out, browser, os.path.join(tmp, "data"))
            service_page(out, browser, tmp)
    finally:
        browser.close()
    for name in ("dashboard-list.png", "dashboard-timer.png", "dashboard-service.png"):
        print(out / name)


if __name__ == "__main__":
    main()
