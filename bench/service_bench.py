"""quor-service end to end: runs completed per second with 8 worker
processes (trivial tasks), and the lateness of runs due 200 per second
(due instant to the task's first line) at p50 and p99, on SQLite with one
service instance and on PostgreSQL with two sharing the database (workers
alternate between them). Baseline: the in-process engine on the same
work, in the same run, interleaved round by round; SQLite is measured
twice, with its group commit gathering the operations of a transaction
(the default) and without (QUOR_SERVICE_SQLITE_GATHER_MS=0).

Workers run Worker.run(), which leases a few runs at a time and reports
them together; --modes once adds (or measures alone) workers calling
run_once(), one request per run, as workers did before batching.

    python bench/service_bench.py [--runs 2000] [--spread 400] [--rounds 2]
                                  [--workers 8] [--pg postgresql://...]
                                  [--only sqlite,sqlite-nogather,postgresql]
                                  [--modes batch,once]

The goal on a 2-core machine: 1,000 runs/s and a lateness p99 under 50 ms
for each service; the table marks a figure that misses it.

Without --pg a private PostgreSQL server is started in a temp directory
(as the tests do); without PostgreSQL binaries that part is skipped.
Needs the service extra (pip install ".[service]" in the checkout).
"""

from __future__ import annotations

import argparse
import datetime as dt
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import quor

HERE = os.path.dirname(os.path.abspath(__file__))
TOKEN = "bench-token"
SPACING = 0.005  # seconds between due instants in the lateness phase: 200/s

WORKER = r'''
import os, sys, time
import quor
address, worker_id, out_path, stop_path = sys.argv[1:5]
w = quor.Worker(address, "bench-token", worker_id)
out = open(out_path, "a", buffering=1)
pending = []

@w.task("job")
def job(due):
    pending.append((due, time.time()))

while not os.path.exists(stop_path):
    if w.run_once(timeout=10):
        due, first_line = pending.pop()
        out.write(f"{due} {first_line} {time.time()}\n")
'''

# run() reports a batch after its last task: a run counts as completed as
# its task returns (the last batch's report is not timed).
BATCH_WORKER = r'''
import os, sys, threading, time
import quor
address, worker_id, out_path, stop_path = sys.argv[1:5]
w = quor.Worker(address, "bench-token", worker_id)
out = open(out_path, "a", buffering=1)

@w.task("job")
def job(due):
    out.write(f"{due} {time.time()} {time.time()}\n")

def stopper():
    while not os.path.exists(stop_path):
        time.sleep(0.05)
    os._exit(0)

threading.Thread(target=stopper, daemon=True).start()
w.run()
'''


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def read_lines(paths):
    rows = []
    for p in paths:
        if os.path.exists(p):
            with open(p) as f:
                rows += [tuple(map(float, line.split())) for line in f if line.strip()]
    return rows


def wait_rows(paths, count, timeout):
    end = time.monotonic() + timeout
    while True:
        rows = read_lines(paths)
        if len(rows) >= count:
            return rows
        if time.monotonic() > end:
            raise RuntimeError(f"only {len(rows)} of {count} runs completed in {timeout} s")
        time.sleep(0.05)


def iso(ts):
    return dt.datetime.fromtimestamp(ts, dt.timezone.utc).isoformat()


GOAL_RATE = 1000
GOAL_LATE_P99_MS = 50


def bench_service(db, runs, spread, tmp, instances, workers_count, env=None, mode="batch"):
    """(completed per second, lateness list in ms) for one database;
    `env`: environment variables of the service; `mode`: the workers'
    loop, "batch" (run()) or "once" (run_once())."""
    services = [subprocess.Popen([sys.executable, "-m", "quor_service", "--db", db, "--port",
                                  "0", "--token", TOKEN, "--poll-wait", "1", "--log-level",
                                  "WARNING"], stdout=subprocess.PIPE, text=True,
                                 env={**os.environ, **(env or {})})
                for _ in range(instances)]
    workers = []
    stop = os.path.join(tmp, "stop")
    try:
        addresses = [svc.stdout.readline().split()[-1] for svc in services]
        client = quor.Client(addresses[0], TOKEN)
        # Throughput: every run due at once before the workers start.
        t = time.perf_counter()
        for i in range(runs):
            client.schedule(f"burst{i}", task="job", after="0s", payload=0.0)
        per_post = (time.perf_counter() - t) / runs
        outs = [os.path.join(tmp, f"w{k}.txt") for k in range(workers_count)]
        code = BATCH_WORKER if mode == "batch" else WORKER
        workers = [subprocess.Popen([sys.executable, "-c", code,
                                     addresses[k % len(addresses)], f"w{k}", outs[k], stop])
                   for k in range(workers_count)]
        rows = wait_rows(outs, runs, timeout=600)
        first = min(r[1] for r in rows)
        last = max(r[2] for r in rows)
        rate = runs / (last - first)
        # Lateness: runs due one by one, slower than the workers can go.
        # (The burst's posts met an idle service; these meet workers
        # polling it, and a shared machine varies: a wide margin.)
        base = time.time() + 3 + spread * per_post * 8
        for i in range(spread):
            due = base + i * SPACING
            client.schedule(f"late{i}", task="job", at=iso(due), payload=due)
        if time.time() >= base:
            raise RuntimeError("scheduling took longer than planned; fewer --spread")
        rows = wait_rows(outs, runs + spread, timeout=600)
        late = [(first_line - due) * 1000 for due, first_line, _ in rows if due > 0]
        return rate, late
    finally:
        open(stop, "w").close()
        for w in workers:
            try:
                w.wait(timeout=30)
            except subprocess.TimeoutExpired:
                w.kill()
                w.wait()
        os.unlink(stop)
        for svc in services:
            svc.terminate()
            svc.wait(timeout=60)


