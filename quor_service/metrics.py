"""The service's metrics, in the Prometheus text format at GET /metrics.

Names, help texts, types, label names and buckets come from the engine's
one definition (quor._metric_definitions()), so both hosts of timers export
the same metrics. Counters and histograms count what this instance sees:
leases it hands out, reports it accepts or refuses (sum them over the
instances). Gauges describe the shared database at the moment of the
scrape, the same on every instance: timers by state, runs leased, each
timer's next fire and last success.
"""

from __future__ import annotations

import datetime
import logging
import threading
from collections import OrderedDict
from typing import Any

import quor
from prometheus_client import (CollectorRegistry, Counter, Histogram, disable_created_metrics,
                               generate_latest)
from prometheus_client.core import GaugeMetricFamily
from aiohttp import web

log = logging.getLogger("quor_service")

CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"

# The "_created" series the client library adds by default are not among
# the metrics both hosts export; this process exports no others.
disable_created_metrics()

# The states a service timer shows (store.Store._view).
TIMER_STATES = ("scheduled", "running", "retrying", "completed", "dead", "idle")

# Leases this instance handed out and has not seen end, for the duration
# and the timer of their report; beyond this many the oldest are dropped
# (their report then looks the lease up in the database).
MAX_OPEN_LEASES = 100_000


def definitions(host: str = "service") -> dict[str, dict[str, Any]]:
    """The metric definitions the host exports, by name."""
    return {d["name"]: d for d in quor._metric_definitions()["metrics"] if host in d["hosts"]}


def parse_time(text: str | None) -> float | None:
    if text is None:
        return None
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


class ServiceMetrics:
    """The counters of one service instance, in a registry of its own."""

    def __init__(self) -> None:
        self.defs = definitions()
        self.registry = CollectorRegistry(auto_describe=True)
        made: dict[str, Any] = {}
        for name, d in self.defs.items():
            if d["type"] == "counter":
                made[name] = Counter(name, d["help"], d["labels"], registry=self.registry)
            elif d["type"] == "histogram":
                made[name] = Histogram(name, d["help"], d["labels"], registry=self.registry,
                                       buckets=d["buckets"])
        self.runs = made["quor_runs_total"]
        self.duration = made["quor_run_duration_seconds"]
        self.lateness = made["quor_fire_lateness_seconds"]
        self.expired = made["quor_leases_expired_total"]
        self.stale = made["quor_stale_reports_total"]
        # Last successes reported to this instance: a timer whose last run
        # did not succeed shows them, the database keeping only the last run.
        self._success: dict[str, float] = {}
        # run_id -> (fencing token, timer, start)
        self._open: OrderedDict[str, tuple[int, str, float]] = OrderedDict()
        self._lock = threading.Lock()

    # -- events ---------------------------------------------------------------
    def leased(self, lease, now: float) -> None:
        """A run handed to a worker; `lease.expired` when it takes over a
        lease that ran out."""
        self.lateness.observe(max(0.0, now - lease.due_at))
        if getattr(lease, "expired", False):
            self.expired.inc()
            self.runs.labels(lease.timer, "interrupted").inc()
        with self._lock:
            self._open[lease.run_id] = (lease.fencing_token, lease.timer, now)
            self._open.move_to_end(lease.run_id)
            while len(self._open) > MAX_OPEN_LEASES:
                self._open.popitem(last=False)

    def open_lease(self, run_id: str, token: int) -> tuple[str, float] | None:
        """The timer and start of lease `token` of the run, when this
        instance handed it out."""
        with self._lock:
            held = self._open.get(run_id)
            if held is None or held[0] != token:
                return None
            del self._open[run_id]
            return held[1], held[2]

    def reported(self, timer: str, started: float | None, answer: dict, now: float) -> None:
        """An accepted report; `answer` is the store's ("outcome":
        succeeded, failed or dead)."""
        outcome = answer["outcome"]
        self.runs.labels(timer, outcome).inc()
        if started is not None:
            self.duration.observe(max(0.0, now - started))
        if outcome == "succeeded":
            with self._lock:
                self._success[timer] = now

    async def report_done(self, service, run_id: str, token: int, answer: dict,
                          now: float) -> None:
        """An accepted report of `run_id`; the lease is looked up in the
        database when another instance (or this one before a restart)
        handed it out."""
        lease = self.open_lease(run_id, token)
        if lease is None:
            lease = await service.db(service.store.lease_started, run_id, token)
        if lease is not None:
            self.reported(lease[0], lease[1], answer, now)

    def stale_report(self) -> None:
        self.stale.inc()

    # -- the scrape -----------------------------------------------------------
    def render(self, timers: list[dict]) -> bytes:
        """The text for one scrape, `timers` being the store's timer views."""
        return generate_latest(self.registry) + generate_latest(_Gauges(self, timers))

    def gauges(self, timers: list[dict]):
        d = self.defs
        states = dict.fromkeys(TIMER_STATES, 0)
        in_progress = GaugeMetricFamily("quor_runs_in_progress",
                                        d["quor_runs_in_progress"]["help"])
        last = GaugeMetricFamily("quor_last_success_timestamp_seconds",
                                 d["quor_last_success_timestamp_seconds"]["help"],
                                 labels=d["quor_last_success_timestamp_seconds"]["labels"])
        nxt = GaugeMetricFamily("quor_next_fire_timestamp_seconds",
                                d["quor_next_fire_timestamp_seconds"]["help"],
                                labels=d["quor_next_fire_timestamp_seconds"]["labels"])
        by_state = GaugeMetricFamily("quor_timers", d["quor_timers"]["help"],
                                     labels=d["quor_timers"]["labels"])
        with self._lock:
            success = dict(self._success)
        for t in timers:
            states[t["state"]] = states.get(t["state"], 0) + 1
            # The stored last run, when it succeeded, is the latest success
            # (on the database's clock); else the last one this instance saw.
            ok = success.get(t["name"])
            if t["last_outcome"] == "succeeded":
                ok = parse_time(t["last_run_at"])
            if ok is not None:
                last.add_metric([t["name"]], ok)
            if t["next_run_at"] is not None:
                nxt.add_metric([t["name"]], parse_time(t["next_run_at"]))
        in_progress.add_metric([], states.get("running", 0))
        for state, n in states.items():
            by_state.add_metric([state], n)
        return [in_progress, last, nxt, by_state]

    async def respond(self, service) -> web.Response:
        """GET /metrics for `service` (server.Service)."""
        try:
            timers = await service.db(service.store.list_timers)
            body = self.render(timers)
        except Exception:  # noqa: BLE001 - a failed scrape is a 500 with a log entry
            log.exception("metrics scrape failed")
            return web.json_response({"error": "internal error"}, status=500)
        return web.Response(body=body, headers={"Content-Type": CONTENT_TYPE})


class _Gauges:
    """A one-scrape collector of the database gauges."""

    def __init__(self, metrics: ServiceMetrics, timers: list[dict]) -> None:
        self._families = metrics.gauges(timers)

    def collect(self):
        return self._families
