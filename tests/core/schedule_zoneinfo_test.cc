// Choosing where zone data comes from: the system's database, else the
// tzdata package's directory, else none.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/schedule/timezone.h"
#include "temp_dir.h"

namespace quor {
namespace {

// The stream closes at the end of the statement, so the text is on disk before
// choose_zoneinfo_source looks at the directory.
void write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(ZoneInfoSource, SystemDatabaseFirstThenPackageThenNone) {
  // Four scratch directories: one empty, one holding only a tzdata.zi name list, one whose UTC
  // file starts with the TZif magic, and one whose UTC file does not.
  test::TempDir empty("zi-empty"), names("zi-names"), utc_only("zi-utc"), not_tzif("zi-bad");
  write(names.file("tzdata.zi"), "# version test\nZ Europe/Berlin 0:53:28 - LMT 1893 Ap\n");
  // The explicit length of 8 keeps the NUL bytes after the magic.
  write(utc_only.file("UTC"), std::string("TZif2\0\0\0", 8));
  write(not_tzif.file("UTC"), "not a zone file");

  struct Case {
    const char* what;
    const char* tzdir;
    std::string package;
    ZoneInfoSource::Kind kind;
    std::string dir;
    const char* shown;
  };
  // Traced rule: TZDIR is the system database when it holds tzdata.zi or a UTC file with TZif
  // magic. Otherwise the package directory is used when it holds tzdata.zi. Otherwise the result
  // is kNone, with dir still naming TZDIR.
  const Case cases[] = {
      {"TZDIR with the name list", names.path().c_str(), empty.path(), ZoneInfoSource::kSystem,
       names.path(), "system"},
      {"TZDIR with only a UTC file", utc_only.path().c_str(), "", ZoneInfoSource::kSystem,
       utc_only.path(), "system"},
      {"empty TZDIR directory, package", empty.path().c_str(), names.path(),
       ZoneInfoSource::kPackage, names.path(), "tzdata"},
      {"TZDIR missing, package", "/nonexistent/zoneinfo", names.path(), ZoneInfoSource::kPackage,
       names.path(), "tzdata"},
      {"UTC that is no zone file", not_tzif.path().c_str(), names.path(),
       ZoneInfoSource::kPackage, names.path(), "tzdata"},
      {"neither holds a database", empty.path().c_str(), not_tzif.path(), ZoneInfoSource::kNone,
       empty.path(), "none"},
      {"no package registered", empty.path().c_str(), "", ZoneInfoSource::kNone, empty.path(),
       "none"},
  };
  for (const Case& c : cases) {
    ZoneInfoSource s = choose_zoneinfo_source(c.tzdir, c.package);
    EXPECT_EQ(s.kind, c.kind) << c.what;
    EXPECT_EQ(s.dir, c.dir) << c.what;
    EXPECT_STREQ(s.kind_name(), c.shown) << c.what;
  }
}

TEST(ZoneInfoSource, UnsetOrEmptyTzdirMeansTheSystemDirectory) {
  // A null pointer and an empty string both fall back to the same default directory.
  for (const char* tzdir : {static_cast<const char*>(nullptr), ""}) {
    ZoneInfoSource s = choose_zoneinfo_source(tzdir, "");
    EXPECT_EQ(s.dir, "/usr/share/zoneinfo");
  }
}

TEST(ZoneInfoSource, RelativeDirectoriesBecomeAbsolute) {
  ZoneInfoSource s = choose_zoneinfo_source("no-such-zoneinfo", "");
  ASSERT_FALSE(s.dir.empty());
  EXPECT_EQ(s.dir.front(), '/');
  // 17 is the length of "/no-such-zoneinfo", so the relative name must end up last in an absolute
  // path.
  EXPECT_EQ(s.dir.substr(s.dir.size() - 17), "/no-such-zoneinfo");
}

}  // namespace
}  // namespace quor
