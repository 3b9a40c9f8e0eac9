"""`quor metrics` and `quor serve-metrics`: the engine's metrics in the
Prometheus text format.

The engine renders the text itself (control command "metrics"); this
module only fetches it: printed once, for node_exporter's textfile
collector, or served at /metrics for a scraper, one engine request per
scrape. Standard library only.
"""
from __future__ import annotations

import argparse
import http.server
import json
import socket
import sys
from typing import Any, Protocol, TypeVar, cast

from quorctl import Control, ControlError, is_loopback, serve_until_stopped

# The Prometheus text exposition format.
CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"
DEFAULT_PORT = 9464

COMMANDS = ("metrics", "serve-metrics")

_Parser = TypeVar("_Parser", bound=argparse.ArgumentParser)


class GlobalOptions(Protocol):
    """The `quor` command's adder of its global options to a parser."""

    def __call__(self, parser: argparse.ArgumentParser, suppress: bool) -> None: ...


def fetch(control: Control) -> str:
    """The engine's metrics as Prometheus text."""
    return cast(str, control.request({"cmd": "metrics"}))


def add_parsers(sub: argparse._SubParsersAction[_Parser],
                global_options: GlobalOptions) -> None:
    """Adds the two commands to the `quor` argument parser."""
    p = sub.add_parser("metrics", help="the engine's metrics in the Prometheus text format",
                       description="Print the engine's metrics in the Prometheus text format "
                                   "(e.g. for node_exporter's textfile collector).")
    global_options(p, suppress=True)
    p = sub.add_parser("serve-metrics", help="serve the engine's metrics at /metrics over HTTP",
                       description="Serve the engine's metrics at http://HOST:PORT/metrics "
                                   "until stopped (SIGTERM or Ctrl-C).")
    global_options(p, suppress=True)
    p.add_argument("--port", type=int, default=DEFAULT_PORT,
                   help=f"port to listen on (default {DEFAULT_PORT}; 0 lets the system choose)")
    p.add_argument("--host", default="127.0.0.1",
                   help="address to listen on (default 127.0.0.1)")
    p.add_argument("--allow-remote", action="store_true",
                   help="allow a host other than loopback (the metrics name every timer)")


def usage_problem(args: argparse.Namespace) -> str | None:
    """The usage error in the arguments of serve-metrics, or None."""
    if args.command != "serve-metrics":
        return None
    if not 0 <= args.port <= 65535:
        return "quor: error: --port must be from 0 to 65535"
    if not args.allow_remote and not is_loopback(args.host):
        return (f"quor: error: host {args.host} is not a loopback address; "
                "add --allow-remote to serve other machines")
    return None


def run(args: argparse.Namespace, control: Control) -> int:
    """Runs `quor metrics` or `quor serve-metrics`; returns the exit code."""
    if args.command == "metrics":
        try:
            text = fetch(control)
        except ControlError as e:
            print(f"quor: {e}", file=sys.stderr)
            return e.exit_code
        sys.stdout.write(json.dumps(text) + "\n" if args.json else text)
        return 0
    # An engine that is not there (yet) is no reason to refuse to start:
    # scrapes answer 503 until it runs.
    server = make_server(control, args.host, args.port)
    host, port = cast("tuple[str, int]", server.server_address[:2])
    shown = f"[{host}]" if ":" in host else host
    print(f"serving metrics on http://{shown}:{port}/metrics", flush=True)
    serve_until_stopped(server)
    return 0


class Handler(http.server.BaseHTTPRequestHandler):
    """GET /metrics: the engine's text, or 503 with the reason when the
    engine cannot be asked; anything else 404."""

    server: MetricsServer
    server_version = "quor-metrics"
    protocol_version = "HTTP/1.1"

    def do_GET(self) -> None:  # noqa: N802 - the name http.server calls
        if self.path.split("?", 1)[0] != "/metrics":
            self.answer(404, "not found: use /metrics\n")
            return
        try:
            text = fetch(self.server.control)
        except ControlError as e:
            self.answer(503, f"{e}\n")
            return
        self.answer(200, text, CONTENT_TYPE)

    def answer(self, status: int, body: str,
               content_type: str = "text/plain; charset=utf-8") -> None:
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    do_HEAD = do_GET

    def log_message(self, format: str, *args: Any) -> None:  # noqa: A002 - http.server's signature
        pass  # scrapes every few seconds would flood standard error


def make_server(control: Control, host: str = "127.0.0.1",
                port: int = DEFAULT_PORT) -> MetricsServer:
    """A threading HTTP server answering GET /metrics from `control`."""
    host = host.strip("[]")
    cls: type[MetricsServer] = Server6 if ":" in host else MetricsServer
    server = cls((host, port), Handler)
    server.daemon_threads = True
    server.control = control
    return server


class MetricsServer(http.server.ThreadingHTTPServer):
    """The server of `make_server`: `control` is the engine it asks."""

    control: Control


class Server6(MetricsServer):
    address_family = socket.AF_INET6