def bench_engine(runs, spread, tmp):
    """The same work on the in-process engine."""
    done = []
    lock = threading.Lock()
    dues = {}

    def job(ctx):
        t = time.time()
        with lock:
            done.append((dues.get(ctx["timer_id"], 0.0), t))

    quor.start(os.path.join(tmp, "engine"))
    try:
        # Every run due at one instant after all are scheduled; the time
        # that takes is planned from a few calls first (the machine is
        # shared, so it varies).
        t = time.perf_counter()
        for i in range(20):
            quor.schedule(f"warm{i}", fn=job, at=iso(time.time() + 86400))
        per_call = (time.perf_counter() - t) / 20
        due = time.time() + 2 + runs * per_call * 3
        for i in range(runs):
            quor.schedule(f"burst{i}", fn=job, at=iso(due))
        if time.time() >= due:
            raise RuntimeError("scheduling took longer than planned; fewer --runs")
        while len(done) < runs:
            time.sleep(0.01)
        rate = runs / (max(t for _, t in done) - due)
        done.clear()
        base = time.time() + 2 + spread * per_call * 3
        for i in range(spread):
            dues[f"late{i}"] = base + i * SPACING
            quor.schedule(f"late{i}", fn=job, at=iso(base + i * SPACING))
        while len(done) < spread:
            time.sleep(0.01)
        return rate, [(t - due) * 1000 for due, t in done]
    finally:
        quor.shutdown(timeout=30)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--runs", type=int, default=2000)
    p.add_argument("--spread", type=int, default=400)
    p.add_argument("--rounds", type=int, default=2)
    p.add_argument("--workers", type=int, default=8)
    p.add_argument("--pg", default=None)
    p.add_argument("--only", default="sqlite,sqlite-nogather,postgresql",
                   help="which services to measure beside the engine (default all)")
    p.add_argument("--modes", default="batch",
                   help="workers' loops: batch (run()), once (run_once()), or both")
    args = p.parse_args()
    only = set(args.only.split(","))
    modes = args.modes.split(",")

    pg_server = None
    pg_url = args.pg
    if pg_url is None and "postgresql" in only:
        sys.path.insert(0, os.path.join(HERE, "..", "tests", "service"))
        try:
            from conftest import PostgresServer
            pg_server = PostgresServer(fsync=True)  # durable, as SQLite is
        except Exception as e:  # noqa: BLE001 - reported, that part is skipped
            print(f"PostgreSQL part skipped: {e}")
    services = ("sqlite", "sqlite-nogather", "postgresql")
    results: dict[str, list] = {"engine": []}
    results.update({f"{name}/{mode}": [] for name in services for mode in modes})
    try:
        for rnd in range(args.rounds):
            with tempfile.TemporaryDirectory() as tmp:
                results["engine"].append(bench_engine(args.runs, args.spread, tmp))
            for mode in modes:
                if "sqlite" in only:
                    with tempfile.TemporaryDirectory() as tmp:
                        results[f"sqlite/{mode}"].append(bench_service(
                            f"sqlite://{tmp}/service.db", args.runs, args.spread, tmp, 1,
                            args.workers, mode=mode))
                if "sqlite-nogather" in only:
                    with tempfile.TemporaryDirectory() as tmp:
                        results[f"sqlite-nogather/{mode}"].append(bench_service(
                            f"sqlite://{tmp}/service.db", args.runs, args.spread, tmp, 1,
                            args.workers, env={"QUOR_SERVICE_SQLITE_GATHER_MS": "0"},
                            mode=mode))
                if pg_server is not None or pg_url:
                    url = pg_server.create_database() if pg_server else pg_url
                    with tempfile.TemporaryDirectory() as tmp:
                        results[f"postgresql/{mode}"].append(bench_service(
                            url, args.runs, args.spread, tmp, 2, args.workers, mode=mode))
            print(f"round {rnd + 1} of {args.rounds} done", flush=True)
    finally:
        if pg_server is not None:
            pg_server.stop()

    print(f"\n{args.runs} runs due at once, {args.workers} worker processes (SQLite: one "
          f"service instance, PostgreSQL: two); {args.spread} runs due "
          f"{SPACING * 1000:.0f} ms apart for lateness; load average "
          f"{' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    print(f"{'':<38}{'completed/s':>12}{'vs engine':>11}{'late p50 ms':>13}{'late p99 ms':>13}")
    base_rate = statistics.median(r for r, _ in results["engine"]) if results["engine"] else None
    rows = [("engine", "in-process engine")]
    for mode in modes:
        suffix = "" if mode == "batch" else ", run_once"
        rows += [(f"sqlite/{mode}", f"service on SQLite{suffix}"),
                 (f"sqlite-nogather/{mode}", f"  SQLite without gathering{suffix}"),
                 (f"postgresql/{mode}", f"service on PostgreSQL x2{suffix}")]
    for name, label in rows:
        if not results[name]:
            continue
        rate = statistics.median(r for r, _ in results[name])
        late = [x for _, ls in results[name] for x in ls]
        ratio = f"{rate / base_rate:.3f}" if base_rate else "-"
        misses = name != "engine" and (rate < GOAL_RATE or pct(late, 99) >= GOAL_LATE_P99_MS)
        print(f"{label:<38}{rate:>12.0f}{ratio:>11}{pct(late, 50):>13.1f}{pct(late, 99):>13.1f}"
              f"{'  (misses the goal)' if misses else ''}")
    rounds = [f"{r:.0f}" for r, _ in results.get(f"sqlite/{modes[0]}", [])]
    if len(rounds) > 1:
        print("SQLite completed/s per round: " + " ".join(rounds))


if __name__ == "__main__":
    main()
