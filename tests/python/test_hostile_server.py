"""Client and Worker against a hostile HTTP server on loopback, running in
this process: requests run with the interpreter lock released, so the
server's own threads keep serving while a call waits."""
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

import quor
from conftest import module_env, wait_for

OK = b"HTTP/1.1 200 OK\r\n\r\n{}"


class HostileServer:
    """Answers registrations at once; any other request is answered with a
    long response sent one byte per `interval` seconds ("trickle"), or not
    at all ("silent"), for up to two minutes."""

    def __init__(self, mode, interval=1.0):
        self.mode, self.interval = mode, interval
        self.paths = []
        self.closed = threading.Event()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.address = "127.0.0.1:%d" % self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.closed.is_set():
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
            path = data.split(b" ")[1].decode()
            self.paths.append(path)
            if path == "/v1/workers/register":
                conn.sendall(OK)
                return
            end = time.monotonic() + 120
            body = b"HTTP/1.1 200 OK\r\n\r\n\"" + b"x" * 1000
            i = 0
            while time.monotonic() < end and not self.closed.wait(self.interval):
                if self.mode == "trickle":
                    try:
                        conn.sendall(body[i % len(body):][:1])
                    except OSError:
                        return
                    i += 1

    def close(self):
        self.closed.set()
        self.listener.close()


@pytest.fixture
def hostile():
    servers = []

    def make(mode, interval=1.0):
        servers.append(HostileServer(mode, interval))
        return servers[-1]

    yield make
    for s in servers:
        s.close()


def test_trickling_poll_is_bounded_by_run_once_timeout(hostile):
    server = hostile("trickle")
    w = quor.Worker(server.address, "tok", "w1")
    t0 = time.monotonic()
    with pytest.raises(RuntimeError, match="^Resource temporarily unavailable$"):
        w.run_once(timeout=2.0)
    # Each byte arrives well within the timeout; only the bound on the
    # whole request ends the poll (the server would go on for 120 s).
    assert time.monotonic() - t0 < 15
    assert server.paths == ["/v1/workers/register", "/v1/workers/poll"]


def test_slow_client_call_is_bounded_and_other_threads_run(hostile):
    server = hostile("trickle", interval=0.5)
    outcome = []

    def call():
        t0 = time.monotonic()
        try:
            quor.Client(server.address, "tok").list()
        except RuntimeError as e:
            outcome.append((str(e), time.monotonic() - t0))

    t = threading.Thread(target=call)
    t.start()
    # This thread keeps running Python while the call waits.
    ticks = 0
    while t.is_alive() and ticks < 50:
        ticks += 1
        time.sleep(0.02)
    assert ticks == 50 and t.is_alive()
    t.join(timeout=120)
    assert not t.is_alive()
    (message, took), = outcome
    assert message == "Resource temporarily unavailable"
    # The client's timeout is 30 s for the whole request.
    assert 25 < took < 75


CLIENT_UNTIL_INTERRUPTED = r'''
import sys, time
import quor
print("calling", flush=True)
try:
    quor.Client(sys.argv[1], "tok").list()
except KeyboardInterrupt:
    print("interrupted", flush=True)
except BaseException as e:
    print("other:", type(e).__name__, e, flush=True)
'''


def test_ctrl_c_interrupts_a_waiting_client_call(hostile):
    server = hostile("silent")
    child = subprocess.Popen([sys.executable, "-c", CLIENT_UNTIL_INTERRUPTED, server.address],
                             stdout=subprocess.PIPE, text=True, env=module_env())
    try:
        assert child.stdout.readline() == "calling\n"
        wait_for(lambda: server.paths == ["/v1/timers"])
        t0 = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=60)
        took = time.monotonic() - t0
    finally:
        child.kill()
    assert out.splitlines() == ["interrupted"]
    assert took < 15  # the call itself would wait 30 s
