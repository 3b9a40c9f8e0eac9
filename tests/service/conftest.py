"""Fixtures for quor-service tests: the service as a child process (a
Client call holds the interpreter lock for its whole request, so the
service must not share the test's process), and a throwaway PostgreSQL
server started and stopped by the tests themselves."""

from __future__ import annotations

import glob
import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
import uuid

import pytest

DEADLINE = 60.0
TOKEN = "test-token"


def wait_for(predicate, timeout=DEADLINE, interval=0.05):
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"condition not met within {timeout} s")
        time.sleep(interval)


class ServiceProcess:
    """One quor-service child on an ephemeral port."""

    def __init__(self, db: str, *extra: str, token: str = TOKEN,
                 env: dict | None = None) -> None:
        """`env`: environment variables to set for the service."""
        self.db = db
        self.token = token
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "quor_service", "--db", db, "--port", "0",
             "--token", token, *extra],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env=None if env is None else {**os.environ, **env})
        line = self.proc.stdout.readline()
        if not line.startswith("listening on "):
            self.proc.kill()
            _, err = self.proc.communicate(timeout=DEADLINE)
            raise AssertionError(f"quor-service did not start: {line!r} {err}")
        self.address = line.split()[-1]

    def stop(self, sig=signal.SIGTERM) -> int:
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            self.proc.wait(timeout=DEADLINE)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self.proc.stdout.close()
            self.proc.stderr.close()
        return self.proc.returncode

    def call(self, method: str, path: str, body=None, token: str | None = None):
        """A raw request: (status, decoded JSON answer)."""
        data = None if body is None else (body if isinstance(body, bytes)
                                          else json.dumps(body).encode())
        req = urllib.request.Request(self.address + path, data=data, method=method)
        req.add_header("Authorization", f"Bearer {self.token if token is None else token}")
        try:
            with urllib.request.urlopen(req, timeout=DEADLINE) as r:
                return r.status, json.loads(r.read())
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read())


@pytest.fixture
def start_service():
    """start_service(db, *args) -> ServiceProcess; every one is stopped with
    SIGTERM at the end and must exit cleanly."""
    started: list[ServiceProcess] = []

    def start(db: str, *extra: str, **kw) -> ServiceProcess:
        s = ServiceProcess(db, *extra, **kw)
        started.append(s)
        return s

    yield start
    codes = [s.stop() for s in started if s.proc.poll() is None]
    assert all(c == 0 for c in codes), f"quor-service exit codes {codes}"


def _postgres_bin() -> str | None:
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"))
    if found:
        return os.path.dirname(found[-1])
    initdb = shutil.which("initdb")
    return os.path.dirname(initdb) if initdb else None


class PostgresServer:
    """A private cluster in a temp directory, reachable only through its
    Unix socket there. PostgreSQL refuses to run as root, so as root it runs
    as the `postgres` user."""

    def __init__(self, fsync: bool = False) -> None:
        bindir = _postgres_bin()
        if bindir is None:
            raise RuntimeError("no PostgreSQL server binaries (Debian package postgresql)")
        self.bindir = bindir
        self.dir = tempfile.mkdtemp(prefix="quor-pg-")
        self.data = os.path.join(self.dir, "data")
        self.port = 5432  # only names the socket file in our own directory
        self.user = None
        if os.geteuid() == 0:
            try:
                pw = pwd.getpwnam("postgres")
            except KeyError:
                raise RuntimeError("running as root and there is no postgres user") from None
            os.chown(self.dir, pw.pw_uid, pw.pw_gid)
            self.user = "postgres"
        self._run("initdb", "-D", self.data, "-U", "postgres", "--auth=trust",
                  "--no-sync", "-E", "UTF8")
        self.fsync = fsync
        self.start()

    def start(self) -> None:
        self._run("pg_ctl", "-D", self.data, "-l", os.path.join(self.dir, "log"), "-w",
                  "-t", "120", "-o",
                  f"-c listen_addresses='' -k {self.dir} -p {self.port} "
                  f"-c fsync={'on' if self.fsync else 'off'} "
                  "-c max_connections=200", "start")

    def halt(self) -> None:
        """Stops the server as a crash would, keeping its data."""
        self._run("pg_ctl", "-D", self.data, "-m", "immediate", "-w", "stop")

    def _run(self, tool: str, *args: str) -> None:
        cmd = [os.path.join(self.bindir, tool), *args]
        if self.user:
            cmd = ["runuser", "-u", self.user, "--", *cmd]
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=300, cwd=self.dir)
        if r.returncode != 0:
            log = ""
            try:
                with open(os.path.join(self.dir, "log")) as f:
                    log = f.read()[-2000:]
            except OSError:
                pass
            raise RuntimeError(f"{tool} failed: {r.stdout}{r.stderr}{log}")

    def url(self, dbname: str) -> str:
        return f"postgresql://postgres@/{dbname}?host={self.dir}&port={self.port}"

    def create_database(self) -> str:
        import psycopg
        name = "t_" + uuid.uuid4().hex[:12]
        with psycopg.connect(self.url("postgres"), autocommit=True) as conn:
            conn.execute(f"CREATE DATABASE {name}")
        return self.url(name)

    def stop(self) -> None:
        try:
            self.halt()
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture(scope="session")
def postgres():
    try:
        import psycopg  # noqa: F401
    except ImportError:
        pytest.skip("PostgreSQL tests skipped: psycopg is not installed (the [service] extra)")
    try:
        server = PostgresServer()
    except (RuntimeError, OSError, subprocess.TimeoutExpired) as e:
        pytest.skip(f"PostgreSQL tests skipped: the server cannot be started: {e}")
    yield server
    server.stop()


@pytest.fixture(params=["sqlite", "postgresql"])
def db(request, tmp_path):
    """A fresh database URL of each kind."""
    if request.param == "sqlite":
        return f"sqlite:///{tmp_path / 'service.db'}"
    return request.getfixturevalue("postgres").create_database()


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
