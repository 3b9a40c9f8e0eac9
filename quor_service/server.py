"""The HTTP side: routes of the API that quor.Client and quor.Worker speak,
bearer-token checks, JSON error bodies, and the long poll."""

from __future__ import annotations

import asyncio
import hmac
import json
import logging
import math
import time
from typing import Any

from aiohttp import web

from .metrics import ServiceMetrics
from .schedule import InvalidTimer, parse_timer
from .store import HISTORY_MAX_LIMIT, HISTORY_LIMIT, Store, StoreError

log = logging.getLogger("quor_service")

# Leases shorter or longer than these are refused at registration.
MIN_LEASE_SECONDS = 0.1
MAX_LEASE_SECONDS = 7 * 86400.0
# A waiting poll looks at the database at least this often, so runs that
# another service instance creates or frees are seen without a notice.
RECHECK_SECONDS = 1.0
MAX_BODY_BYTES = 1 << 20
MAX_CACHED_WORKERS = 10000


class HttpError(Exception):
    def __init__(self, status: int, message: str) -> None:
        super().__init__(message)
        self.status = status


def error_response(status: int, message: str) -> web.Response:
    headers = {"WWW-Authenticate": "Bearer"} if status == 401 else None
    return web.json_response({"error": message}, status=status, headers=headers)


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
        # worker id -> (tasks, lease seconds) as this instance last stored
        # them: a worker registers before every poll, and an unchanged
        # registration needs no write.
        self._registered: dict[str, tuple[tuple[str, ...], float]] = {}

    # -- plumbing -----------------------------------------------------------
    async def db(self, fn, *args):
        return await asyncio.get_running_loop().run_in_executor(self.store.executor, fn, *args)

    def changed(self) -> None:
        """Wakes every waiting poll: something may have fallen due."""
        self._changed.set()
        self._changed = asyncio.Event()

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
    @web.middleware
    async def middleware(self, request: web.Request, handler):
        if request.path == "/healthz" and request.method == "GET":
            return web.json_response({"status": "ok"})
        if request.path == "/metrics" and request.method == "GET" and (
                self.metrics_public or self.authorized(request)):
            return await self.metrics.respond(self)
        try:
            if not self.authorized(request):
                raise HttpError(401, "invalid bearer token")
            return await handler(request)
        except HttpError as e:
            return error_response(e.status, str(e))
        except StoreError as e:
            return error_response(e.status, str(e))
        except web.HTTPException as e:
            return error_response(e.status, e.reason)
        except Exception:  # noqa: BLE001 - any fault becomes a 500 with a log entry
            log.exception("request %s %s failed", request.method, request.path)
            return error_response(500, "internal error")

    async def route(self, request: web.Request) -> web.StreamResponse:
        # The Client puts names and run ids into the path without encoding,
        # so the raw path is split here rather than matched after decoding.
        path = request.raw_path.split("?", 1)[0]
        parts = path.split("/")[1:]
        method = request.method
        if parts[:1] != ["v1"]:
            raise HttpError(404, f"no route for {method} {path}")
        rest = parts[1:]
        if rest == ["timers"]:
            if method == "GET":
                return web.json_response(await self.db(self.store.list_timers))
            if method == "POST":
                return await self.post_timer(request)
        elif len(rest) == 2 and rest[0] == "timers" and method == "GET":
            return web.json_response(await self.db(self.store.get_timer, rest[1]))
        elif len(rest) == 3 and rest[0] == "timers" and rest[2] == "history" and method == "GET":
            return web.json_response(await self.db(self.store.history, rest[1],
                                                   history_limit(request)))
        elif rest == ["workers", "register"] and method == "POST":
            return await self.register(request)
        elif rest == ["workers", "poll"] and method == "POST":
            return await self.poll(request)
        elif (len(rest) == 3 and rest[0] == "runs" and rest[2] in ("succeed", "fail")
              and method == "POST"):
            return await self.report(request, rest[1], rest[2] == "succeed")
        raise HttpError(404, f"no route for {method} {path}")

    # -- handlers -------------------------------------------------------------
    async def post_timer(self, request: web.Request) -> web.Response:
        body = await self.body(request)
        now = time.time()
        try:
            timer = parse_timer(body, now)
        except InvalidTimer as e:
            raise HttpError(400, str(e)) from None
        view = await self.db(self.store.put_timer, timer, now)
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

    async def poll(self, request: web.Request) -> web.Response:
        """Leases one due run, waiting up to the poll wait for one."""
        body = await self.body(request)
        worker_id = worker_id_of(body)
        tasks = tasks_of(body)
        known = self._registered.get(worker_id)
        if known is not None:
            lease_seconds = known[1]
        else:  # registered through another instance
            lease_seconds = await self.db(self.store.lease_seconds, worker_id)
        if lease_seconds is None:
            raise HttpError(409, f"worker {worker_id} is not registered")
        loop = asyncio.get_running_loop()
        deadline = loop.time() + self.poll_wait
        while True:
            changed = self._changed
            now = time.time()
            lease, upcoming = await self.db(self.store.lease, worker_id, tasks,
                                            lease_seconds, now)
            if lease is not None:
                self.metrics.leased(lease, now)
                return web.json_response(lease.answer())
            left = deadline - loop.time()
            if left <= 0 or self.stopping.is_set():
                return web.json_response(None)
            wait = min(left, RECHECK_SECONDS)
            if upcoming is not None:
                wait = min(wait, max(0.0, upcoming - time.time()))
            await wait_any(changed, self.stopping, wait)

    async def report(self, request: web.Request, run_id: str, ok: bool) -> web.Response:
        body = await self.body(request)
        worker_id = worker_id_of(body)
        token = body.get("fencing_token")
        if not isinstance(token, int) or isinstance(token, bool) or token < 0:
            raise HttpError(400, "fencing_token must be a non-negative integer")
        error = None
        if not ok:
            error = body.get("error")
            if not isinstance(error, str):
                raise HttpError(400, "error must be a string")
        now = time.time()
        try:
            answer = await self.db(self.store.report, run_id, worker_id, token, error, now)
        except StoreError as e:
            if e.status == 409:
                self.metrics.stale_report()
            raise
        self.changed()
        await self.metrics.report_done(self, run_id, token, answer, now)
        return web.json_response(answer)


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


def tasks_of(body: dict) -> list[str]:
    tasks = body.get("tasks", [])
    if not isinstance(tasks, list) or not all(isinstance(t, str) for t in tasks):
        raise HttpError(400, "tasks must be a list of strings")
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
    app = web.Application(middlewares=[service.middleware], client_max_size=MAX_BODY_BYTES)
    app.router.add_route("*", "/{tail:.*}", service.route)
    return app

