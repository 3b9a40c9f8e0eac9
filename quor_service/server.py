"""The HTTP side: routes of the API that quor.Client and quor.Worker speak,
bearer-token checks, JSON error bodies, and the long poll."""

from __future__ import annotations

import asyncio
import contextlib
import hmac
import json
import logging
import math
import time
import uuid
from dataclasses import dataclass
from typing import Any, Awaitable, Callable

from aiohttp import web

from . import ui
from .openapi import OPENAPI
from .metrics import ServiceMetrics
from .schedule import InvalidTimer, parse_timer
from .store import (HEARTBEAT_SECONDS, HISTORY_MAX_LIMIT, HISTORY_LIMIT, MAX_NEXT, Store,
                    StoreError)

log = logging.getLogger("quor_service")

# Leases shorter or longer than these are refused at registration.
MIN_LEASE_SECONDS = 0.1
MAX_LEASE_SECONDS = 7 * 86400.0
# A waiting poll looks at the database at least this often, so runs that
# another service instance creates or frees are seen without a notice.
RECHECK_SECONDS = 1.0
MAX_BODY_BYTES = 1 << 20
MAX_CACHED_WORKERS = 10000
# The most runs one poll leases, and one report settles.
MAX_BATCH_RUNS = 100


Handler = Callable[..., Awaitable[web.StreamResponse]]


class HttpError(Exception):
    def __init__(self, status: int, message: str, headers: dict | None = None) -> None:
        super().__init__(message)
        self.status = status
        self.headers = headers


def error_response(status: int, message: str, headers: dict | None = None) -> web.Response:
    if status == 401:
        headers = {**(headers or {}), "WWW-Authenticate": "Bearer"}
    return web.json_response({"error": message}, status=status, headers=headers)


@dataclass(frozen=True)
class Route:
    method: str
    parts: list[str]
    handler: Handler
    token: bool

    def match(self, parts: list[str]) -> dict[str, str] | None:
        """The path's parameters when `parts` (the path split at "/")
        fits; None otherwise. A last segment "{x*}" takes the rest of the
        path, "/" included."""
        if self.parts and self.parts[-1].endswith("*}"):
            head = len(self.parts) - 1
            if len(parts) < head:
                return None
            params = self._fit(self.parts[:head], parts[:head])
            if params is not None:
                params[self.parts[-1][1:-2]] = "/".join(parts[head:])
            return params
        if len(parts) != len(self.parts):
            return None
        return self._fit(self.parts, parts)

    @staticmethod
    def _fit(pattern: list[str], parts: list[str]) -> dict[str, str] | None:
        params = {}
        for want, got in zip(pattern, parts):
            if want.startswith("{"):
                params[want[1:-1]] = got
            elif want != got:
                return None
        return params


