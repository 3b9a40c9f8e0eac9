"""quor side by side with APScheduler 3 (memory job store, default executors).

    bench/.venv-bench/bin/python bench/apscheduler_bench.py [--quick] [--reps N]
        [--duration S] [--cases burst-small,burst-large,periodic,schedule]
        [--json PATH] [--dir DIR]

`make bench-apscheduler` builds quor into .venv (`make install`), creates
bench/.venv-bench with "apscheduler<4" (never a dependency of the package)
and a path to .venv's quor, and runs this script (BENCH_ARGS=... for options).

Every measurement runs in a fresh process with a fresh temporary data
directory; for each case the two schedulers alternate (quor, APScheduler,
quor, ...) for the given number of repetitions. Each figure is printed per
repetition, with the medians and the ratio quor / APScheduler; goals are
checked on the medians (the thread bound on the highest peak of all runs):

  burst-small  1,000 one-shot timers due at one instant: max lateness (due
               instant to the function's first line) at most 0.5x
               APScheduler's, and every run happens;
  burst-large  10,000 due at one instant: max lateness at most 0.5x
               APScheduler's; peak OS thread count at most 48; status() from
               the main thread during the burst: max under 5 ms
               (APScheduler's get_job for reference);
  periodic     1,000 timers every second for --duration seconds: lateness p99
               at most APScheduler's; process CPU at most APScheduler's;
  blocking     200 one-shot timers due at one instant whose function sleeps
               50 ms (the GIL is free meanwhile): when the last run ends,
               counted from the due instant; no goal, it shows what the pool
               bound (QUOR_WORKERS) costs tasks that block;
  schedule     schedule() of new timers from 8 threads at least 5x, and from
               1 thread at least 0.95x, a raw loop appending a 250-byte line
               with write+fsync in the same directory; the raw loop runs in
               the same process, in 0.1 s blocks interleaved with quor's.

APScheduler's jobs get misfire_grace_time=None and coalesce=False, so that
every due run happens in both schedulers and lateness is compared on the same
runs (with APScheduler's default of 1 s, runs later than that are skipped).
Lateness of quor's `every` runs is measured against the due instant the
engine recorded for that run ("scheduled_at" of its RUN_DUE line), joined
by run id; APScheduler's against its trigger's grid. quor counts `every`
from the end of each run, APScheduler on a fixed grid, so a slow engine makes
fewer runs per second; runs per second and CPU per run are shown beside the
process CPU.

--quick is a smoke run of about a minute: 500 and 2,000 timers in the
bursts, 300 periodic timers for 5 s, 100 blocking timers, one repetition; its verdicts are
indicative only.

Each process has a deadline; one that overruns is killed and its case shows
TIMEOUT, so a slow engine cannot hang the run. Exit status: 0 when every goal
passes, 1 otherwise."""
import argparse
import calendar
import datetime
import itertools
import json
import math
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

QUOR = "quor"
APS = "apscheduler"
SCHEDULERS = (QUOR, APS)
CASES = ("burst-small", "burst-large", "periodic", "blocking", "schedule")
LINE = b"x" * 249 + b"\n"  # the raw baseline's record: 250 bytes


# ---------------------------------------------------------------------------
# Helpers shared by the worker processes


def percentile(values, q):
    """Nearest-rank percentile (q in 0..100) of a non-empty sequence."""
    s = sorted(values)
    k = max(0, min(len(s) - 1, math.ceil(q / 100 * len(s)) - 1))
    return s[k]


def os_threads():
    """Threads of this process as the kernel counts them."""
    with open("/proc/self/status", "rb") as f:
        for line in f:
            if line.startswith(b"Threads:"):
                return int(line.split()[1])
    return 0


