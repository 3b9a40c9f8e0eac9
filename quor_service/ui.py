"""The web dashboard at /ui/: the files that `quor dashboard` serves for
the in-process engine, over this service's own /v1 API.

The files are public (they hold no data; the page asks for the token and
keeps it in the tab's session storage), so they are answered before the
token check. The page marks its API requests with "X-Quor-Dashboard: 1";
for those, timer answers also carry "last_duration_ms" and
"retries_last_7d", which the in-process engine reports for every timer.
Other clients get the API's answers unchanged.
"""

from __future__ import annotations

import json
import logging
import time

from aiohttp import web

from quorctl.dashboard import PREFIX, SECURITY_HEADERS, static_file

log = logging.getLogger("quor_service")

RETRY_WINDOW_SECONDS = 7 * 86400
DASHBOARD_HEADER = "X-Quor-Dashboard"


@web.middleware
async def serve_files(request: web.Request, handler):
    path = request.path
    if request.method not in ("GET", "HEAD") or not (path == "/ui" or path.startswith(PREFIX)):
        return await handler(request)
    if path == "/ui":
        raise web.HTTPFound(PREFIX)
    found = static_file(path)
    if found is None:
        return web.json_response({"error": f"no such file: {path}"}, status=404)
    body, content_type = found
    return web.Response(body=body, headers={"Content-Type": content_type, **SECURITY_HEADERS})


def timer_stats(cur, now: float, store, names: list[str]) -> dict[str, tuple]:
    """name -> (duration in ms of the newest finished lease, leases of a
    retry attempt started in the last 7 days)."""
    out = {}
    for name in names:
        row = store._x(cur, "SELECT started_at, finished_at FROM history "
                            "WHERE timer = ? AND finished_at IS NOT NULL "
                            "ORDER BY id DESC LIMIT 1", (name,)).fetchone()
        retries = store._x(cur, "SELECT COUNT(*) FROM history WHERE timer = ? "
                                "AND attempt > 1 AND started_at >= ?",
                           (name, now - RETRY_WINDOW_SECONDS)).fetchone()[0]
        duration = None if row is None else max(0, round((row[1] - row[0]) * 1000))
        out[name] = (duration, int(retries))
    return out


async def in_transaction(service, op, *args):
    """`op(cur, now, *args)` in one transaction of the service's store: a
    store that runs such operations itself gets it as it is, one that
    hands out cursors runs it inside `tx()`."""
    store = service.store
    if not hasattr(store, "tx"):
        return await service.db(op, *args)

    def run():
        with store.tx() as cur:
            return op(cur, time.time(), *args)

    return await service.db(run)


def make_enricher(service):
    @web.middleware
    async def enrich(request: web.Request, handler):
        response = await handler(request)
        parts = request.path.split("/")[1:]
        if (request.headers.get(DASHBOARD_HEADER) != "1" or request.method != "GET"
                or parts[:2] != ["v1", "timers"] or len(parts) > 3
                or response.status != 200 or not isinstance(response, web.Response)
                or response.body is None):
            return response
        try:
            answer = json.loads(response.body)
            timers = answer if isinstance(answer, list) else [answer]
            if not all(isinstance(t, dict) and "name" in t and "schedule" in t
                       for t in timers):
                return response
            missing = [t["name"] for t in timers if "retries_last_7d" not in t]
            stats = await in_transaction(service, timer_stats, service.store, missing)
        except Exception:  # noqa: BLE001 - the answer stands without the extras
            log.exception("dashboard fields for %s failed", request.path)
            return response
        for t in timers:
            if t["name"] in stats:
                t["last_duration_ms"], t["retries_last_7d"] = stats[t["name"]]
        return web.json_response(answer)

    return enrich


def install(app: web.Application, service) -> None:
    """Serves the dashboard from `app`. Both middlewares go ahead of the
    service's own: the files need no token, and the extra fields are added
    to answers the service has already authorized and produced."""
    app.middlewares.insert(0, serve_files)
    app.middlewares.insert(1, make_enricher(service))