class Service:
    def __init__(self, store: Store, token: str, poll_wait: float,
                 metrics_public: bool = False) -> None:
        self.store = store
        self.metrics = ServiceMetrics()
        self.metrics_public = metrics_public  # GET /metrics without the token
        self.token = token.encode()
        self.poll_wait = poll_wait
        self.stopping = asyncio.Event()
        self._changed = asyncio.Event()
        # This instance's name in the database's list of running ones.
        self.instance_id = "svc_" + uuid.uuid4().hex
        # worker id -> (tasks, lease seconds) as this instance last stored
        # them: a worker registers before every poll, and an unchanged
        # registration needs no write.
        self._registered: dict[str, tuple[tuple[str, ...], float]] = {}
        self.routes: list[Route] = []
        self._add_api_routes()

    # -- plumbing -----------------------------------------------------------
    async def db(self, op, *args):
        """Runs the store operation `op(cur, now, *args)` on the store's
        executor, in one transaction."""
        return await asyncio.wrap_future(self.store.submit(op, *args))

    def changed(self) -> None:
        """Wakes every waiting poll: something may have fallen due."""
        self._changed.set()
        self._changed = asyncio.Event()

    async def start(self) -> int:
        """Records this instance as running (catching up the timers that
        missed fires while no instance ran); returns how many were."""
        return await self.db(self.store.start_instance, self.instance_id)

    async def housekeeping(self) -> None:
        """Until the service stops: writes this instance's heartbeat each
        HEARTBEAT_SECONDS and times out the leased runs whose deadline
        passed, looking again at the next deadline (at least each
        HEARTBEAT_SECONDS, for leases other instances grant)."""
        loop = asyncio.get_running_loop()
        next_beat = loop.time()
        while not self.stopping.is_set():
            wait = HEARTBEAT_SECONDS
            try:
                if loop.time() >= next_beat:
                    next_beat = loop.time() + HEARTBEAT_SECONDS
                    await self.db(self.store.heartbeat, self.instance_id)
                settled, upcoming = await self.db(self.store.settle_timeouts)
                if settled:
                    self.changed()  # retries and queued fires may be due
                for run_id, token, answer in settled:
                    await self.metrics.report_done(self, run_id, token, answer, time.time())
                if upcoming is not None:
                    wait = min(wait, max(0.01, upcoming - time.time() + 0.005))
            except Exception as e:  # noqa: BLE001 - the database may be away for a while
                log.warning("housekeeping: %s", e)
            with contextlib.suppress(asyncio.TimeoutError):
                await asyncio.wait_for(self.stopping.wait(), wait)

    async def stop(self) -> None:
        """Removes this instance from the running ones, so that the next
        start knows the service was down."""
        try:
            await self.db(self.store.stop_instance, self.instance_id)
        except Exception as e:  # noqa: BLE001 - then it goes stale
            log.warning("could not record the stop: %s", e)

    def authorized(self, request: web.Request) -> bool:
        given = request.headers.get("Authorization", "")
        scheme, _, credential = given.partition(" ")
        return scheme.lower() == "bearer" and hmac.compare_digest(
            credential.strip().encode(), self.token)

    @staticmethod
    async def body(request: web.Request) -> Any:
        raw = await request.read()
        if len(raw) > MAX_BODY_BYTES:
            raise HttpError(413, "request body too large")
        if not raw.strip():
            raise HttpError(400, "request body must be a JSON object")
        try:
            value = json.loads(raw)
        except (ValueError, UnicodeDecodeError) as e:
            raise HttpError(400, f"request body is not JSON: {e}") from None
        if not isinstance(value, dict):
            raise HttpError(400, "request body must be a JSON object")
        return value

    # -- routing ------------------------------------------------------------
    def add_route(self, method: str, pattern: str, handler: Handler, *,
                  token: bool = True) -> None:
        """Serves `method` on `pattern`, a path whose "{x}" segments match
        any one segment and reach the handler as keyword arguments (a last
        "{x*}" matches the rest of the path, as for a tree of static
        files); `token=False` serves it without the bearer token. Routes
        are tried in the order they were added."""
        self.routes.append(Route(method, pattern.split("/")[1:], handler, token))

    def _add_api_routes(self) -> None:
        add = self.add_route
        add("GET", "/healthz", self.healthz, token=False)
        add("GET", "/openapi.json", self.openapi, token=False)
        add("GET", "/v1/timers", self.list_timers)
        add("POST", "/v1/timers", self.post_timer)
        add("GET", "/v1/timers/{name}", self.get_timer)
        add("DELETE", "/v1/timers/{name}", self.delete_timer)
        add("GET", "/v1/timers/{name}/history", self.history)
        add("GET", "/v1/timers/{name}/next", self.next_fires)
        for action in ("pause", "resume", "cancel", "trigger"):
            add("POST", f"/v1/timers/{{name}}/{action}", self.control(action))
        add("POST", "/v1/workers/register", self.register)
        add("POST", "/v1/workers/poll", self.poll)
        add("POST", "/v1/runs/report", self.report_batch)
        add("POST", "/v1/runs/{run_id}/succeed", self.report(True))
        add("POST", "/v1/runs/{run_id}/fail", self.report(False))

    def match(self, method: str, path: str) -> tuple[Route, dict[str, str]]:
        parts = path.split("/")[1:]
        allowed = []
        for route in self.routes:
            params = route.match(parts)
            if params is None:
                continue
            if route.method == method:
                return route, params
            allowed.append(route.method)
        if allowed:
            raise HttpError(405, f"method {method} not allowed for {path}",
                            {"Allow": ", ".join(sorted(set(allowed)))})
        raise HttpError(404, f"no route for {method} {path}")

    @web.middleware
    async def middleware(self, request: web.Request, handler):
        if request.path == "/metrics" and request.method == "GET":
            if not (self.metrics_public or self.authorized(request)):
                return error_response(401, "invalid bearer token")
            return await self.metrics.respond(self)
        try:
            # The Client puts names and run ids into the path without
            # encoding, so the raw path is split rather than matched after
            # decoding.
            route, params = self.match(request.method, request.raw_path.split("?", 1)[0])
            if route.token and not self.authorized(request):
                raise HttpError(401, "invalid bearer token")
            return await route.handler(request, **params)
        except HttpError as e:
            return error_response(e.status, str(e), e.headers)
        except StoreError as e:
            if e.status == 503:
                log.warning("request %s %s: %s", request.method, request.path, e)
            return error_response(e.status, str(e))
        except web.HTTPException as e:
            return error_response(e.status, e.reason)
        except Exception:  # noqa: BLE001 - any fault becomes a 500 with a log entry
            log.exception("request %s %s failed", request.method, request.path)
            return error_response(500, "internal error")

    # -- handlers -------------------------------------------------------------
    async def healthz(self, request: web.Request) -> web.Response:
        return web.json_response({"status": "ok"})

    async def openapi(self, request: web.Request) -> web.Response:
        return web.json_response(OPENAPI)

    async def list_timers(self, request: web.Request) -> web.Response:
        return web.json_response(await self.db(self.store.list_timers))

    async def get_timer(self, request: web.Request, name: str) -> web.Response:
        return web.json_response(await self.db(self.store.get_timer, name))

    async def history(self, request: web.Request, name: str) -> web.Response:
        return web.json_response(await self.db(self.store.history, name,
                                               history_limit(request)))

    async def next_fires(self, request: web.Request, name: str) -> web.Response:
        text = request.query.get("count", "5")
        try:
            count = int(text)
        except ValueError:
            count = 0
        if not 1 <= count <= MAX_NEXT:
            raise HttpError(400, f"count must be between 1 and {MAX_NEXT}")
        return web.json_response(await self.db(self.store.next_fires, name, count))

    async def delete_timer(self, request: web.Request, name: str) -> web.Response:
        answer = await self.db(self.store.delete, name)
        self.changed()
        return web.json_response(answer)

    def control(self, action: str) -> Handler:
        """The handler of POST /v1/timers/{name}/ACTION: pause, resume,
        cancel or trigger; answers the timer."""
        async def handle(request: web.Request, name: str) -> web.Response:
            view = await self.db(getattr(self.store, action), name)
            self.changed()
            return web.json_response(view)
        return handle

    async def post_timer(self, request: web.Request) -> web.Response:
        body = await self.body(request)
        try:
            timer = parse_timer(body, time.time())
        except InvalidTimer as e:
            raise HttpError(400, str(e)) from None
        view = await self.db(self.store.put_timer, timer)
        self.changed()
        return web.json_response(view)

    async def register(self, request: web.Request) -> web.Response:
        body = await self.body(request)
        worker_id = worker_id_of(body)
        tasks = tasks_of(body)
        lease = body.get("lease_seconds", 30)
        if (not isinstance(lease, (int, float)) or isinstance(lease, bool)
                or not math.isfinite(lease)
                or not MIN_LEASE_SECONDS <= lease <= MAX_LEASE_SECONDS):
            raise HttpError(400, f"lease_seconds must be a number from {MIN_LEASE_SECONDS} "
                                 f"to {MAX_LEASE_SECONDS:.0f}")
        known = (tuple(sorted(set(tasks))), float(lease))
        if self._registered.get(worker_id) != known:
            await self.db(self.store.register, worker_id, tasks, float(lease))
            if len(self._registered) >= MAX_CACHED_WORKERS:
                self._registered.clear()
            self._registered[worker_id] = known
        return web.json_response({"worker_id": worker_id, "tasks": tasks,
                                  "lease_seconds": lease})

    async def lease_seconds(self, worker_id: str) -> float:
        """The lease length the worker registered; 409 when it did not."""
        known = self._registered.get(worker_id)
        if known is not None:
            return known[1]
        # registered through another instance
        lease_seconds = await self.db(self.store.lease_seconds, worker_id)
        if lease_seconds is None:
            raise HttpError(409, f"worker {worker_id} is not registered")
        return lease_seconds

    async def poll(self, request: web.Request) -> web.Response:
        """Leases due runs, waiting up to the poll wait for one: without
        "max" (or with 1) one, answered as the lease or null; with "max"
        N > 1 up to N, answered as {"runs": [leases]}."""
        body = await self.body(request)
        worker_id = worker_id_of(body)
        tasks = tasks_of(body)
        count = max_of(body)
        lease_seconds = await self.lease_seconds(worker_id)
        loop = asyncio.get_running_loop()
        deadline = loop.time() + self.poll_wait
        while True:
            changed = self._changed
            leases, upcoming = await self.db(self.store.lease_many, worker_id, tasks,
                                             lease_seconds, count)
            if leases or deadline <= loop.time() or self.stopping.is_set():
                return web.json_response(self.poll_answer(leases, count))
            left = deadline - loop.time()
            wait = min(left, RECHECK_SECONDS)
            if upcoming is not None:
                wait = min(wait, upcoming)
            await wait_any(changed, self.stopping, wait)

    def handed_out(self, leases: list) -> list[dict]:
        """The answers of `leases`, counted in the metrics."""
        now = time.time()
        for lease in leases:
            self.metrics.leased(lease, now)
        return [lease.answer() for lease in leases]

    def poll_answer(self, leases: list, count: int) -> Any:
        """For a poll that asked for more than one run (`count`),
        {"runs": [leases]}; else the lease or null."""
        runs = self.handed_out(leases)
        if count > 1:
            return {"runs": runs}
        return runs[0] if runs else None

    async def report_batch(self, request: web.Request) -> web.Response:
        """POST /v1/runs/report: the outcomes of several runs in one
        transaction, each accepted or refused on its own, and with
        "lease_next" up to "max" next runs leased in it too."""
        body = await self.body(request)
        worker_id = worker_id_of(body)
        reports = body.get("reports")
        if not isinstance(reports, list) or not 1 <= len(reports) <= MAX_BATCH_RUNS:
            raise HttpError(400, f"reports must be a list of 1 to {MAX_BATCH_RUNS} reports")
        items = []
        for item in reports:
            if not isinstance(item, dict):
                raise HttpError(400, "each report must be a JSON object")
            run_id = item.get("run_id")
            if not isinstance(run_id, str) or not run_id:
                raise HttpError(400, "run_id must be a non-empty string")
            error = item.get("error")
            if error is not None and not isinstance(error, str):
                raise HttpError(400, "error must be a string or null")
            items.append((run_id, fencing_token_of(item), error))
        next_tasks = body.get("lease_next")
        count = max_of(body)
        lease_seconds = 0.0
        if next_tasks is not None:
            next_tasks = tasks_of(body, "lease_next")
            lease_seconds = await self.lease_seconds(worker_id)
        answers, leases = await self.db(self.store.report_many, worker_id, items, next_tasks,
                                        lease_seconds, count)
        self.changed()
        now = time.time()
        results = []
        for (run_id, token, _), answer in zip(items, answers):
            if isinstance(answer, StoreError):
                if answer.status == 409:
                    self.metrics.stale_report()
                results.append({"run_id": run_id, "status": answer.status,
                                "error": str(answer)})
            else:
                await self.metrics.report_done(self, run_id, token, answer, now)
                results.append(answer)
        reply: dict[str, Any] = {"results": results}
        if next_tasks is not None:
            reply["next"] = self.poll_answer(leases, count)
        return web.json_response(reply)

    def report(self, ok: bool) -> Handler:
        """The handler of POST /v1/runs/{run_id}/succeed or /fail."""
        async def handle(request: web.Request, run_id: str) -> web.Response:
            body = await self.body(request)
            worker_id = worker_id_of(body)
            token = fencing_token_of(body)
            error = None
            if not ok:
                error = body.get("error")
                if not isinstance(error, str):
                    raise HttpError(400, "error must be a string")
            # "lease_next": the worker's next run comes back with the
            # answer, leased in the report's transaction, which spares it
            # a poll (a request and a transaction) per run.
            next_tasks = body.get("lease_next")
            count = max_of(body)
            if next_tasks is not None:
                next_tasks = tasks_of(body, "lease_next")
                lease_seconds = await self.lease_seconds(worker_id)
            try:
                if next_tasks is None:
                    answer = await self.db(self.store.report, run_id, worker_id, token, error)
                else:
                    answer, leases = await self.db(self.store.report_and_lease, run_id,
                                                   worker_id, token, error, next_tasks,
                                                   lease_seconds, count)
            except StoreError as e:
                if e.status == 409:
                    self.metrics.stale_report()
                raise
            self.changed()
            now = time.time()
            await self.metrics.report_done(self, run_id, token, answer, now)
            if next_tasks is not None:
                answer["next"] = self.poll_answer(leases, count)
            return web.json_response(answer)
        return handle


