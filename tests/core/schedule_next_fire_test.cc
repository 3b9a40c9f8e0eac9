/*
 * Tests next_fire, which gives the first instant strictly after now at which a schedule fires in a
 * named zone, or none when it never will. It also tests no_fire_reason, which explains why a timer
 * definition can never fire. Cron fields are matched against the zone's wall clock, and only local
 * years 1970 to 2100 are searched. A time skipped by a daylight-saving gap fires once at the gap's
 * end, and a time repeated in a fold fires on its first pass unless the hour is a wildcard. The
 * zone is checked before the schedule, and results beyond Instant's range become none, not errors.
 */
#include "core/schedule/next_fire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schedule_test_util.h"

namespace quor {
namespace {

// A failed call is recorded as a test failure and also yields none, so callers can compare show
// strings without a separate error path.
std::optional<Instant> fire(const Schedule& s, Instant now, const std::string& zone = "UTC") {
  auto r = next_fire(s, now, zone);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : std::nullopt;
}

TEST(NextFire, OneShotAndEvery) {
  const Instant noon = T("2024-06-03T12:00:00Z");
  const Instant half = T("2024-06-03T12:00:30.5Z");
  struct Case {
    const char* what;
    Schedule schedule;
    Instant now;
    std::optional<Instant> want;
  };
  // The result is always strictly later than now, so an at equal to now, or an after whose due
  // instant equals now, gives none. every adds its interval to now itself: 12:00:30.5 plus 60 s is
  // 12:01:30.5. Sums that leave Instant's range, even from UINT64_MAX, give none rather than an
  // error.
  const Case cases[] = {
      {"at equal to now", AtSchedule{noon}, noon, std::nullopt},
      {"at 1ns later", AtSchedule{*noon.add_nanos(1)}, noon, *noon.add_nanos(1)},
      {"at in the past", AtSchedule{noon}, half, std::nullopt},
      {"every 60s", EverySchedule{60}, half, T("2024-06-03T12:01:30.5Z")},
      {"every at the largest span leaves the range", EverySchedule{Instant::kMaxSpanSeconds}, noon,
       std::nullopt},
      {"every of a huge stored value", EverySchedule{UINT64_MAX}, noon, std::nullopt},
      {"every past the last instant", EverySchedule{1}, Instant::max(), std::nullopt},
      {"after 0s registered now", AfterSchedule{0, noon}, noon, std::nullopt},
      {"after pending", AfterSchedule{10, noon}, T("2024-06-03T12:00:05Z"),
       T("2024-06-03T12:00:10Z")},
      {"after due equals now", AfterSchedule{10, noon}, T("2024-06-03T12:00:10Z"), std::nullopt},
      {"after passed", AfterSchedule{10, noon}, T("2024-06-04T00:00:00Z"), std::nullopt},
      {"after of a huge stored value", AfterSchedule{UINT64_MAX, noon}, noon, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(show(fire(c.schedule, c.now)), show(c.want)) << c.what;
  }
}

// Every variant fails on a bad zone, even those that never use it. Names are case-sensitive
// ("europe/berlin" fails), and "localtime" is refused.
TEST(NextFire, ZoneIsResolvedFirstForEveryVariant) {
  const Instant now = T("2024-06-03T12:00:00Z");
  const Schedule schedules[] = {CronSchedule{"@daily"}, EverySchedule{60},
                                AtSchedule{T("2030-01-01T00:00:00Z")},
                                AfterSchedule{60, now}};
  for (const Schedule& s : schedules) {
    for (const char* zone : {"europe/berlin", "Mars/Base", "localtime"}) {
      auto r = next_fire(s, now, zone);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), ErrorKind::kInvalidTimezone);
      EXPECT_EQ(r.error().message(), std::string("invalid timezone: ") + zone);
    }
  }
}

// A zero interval is an invalid-argument error rather than none, and the message gives it in
// seconds.
TEST(NextFire, ZeroIntervalIsAnError) {
  auto r = next_fire(EverySchedule{0}, T("2024-06-03T12:00:00Z"), "UTC");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::kInvalidArgument);
  EXPECT_EQ(r.error().message(), "every must be a positive duration: 0s");
}

