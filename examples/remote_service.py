"""quor-service with a Client and two Workers, on this machine.

    python examples/remote_service.py

Starts quor-service on SQLite in a temporary directory, schedules a few
timers with a quor.Client, lets two quor.Workers execute the runs, prints
what the service recorded, and stops the service. Needs the service extra
(pip install ".[service]" in the checkout, or a wheel with [service]). The
service runs as a child process: a Client call holds the interpreter lock
while it waits, so the service must not share the caller's process.
"""

from __future__ import annotations

import asyncio
import subprocess
import sys
import tempfile
import threading
import time

import quor

TOKEN = "demo-token"


def main() -> None:
    with tempfile.TemporaryDirectory() as tmp:
        service = subprocess.Popen(
            [sys.executable, "-m", "quor_service", "--db", f"sqlite:///{tmp}/service.db",
             "--port", "0", "--token", TOKEN, "--poll-wait", "1", "--log-level", "WARNING"],
            stdout=subprocess.PIPE, text=True)
        try:
            address = service.stdout.readline().split()[-1]
            print(f"quor-service listening on {address}")
            run_demo(address)
        finally:
            service.terminate()  # SIGTERM: a graceful stop
            service.wait(timeout=30)


def run_demo(address: str) -> None:
    client = quor.Client(address, TOKEN)
    client.schedule("heartbeat", task="beat", every="1s", payload={"n": 1})
    client.schedule("flaky-once", task="flaky", after="0s", max_attempts=1)
    client.schedule("async-report", task="report", after="1s", payload=["a", "b"])
    client.schedule("nightly", task="beat", cron="0 3 * * *", timezone="Europe/Berlin")

    def worker_loop(worker_id: str, seconds: float) -> None:
        worker = quor.Worker(address, TOKEN, worker_id)

        @worker.task("beat")
        def beat(payload):
            print(f"  {worker_id}: beat {payload}")

        @worker.task("flaky")
        def flaky(payload):
            print(f"  {worker_id}: flaky raises")
            raise ConnectionError("upstream not ready")

        @worker.task("report")
        async def report(payload):
            await asyncio.sleep(0.05)
            print(f"  {worker_id}: async report of {payload}")

        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            worker.run_once(timeout=5.0)

    workers = [threading.Thread(target=worker_loop, args=(f"worker-{k}", 3.5)) for k in (1, 2)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()

    print(f"{'timer':<13} {'state':<10} {'runs':<5} {'next run':<25} last error")
    for t in client.list():
        runs = client.history(t["name"])
        print(f"{t['name']:<13} {t['state']:<10} {len(runs):<5} "
              f"{t['next_run_at'] or '-':<25} {t['last_error'] or ''}")
    try:
        client.status("missing")
    except RuntimeError as e:
        print(f"status of an unknown timer: {e}")
    try:
        client.schedule("broken", task="beat", cron="61 * * * *")
    except RuntimeError as e:
        print(f"a bad cron expression: {e}")


if __name__ == "__main__":
    main()