class ThreadSampler:
    """Samples the OS thread count every millisecond and keeps the peak."""

    def __init__(self):
        self.peak = os_threads()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            n = os_threads()
            if n > self.peak:
                self.peak = n
            time.sleep(0.001)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def rfc3339(ts):
    """An epoch instant as an RFC 3339 UTC string with microseconds."""
    dt = datetime.datetime.fromtimestamp(ts, datetime.timezone.utc)
    return dt.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def parse_rfc3339_utc(text):
    """Epoch seconds of a "Z" instant with any number of fraction digits."""
    whole = calendar.timegm(time.strptime(text[:19], "%Y-%m-%dT%H:%M:%S"))
    frac = text[19:].rstrip("Z")
    return whole + (float(frac) if frac.startswith(".") else 0.0)


def raw_sync_block(fd, seconds):
    """Appends LINE with write+fsync until `seconds` pass; (ops, seconds)."""
    n = 0
    t0 = time.perf_counter()
    end = t0 + seconds
    while True:
        os.write(fd, LINE)
        os.fsync(fd)
        n += 1
        t = time.perf_counter()
        if t >= end:
            return n, t - t0


def threaded_block(call, threads, seconds):
    """Runs `call()` in a loop on `threads` threads for `seconds`;
    (ops, seconds), timed from the common start to the last thread's end."""
    counts = [0] * threads
    errors = []
    barrier = threading.Barrier(threads + 1)
    box = {}

    def loop(k):
        barrier.wait()
        end = box["end"]
        n = 0
        try:
            while time.perf_counter() < end:
                call()
                n += 1
        except Exception as e:  # reported, never swallowed
            errors.append(repr(e))
        counts[k] = n

    pool = [threading.Thread(target=loop, args=(k,)) for k in range(threads)]
    for t in pool:
        t.start()
    t0 = time.perf_counter()
    box["end"] = t0 + seconds
    barrier.wait()
    for t in pool:
        t.join()
    if errors:
        raise RuntimeError(errors[0])
    return sum(counts), time.perf_counter() - t0


# ---------------------------------------------------------------------------
# The two schedulers behind one small interface


class QuorSide:
    name = QUOR

    def __init__(self, root):
        import quor

        self.q = quor
        self.data = os.path.join(root, "data")
        quor.start(self.data)

    def add_at(self, name, fn, due_ts):
        self.q.schedule(name, fn=fn, at=rfc3339(due_ts), max_attempts=1)

    def add_every(self, name, fn, seconds):
        self.q.schedule(name, fn=fn, every=f"{seconds}s", max_attempts=1)

    def add_far(self, name, fn):
        self.q.schedule(name, fn=fn, every="1h")

    def lookup(self, name):
        return self.q.status(name)

    def stop(self, timeout):
        self.q.shutdown(timeout=timeout)

    def run_dues(self):
        """run id -> due instant, from the RUN_DUE lines of the log."""
        dues = {}
        for fname in ("quor.aof.old", "quor.aof"):
            try:
                f = open(os.path.join(self.data, fname), "rb")
            except FileNotFoundError:
                continue
            with f:
                for line in f:
                    if b'"RUN_DUE"' not in line:
                        continue
                    try:
                        ev = json.loads(line)["event"]
                        dues[ev["run_id"]] = parse_rfc3339_utc(ev["scheduled_at"])
                    except (ValueError, KeyError):
                        pass  # a torn last line
        return dues


class ApsSide:
    name = APS

    def __init__(self, root):
        from apscheduler.events import EVENT_JOB_MAX_INSTANCES, EVENT_JOB_MISSED
        from apscheduler.jobstores.memory import MemoryJobStore
        from apscheduler.schedulers.background import BackgroundScheduler

        self.skipped = {}

        def on_skip(event):
            self.skipped[event.job_id] = self.skipped.get(event.job_id, 0) + 1

        self.s = BackgroundScheduler(
            jobstores={"default": MemoryJobStore()},
            job_defaults={"misfire_grace_time": None, "coalesce": False},
            timezone=datetime.timezone.utc,
        )
        self.s.add_listener(on_skip, EVENT_JOB_MISSED | EVENT_JOB_MAX_INSTANCES)
        self.s.start()

    def add_at(self, name, fn, due_ts):
        due = datetime.datetime.fromtimestamp(due_ts, datetime.timezone.utc)
        self.s.add_job(fn, "date", run_date=due, id=name)

    def add_every(self, name, fn, seconds):
        return self.s.add_job(fn, "interval", seconds=seconds, id=name, args=(name,))

    def add_far(self, name, fn):
        self.s.add_job(fn, "interval", hours=1, id=name)

    def lookup(self, name):
        return self.s.get_job(name)

    def stop(self, timeout):
        self.s.shutdown(wait=True)