// A message means the definition can never fire; none means it can still fire or is simply done.
// "0 0 29 2 *" still has leap-year Februaries. An at that already ran is finished, not broken.
// after counts its delay from its own registration instant, so ten seconds after past has passed
// but ten seconds after now has not.
TEST(NoFireReason, DefinitionsThatCannotFire) {
  const Instant now = T("2024-06-03T12:00:00Z");
  const Instant past = T("2024-06-01T00:00:00Z");
  struct Case {
    Schedule schedule;
    const char* zone;
    bool has_run;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {CronSchedule{"bogus"}, "UTC", false, "invalid cron expression: Invalid cron expression."},
      {CronSchedule{"0 9 * * *"}, "Mars/Base", true, "invalid timezone: Mars/Base"},
      {CronSchedule{"0 0 29 2 *"}, "UTC", false, std::nullopt},
      {EverySchedule{0}, "UTC", true, "every must be a positive duration: 0s"},
      {EverySchedule{60}, "UTC", false, std::nullopt},
      {AtSchedule{past}, "UTC", false, "at instant has passed"},
      {AtSchedule{past}, "UTC", true, std::nullopt},  // it ran: done
      {AfterSchedule{10, past}, "UTC", false, "after delay has passed"},
      {AfterSchedule{10, now}, "UTC", false, std::nullopt},
  };
  for (const Case& c : cases) {
    TimerSpec spec{"t", c.schedule, RetryPolicy::default_policy(), c.zone, past, {}};
    EXPECT_EQ(no_fire_reason(spec, c.has_run, now), c.want) << c.zone << " " << c.has_run;
  }
}

TEST(NextFire, CronParseErrors) {
  const Instant now = T("2024-06-03T12:00:00Z");
  // The cron parser refuses six fields and @ macros. It numbers days of the week from 1, so 0 is
  // out of range, and its own wording follows the common prefix.
  const std::pair<const char*, const char*> cases[] = {
      {"* * * * * *", "invalid cron expression: Invalid cron expression."},
      {"@daily", "invalid cron expression: Invalid cron expression."},
      {"0 9 * * 0",
       "invalid cron expression: Invalid expression: Days of Week must be greater than or equal "
       "to 1. ('0' specified.)"},
  };
  for (const auto& [expr, message] : cases) {
    auto r = next_fire(CronSchedule{expr}, now, "UTC");
    ASSERT_FALSE(r.ok()) << expr;
    EXPECT_EQ(r.error().kind(), ErrorKind::kInvalidCron);
    EXPECT_EQ(r.error().message(), message);
  }
}

TEST(NextFire, Cron) {
  struct Case {
    const char* expr;
    const char* zone;
    Instant now;
    std::optional<Instant> want;
  };
  // When now is on a match, as at 10:15:00, the following one is taken, and a nanosecond either
  // side changes the answer. In "0 9 * * 1" day 1 is Sunday, so from Monday 2024-06-03 it fires on
  // the 9th. "0 12 13 * fri" needs both a 13th and a Friday, so from 14 September it skips to 13
  // December.
  const Case cases[] = {
      {"*/15 * * * *", "UTC", T("2024-06-03T10:07:12Z"), T("2024-06-03T10:15:00Z")},
      {"*/15 * * * *", "UTC", T("2024-06-03T10:15:00Z"), T("2024-06-03T10:30:00Z")},
      {"*/15 * * * *", "UTC", T("2024-06-03T10:14:59.999999999Z"), T("2024-06-03T10:15:00Z")},
      {"*/15 * * * *", "UTC", T("2024-06-03T10:15:00.000000001Z"), T("2024-06-03T10:30:00Z")},
      {"0 0 31 2 *", "UTC", T("2024-06-03T10:00:00Z"), std::nullopt},
      {"0 0 31 2 *", "Europe/Berlin", T("1970-01-01T00:00:00Z"), std::nullopt},
      {"0 9 * * 1", "UTC", T("2024-06-03T00:00:00Z"), T("2024-06-09T09:00:00Z")},  // Sunday
      {"0 12 * * mon-fri", "UTC", T("2024-06-07T12:00:00Z"), T("2024-06-10T12:00:00Z")},
      {"0 12 13 * fri", "UTC", T("2024-09-14T00:00:00Z"), T("2024-12-13T12:00:00Z")},
      {"* * * *", "UTC", T("2024-06-03T10:07:12Z"), T("2024-06-03T10:08:00Z")},
      // The zone's wall clock: 09:00 Berlin is 08:00 UTC in winter, 07:00 in summer.
      {"0 9 * * *", "Europe/Berlin", T("2024-01-15T00:00:00Z"), T("2024-01-15T08:00:00Z")},
      {"0 9 * * *", "Europe/Berlin", T("2024-07-15T00:00:00Z"), T("2024-07-15T07:00:00Z")},
      {"0 9 * * *", "Asia/Tokyo", T("2024-07-15T00:00:00Z"), T("2024-07-16T00:00:00Z")},
      {"0 0 * * *", "Asia/Kolkata", T("2024-07-15T00:00:00Z"), T("2024-07-15T18:30:00Z")},
      // Local day boundaries decide the day fields.
      {"0 23 * * sun", "America/New_York", T("2024-06-03T02:00:00Z"), T("2024-06-03T03:00:00Z")},
      // Years 1970 to 2100 in local time.
      {"* * * * *", "UTC", T("2100-12-31T23:58:59Z"), T("2100-12-31T23:59:00Z")},
      {"* * * * *", "UTC", T("2100-12-31T23:59:00Z"), std::nullopt},
      {"* * * * *", "UTC", T("2300-01-01T00:00:00Z"), std::nullopt},
      {"0 0 1 1 *", "America/New_York", T("1960-01-01T00:00:00Z"), T("1970-01-01T05:00:00Z")},
      {"* * * * *", "UTC", Instant::min(), T("1970-01-01T00:00:00Z")},
      {"* * * * *", "Europe/Berlin", Instant::max(), std::nullopt},
      {"* * * * *", "UTC", T("2016-12-31T23:59:60.5Z"), T("2017-01-01T00:00:00Z")},  // leap second
  };
  // Tokyo's 09:00 is 00:00Z, equal to now, so the next day's is taken. Kolkata's midnight falls at
  // 18:30Z the day before, and New York's Sunday 23:00 is 03:00Z on Monday. Before 1970 the first
  // fire is in 1970; after 2100's last minute, or from Instant::max, there is none. T accepts
  // second 60, and the next minute follows it.
  for (const Case& c : cases) {
    EXPECT_EQ(show(fire(CronSchedule{c.expr}, c.now, c.zone)), show(c.want))
        << c.expr << " in " << c.zone << " after " << c.now.to_rfc3339_z();
  }
}

