"""Automatic compaction seen from Python: started by the log's size,
logged on the logger "quor", and `history` the same before and after it and
across a restart."""
import logging
import os

import pytest

import quor
from conftest import run_python, wait_for
from quorctl import Control


def noop():
    pass


def histories(control, names):
    return {name: control.history(name) for name in names}


def test_log_past_the_threshold_compacts_keeps_history_and_logs_info(tmp_path, monkeypatch,
                                                                      caplog):
    monkeypatch.setenv("QUOR_COMPACT_MIN_BYTES", "3000")
    caplog.set_level(logging.INFO, logger="quor")
    data = tmp_path / "data"
    quor.start(str(data))
    control = Control(data)
    names = []
    # Definitions and changes of them, until the log passes the threshold.
    for i in range(40):
        name = f"t{i}"
        quor.schedule(name, fn=noop, every="1h")
        quor.schedule(name, fn=noop, every="2h")
        names.append(name)
        if os.path.getsize(data / "quor.aof") >= 3000:
            break
    control.pause(names[0])
    before = histories(control, names)
    assert len(before[names[0]]) == 3

    def compacted():
        return [r for r in caplog.records
                if r.name == "quor" and r.levelno == logging.INFO and "compaction" in r.getMessage()]
    [record] = wait_for(compacted)
    assert record.getMessage().startswith("automatic compaction folded"), record.getMessage()
    assert os.path.getsize(data / "quor.aof") < 3000
    assert (data / "quor.history").exists()
    assert histories(control, names) == before
    doctor = control.doctor()
    assert doctor["snapshot_bytes"] == os.path.getsize(data / "quor.snapshot")
    assert doctor["compaction_threshold_bytes"] == max(3000, doctor["snapshot_bytes"])

    # The doctor's text shows the same figures.
    text = run_python(["-m", "quorctl", "--dir", str(data), "doctor"])
    assert text.returncode == 0, text.stderr
    lines = dict(line.strip().split(": ", 1) for line in text.stdout.splitlines())
    assert lines["log"] == f"{doctor['log_bytes']} bytes"
    assert lines["snapshot"].startswith(f"{doctor['snapshot_bytes']} bytes, written ")
    assert lines["next compaction"].startswith(
        f"when the log reaches {doctor['compaction_threshold_bytes']} bytes")

    quor.shutdown(timeout=10.0)
    quor.start(str(data))
    assert histories(Control(data), names) == before
    assert quor.status(names[0])["state"] == "paused"


@pytest.mark.parametrize("var, value", [("QUOR_COMPACT_MIN_BYTES", "64MiB"),
                                        ("QUOR_COMPACT_GROWTH", "-1")])
def test_bad_threshold_setting_fails_start(tmp_path, monkeypatch, var, value):
    monkeypatch.setenv(var, value)
    with pytest.raises(ValueError, match=var):
        quor.start(str(tmp_path / "data"))