async def wait_any(a: asyncio.Event, b: asyncio.Event, timeout: float) -> None:
    waits = [asyncio.ensure_future(a.wait()), asyncio.ensure_future(b.wait())]
    try:
        await asyncio.wait(waits, timeout=timeout, return_when=asyncio.FIRST_COMPLETED)
    finally:
        for w in waits:
            w.cancel()


def worker_id_of(body: dict) -> str:
    worker_id = body.get("worker_id")
    if not isinstance(worker_id, str) or not worker_id:
        raise HttpError(400, "worker_id must be a non-empty string")
    return worker_id


def fencing_token_of(body: dict) -> int:
    token = body.get("fencing_token")
    if not isinstance(token, int) or isinstance(token, bool) or token < 0:
        raise HttpError(400, "fencing_token must be a non-negative integer")
    return token


def max_of(body: dict) -> int:
    """How many runs a poll or a report's lease_next may lease ("max",
    default 1)."""
    count = body.get("max", 1)
    if (not isinstance(count, int) or isinstance(count, bool)
            or not 1 <= count <= MAX_BATCH_RUNS):
        raise HttpError(400, f"max must be an integer from 1 to {MAX_BATCH_RUNS}")
    return count


def tasks_of(body: dict, field: str = "tasks") -> list[str]:
    tasks = body.get(field, [])
    if not isinstance(tasks, list) or not all(isinstance(t, str) for t in tasks):
        raise HttpError(400, f"{field} must be a list of strings")
    return tasks


def history_limit(request: web.Request) -> int:
    text = request.query.get("limit")
    if text is None:
        return HISTORY_LIMIT
    try:
        limit = int(text)
    except ValueError:
        limit = 0
    if not 1 <= limit <= HISTORY_MAX_LIMIT:
        raise HttpError(400, f"limit must be an integer from 1 to {HISTORY_MAX_LIMIT}")
    return limit


def make_app(service: Service) -> web.Application:
    """The application: every request goes through `service.middleware`,
    which dispatches on `service.routes` (add more with `add_route`)."""
    app = web.Application(middlewares=[service.middleware], client_max_size=MAX_BODY_BYTES)
    ui.install(app, service)  # the web dashboard at /ui/
    app.router.add_route("*", "/{tail:.*}", unrouted)
    return app


async def unrouted(request: web.Request) -> web.StreamResponse:
    raise AssertionError("requests are dispatched by Service.middleware")

