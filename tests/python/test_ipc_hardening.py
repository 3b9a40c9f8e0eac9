"""The data directory and the control endpoint against hostile local users
and unlucky crashes, seen through the module."""
import os
import re
import socket
import stat

import pytest

import quor
from test_ipc import TRANSPORTS, connect, request, token_of


def noop():
    pass


def test_start_right_after_shutdown_while_control_connections_are_open(tmp_path):
    # Idle connections used to keep the engine, and its directory lock,
    # alive for up to 10 s after shutdown.
    data = tmp_path / "d"
    quor.start(str(data))
    idle = [connect(data, t) for t in TRANSPORTS for _ in range(3)]
    idle[0].sendall(b'{"cmd":')  # half a request
    assert request(data, "tcp", {"cmd": "list"})[1]["status"] == "ok"
    try:
        quor.shutdown()
        quor.start(str(data))  # no "data directory is already locked"
        assert quor.status("nothing") is None
        quor.shutdown()
        for sock in idle:
            assert sock.recv(100) == b""  # closed without a reply
    finally:
        for sock in idle:
            sock.close()


@pytest.mark.parametrize("content", ["", "  \n", "\t\r\n"])
def test_blank_token_file_is_replaced_and_never_served(tmp_path, content):
    # A crash between creating and writing the token left an empty file that
    # every later start served: "" then opened the endpoint to anyone.
    data = tmp_path / "d"
    data.mkdir(mode=0o700)
    (data / "quor.token").write_text(content)
    os.chmod(data / "quor.token", 0o644)
    quor.start(str(data))
    token = token_of(data)
    assert re.fullmatch(r"[0-9a-f]{64}", token)
    assert stat.S_IMODE(os.stat(data / "quor.token").st_mode) == 0o600
    for t in TRANSPORTS:
        raw, _ = request(data, t, {"cmd": "list"}, token="")
        assert raw == b'{"status":"error","message":"invalid IPC token"}\n'


def test_readable_token_file_is_narrowed_but_kept(tmp_path):
    data = tmp_path / "d"
    data.mkdir(mode=0o700)
    (data / "quor.token").write_text("my-token\n")
    os.chmod(data / "quor.token", 0o644)
    quor.start(str(data))
    assert stat.S_IMODE(os.stat(data / "quor.token").st_mode) == 0o600
    assert request(data, "unix", {"cmd": "list"}, token="my-token")[1]["status"] == "ok"


@pytest.mark.parametrize("name", ["quor.port", "quor.snapshot.tmp", "quor.aof", "quor.lock"])
def test_symlink_in_the_data_directory_fails_start_and_writes_nothing_outside(tmp_path, name):
    data = tmp_path / "d"
    data.mkdir(mode=0o700)
    outside = tmp_path / "outside"
    outside.mkdir()
    victim = outside / "victim"
    victim.write_text("keep")
    os.chmod(victim, 0o644)
    os.symlink(victim, data / name)
    os.symlink(outside / "new", data / ("quor.aof" if name != "quor.aof" else "quor.lock"))
    with pytest.raises(RuntimeError, match="^log I/O error: refusing to follow the symbolic link"):
        quor.start(str(data))
    assert victim.read_text() == "keep"
    assert stat.S_IMODE(os.stat(victim).st_mode) == 0o644
    assert sorted(os.listdir(outside)) == ["victim"]
    assert quor.status("x") is None  # no engine was left running


def test_last_log_line_torn_inside_a_character_is_a_torn_tail(tmp_path, capfd):
    data = tmp_path / "d"
    quor.start(str(data))
    quor.schedule("caf\u00e9", fn=noop, every="1h")
    quor.shutdown()
    log = data / "quor.aof"
    intact = log.read_bytes()
    last = intact.rstrip(b"\n").rsplit(b"\n", 1)[-1]
    cut = last.index("\u00e9".encode()) + 1  # inside the two-byte character
    log.write_bytes(intact + last[:cut])

    quor.start(str(data))  # used to fail with "stream did not contain valid UTF-8"
    assert quor.status("caf\u00e9") is not None
    assert "ignoring truncated log tail" in capfd.readouterr().err
    quor.shutdown()
    assert log.read_bytes() == intact  # cut back before anything was appended


def test_invalid_utf8_before_the_last_line_still_fails(tmp_path):
    data = tmp_path / "d"
    quor.start(str(data))
    quor.schedule("caf\u00e9", fn=noop, every="1h")
    quor.shutdown()
    log = data / "quor.aof"
    intact = log.read_bytes()
    log.write_bytes(b"\xc3\n" + intact)
    with pytest.raises(RuntimeError, match="stream did not contain valid UTF-8"):
        quor.start(str(data))
