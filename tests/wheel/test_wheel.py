"""Each built wheel works on a system without libcctz and without a zone
database: it is installed into a fresh venv inside a mount namespace that
hides both, schedules a cron timer in Europe/Berlin, sees it fire, and
`quor list` answers for it.

`make test-wheels` runs this with QUOR_WHEEL_DIR (the wheels) and
QUOR_WHEEL_PYTHONS (one interpreter per wheel). It needs root for unshare.
"""
import glob
import json
import os
import subprocess
import textwrap

import pytest

WHEEL_DIR = os.environ.get("QUOR_WHEEL_DIR")
PYTHONS = os.environ.get("QUOR_WHEEL_PYTHONS", "").split()
ZONEINFO = "/usr/share/zoneinfo"

pytestmark = pytest.mark.skipif(not WHEEL_DIR, reason="QUOR_WHEEL_DIR not set (make test-wheels)")

# Runs inside the namespace with the venv's python: the zone data must come
# from the tzdata package, Berlin's clock must be right in winter and in
# summer, and a cron timer must fire and show in `quor list`.
PROGRAM = textwrap.dedent("""
    import datetime, json, os, subprocess, sys, threading
    import quor

    data = sys.argv[1]
    utc = datetime.timezone.utc
    def at(*args):
        return datetime.datetime(*args, tzinfo=utc).timestamp()
    # 09:00 in Berlin is 08:00 UTC in winter and 07:00 UTC in summer.
    def nine_in_berlin(*day):
        return quor._next_fire("cron", "0 9 * * *", "Europe/Berlin", at(*day))
    assert nine_in_berlin(2026, 1, 15) == at(2026, 1, 15, 8)
    assert nine_in_berlin(2026, 7, 15) == at(2026, 7, 15, 7)

    fired = threading.Event()
    quor.start(data)
    try:
        quor.schedule("berlin", fn=fired.set, cron="* * * * *", timezone="Europe/Berlin")
        assert fired.wait(150), "the cron timer did not fire"
        cli = os.path.join(os.path.dirname(sys.executable), "quor")
        listing = subprocess.run([cli, "--dir", data, "list"], capture_output=True, text=True)
        assert listing.returncode == 0 and "berlin" in listing.stdout, listing
        doctor = subprocess.run([cli, "--dir", data, "--json", "doctor"], capture_output=True,
                                text=True, check=True)
        print(json.dumps({"list": listing.stdout, "doctor": json.loads(doctor.stdout)}))
    finally:
        quor.shutdown(timeout=10.0)
""")

# Hides what the namespace must not see, checks that it is hidden, then
# installs the wheel into a fresh venv and runs the program.
SCRIPT = textwrap.dedent("""
    set -eu
    mount -t tmpfs tmpfs {zoneinfo}
    for lib in "$@"; do mount --bind /dev/null "$lib"; done
    test -z "$(ls -A {zoneinfo})"
    for lib in "$@"; do test ! -s "$lib"; done
    unset TZDIR
    {python} -m venv {venv}
    {venv}/bin/pip install -q {wheel}
    {venv}/bin/python {program} {data}
""")


def system_libcctz():
    """The real files behind every libcctz the dynamic loader could find."""
    cache = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True).stdout
    found = [line.rsplit("=> ", 1)[1] for line in cache.splitlines() if "libcctz.so" in line]
    for d in ("/usr/lib", "/usr/lib/*-linux-gnu", "/lib", "/lib/*-linux-gnu", "/usr/local/lib"):
        found += glob.glob(f"{d}/libcctz.so*")
    paths = {os.path.realpath(p) for p in found}
    return sorted(p for p in paths if os.path.isfile(p))


def wheel_for(python):
    tag = subprocess.run([python, "-c", "import sys; print('cp%d%d' % sys.version_info[:2])"],
                         capture_output=True, text=True, check=True).stdout.strip()
    wheels = glob.glob(os.path.join(WHEEL_DIR, f"quor_scheduler-*-{tag}-{tag}-manylinux*.whl"))
    assert len(wheels) == 1, f"expected one {tag} manylinux wheel in {WHEEL_DIR}: {wheels}"
    return wheels[0]


def test_wheels_work_without_system_libcctz_and_zoneinfo(tmp_path):
    assert PYTHONS, "QUOR_WHEEL_PYTHONS names no interpreter"
    libs = system_libcctz()
    program = tmp_path / "program.py"
    program.write_text(PROGRAM)
    # All wheels at once: each waits up to a minute for its cron fire.
    runs = {}
    for i, python in enumerate(PYTHONS):
        wheel = wheel_for(python)
        script = SCRIPT.format(zoneinfo=ZONEINFO, python=python, venv=tmp_path / f"venv{i}",
                               wheel=wheel, program=program, data=tmp_path / f"data{i}")
        runs[wheel] = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "bash", "-c", script, "hide", *libs],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    for wheel, proc in runs.items():
        out, err = proc.communicate(timeout=600)
        name = os.path.basename(wheel)
        assert proc.returncode == 0, f"{name}:\n{out}\n{err}"
        result = json.loads(out.strip().splitlines()[-1])
        assert "berlin" in result["list"], name
        doctor = result["doctor"]
        assert doctor["zoneinfo_source"] == "tzdata", (name, doctor)
        assert doctor["zoneinfo_dir"].endswith("/site-packages/tzdata/zoneinfo"), (name, doctor)
    # The namespace's mounts never reached this one.
    assert os.listdir(ZONEINFO) and all(os.path.getsize(lib) > 0 for lib in libs)
