"""The web dashboard: static files that every host of timers serves at
/ui/, over the JSON answers of /v1/timers and its sub-routes.

The in-process engine serves it with `quor dashboard` (quorctl.dashboard.server);
quor-service serves the same files from quor_service.ui. This module holds
what both hosts share: the files and the headers they go out with.
"""
import pathlib

__all__ = ["STATIC_DIR", "PREFIX", "static_file", "SECURITY_HEADERS"]

STATIC_DIR = pathlib.Path(__file__).resolve().parent / "static"
PREFIX = "/ui/"

_TYPES = {
    ".html": "text/html; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".svg": "image/svg+xml",
}

# The page loads nothing from elsewhere and may not be framed (a framed
# page could be tricked into a click on "cancel").
SECURITY_HEADERS = {
    "Content-Security-Policy": ("default-src 'none'; script-src 'self'; style-src 'self'; "
                                "img-src 'self' data:; connect-src 'self'; "
                                "frame-ancestors 'none'; base-uri 'none'; form-action 'none'"),
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
    "Cache-Control": "no-cache",
}


def static_file(path: str) -> tuple[bytes, str] | None:
    """(body, content type) of the file that the request path `path` names
    under /ui/, or None. Only the files shipped in static/ are served: the
    name is looked up among them, never joined onto a directory."""
    if path == PREFIX.rstrip("/"):
        return None
    if not path.startswith(PREFIX):
        return None
    name = path[len(PREFIX):] or "index.html"
    if "/" in name or name.startswith("."):
        return None
    candidate = STATIC_DIR / name
    if candidate.suffix not in _TYPES or name not in _shipped():
        return None
    return candidate.read_bytes(), _TYPES[candidate.suffix]


def _shipped() -> set[str]:
    return {p.name for p in STATIC_DIR.iterdir() if p.is_file()}
