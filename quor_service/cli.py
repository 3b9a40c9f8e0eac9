"""quor-service --db URL --host HOST --port PORT --token TOKEN

Serves the API of quor.Client and quor.Worker. Prints
"listening on http://HOST:PORT" once ready (with --port 0, PORT is the one
the system chose) and stops gracefully on SIGTERM or SIGINT."""

from __future__ import annotations

import argparse
import asyncio
import logging
import math
import os
import signal
import sys

from quorctl import is_loopback

# Seconds a stopping service gives requests in flight to finish.
SHUTDOWN_GRACE = 10.0


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    p = argparse.ArgumentParser(prog="quor-service", description=__doc__.splitlines()[0])
    p.add_argument("--db", default="sqlite:service.db",
                   help="sqlite:///absolute/path/service.db, sqlite:relative/path.db "
                        "(default sqlite:service.db in the working directory) "
                        "or postgresql://user@host/dbname")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=8080, help="0 lets the system choose")
    p.add_argument("--token", default=None,
                   help="bearer token clients must send (default: $QUOR_SERVICE_TOKEN)")
    p.add_argument("--allow-remote", action="store_true",
                   help="allow a host other than loopback")
    p.add_argument("--poll-wait", type=float, default=5.0, metavar="SECONDS",
                   help="how long a poll with nothing due waits (default 5; keep it "
                        "below the worker's 20 s poll timeout)")
    p.add_argument("--metrics-public", action="store_true",
                   help="answer GET /metrics without the token")
    p.add_argument("--log-level", default="INFO")
    args = p.parse_args(argv)
    if args.token is None:
        args.token = os.environ.get("QUOR_SERVICE_TOKEN")
    if not args.token:
        p.error("a token is required: --token or QUOR_SERVICE_TOKEN")
    if not is_loopback(args.host) and not args.allow_remote:
        p.error(f"host {args.host} is not a loopback address; add --allow-remote to "
                "serve other machines (the API is plain HTTP)")
    if not 0 <= args.port <= 65535:
        p.error("port must be from 0 to 65535")
    if not (math.isfinite(args.poll_wait) and 0 <= args.poll_wait < 20):
        p.error("--poll-wait must be from 0 to below 20 seconds")
    return args


class StartError(Exception):
    """A start that cannot succeed as asked: one line, exit code 2."""


async def serve(args: argparse.Namespace) -> None:
    from aiohttp import web

    from .server import Service, make_app
    from .store import open_store

    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)

    try:
        store = open_store(args.db)
    except ValueError as e:
        raise StartError(str(e)) from None
    try:
        await loop.run_in_executor(None, store.open)
        version = await loop.run_in_executor(store.executor, store.migrate)
    except BaseException:
        await loop.run_in_executor(None, store.close)
        raise
    service = Service(store, args.token, args.poll_wait, metrics_public=args.metrics_public)
    try:
        caught = await service.start()
    except BaseException:
        await loop.run_in_executor(None, store.close)
        raise
    app = make_app(service)

    async def on_shutdown(_app):
        service.stopping.set()  # waiting polls answer null at once

    app.on_shutdown.append(on_shutdown)
    runner = web.AppRunner(app, access_log=None, shutdown_timeout=SHUTDOWN_GRACE)
    await runner.setup()
    housekeeping = None
    try:
        site = web.TCPSite(runner, args.host, args.port, reuse_address=True)
        await site.start()
        host, port = runner.addresses[0][:2]
        if ":" in host:
            host = f"[{host}]"
        log = logging.getLogger("quor_service")
        log.info("schema version %d, database %s", version, redact(args.db))
        if caught:
            log.info("caught up %d timer(s) that missed fires while the service was down",
                     caught)
        housekeeping = asyncio.ensure_future(service.housekeeping())
        print(f"listening on http://{host}:{port}", flush=True)
        await stop.wait()
        log.info("stopping")
    finally:
        await runner.cleanup()
        service.stopping.set()
        if housekeeping is not None:
            await housekeeping
        await service.stop()
        await loop.run_in_executor(None, store.close)


def redact(url: str) -> str:
    """The database URL without a password."""
    if "://" in url and "@" in url:
        scheme, rest = url.split("://", 1)
        cred, at, host = rest.rpartition("@")
        if ":" in cred:
            cred = cred.split(":", 1)[0] + ":***"
        return f"{scheme}://{cred}{at}{host}"
    return url


# Modules the service needs beyond the standard library, with the name
# pip installs them under.
EXTRA_MODULES = (("aiohttp", "aiohttp"),)
POSTGRES_MODULES = (("psycopg", "psycopg[binary]"), ("psycopg_pool", "psycopg-pool"))


def missing_modules(db: str) -> list[str]:
    """The pip names of the modules this start needs and cannot import."""
    import importlib.util
    needed = list(EXTRA_MODULES)
    if db.startswith(("postgresql://", "postgres://")):
        needed += POSTGRES_MODULES
    missing = []
    for module, package in needed:
        try:
            found = importlib.util.find_spec(module) is not None
        except (ImportError, ValueError):
            found = False
        if not found:
            missing.append(package)
    return missing


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    missing = missing_modules(args.db)
    if missing:
        print(f"quor-service: missing {', '.join(missing)}: install the service extra "
              "(pip install \".[service]\" in a checkout of quor, or the wheel with [service])",
              file=sys.stderr)
        return 2
    logging.basicConfig(level=args.log_level.upper(), stream=sys.stderr,
                        format="%(asctime)s %(name)s %(levelname)s %(message)s")
    try:
        asyncio.run(serve(args))
    except StartError as e:
        print(f"quor-service: {e}", file=sys.stderr)
        return 2
    except Exception as e:  # noqa: BLE001 - a failed start is one line, not a traceback
        text = " ".join(str(e).split()) or type(e).__name__
        print(f"quor-service: {text}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
