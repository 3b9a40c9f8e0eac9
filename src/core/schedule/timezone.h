// Time-zone lookup by IANA name.
//
// Lookup is exact: the name must be a zone or a link of the installed IANA
// database, with its letter case ("Europe/Berlin", "UTC", "US/Eastern").
// The database's names are read once from "tzdata.zi" in the zoneinfo
// directory that zoneinfo_source() chose. Without that file a name must be
// a relative path of letters, digits and "/_+-" naming a TZif file there.
// Never accepted: "localtime", fixed offsets, absolute paths, names with
// "." components, the "posix/" and "right/" copies. "UTC" is always
// accepted, also when no database is found at all.
//
// Loaded zones are cached for the life of the process; lookups are safe
// from any thread, and no file is read with the cache's lock held. A forked
// child starts with an empty cache of its own, whatever the parent's
// threads were doing at the fork.
#pragma once

#include <string>

#include <cctz/time_zone.h>

#include "core/result.h"

namespace quor {

// The zone named `name`, or InvalidTimezone showing `name` unchanged.
Result<cctz::time_zone> find_time_zone(const std::string& name);

// Test seam: the steps of a zone's first load, in order. kReading runs
// before the files are read, without the cache's lock; kStoring runs with
// the lock held, just before the loaded zone is stored.
enum class ZoneLoadStep { kReading, kStoring };

// Calls `hook` (nullptr: none) at each step of every load, on the loading
// thread.
void set_zone_load_hook_for_testing(void (*hook)(ZoneLoadStep));
// Where zone data comes from. The system's database is $TZDIR when set and
// not empty, else /usr/share/zoneinfo; when that directory holds no
// database (slim containers often lack it), the zoneinfo directory of the
// tzdata Python package is used, if the module registered one.
struct ZoneInfoSource {
  enum Kind { kSystem, kPackage, kNone };
  Kind kind = kNone;
  std::string dir;  // absolute; for kNone the system directory looked at

  // "system", "tzdata" or "none": the text `quor doctor` shows.
  const char* kind_name() const;
};

// The choice for the given $TZDIR value (null when unset) and package
// directory (empty when none): pure apart from reading the directories.
ZoneInfoSource choose_zoneinfo_source(const char* tzdir, const std::string& package_dir);

// Registers the tzdata package's zoneinfo directory. Only calls made before
// the first use of zoneinfo_source() count; the module calls it at import.
void set_package_zoneinfo_dir(const std::string& dir);

// The source of this process, chosen at its first use and then fixed, so
// that zone names and zone files always come from the same database.
const ZoneInfoSource& zoneinfo_source();

}  // namespace quor