def open_side(sched, root):
    return QuorSide(root) if sched == QUOR else ApsSide(root)


# ---------------------------------------------------------------------------
# Cases (each runs in its own process)


def noop(*args):
    pass


def case_burst(side, args, deadline):
    """n one-shot timers due at one instant; lateness, run count, threads,
    and (with --probe-status) lookups from the main thread during the burst."""
    n = args.n
    stamps = []
    record = stamps.append
    now = time.time

    def task():
        t = now()
        record(t)

    # The due instant must lie beyond the last schedule() call: time a few
    # calls first and leave room for n of them, twice over.
    probe = 100
    t0 = time.perf_counter()
    for i in range(probe):
        side.add_far(f"probe{i}", noop)
    per_call = (time.perf_counter() - t0) / probe
    lead = max(args.lead, 1.0 + 2 * n * per_call)
    due = math.ceil((time.time() + lead) * 1000) / 1000

    res = {"n": n, "lead_s": lead}
    with ThreadSampler() as sampler:
        t0 = time.perf_counter()
        for i in range(n):
            side.add_at(f"b{i}", task, due)
        res["schedule_s"] = time.perf_counter() - t0
        res["overrun"] = time.time() >= due
        res["threads_before"] = os_threads()

        status_ms = []
        give_up = deadline - 10
        while len(stamps) < n and time.time() < give_up:
            if args.probe_status and time.time() >= due:
                # Pace the calls so that the lookups do not starve the runs.
                name = f"b{len(status_ms) % n}"
                t1 = time.perf_counter()
                side.lookup(name)
                status_ms.append((time.perf_counter() - t1) * 1e3)
                time.sleep(0.001)
            else:
                time.sleep(0.002)
        res["peak_threads"] = sampler.peak

    late = [(t - due) * 1e3 for t in list(stamps)]
    res["runs"] = len(late)
    if len(late) < n:
        res["incomplete"] = f"{len(late)} of {n} runs before the deadline"
    if late:
        res.update(max_late_ms=max(late), p50_late_ms=percentile(late, 50),
                   p99_late_ms=percentile(late, 99), min_late_ms=min(late))
    if status_ms:
        res.update(status_max_ms=max(status_ms), status_p50_ms=percentile(status_ms, 50),
                   status_p99_ms=percentile(status_ms, 99), status_calls=len(status_ms))
    return res


def case_blocking(side, args, deadline):
    """n one-shot timers due at one instant, each sleeping args.sleep_ms;
    when the last run ends, from the due instant, and the thread peak."""
    n = args.n
    ends = []
    record = ends.append
    pause = args.sleep_ms / 1000

    def task():
        time.sleep(pause)
        record(time.time())

    probe = 50
    t0 = time.perf_counter()
    for i in range(probe):
        side.add_far(f"probe{i}", noop)
    per_call = (time.perf_counter() - t0) / probe
    due = math.ceil((time.time() + max(args.lead, 1.0 + 2 * n * per_call)) * 1000) / 1000
    res = {"n": n, "sleep_ms": args.sleep_ms}
    with ThreadSampler() as sampler:
        for i in range(n):
            side.add_at(f"k{i}", task, due)
        res["overrun"] = time.time() >= due
        give_up = deadline - 10
        while len(ends) < n and time.time() < give_up:
            time.sleep(0.01)
        res["peak_threads"] = sampler.peak
    res["runs"] = len(ends)
    if len(ends) < n:
        res["incomplete"] = f"{len(ends)} of {n} runs before the deadline"
    elif ends:
        res["done_ms"] = (max(ends) - due) * 1e3
    return res


