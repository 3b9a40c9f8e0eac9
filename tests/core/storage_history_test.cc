// The carried history: what a rewrite keeps, appending the tail, and
// settling the files at open after an interrupted compaction.
#include "core/storage/history.h"

#include <gtest/gtest.h>

#include <map>

#include "core/storage/aof.h"
#include "core/storage/fs.h"
#include "storage_test_util.h"

namespace quor {
namespace {

using testing::at_second;
using testing::exists;
using testing::read_file;
using testing::spec_of;
using testing::TempDir;
using testing::write_file;

constexpr int64_t kDay = 24 * 3600;

// "now" of the rewrites below: 30 days after the sample epoch.
Instant now() { return at_second(30 * kDay); }

std::string line_at(const Event& e, Instant ts) { return encode_log_line(LogEntry{1, ts, e}) + "\n"; }

// Timer, record time in days before now() (negative: in the past).
struct Rec {
  std::string timer;
  int64_t day;
  bool cancel = false;
};

std::string log_of(const std::vector<Rec>& recs) {
  std::string out;
  int n = 0;
  for (const Rec& r : recs) {
    const Instant ts = at_second(30 * kDay + r.day * kDay + (n++));
    out += r.cancel ? line_at(TimerCancelled{r.timer, ts}, ts)
                    : line_at(RunDue{r.timer, "run_" + std::to_string(n), ts}, ts);
  }
  return out;
}

// Records kept per timer.
std::map<std::string, int> kept(const std::string& dir) {
  std::map<std::string, int> out;
  EXPECT_TRUE(scan_history(default_fs(), dir, [&](LogEntry&& e) {
                ++out[event_timer_id(e.event)];
              }).ok());
  return out;
}

TEST(HistoryRewrite, KeepsLastPerTimerAndRecentUpToTheBoundAndDropsLongCancelled) {
  struct Case {
    const char* name;
    std::vector<Rec> recs;
    std::map<std::string, int> want;
  };
  auto many = [](const std::string& timer, int n, int64_t day) {
    std::vector<Rec> out(n, Rec{timer, day});
    return out;
  };
  auto join = [](std::vector<std::vector<Rec>> parts) {
    std::vector<Rec> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const Case cases[] = {
      // Old records: only the last three of each timer.
      {"OldKeepsLastPerTimer", join({many("a", 5, -20), many("b", 2, -20)}), {{"a", 3}, {"b", 2}}},
      // Recent records beyond the last three are kept while the bound (4) lasts.
      {"RecentUpToTheBound", join({many("a", 5, -20), many("a", 6, -1)}), {{"a", 3 + 3}}},
      {"RecentWithinTheBound", join({many("a", 6, -1)}), {{"a", 6}}},
      // Cancelled more than 7 days ago: all gone; cancelled recently: kept.
      {"LongCancelledDropped",
       join({many("c", 2, -20), {Rec{"c", -10, true}}, many("d", 2, -20), {Rec{"d", -2, true}}}),
       {{"d", 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir.file("quor.aof"), log_of(c.recs));
    EngineState state;
    for (const Rec& r : c.recs) {
      state.states[r.timer] = r.cancel ? TimerState::kCancelled : TimerState::kScheduled;
    }
    const HistoryPolicy policy{3, 7 * kDay, 3};
    auto ref = write_history(default_fs(), dir.path(), HistoryRef{},
                             {LogRange{dir.file("quor.aof"), 0, std::nullopt}}, state, now(),
                             policy);
    ASSERT_TRUE(ref.ok()) << ref.error().message();
    ASSERT_TRUE(settle_history(default_fs(), dir.path(), *ref).ok());
    EXPECT_EQ(kept(dir.path()), c.want);
  }
}

// A second rewrite reads the first through its ref, then the new log
// records, and keeps the order of the log.
TEST(HistoryRewrite, CarriesThePreviousHistoryInLogOrder) {
  TempDir dir;
  const std::string log = dir.file("quor.aof");
  std::vector<Event> first = testing::sample_events(2);
  write_file(log, testing::log_of(first));
  const EngineState state = testing::replay(first);
  auto one = write_history(default_fs(), dir.path(), {}, {LogRange{log, 0, std::nullopt}}, state,
                           now(), HistoryPolicy{});
  ASSERT_TRUE(one.ok());
  ASSERT_TRUE(settle_history(default_fs(), dir.path(), *one).ok());
  const std::string more = testing::line_of(TimerPaused{"timer-1", at_second(5)});
  write_file(log, more + more);
  // Only the first of the two lines is in the range.
  auto two = write_history(default_fs(), dir.path(), *one,
                           {LogRange{log, 0, more.size()}}, state, now(), HistoryPolicy{});
  ASSERT_TRUE(two.ok());
  ASSERT_TRUE(settle_history(default_fs(), dir.path(), *two).ok());
  std::vector<Event> got;
  ASSERT_TRUE(scan_history(default_fs(), dir.path(), [&](LogEntry&& e) {
                got.push_back(e.event);
              }).ok());
  first.push_back(TimerPaused{"timer-1", at_second(5)});
  EXPECT_EQ(got, first);
}

// At open: the named file wins, uncounted bytes go, an unnamed new file goes.
TEST(HistorySettle, TheNamedFileWinsAndUncountedBytesAreCut) {
  TempDir dir;
  const std::string log = dir.file("quor.aof");
  write_file(log, testing::log_of(testing::sample_events(1)));
  auto ref = write_history(default_fs(), dir.path(), {}, {LogRange{log, 0, std::nullopt}},
                           EngineState{}, now(), HistoryPolicy{});
  ASSERT_TRUE(ref.ok());
  const std::string written = read_file(dir.file("quor.history.new"));

  // Named by the snapshot: renamed into place.
  ASSERT_TRUE(settle_history(default_fs(), dir.path(), *ref).ok());
  EXPECT_FALSE(exists(dir.file("quor.history.new")));
  EXPECT_EQ(read_file(dir.file("quor.history")), written);

  // Bytes an interrupted append left past the count are cut off; a stray
  // "quor.history.new" no snapshot names is removed.
  auto grown = append_history(default_fs(), dir.path(), *ref, {LogRange{log, 0, std::nullopt}});
  ASSERT_TRUE(grown.ok());
  EXPECT_EQ(grown->bytes, ref->bytes + read_file(log).size());
  write_file(dir.file("quor.history.new"), "{\"quor_history\":1,\"id\":\"other\"}\n");
  auto settled = settle_history(default_fs(), dir.path(), *ref);
  ASSERT_TRUE(settled.ok());
  EXPECT_EQ(*settled, *ref);
  EXPECT_EQ(read_file(dir.file("quor.history")), written);
  EXPECT_FALSE(exists(dir.file("quor.history.new")));

  // A history that is not there: the ref is dropped with a warning.
  ::testing::internal::CaptureStderr();
  auto missing = settle_history(default_fs(), dir.path(), HistoryRef{"gone", 10});
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("WARNING"), std::string::npos);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, HistoryRef{});
}

// A log whose last line lacks its line feed still appends whole lines.
TEST(HistoryAppend, AddsTheMissingLineFeed) {
  TempDir dir;
  const std::string log = dir.file("quor.aof");
  write_file(log, "");
  auto ref = write_history(default_fs(), dir.path(), {}, {LogRange{log, 0, std::nullopt}},
                           EngineState{}, now(), HistoryPolicy{});
  ASSERT_TRUE(ref.ok());
  ASSERT_TRUE(settle_history(default_fs(), dir.path(), *ref).ok());
  std::string line = testing::line_of(TimerPaused{"t", at_second(1)});
  write_file(log, line.substr(0, line.size() - 1));
  auto one = append_history(default_fs(), dir.path(), *ref, {LogRange{log, 0, std::nullopt}});
  ASSERT_TRUE(one.ok());
  auto two = append_history(default_fs(), dir.path(), *one, {LogRange{log, 0, std::nullopt}});
  ASSERT_TRUE(two.ok());
  int n = 0;
  ASSERT_TRUE(scan_history(default_fs(), dir.path(), [&](LogEntry&&) { ++n; }).ok());
  EXPECT_EQ(n, 2);
}

}  // namespace
}  // namespace quor
