// Slim zone files (transitions only up to the last change of rules, the
// rest in the footer's TZ rule) give the offsets the rule says.
#include "core/schedule/tzif.h"

#include <gtest/gtest.h>

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "core/schedule/timezone.h"
#include "temp_dir.h"

namespace quor {
namespace {

// One local time type: its UTC offset in seconds, its DST flag and its abbreviation. tzif writes
// each one as a 6-byte record and puts the abbreviation in the character block.
struct Type {
  int32_t offset;
  bool dst;
  std::string abbr;
};

// Appends v big-endian, most significant byte first, so 0x01020304 becomes the bytes 01 02 03 04.
void put32(std::string* out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>(v >> shift));
}

// Builds the 44-byte header: 4 bytes of magic, 1 version byte, 15 zero bytes, then six 32-bit
// counts. The first three counts are always zero here, followed by the transition, type and
// abbreviation-byte counts.
std::string header(char version, uint32_t times, uint32_t types, uint32_t chars) {
  std::string h = "TZif";
  h.push_back(version);
  h.append(15, '\0');
  for (uint32_t count : {0u, 0u, 0u, times, types, chars}) put32(&h, count);
  return h;
}

// A version 2 file: a minimal version 1 block, then the 64-bit data.
std::string tzif(const std::vector<std::pair<int64_t, uint8_t>>& transitions,
                 const std::vector<Type>& types, const std::string& footer, char version = '2') {
  // The version 1 block declares no transitions, one type and four abbreviation bytes. The next
  // two lines supply exactly that: a 6-byte all-zero type record, then "LMT" with its terminating
  // NUL.
  std::string out = header(version, 0, 1, 4);
  out.append(6, '\0');
  out.append("LMT", 4);
  // A version byte of '\0' makes a version 1 file, which ends after its 32-bit block with no
  // 64-bit data and no footer.
  if (version == '\0') return out;
  std::string chars;
  std::string infos;
  for (const Type& t : types) {
    put32(&infos, static_cast<uint32_t>(t.offset));
    infos.push_back(t.dst ? 1 : 0);
    // The abbreviation index is the byte offset of this type's text within chars. For types LMT
    // and XST it gives 0 and 4, because each abbreviation is followed by a NUL.
    infos.push_back(static_cast<char>(chars.size()));
    chars += t.abbr;
    chars.push_back('\0');
  }
  out += header(version, static_cast<uint32_t>(transitions.size()),
                static_cast<uint32_t>(types.size()), static_cast<uint32_t>(chars.size()));
  for (const auto& t : transitions) {
    // Each time is written as 64 bits, high half then low half. Shifting the unsigned form keeps
    // the two's-complement bits of times before 1970.
    put32(&out, static_cast<uint32_t>(static_cast<uint64_t>(t.first) >> 32));
    put32(&out, static_cast<uint32_t>(t.first));
  }
  // One type-index byte per transition follows, in the same order as the times.
  for (const auto& t : transitions) out.push_back(static_cast<char>(t.second));
  // The footer's TZ rule sits between two line feeds, after the type records and abbreviations.
  return out + infos + chars + "\n" + footer + "\n";
}

// Seconds since the Unix epoch for a UTC civil time. The default of noon keeps a bare date clear
// of the transitions placed at noon.
int64_t utc(int y, int m, int d, int h = 12) {
  return cctz::convert(cctz::civil_second(y, m, d, h, 0, 0), cctz::utc_time_zone())
      .time_since_epoch()
      .count();
}

TEST(SlimZoneFiles, FollowTheFooterRuleAfterTheLastTransition) {
  // Like Lisbon: the last two listed transitions are not the pair the
  // footer's rule switches between.
  const std::string ends_off_rule =
      tzif({{utc(1990, 1, 1), 1}, {utc(1995, 6, 1), 2}, {utc(1996, 1, 1), 3}},
           {{0, false, "LMT"}, {3600, false, "XST"}, {7200, true, "XDT"}, {0, false, "YST"}},
           "YST0YDT,M3.5.0/1,M10.5.0");
  // Southern hemisphere, one transition, a type the file does not have.
  const std::string one_transition =
      tzif({{utc(2008, 1, 1), 1}}, {{0, false, "LMT"}, {36000, false, "+10"}},
           "<+10>-10<+11>,M10.1.0,M4.1.0/3");
  // offset is the expected UTC offset in seconds east, and at is the probe instant in epoch
  // seconds.
  struct Case {
    const char* file;
    const std::string& data;
    int64_t at;
    int offset;
  };
  // Before 1996 the listed transitions decide: XDT (7200) in July 1995, then YST (0) from 1996.
  // Later cases come only from the footer, which gives 0 in winter and 3600 in summer. The
  // southern zone's footer gives +11 (39600) in January and +10 in July, though the file lists no
  // +11 type.
  const Case cases[] = {
      {"ends_off_rule", ends_off_rule, utc(1995, 7, 1), 7200},
      {"ends_off_rule", ends_off_rule, utc(1996, 2, 1), 0},
      {"ends_off_rule", ends_off_rule, utc(1996, 7, 1), 3600},
      {"ends_off_rule", ends_off_rule, utc(2020, 1, 15), 0},
      {"ends_off_rule", ends_off_rule, utc(2020, 7, 15), 3600},
      // The last Sunday of October 2030 is the 27th; summer time ends at 01:00 UTC.
      {"ends_off_rule", ends_off_rule, utc(2030, 10, 27, 0), 3600},
      {"ends_off_rule", ends_off_rule, utc(2030, 10, 27, 2), 0},
      {"ends_off_rule", ends_off_rule, utc(2100, 7, 1), 3600},  // past 2037: cctz's own extension
      {"one_transition", one_transition, utc(2020, 1, 15), 39600},
      {"one_transition", one_transition, utc(2020, 7, 15), 36000},
      {"one_transition", one_transition, utc(2041, 1, 15), 39600},
  };
  test::TempDir dir("tzif");
  // Called before any load_time_zone below, so that the hook is in place when cctz reads these
  // files.
  zoneinfo_source();  // installs the loading hook
  for (const Case& c : cases) {
    const std::string path = dir.file(c.file);
    // The temporary stream is flushed and closed at the end of this statement, so the whole file
    // is on disk before it is loaded.
    std::ofstream(path, std::ios::binary) << c.data;
    cctz::time_zone tz;
    // The file's absolute path is passed where a zone name would go.
    ASSERT_TRUE(cctz::load_time_zone(path, &tz)) << c.file;
    const auto at =
        std::chrono::time_point<std::chrono::system_clock, cctz::seconds>(cctz::seconds(c.at));
    EXPECT_EQ(tz.lookup(at).offset, c.offset) << c.file << " at " << c.at;
  }
}

// Each case must make expand_slim_tzif report nothing to do: no footer, a footer without DST, an
// empty footer, transitions already reaching 2037, a footer naming month 13, a cut-off file, the
// wrong magic, or no bytes at all.
TEST(SlimZoneFiles, FilesThatNeedNothingAreLeftAlone) {
  const std::vector<Type> types = {{0, false, "LMT"}, {3600, false, "XST"}, {7200, true, "XDT"}};
  std::vector<std::pair<int64_t, uint8_t>> through_2037;
  // Two transitions a year, to type 2 on March 30 and back to type 1 on October 30, so the listed
  // transitions already run through 2037.
  for (int y = 2030; y <= 2037; ++y) {
    through_2037.push_back({utc(y, 3, 30), 2});
    through_2037.push_back({utc(y, 10, 30), 1});
  }
  // One transition plus a DST footer is a slim file that does need expanding. It also serves as
  // the base for the truncated and wrong-magic cases.
  const std::string full = tzif({{utc(2000, 1, 1), 1}}, types, "XST-1XDT,M3.5.0,M10.5.0/3");
  const std::pair<const char*, std::string> cases[] = {
      {"version 1", tzif({}, types, "", '\0')},
      {"footer without DST", tzif({{utc(2000, 1, 1), 1}}, types, "XST-1")},
      {"empty footer", tzif({{utc(2000, 1, 1), 1}}, types, "")},
      {"transitions through 2037", tzif(through_2037, types, "XST-1XDT,M3.5.0,M10.5.0/3")},
      {"unreadable footer", tzif({{utc(2000, 1, 1), 1}}, types, "XST-1XDT,M13.5.0,M10.5.0")},
      {"truncated", full.substr(0, full.size() - 10)},
      {"not TZif", "TZxf" + full.substr(4)},
      {"empty", ""},
  };
  for (const auto& [what, data] : cases) EXPECT_FALSE(expand_slim_tzif(data)) << what;
  EXPECT_TRUE(expand_slim_tzif(full));
}

}  // namespace
}  // namespace quor