// Daylight-saving time. Europe/Berlin 2024: 02:00-02:59 skipped on Mar 31
// (01:00Z), repeated on Oct 27 (first pass 00:00Z-00:59Z, second
// 01:00Z-01:59Z). America/New_York 2024: 02:00-02:59 skipped on Mar 10
// (07:00Z), 01:00-01:59 repeated on Nov 3 (05:00Z-05:59Z, 06:00Z-06:59Z).
TEST(NextFire, DaylightSavingSingleSteps) {
  struct Case {
    const char* what;
    const char* expr;
    const char* zone;
    const char* now;
    const char* want;
  };
  // Berlin's 02:30 on 31 March does not exist, so the daily fire comes once at the gap's end,
  // 01:00Z (03:00 CEST), and the next is 02:30 CEST on 1 April. In the October fold 02:30 occurs
  // at 00:30Z and again at 01:30Z. A fixed hour fires only at the first, even when now lies before
  // the second, while a wildcard hour fires at both. New York follows the same pattern.
  const Case cases[] = {
      {"daily in the gap fires at its end", "30 2 * * *", "Europe/Berlin", "2024-03-30T12:00:00Z",
       "2024-03-31T01:00:00Z"},
      {"just before the gap's end", "30 2 * * *", "Europe/Berlin", "2024-03-31T00:59:59.5Z",
       "2024-03-31T01:00:00Z"},
      {"once only", "30 2 * * *", "Europe/Berlin", "2024-03-31T01:00:00Z", "2024-04-01T00:30:00Z"},
      {"hourly meets the gap", "30 * * * *", "Europe/Berlin", "2024-03-31T00:30:00Z",
       "2024-03-31T01:00:00Z"},
      {"hourly after the gap", "30 * * * *", "Europe/Berlin", "2024-03-31T01:00:00Z",
       "2024-03-31T01:30:00Z"},
      {"daily in the fold: first pass", "30 2 * * *", "Europe/Berlin", "2024-10-26T12:00:00Z",
       "2024-10-27T00:30:00Z"},
      {"daily in the fold: not again", "30 2 * * *", "Europe/Berlin", "2024-10-27T00:30:00Z",
       "2024-10-28T01:30:00Z"},
      {"daily, now in the first pass", "30 2 * * *", "Europe/Berlin", "2024-10-27T00:10:00Z",
       "2024-10-27T00:30:00Z"},
      {"daily, now in the second pass", "30 2 * * *", "Europe/Berlin", "2024-10-27T01:10:00Z",
       "2024-10-28T01:30:00Z"},
      {"hourly repeats in the fold", "30 * * * *", "Europe/Berlin", "2024-10-27T00:30:00Z",
       "2024-10-27T01:30:00Z"},
      {"hourly after the fold", "30 * * * *", "Europe/Berlin", "2024-10-27T01:30:00Z",
       "2024-10-27T02:30:00Z"},
      {"hour list does not repeat", "30 1-3 * * *", "Europe/Berlin", "2024-10-27T00:30:00Z",
       "2024-10-27T02:30:00Z"},
      {"daily in the gap", "30 2 * * *", "America/New_York", "2024-03-09T12:00:00Z",
       "2024-03-10T07:00:00Z"},
      {"once only", "30 2 * * *", "America/New_York", "2024-03-10T07:00:00Z",
       "2024-03-11T06:30:00Z"},
      {"daily in the fold", "30 1 * * *", "America/New_York", "2024-11-02T12:00:00Z",
       "2024-11-03T05:30:00Z"},
      {"daily in the fold: not again", "30 1 * * *", "America/New_York", "2024-11-03T05:30:00Z",
       "2024-11-04T06:30:00Z"},
      {"daily, second pass, minute still ahead", "30 1 * * *", "America/New_York",
       "2024-11-03T06:10:00Z", "2024-11-04T06:30:00Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(show(fire(CronSchedule{c.expr}, T(c.now), c.zone)), c.want)
        << c.what << ": " << c.expr << " in " << c.zone << " after " << c.now;
  }
}

TEST(NextFire, DaylightSavingChains) {
  struct Case {
    const char* expr;
    const char* zone;
    const char* start;
    std::vector<const char*> fires;  // consecutive next_fire results
  };
  // A gap collapses the quarter hours inside it. Berlin goes from 00:45Z (01:45 CET) straight to
  // 01:00Z (03:00 CEST), one fire in place of the four missing times. In a fold the wildcard hour
  // keeps firing every 15 minutes through both passes. The daily 02:00 lands on the gap's end on
  // 31 March and on the first pass on 27 October.
  const Case cases[] = {
      {"*/15 * * * *", "Europe/Berlin", "2024-03-31T00:20:00Z",
       {"2024-03-31T00:30:00Z", "2024-03-31T00:45:00Z", "2024-03-31T01:00:00Z",
        "2024-03-31T01:15:00Z", "2024-03-31T01:30:00Z"}},
      {"*/15 * * * *", "Europe/Berlin", "2024-10-26T23:50:00Z",
       {"2024-10-27T00:00:00Z", "2024-10-27T00:15:00Z", "2024-10-27T00:30:00Z",
        "2024-10-27T00:45:00Z", "2024-10-27T01:00:00Z", "2024-10-27T01:15:00Z",
        "2024-10-27T01:30:00Z", "2024-10-27T01:45:00Z", "2024-10-27T02:00:00Z",
        "2024-10-27T02:15:00Z"}},
      {"*/15 * * * *", "America/New_York", "2024-03-10T06:20:00Z",
       {"2024-03-10T06:30:00Z", "2024-03-10T06:45:00Z", "2024-03-10T07:00:00Z",
        "2024-03-10T07:15:00Z"}},
      {"*/15 * * * *", "America/New_York", "2024-11-03T04:50:00Z",
       {"2024-11-03T05:00:00Z", "2024-11-03T05:15:00Z", "2024-11-03T05:30:00Z",
        "2024-11-03T05:45:00Z", "2024-11-03T06:00:00Z", "2024-11-03T06:15:00Z",
        "2024-11-03T06:30:00Z", "2024-11-03T06:45:00Z", "2024-11-03T07:00:00Z",
        "2024-11-03T07:15:00Z"}},
      {"0 2 * * *", "Europe/Berlin", "2024-03-29T12:00:00Z",
       {"2024-03-30T01:00:00Z", "2024-03-31T01:00:00Z", "2024-04-01T00:00:00Z"}},
      {"0 2 * * *", "Europe/Berlin", "2024-10-25T12:00:00Z",
       {"2024-10-26T00:00:00Z", "2024-10-27T00:00:00Z", "2024-10-28T01:00:00Z"}},
  };
  for (const Case& c : cases) {
    Instant now = T(c.start);
    for (const char* want : c.fires) {
      std::optional<Instant> got = fire(CronSchedule{c.expr}, now, c.zone);
      // ASSERT stops the chain on a mismatch, because a none here would make the next line
      // dereference an empty optional.
      ASSERT_EQ(show(got), want) << c.expr << " in " << c.zone << " after " << now.to_rfc3339_z();
      now = *got;
    }
  }
}

}  // namespace
}  // namespace quor