def case_periodic(side, args, deadline):
    """args.n timers every second; lateness of the runs that start within a
    window of args.duration seconds, and the process CPU over that window."""
    n, period = args.n, 1
    stamps = []
    record = stamps.append
    now = time.time

    def task(arg):
        t = now()
        # quor passes the context dict, APScheduler the job id.
        record((arg["run_id"] if isinstance(arg, dict) else arg, t))

    starts = {}
    for i in range(n):
        job = side.add_every(f"p{i}", task, period)
        if job is not None:  # APScheduler: the grid of this job's due instants
            starts[job.id] = job.trigger.start_date.timestamp()
    time.sleep(args.warmup)

    w0 = time.time()
    c0 = os.times()
    time.sleep(args.duration)
    c1 = os.times()
    w1 = time.time()
    cpu = (c1.user - c0.user) + (c1.system - c0.system)
    try:
        side.stop(timeout=min(30, max(1, deadline - time.time() - 20)))
    except Exception as e:
        stop_error = repr(e)
    else:
        stop_error = None

    runs = list(stamps)
    late = []
    if side.name == QUOR:
        dues = side.run_dues()
        unmatched = 0
        for run_id, t in runs:
            if w0 <= t <= w1:
                if run_id in dues:
                    late.append((t - dues[run_id]) * 1e3)
                else:
                    unmatched += 1
        extra = {"unmatched": unmatched}
    else:
        by_job = {}
        for job_id, t in runs:
            by_job.setdefault(job_id, []).append(t)
        for job_id, ts in by_job.items():
            start = starts[job_id]
            ts.sort()
            for k, t in enumerate(ts):
                if job_id in side.skipped:
                    due = start + math.floor((t - start) / period) * period
                else:  # no run skipped: the k-th run is the k-th grid instant
                    due = start + k * period
                if w0 <= t <= w1:
                    late.append((t - due) * 1e3)
        extra = {"skipped": sum(side.skipped.values())}
    wall = w1 - w0
    res = {"n": n, "window_s": wall, "runs": len(late), "runs_per_s": len(late) / wall,
           "cpu_cores": cpu / wall, "stop_error": stop_error, **extra}
    if late:
        res.update(p50_late_ms=percentile(late, 50), p99_late_ms=percentile(late, 99),
                   max_late_ms=max(late), cpu_us_per_run=cpu / len(late) * 1e6)
    return res


