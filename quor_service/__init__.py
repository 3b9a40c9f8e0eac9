"""quor-service: the remote scheduling service that quor.Client and
quor.Worker talk to, storing timers and runs in SQLite or PostgreSQL."""

__all__ = ["__version__"]
__version__ = "0.1.0"
