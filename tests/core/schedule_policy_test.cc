// Schedule policies in fire times: jitter (bounds, stability, caps),
// start and end bounds, the catch-up window's missed fire, and the checks
// on a policy.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/schedule/next_fire.h"
#include "schedule_test_util.h"

namespace quor {
namespace {

// The id matters because the jitter delay depends on it. Zone, retry policy and the fixed instant
// never change, so only schedule, policy and id vary between tests.
TimerSpec spec_of(Schedule schedule, SchedulePolicy policy = {}, std::string id = "t") {
  return TimerSpec{std::move(id), std::move(schedule), RetryPolicy::default_policy(), "UTC",
                   T("2024-01-01T00:00:00Z"), policy};
}

// A policy with a jitter and every other field left at its default.
SchedulePolicy jitter(uint64_t seconds) {
  SchedulePolicy p;
  p.jitter_seconds = seconds;
  return p;
}

// regular_fire_after applies the spec's policy to the next fire. Failures are recorded as test
// failures and read as none.
std::optional<Instant> after(const TimerSpec& spec, Instant t) {
  auto r = regular_fire_after(spec, t);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : std::nullopt;
}

// Falls back to the nominal instant on error, so a failure shows as one failed expectation rather
// than an empty-optional dereference.
Instant due(const TimerSpec& spec, Instant nominal) {
  auto r = jittered_fire(spec, nominal);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : nominal;
}

// Without a policy the fires are exactly the schedule's.
TEST(SchedulePolicy, NoPolicyIsTheScheduleItself) {
  const Instant now = T("2024-06-03T12:00:30.5Z");
  // Future and past at, every and after all match next_fire exactly under the default policy,
  // including none for the at that has passed.
  const Schedule schedules[] = {CronSchedule{"*/15 * * * *"}, EverySchedule{60},
                                AtSchedule{T("2024-06-03T13:00:00Z")},
                                AtSchedule{T("2024-06-03T11:00:00Z")},
                                AfterSchedule{600, T("2024-06-03T12:00:00Z")}};
  for (const Schedule& s : schedules) {
    EXPECT_EQ(show(after(spec_of(s), now)), show(next_fire(s, now, "UTC").value()));
  }
}

// Each delay lies in [0, jitter), whole milliseconds, short of the next
// nominal fire and of end_at, and is the same for the same id and instant.
TEST(SchedulePolicy, JitterBoundsAndStability) {
  struct Case {
    const char* what;
    Schedule schedule;
    uint64_t jitter;
    int64_t bound_ms;  // every delay is below this
  };
  // Each bound is the jitter or the gap to the next nominal fire, whichever is smaller. A 1 h
  // jitter on a minutely cron stays under 60 000 ms, and a 1 d jitter on every 30 s stays under 30
  // 000 ms.
  const Case cases[] = {
      {"hourly cron, 10m jitter", CronSchedule{"0 * * * *"}, 600, 600'000},
      {"cron each minute, 1h jitter: short of the next minute", CronSchedule{"* * * * *"}, 3600,
       60'000},
      {"every 30s, 1d jitter: short of the next nominal", EverySchedule{30}, 86400, 30'000},
      {"at, 90s jitter", AtSchedule{T("2024-06-03T12:00:00Z")}, 90, 90'000},
  };
  for (const Case& c : cases) {
    std::set<int64_t> delays;
    Instant t = T("2024-06-03T11:59:00Z");
    for (int i = 0; i < 200; ++i) {
      // Seven ids cycle, so the delays vary with both the timer and the instant.
      const TimerSpec spec = spec_of(c.schedule, jitter(c.jitter), "timer-" + std::to_string(i % 7));
      auto nominal = next_fire(c.schedule, t, "UTC").value();
      // The at schedule has no second nominal fire, so its loop ends after one pass.
      if (!nominal) break;
      const Instant d = due(spec, *nominal);
      const int64_t delay = nominal->millis_until(d);
      EXPECT_GE(delay, 0) << c.what;
      EXPECT_LT(delay, c.bound_ms) << c.what;
      EXPECT_EQ(nominal->nanos_until(d) % 1'000'000, 0) << c.what;
      EXPECT_EQ(due(spec, *nominal), d) << c.what;  // stable
      delays.insert(delay);
      // Stepping from nominal fire to nominal fire checks consecutive fires rather than one fire
      // repeatedly.
      t = *nominal;
    }
    // Spread, not one fixed offset (the `at` case has one nominal only).
    if (!std::holds_alternative<AtSchedule>(c.schedule)) {
      EXPECT_GT(delays.size(), 100u) << c.what;
    }
  }
  // The delay depends on the timer, so timers that share a schedule spread.
  const Instant nominal = T("2024-06-03T12:00:00Z");
  std::set<Instant> dues;
  for (int i = 0; i < 50; ++i) {
    dues.insert(due(spec_of(CronSchedule{"0 * * * *"}, jitter(600), "job-" + std::to_string(i)),
                    nominal));
  }
  // More than 45 of 50 ids must give distinct instants, so only a few shared values are tolerated.
  EXPECT_GT(dues.size(), 45u);
  // Fixed values: a change of the hash would move every stored fire.
  EXPECT_EQ(show(due(spec_of(CronSchedule{"0 * * * *"}, jitter(600), "report"), nominal)),
            "2024-06-03T12:00:10.070Z");
}

TEST(SchedulePolicy, JitterNeverPassesEndAt) {
  SchedulePolicy p = jitter(3600);
  // end_at is only 250 ms past the nominal fire, far inside the 1 h jitter, so the delay must be
  // cut short. The due instant may equal end_at but never pass it.
  p.end_at = T("2024-06-03T12:00:00.250Z");
  for (int i = 0; i < 50; ++i) {
    const TimerSpec spec = spec_of(CronSchedule{"0 * * * *"}, p, "t" + std::to_string(i));
    const Instant d = due(spec, T("2024-06-03T12:00:00Z"));
    EXPECT_LE(d, *p.end_at);
  }
}

// A fire whose nominal instant has passed and whose due instant has not
// is still the next one: a re-arm or a restart inside the jitter keeps it.
TEST(SchedulePolicy, PassedNominalWithDueAheadIsKept) {
  for (int i = 0; i < 20; ++i) {
    // With 1800 s of jitter, the due instant can lie up to half an hour after 12:00.
    const TimerSpec spec = spec_of(CronSchedule{"0 * * * *"}, jitter(1800), "t" + std::to_string(i));
    const Instant nominal = T("2024-06-03T12:00:00Z");
    const Instant d = due(spec, nominal);
    const Instant before = T("2024-06-03T11:30:00Z");
    // From 11:30 the next fire is 12:00's due instant, not the bare 12:00.
    EXPECT_EQ(after(spec, before), d);
    if (d > nominal) {
      // The midpoint between the nominal and due instants, in whole milliseconds.
      const Instant inside = *nominal.add_millis(static_cast<uint64_t>(nominal.millis_until(d) / 2));
      EXPECT_EQ(after(spec, inside), d) << "inside the delay";
    }
    // From the due instant itself on, the next nominal fire.
    EXPECT_EQ(after(spec, d), due(spec, T("2024-06-03T13:00:00Z")));
  }
}

TEST(SchedulePolicy, StartAndEndBounds) {
  auto bounds = [](std::optional<const char*> start, std::optional<const char*> end) {
    SchedulePolicy p;
    if (start) p.start_at = T(*start);
    if (end) p.end_at = T(*end);
    return p;
  };
  struct Case {
    const char* what;
    Schedule schedule;
    SchedulePolicy policy;
    const char* now;
    std::optional<const char*> want;
  };
  const Schedule hourly = CronSchedule{"0 * * * *"};
  // For cron both bounds are inclusive. A start_at of 15:00:00 fires at 15:00, one second later
  // waits for 16:00, and a fire exactly at end_at still happens. every fires at the later of now
  // plus the interval and start_at: from 12:10 with 600 s, a start of 15:00 gives 15:00 and a
  // start of 12:15 gives 12:20. An at outside the bounds is dropped, not moved.
  const Case cases[] = {
      {"cron: first fire at start_at when it matches", hourly,
       bounds("2024-06-03T15:00:00Z", std::nullopt), "2024-06-03T12:10:00Z",
       "2024-06-03T15:00:00Z"},
      {"cron: first match after start_at", hourly, bounds("2024-06-03T15:00:01Z", std::nullopt),
       "2024-06-03T12:10:00Z", "2024-06-03T16:00:00Z"},
      {"cron: start_at passed changes nothing", hourly,
       bounds("2024-06-01T00:00:00Z", std::nullopt), "2024-06-03T12:10:00Z",
       "2024-06-03T13:00:00Z"},
      {"cron: a fire exactly at end_at happens", hourly,
       bounds(std::nullopt, "2024-06-03T13:00:00Z"), "2024-06-03T12:10:00Z",
       "2024-06-03T13:00:00Z"},
      {"cron: none after end_at", hourly, bounds(std::nullopt, "2024-06-03T12:59:59Z"),
       "2024-06-03T12:10:00Z", std::nullopt},
      {"cron: end_at passed", hourly, bounds(std::nullopt, "2024-06-01T00:00:00Z"),
       "2024-06-03T12:10:00Z", std::nullopt},
      {"every: starts at start_at", EverySchedule{600},
       bounds("2024-06-03T15:00:00Z", std::nullopt), "2024-06-03T12:10:00Z",
       "2024-06-03T15:00:00Z"},
      {"every: interval once start_at is near", EverySchedule{600},
       bounds("2024-06-03T12:15:00Z", std::nullopt), "2024-06-03T12:10:00Z",
       "2024-06-03T12:20:00Z"},
      {"every: not past end_at", EverySchedule{600}, bounds(std::nullopt, "2024-06-03T12:19:59Z"),
       "2024-06-03T12:10:00Z", std::nullopt},
      {"every: up to end_at", EverySchedule{600}, bounds(std::nullopt, "2024-06-03T12:20:00Z"),
       "2024-06-03T12:10:00Z", "2024-06-03T12:20:00Z"},
      {"at before start_at never fires", AtSchedule{T("2024-06-03T13:00:00Z")},
       bounds("2024-06-03T14:00:00Z", std::nullopt), "2024-06-03T12:10:00Z", std::nullopt},
      {"at inside the bounds", AtSchedule{T("2024-06-03T13:00:00Z")},
       bounds("2024-06-03T13:00:00Z", "2024-06-03T13:00:00Z"), "2024-06-03T12:10:00Z",
       "2024-06-03T13:00:00Z"},
  };
  for (const Case& c : cases) {
    const TimerSpec spec = spec_of(c.schedule, c.policy);
    EXPECT_EQ(show(after(spec, T(c.now))), c.want ? *c.want : "none") << c.what;
  }
}

// Catch-up: the latest fire missed within the window since the last run.
TEST(SchedulePolicy, MissedFireWithinTheWindow) {
  struct Case {
    const char* what;
    Schedule schedule;
    std::optional<uint64_t> window;
    const char* since;  // the last run's end (or creation)
    std::optional<const char*> want;
  };
  const char* now = "2024-06-03T12:10:00Z";
  const Schedule hourly = CronSchedule{"0 * * * *"};
  // The window counts back from now and is inclusive: 12:10 minus 600 s reaches 12:00 exactly. For
  // at, 7200 s reaches back to 10:10 and covers 11:00, while 3599 s reaches only 11:10:01. A fire
  // earlier than since is not missed, and every reports none here.
  const Case cases[] = {
      {"no window: today's rule", hourly, std::nullopt, "2024-06-03T08:30:00Z", std::nullopt},
      {"down 3h40, 1h window: the latest only", hourly, 3600, "2024-06-03T08:30:00Z",
       "2024-06-03T12:00:00Z"},
      {"down 3h40, 5m window: too old", hourly, 300, "2024-06-03T08:30:00Z", std::nullopt},
      {"window exactly reaches it", hourly, 600, "2024-06-03T08:30:00Z", "2024-06-03T12:00:00Z"},
      {"ran after the latest fire: nothing missed", hourly, 3600, "2024-06-03T12:00:05Z",
       std::nullopt},
      {"down 20m across no fire", hourly, 3600, "2024-06-03T11:50:00Z", "2024-06-03T12:00:00Z"},
      {"at missed within the window", AtSchedule{T("2024-06-03T11:00:00Z")}, 7200,
       "2024-06-03T10:00:00Z", "2024-06-03T11:00:00Z"},
      {"at missed before the window", AtSchedule{T("2024-06-03T11:00:00Z")}, 3599,
       "2024-06-03T10:00:00Z", std::nullopt},
      {"at that ran", AtSchedule{T("2024-06-03T11:00:00Z")}, 7200, "2024-06-03T11:00:01Z",
       std::nullopt},
      {"at still ahead", AtSchedule{T("2024-06-03T13:00:00Z")}, 7200, "2024-06-03T10:00:00Z",
       std::nullopt},
      {"every has its own catch-up", EverySchedule{60}, 7200, "2024-06-03T10:00:00Z",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SchedulePolicy p;
    p.catchup_seconds = c.window;
    const TimerSpec spec = spec_of(c.schedule, p);
    EXPECT_EQ(show(missed_fire(spec, T(c.since), T(now))), c.want ? *c.want : "none") << c.what;
  }
  // Bounds and jitter: the missed fire is the latest allowed one, at its
  // due instant; one whose due instant is still ahead is not missed.
  SchedulePolicy p;
  p.catchup_seconds = 86400;
  // With end_at at 10:30, the 11:00 and 12:00 fires fall outside the bounds, so 10:00 is the
  // latest allowed fire.
  p.end_at = T("2024-06-03T10:30:00Z");
  EXPECT_EQ(show(missed_fire(spec_of(hourly, p), T("2024-06-03T00:30:00Z"), T(now))),
            "2024-06-03T10:00:00Z");
  p = jitter(1800);
  p.catchup_seconds = 86400;
  for (int i = 0; i < 20; ++i) {
    const TimerSpec spec = spec_of(hourly, p, "t" + std::to_string(i));
    const Instant at12 = due(spec, T("2024-06-03T12:00:00Z"));
    const auto missed = missed_fire(spec, T("2024-06-03T08:30:00Z"), T(now));
    // Depending on the id, 12:00's due instant may still be after 12:10. In that case 11:00's due
    // instant is the missed one.
    EXPECT_EQ(missed, at12 <= T(now) ? at12 : due(spec, T("2024-06-03T11:00:00Z")));
  }
}

TEST(SchedulePolicy, ContradictionsAreRefused) {
  struct Case {
    const char* what;
    SchedulePolicy policy;
    std::optional<std::string> error;
  };
  SchedulePolicy zero_jitter = jitter(0);
  SchedulePolicy zero_catchup;
  zero_catchup.catchup_seconds = 0;
  SchedulePolicy zero_timeout;
  zero_timeout.timeout_seconds = 0;
  SchedulePolicy equal;
  equal.start_at = equal.end_at = T("2024-06-03T12:00:00Z");
  SchedulePolicy reversed;
  reversed.start_at = T("2024-06-03T12:00:00Z");
  reversed.end_at = T("2024-06-03T11:00:00Z");
  SchedulePolicy fine = jitter(1);
  fine.start_at = T("2024-06-03T12:00:00Z");
  fine.end_at = T("2024-06-03T12:00:00.001Z");
  // A zero jitter, catchup or timeout is refused, and so is a start_at that is not strictly before
  // end_at. A gap of 1 ms is enough.
  const Case cases[] = {
      {"default", SchedulePolicy{}, std::nullopt},
      {"zero jitter", zero_jitter, "jitter must be a positive duration: 0s"},
      {"zero catchup", zero_catchup, "catchup must be a positive duration: 0s"},
      {"zero timeout", zero_timeout, "timeout must be a positive duration: 0s"},
      {"end equal to start", equal, "end_at must be after start_at"},
      {"end before start", reversed, "end_at must be after start_at"},
      {"end just after start", fine, std::nullopt},
  };
  for (const Case& c : cases) {
    Status st = check_schedule_policy(c.policy);
    EXPECT_EQ(st.ok() ? std::optional<std::string>() : st.error().message(), c.error) << c.what;
  }
}

}  // namespace
}  // namespace quor