def case_schedule(side, args, deadline):
    """Rate of adding new timers from 1 and 8 threads. In quor's process,
    short blocks of a raw write+fsync loop (same directory) alternate with
    quor's blocks (raw, 1 thread, raw, 8 threads, ...), so that both see
    the same disk; each rate is total operations over total time."""
    counter = itertools.count()
    block = args.block
    totals = {"raw": [0, 0.0], "one": [0, 0.0], "eight": [0, 0.0]}

    def add_one():
        side.add_far(f"s{next(counter)}", noop)

    def add(key, got):
        totals[key][0] += got[0]
        totals[key][1] += got[1]

    fd = None
    if side.name == QUOR:
        fd = os.open(os.path.join(args.root, "raw-sync-probe"),
                     os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    try:
        for _ in range(args.rounds):
            if fd is not None:
                add("raw", raw_sync_block(fd, block))
            add("one", threaded_block(add_one, 1, block))
            if fd is not None:
                add("raw", raw_sync_block(fd, block))
            add("eight", threaded_block(add_one, 8, block))
    finally:
        if fd is not None:
            os.close(fd)
    res = {k: n / t for k, (n, t) in totals.items() if t > 0}
    if "raw" in res:
        res["ratio1"] = res["one"] / res["raw"]
        res["ratio8"] = res["eight"] / res["raw"]
    return res


def worker_main(argv):
    p = argparse.ArgumentParser()
    p.add_argument("--case", required=True)
    p.add_argument("--sched", required=True, choices=SCHEDULERS)
    p.add_argument("--out", required=True)
    p.add_argument("--deadline", type=float, required=True)
    p.add_argument("--root", required=True)
    p.add_argument("--n", type=int, default=0)
    p.add_argument("--lead", type=float, default=2.0)
    p.add_argument("--probe-status", action="store_true")
    p.add_argument("--duration", type=float, default=20)
    p.add_argument("--warmup", type=float, default=2)
    p.add_argument("--block", type=float, default=0.1)
    p.add_argument("--rounds", type=int, default=25)
    p.add_argument("--sleep-ms", type=float, default=50)
    args = p.parse_args(argv)

    res = {"ok": False}
    side = None
    try:
        side = open_side(args.sched, args.root)
        fn = {"burst": case_burst, "periodic": case_periodic, "blocking": case_blocking,
              "schedule": case_schedule}
        res.update(fn[args.case](side, args, args.deadline))
        res["ok"] = True
    except Exception as e:
        res["error"] = f"{type(e).__name__}: {e}"
    # Write the figures before tearing down, so that a teardown that hangs
    # (and is killed by the driver) still leaves them.
    with open(args.out, "w") as f:
        json.dump(res, f)
    if side is not None and args.case != "periodic":
        try:
            side.stop(timeout=min(30, max(1, args.deadline - time.time() - 5)))
        except Exception as e:
            print(f"teardown: {type(e).__name__}: {e}", file=sys.stderr)


# ---------------------------------------------------------------------------
# Driver


def run_worker(label, case, sched, params, timeout, base_dir, log):
    """Runs one measurement in a fresh process; returns its figures."""
    root = tempfile.mkdtemp(prefix=f"quor-aps-{sched}-", dir=base_dir)
    out = os.path.join(root, "result.json")
    err_path = os.path.join(root, "stderr.txt")
    deadline = time.time() + timeout
    cmd = [sys.executable, os.path.abspath(__file__), "--worker", "--case", case,
           "--sched", sched, "--out", out, "--deadline", str(deadline), "--root", root]
    for k, v in params.items():
        if v is True:
            cmd.append(f"--{k}")
        elif v is not False:
            cmd += [f"--{k}", str(v)]
    t0 = time.time()
    with open(err_path, "wb") as err:
        proc = subprocess.Popen(cmd, stdout=err, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, start_new_session=True)
        try:
            proc.wait(timeout=timeout)
            timed_out = False
        except subprocess.TimeoutExpired:
            timed_out = True
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    try:
        with open(out) as f:
            res = json.load(f)
    except (OSError, ValueError):
        res = {"ok": False}
    if timed_out:
        res["timeout"] = True
        if res.get("ok"):
            res["note"] = "teardown killed at the deadline"
        else:
            res["error"] = f"TIMEOUT after {timeout:.0f} s"
    elif proc.returncode != 0 and not res.get("error"):
        res["ok"] = False
        res["error"] = f"exit status {proc.returncode}"
    res["wall_s"] = time.time() - t0
    if not res.get("ok"):
        with open(err_path, "rb") as f:
            tail = f.read().decode(errors="replace").strip().splitlines()[-5:]
        res["stderr_tail"] = tail
    status = ("ok" if res.get("ok") else res.get("error", "failed")) + \
        "".join(f"; {res[k]}" for k in ("incomplete", "note") if res.get(k))
    print(f"  {label:<12} {sched:<12} {res['wall_s']:6.1f} s  {status}", file=log, flush=True)
    # Keep a failed process's directory for a look; drop the others.
    if res.get("ok"):
        subprocess.run(["rm", "-rf", root], check=False)
    else:
        res["kept_dir"] = root
    return res


def med(results, key):
    vals = [r[key] for r in results if r.get("ok") and r.get(key) is not None]
    return statistics.median(vals) if vals else None


def fmt(v, spec=".1f"):
    return "-" if v is None else format(v, spec)


class Table:
    def __init__(self):
        self.rows = []
        self.verdicts = []

    def row(self, label, q_vals, a_vals, q_med, a_med, unit="", spec=".1f", goal=None,
            verdict=None, ratio=True):
        r = (q_med / a_med) if (ratio and q_med is not None and a_med) else None
        qs = " ".join(fmt(v, spec) for v in q_vals)
        as_ = " ".join(fmt(v, spec) for v in a_vals)
        self.rows.append((label, unit, qs, fmt(q_med, spec), as_, fmt(a_med, spec),
                          fmt(r, ".2f") + ("x" if r is not None else ""), goal or "",
                          "" if verdict is None else ("PASS" if verdict else "FAIL")))
        if verdict is not None:
            self.verdicts.append((label, verdict))

    def print(self, out):
        head = ("figure", "unit", "quor runs", "quor med", "APScheduler runs",
                "APS med", "ratio", "goal", "")
        widths = [max(len(str(x[i])) for x in self.rows + [head]) for i in range(len(head))]
        line = "  ".join(h.ljust(w) for h, w in zip(head, widths))
        print(line, file=out)
        print("-" * len(line), file=out)
        for r in self.rows:
            print("  ".join(str(x).ljust(w) for x, w in zip(r, widths)).rstrip(), file=out)


def vals(results, key):
    return [r.get(key) if r.get("ok") else None for r in results]


def report(cases, results, params, table):
    bound = params["bound"]
    for case in cases:
        q, a = results[case][QUOR], results[case][APS]
        if case in ("burst-small", "burst-large"):
            n = params[case]["n"]
            tag = f"{case} ({n:,})"
            # A burst cut short by the deadline has no meaningful maximum.
            all_runs = all(r.get("ok") and r.get("runs") == n and not r.get("overrun") for r in q)
            qm, am = med(q, "max_late_ms"), med(a, "max_late_ms")
            limit = 0.5
            ok = all_runs and qm is not None and am is not None and qm <= limit * am
            table.row(f"{tag}: max lateness", vals(q, "max_late_ms"), vals(a, "max_late_ms"),
                      qm, am, "ms", goal=f"quor <= {limit:g}x", verdict=ok)
            table.row(f"{tag}: p50 lateness", vals(q, "p50_late_ms"), vals(a, "p50_late_ms"),
                      med(q, "p50_late_ms"), med(a, "p50_late_ms"), "ms")
            table.row(f"{tag}: runs that happened", vals(q, "runs"), vals(a, "runs"),
                      med(q, "runs"), med(a, "runs"), "", spec="d", ratio=False,
                      goal=f"quor all {n:,}" if case == "burst-small" else "",
                      verdict=all_runs if case == "burst-small" else None)
            peaks_q = vals(q, "peak_threads")
            peak = max((v for v in peaks_q if v is not None), default=None)
            if case == "burst-large":
                # Only a burst that ran to the end says anything about the bound.
                ok = all_runs and peak is not None and peak <= 48
                table.row(f"{tag}: peak OS threads (max of runs)", peaks_q,
                          vals(a, "peak_threads"), peak,
                          max((v for v in vals(a, "peak_threads") if v is not None), default=None),
                          "", spec="d", ratio=False, goal="quor <= 48", verdict=ok)
                qm, am = med(q, "status_max_ms"), med(a, "status_max_ms")
                table.row(f"{tag}: status()/get_job max", vals(q, "status_max_ms"),
                          vals(a, "status_max_ms"), qm, am, "ms", spec=".2f",
                          goal="quor < 5 ms", verdict=qm is not None and qm < 5, ratio=False)
                table.row(f"{tag}: status()/get_job p50", vals(q, "status_p50_ms"),
                          vals(a, "status_p50_ms"), med(q, "status_p50_ms"),
                          med(a, "status_p50_ms"), "ms", spec=".3f", ratio=False)
            else:
                table.row(f"{tag}: peak OS threads", peaks_q, vals(a, "peak_threads"),
                          med(q, "peak_threads"), med(a, "peak_threads"), "", spec="d",
                          ratio=False)
            table.row(f"{tag}: schedule() of all", vals(q, "schedule_s"), vals(a, "schedule_s"),
                      med(q, "schedule_s"), med(a, "schedule_s"), "s", spec=".2f")
        elif case == "periodic":
            tag = f"periodic ({params[case]['n']:,} x 1 s)"
            qm, am = med(q, "p99_late_ms"), med(a, "p99_late_ms")
            table.row(f"{tag}: p99 lateness", vals(q, "p99_late_ms"), vals(a, "p99_late_ms"),
                      qm, am, "ms", goal="quor <= 1x",
                      verdict=qm is not None and am is not None and qm <= am)
            table.row(f"{tag}: p50 lateness", vals(q, "p50_late_ms"), vals(a, "p50_late_ms"),
                      med(q, "p50_late_ms"), med(a, "p50_late_ms"), "ms")
            qm, am = med(q, "cpu_cores"), med(a, "cpu_cores")
            table.row(f"{tag}: CPU", vals(q, "cpu_cores"), vals(a, "cpu_cores"), qm, am,
                      "cores", spec=".3f", goal="quor <= 1x",
                      verdict=qm is not None and am is not None and qm <= am)
            table.row(f"{tag}: CPU per run", vals(q, "cpu_us_per_run"), vals(a, "cpu_us_per_run"),
                      med(q, "cpu_us_per_run"), med(a, "cpu_us_per_run"), "us", spec=".0f")
            table.row(f"{tag}: runs per second", vals(q, "runs_per_s"), vals(a, "runs_per_s"),
                      med(q, "runs_per_s"), med(a, "runs_per_s"), "/s", spec=".0f")
        elif case == "blocking":
            p = params[case]
            tag = f"blocking ({p['n']:,} x {p['sleep-ms']:g} ms sleep)"
            table.row(f"{tag}: last run ended after", vals(q, "done_ms"), vals(a, "done_ms"),
                      med(q, "done_ms"), med(a, "done_ms"), "ms", spec=".0f")
            table.row(f"{tag}: peak OS threads", vals(q, "peak_threads"),
                      vals(a, "peak_threads"), med(q, "peak_threads"),
                      med(a, "peak_threads"), "", spec="d", ratio=False)
        elif case == "schedule":
            # quor's figures are against the raw loop of its own process.
            raw = med(q, "raw")
            for key, label, limit in (("one", "1 thread", 0.95), ("eight", "8 threads", 5.0)):
                rk = "ratio1" if key == "one" else "ratio8"
                r = med(q, rk)
                table.row(f"schedule() {label}: quor / raw fsync loop", vals(q, rk),
                          [], r, None, "x", spec=".2f", ratio=False,
                          goal=f">= {limit:g}x raw", verdict=r is not None and r >= limit)
                table.row(f"schedule() {label}: rate (APS: add_job)", vals(q, key),
                          vals(a, key), med(q, key), med(a, key), "/s", spec=".0f")
            table.row("raw write+fsync loop (250 B)", vals(q, "raw"), [], raw, None, "/s",
                      spec=".0f", ratio=False)


def driver_main(argv):
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--quick", action="store_true",
                   help="short smoke run: smaller counts, 1 repetition, 5 s periodic")
    p.add_argument("--reps", type=int, help="repetitions per scheduler (default 3; quick 1)")
    p.add_argument("--duration", type=float, help="periodic window in seconds (default 20)")
    p.add_argument("--burst-small", type=int, help="timers in the small burst (default 1000)")
    p.add_argument("--burst-large", type=int, help="timers in the large burst (default 10000)")
    p.add_argument("--periodic-timers", type=int, help="timers every second (default 1000)")
    p.add_argument("--cases", default=",".join(CASES),
                   help="comma-separated subset of: " + ", ".join(CASES))
    p.add_argument("--timeout-scale", type=float, default=1.0,
                   help="multiplies every per-process deadline")
    p.add_argument("--dir", default=None,
                   help="where the temporary data directories go (default: the system's)")
    p.add_argument("--json", metavar="PATH", help="also write every figure as JSON ('-': stdout)")
    args = p.parse_args(argv)

    quick = args.quick
    reps = args.reps or (1 if quick else 3)
    duration = args.duration or (5 if quick else 20)
    small = args.burst_small or (1000 if not quick else 500)
    large = args.burst_large or (10000 if not quick else 2000)
    ptimers = args.periodic_timers or (1000 if not quick else 300)
    cases = [c.strip() for c in args.cases.split(",") if c.strip()]
    for c in cases:
        if c not in CASES:
            p.error(f"unknown case {c!r}; choose from {', '.join(CASES)}")
    bound = int(os.environ.get("QUOR_WORKERS") or 8)
    ts = args.timeout_scale
    block, rounds = (0.1, 5) if quick else (0.1, 25)
    plan = {
        "burst-small": ("burst", {"n": small}, 60 + small * 0.02),
        "burst-large": ("burst", {"n": large, "probe-status": True}, 60 + large * 0.02),
        "periodic": ("periodic", {"n": ptimers, "duration": duration, "warmup": 2},
                     90 + duration + ptimers * 0.01),
        "blocking": ("blocking", {"n": 100 if quick else 200, "sleep-ms": 50}, 120),
        "schedule": ("schedule", {"block": block, "rounds": rounds}, 60 + 8 * block * rounds),
    }

    import apscheduler
    import quor  # noqa: F401  (fail early when either is missing)

    log = sys.stderr if args.json == "-" else sys.stdout
    print(f"quor vs APScheduler {apscheduler.__version__} (memory store, default executors); "
          f"Python {sys.version.split()[0]}; {os.cpu_count()} CPUs; pool bound {bound}; "
          f"{reps} repetition(s){'; quick' if quick else ''}", file=log, flush=True)
    results = {}
    for case in cases:
        kind, params, timeout = plan[case]
        results[case] = {QUOR: [], APS: []}
        for _ in range(reps):
            for sched in SCHEDULERS:
                results[case][sched].append(
                    run_worker(case, kind, sched, params, timeout * ts, args.dir, log))

    table = Table()
    report(cases, results, {"bound": bound, **{c: plan[c][1] for c in plan}}, table)
    print(file=log)
    table.print(log)
    failures = [(case, sched, r) for case in cases for sched in SCHEDULERS
                for r in results[case][sched]
                if not r.get("ok") or r.get("overrun") or r.get("incomplete")]
    for case, sched, r in failures:
        why = r.get("error") or r.get("incomplete") or ""
        if r.get("overrun"):
            why += " (scheduling overran the due instant)"
        print(f"note: {case} {sched}: {why} {' | '.join(r.get('stderr_tail', []))}", file=log)
    for case in cases:
        for r in results[case][APS]:
            if r.get("skipped"):
                print(f"note: {case}: APScheduler skipped {r['skipped']} runs (max instances)",
                      file=log)
        for r in results[case][QUOR]:
            if r.get("unmatched"):
                print(f"note: {case}: {r['unmatched']} quor runs had no RUN_DUE line", file=log)
    passed = sum(v for _, v in table.verdicts)
    print(f"\ngoals: {passed} of {len(table.verdicts)} PASS"
          + (" (quick run: reduced counts, indicative only)" if quick else ""), file=log)
    if args.json:
        doc = {"quick": quick, "reps": reps, "pool_bound": bound,
               "params": {c: plan[c][1] for c in cases}, "results": results,
               "goals": [{"figure": k, "pass": v} for k, v in table.verdicts]}
        if args.json == "-":
            json.dump(doc, sys.stdout, indent=1)
            print()
        else:
            with open(args.json, "w") as f:
                json.dump(doc, f, indent=1)
    return 0 if passed == len(table.verdicts) else 1


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        worker_main(sys.argv[2:])
    else:
        sys.exit(driver_main(sys.argv[1:]))
