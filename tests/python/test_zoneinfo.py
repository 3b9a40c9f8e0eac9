"""Where zone data comes from: the system's database, else the tzdata
package's (a dependency of the package), and `quor doctor` says which.
Both give the same fire times."""
import datetime
import json
import os

import pytest

from conftest import run_script

SYSTEM_ZONEINFO = os.environ.get("TZDIR") or "/usr/share/zoneinfo"

# Zones with daylight saving in either hemisphere, negative DST (Dublin),
# half-hour shifts (Lord Howe), and zones whose package files end in a
# transition that is not the pair of their footer rule (Lisbon, Nuuk,
# Havana, Norfolk, Famagusta, Troll, ...).
ZONES = [
    "UTC", "Europe/Berlin", "Europe/London", "Europe/Dublin", "Europe/Lisbon", "Europe/Vilnius",
    "Europe/Moscow", "Asia/Famagusta", "Asia/Tehran", "Asia/Kolkata", "Asia/Kathmandu",
    "Asia/Tokyo", "Australia/Sydney", "Australia/Lord_Howe", "Australia/Adelaide",
    "Pacific/Auckland", "Pacific/Chatham", "Pacific/Norfolk", "Pacific/Apia", "America/New_York",
    "America/Chicago", "America/Denver", "America/Los_Angeles", "America/Havana", "America/Nuuk",
    "America/Santiago", "America/Sao_Paulo", "America/St_Johns", "America/Grand_Turk",
    "America/Indiana/Winamac", "America/Metlakatla", "Antarctica/Troll", "Africa/Cairo",
    "Africa/Johannesburg", "US/Eastern", "Etc/GMT+5",
]
# Near the usual transition days, all in years whose rules no data release
# changes any more.
INSTANTS = [
    datetime.datetime(*t, tzinfo=datetime.timezone.utc).timestamp()
    for t in [(2015, 3, 29, 0, 30), (2016, 10, 30, 0, 30), (2018, 4, 1, 12), (2019, 11, 3, 5),
              (2021, 3, 14, 6, 30), (2022, 9, 25, 14), (2024, 10, 6, 1), (2025, 3, 30, 0, 45)]
]
EXPRESSIONS = ["30 2 * * *", "0 * * * *", "15 0 * * 1"]

FIRE_TIMES = """
import itertools, json, sys, quor
out = []
for zone, t, expr in itertools.product(*json.loads(sys.argv[1])):
    try:
        out.append([zone, t, expr, quor._next_fire("cron", expr, zone, t)])
    except ValueError as e:
        out.append([zone, t, expr, str(e)])
print(json.dumps(out))
"""

# Starts an engine and prints the doctor reply and whether two zones load.
DOCTOR = """
import json, sys
if sys.argv[2] == "hide-tzdata":
    sys.modules["tzdata"] = None   # as if the package were not installed
import quor, quorctl
quor.start(sys.argv[1])
zones = {}
for zone in ("UTC", "Europe/Berlin"):
    try:
        quor._next_fire("cron", "0 9 * * *", zone, 0.0)
        zones[zone] = "ok"
    except ValueError as e:
        zones[zone] = str(e)
print(json.dumps({"doctor": quorctl.Control(sys.argv[1]).doctor(), "zones": zones}))
quor.shutdown()
"""


def run_json(code, *args, **env):
    r = run_script(f"import sys; sys.argv[1:] = {list(args)!r}\n" + code, timeout=120, **env)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.strip().splitlines()[-1])


needs_system_zoneinfo = pytest.mark.skipif(
    not os.path.isfile(os.path.join(SYSTEM_ZONEINFO, "tzdata.zi")),
    reason="no system zone database to compare with")


@needs_system_zoneinfo
def test_system_and_package_give_the_same_fire_times(tmp_path):
    empty = tmp_path / "no-zoneinfo"
    empty.mkdir()
    table = json.dumps([ZONES, INSTANTS, EXPRESSIONS])
    system = run_json(FIRE_TIMES, table)
    package = run_json(FIRE_TIMES, table, TZDIR=str(empty))
    assert len(system) == len(ZONES) * len(INSTANTS) * len(EXPRESSIONS)
    assert [r for r in system if isinstance(r[3], str)] == []
    assert [s + p[3:] for s, p in zip(system, package) if s != p] == []


@needs_system_zoneinfo
@pytest.mark.parametrize("tzdir, tzdata, source, berlin", [
    (None, "keep", "system", "ok"),
    ("empty", "keep", "tzdata", "ok"),
    ("missing", "keep", "tzdata", "ok"),
    ("empty", "hide-tzdata", "none", "invalid timezone: Europe/Berlin"),
])
def test_doctor_names_the_zone_data_source(tmp_path, tzdir, tzdata, source, berlin):
    empty = tmp_path / "empty"
    empty.mkdir()
    env_tzdir = {None: None, "empty": str(empty), "missing": str(tmp_path / "missing")}[tzdir]
    out = run_json(DOCTOR, str(tmp_path / "data"), tzdata, TZDIR=env_tzdir)
    doctor = out["doctor"]
    assert doctor["zoneinfo_source"] == source
    if source == "tzdata":
        assert doctor["zoneinfo_dir"].endswith("/tzdata/zoneinfo")
        assert os.path.isfile(os.path.join(doctor["zoneinfo_dir"], "tzdata.zi"))
    else:
        expected = SYSTEM_ZONEINFO if tzdir is None else str(empty)
        assert doctor["zoneinfo_dir"] == expected
    # UTC, the default zone, works even without any database.
    assert out["zones"] == {"UTC": "ok", "Europe/Berlin": berlin}
