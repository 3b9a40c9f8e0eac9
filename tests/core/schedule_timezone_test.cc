#include "core/schedule/timezone.h"

#include "core/schedule/next_fire.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quor {
namespace {

TEST(FindTimeZone, DatabaseNamesAndLinks) {
  for (const char* name : {"UTC", "Etc/UTC", "Europe/Berlin", "America/New_York", "US/Eastern",
                           "Europe/Kiev", "Etc/GMT+5", "America/Argentina/Buenos_Aires",
                           "Australia/Lord_Howe", "GMT"}) {
    auto r = find_time_zone(name);
    ASSERT_TRUE(r.ok()) << name << ": " << r.error().message();
  }
  auto berlin = find_time_zone("Europe/Berlin");
  ASSERT_TRUE(berlin.ok());
  // 2024-07-01T12:00:00Z is 14:00 in Berlin (summer time).
  auto local = cctz::convert(cctz::time_point<cctz::seconds>(cctz::seconds(1719835200)), *berlin);
  EXPECT_EQ(local, cctz::civil_second(2024, 7, 1, 14, 0, 0));
}

TEST(FindTimeZone, RejectsNamesOutsideTheDatabase) {
  const std::string names[] = {
      "europe/berlin", "EUROPE/BERLIN", "utc", "Mars/Base", "", "localtime", "posixrules",
      "/usr/share/zoneinfo/UTC", "/etc/localtime", "../zoneinfo/UTC", "Europe/../UTC",
      "./UTC", "Europe//Berlin", "Europe/Berlin/", " UTC", "UTC ", "posix/Europe/Berlin",
      "right/UTC", "Europe", "zone.tab", "tzdata.zi", "UTC+05:00", "+05:00", "Fixed/UTC+05:00",
      "EST5EDT,M3.2.0,M11.1.0", ":UTC", std::string("UTC\0x", 5),
  };
  for (const std::string& name : names) {
    auto r = find_time_zone(name);
    ASSERT_FALSE(r.ok()) << "'" << name << "'";
    EXPECT_EQ(r.error().kind(), ErrorKind::kInvalidTimezone);
    EXPECT_EQ(r.error().message(), "invalid timezone: " + name);
    EXPECT_EQ(r.error().detail(), name);
  }
}

TEST(FindTimeZone, ConcurrentLookups) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  const char* names[] = {"Asia/Tokyo", "Europe/Paris", "bogus/zone", "America/Chicago"};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const char* name = names[(t + i) % 4];
        bool ok = find_time_zone(name).ok();
        if (ok != (std::string(name) != "bogus/zone")) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// Holds the first load that reaches a chosen step until released. Only
// the parent's loading thread ever blocks: the hook is disarmed by then
// when a forked child loads.
struct LoadBlocker {
  std::atomic<int> armed_step{-1};
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  bool loaded = false;  // the loading thread is done
};
LoadBlocker blocker;

void block_at_step(ZoneLoadStep step) {
  int want = static_cast<int>(step);
  if (!blocker.armed_step.compare_exchange_strong(want, -1)) return;
  std::unique_lock lock(blocker.mu);
  blocker.entered = true;
  blocker.cv.notify_all();
  blocker.cv.wait(lock, [] { return blocker.released; });
}

// Waits up to `deadline` for the child to exit; kills it after that.
// Returns its exit code, or -1 when it hung or died otherwise.
int wait_for_child(pid_t pid, std::chrono::seconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0 || std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

// A thread of the parent is in the middle of a zone's first load when the
// process forks: reading the zone's files, or holding the cache's lock. The
// child has no such thread, and must still compute a fire time in that zone
// rather than wait forever on a lock nobody will release.
TEST(FindTimeZone, ForkedChildUsesTheZoneWhateverTheParentWasDoing) {
  struct Case {
    ZoneLoadStep step;
    const char* zone;  // one that no other test in this binary loads
    const char* want;  // next 09:00 local after 2024-06-03T12:00:00Z
  };
  const Case cases[] = {
      {ZoneLoadStep::kReading, "Asia/Kathmandu", "2024-06-04T03:15:00Z"},
      {ZoneLoadStep::kStoring, "Pacific/Chatham", "2024-06-03T20:15:00Z"},
  };
  set_zone_load_hook_for_testing(&block_at_step);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    {
      std::lock_guard lock(blocker.mu);
      blocker.entered = blocker.released = blocker.loaded = false;
    }
    blocker.armed_step = static_cast<int>(c.step);
    std::thread loader([&] {
      EXPECT_TRUE(find_time_zone(c.zone).ok());
      std::lock_guard lock(blocker.mu);
      blocker.loaded = true;
      blocker.cv.notify_all();
    });
    bool entered;
    {
      std::unique_lock lock(blocker.mu);
      blocker.cv.wait_for(lock, std::chrono::seconds(60),
                          [] { return blocker.entered || blocker.loaded; });
      entered = blocker.entered;
    }
    if (!entered) {
      blocker.armed_step = -1;
      loader.join();
      FAIL() << "the zone was loaded before, or the load did not reach the step";
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      const Instant now = *Instant::parse_rfc3339("2024-06-03T12:00:00Z");
      auto next = next_fire(CronSchedule{"0 9 * * *"}, now, c.zone);
      if (!next.ok() || !next->has_value()) ::_exit(1);
      ::_exit((*next)->to_rfc3339_z() == c.want ? 0 : 2);
    }
    {
      std::lock_guard lock(blocker.mu);
      blocker.released = true;
    }
    blocker.cv.notify_all();
    loader.join();
    ASSERT_GE(pid, 0);
    EXPECT_EQ(wait_for_child(pid, std::chrono::seconds(30)), 0);
  }
  set_zone_load_hook_for_testing(nullptr);
}

}  // namespace
}  // namespace quor
