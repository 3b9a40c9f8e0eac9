// Schedule policies through the engine: the definition with its policy is
// stored, compared and carried through restarts and compaction; catch-up
// at bind after downtime; jitter keeps its instants across a restart;
// bounds stop a timer and leave it listed. Each restart test writes the log
// the earlier process would have left, then opens an engine on it.
#include <gtest/gtest.h>

#include "core/engine/engine.h"
#include "core/engine/restart.h"
#include "core/schedule/next_fire.h"
#include "core/storage/aof.h"
#include "engine_fixtures.h"

namespace quor {
namespace {

using namespace testing_util;

constexpr const char* kRun = "run_01j0000000000000000000000a";

Instant ago(int64_t seconds) { return Instant::now().add_nanos(-seconds * 1000000000LL).value(); }
Instant in(int64_t seconds) { return Instant::now().add_nanos(seconds * 1000000000LL).value(); }

class PolicyTest : public EngineFixture {
 protected:
  void write_log(const std::vector<Event>& events) {
    auto aof = open_aof(fs, dir.file("quor.aof"));
    ASSERT_TRUE(aof.ok());
    for (const Event& e : events) ASSERT_TRUE((*aof)->append(e).ok());
  }
  Status schedule(const TimerSpec& spec, std::shared_ptr<ScriptedTask> fn = nullptr) {
    return engine->schedule(spec.id, spec.schedule, fn ? fn : task({Step::ok()}), spec.retry,
                            spec.timezone, spec.policy);
  }
  std::vector<LogEntry> entries_from(size_t from) {
    auto all = log_entries(dir.path());
    return from < all.size() ? std::vector<LogEntry>(all.begin() + from, all.end())
                             : std::vector<LogEntry>{};
  }
};

TimerSpec spec_of(Schedule schedule, SchedulePolicy policy, Instant created = ago(86400)) {
  return TimerSpec{"t", std::move(schedule), RetryPolicy{3, FixedBackoff{60}}, "UTC", created,
                   policy};
}

// A changed policy is a changed definition; the same one appends nothing;
// a contradicting one is refused before anything is written.
TEST_F(PolicyTest, PolicyIsPartOfTheDefinition) {
  start();
  SchedulePolicy p;
  p.jitter_seconds = 30;
  p.overlap = Overlap::kQueue;
  const TimerSpec spec = spec_of(CronSchedule{"0 3 * * *"}, p);
  ASSERT_TRUE(schedule(spec).ok());
  ASSERT_TRUE(schedule(spec).ok());
  TimerSpec changed = spec;
  changed.policy.timeout_seconds = 60;
  ASSERT_TRUE(schedule(changed).ok());
  TimerSpec back = changed;
  back.policy = {};
  ASSERT_TRUE(schedule(back).ok());
  EXPECT_EQ(log_tags(dir.path()),
            (std::vector<std::string>{"TIMER_CREATED", "TIMER_UPDATED", "TIMER_UPDATED"}));
  const auto entries = log_entries(dir.path());
  EXPECT_EQ(std::get<TimerCreated>(entries[0].event).spec.policy, p);
  EXPECT_EQ(std::get<TimerUpdated>(entries[1].event).spec.policy, changed.policy);
  EXPECT_TRUE(std::get<TimerUpdated>(entries[2].event).spec.policy.is_default());

  TimerSpec bad = spec;
  bad.id = "bad";
  bad.policy.start_at = in(60);
  bad.policy.end_at = bad.policy.start_at;
  Status st = schedule(bad);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "end_at must be after start_at");
  EXPECT_FALSE(engine->status("bad").has_value());
  EXPECT_EQ(log_entries(dir.path()).size(), 3u);
}

// The policy survives a restart from the log, a compaction, and a restart
// from the snapshot; binding it again then appends nothing.
TEST_F(PolicyTest, PolicyRoundTripsThroughLogSnapshotAndCompaction) {
  SchedulePolicy p;
  p.overlap = Overlap::kAllow;
  p.catchup_seconds = 3600;
  p.jitter_seconds = 90;
  p.start_at = Instant::from_unix(1'700'000'000, 123'000'000).value();
  p.end_at = Instant::from_unix(4'000'000'000).value();
  p.timeout_seconds = 45;
  start();
  TimerSpec spec = spec_of(CronSchedule{"*/5 * * * *"}, p);
  ASSERT_TRUE(schedule(spec).ok());
  spec = engine->describe("t").value();
  EXPECT_EQ(spec.policy, p);
  for (int round = 0; round < 3; ++round) {
    if (round == 1) {
      ASSERT_TRUE(engine->compact().ok());
    }
    close();
    start();
    auto back = engine->describe("t");
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, spec) << "round " << round;
    const size_t before = log_entries(dir.path()).size();
    ASSERT_TRUE(schedule(spec).ok());
    EXPECT_EQ(log_entries(dir.path()).size(), before) << "round " << round;
  }
}

// Jitter: the armed instant lies within the jitter after the nominal one,
// `next_fires` lists jittered instants, and a restart arms the same one.
TEST_F(PolicyTest, JitteredFireIsTheSameAfterARestart) {
  SchedulePolicy p;
  p.jitter_seconds = 3000;
  const TimerSpec spec = spec_of(CronSchedule{"0 * * * *"}, p);
  start();
  const Instant now = Instant::now();
  ASSERT_TRUE(schedule(spec).ok());
  const auto armed = status("t").next_run_at;
  ASSERT_TRUE(armed.has_value());
  EXPECT_EQ(armed, regular_fire_after(spec, now).value());
  auto fires = engine->next_fires("t", 4);
  ASSERT_TRUE(fires.ok());
  ASSERT_EQ(fires->size(), 4u);
  EXPECT_EQ((*fires)[0], *armed);
  for (size_t i = 1; i < fires->size(); ++i) {
    const Instant nominal = next_fire(spec.schedule, (*fires)[i - 1], "UTC").value().value();
    EXPECT_GE((*fires)[i], nominal);
    EXPECT_LT(nominal.millis_until((*fires)[i]), 3'000'000);
  }
  close();
  start();
  ASSERT_TRUE(schedule(spec).ok());
  EXPECT_EQ(status("t").next_run_at, armed);
}

// A run fires at its jittered instant: RUN_DUE records it, not the
// nominal one.
TEST_F(PolicyTest, RunDueRecordsTheJitteredInstant) {
  SchedulePolicy p;
  p.jitter_seconds = 1;
  start();
  const TimerSpec spec = spec_of(EverySchedule{1}, p);
  ASSERT_TRUE(schedule(spec).ok());
  const Instant armed = status("t").next_run_at.value();
  ASSERT_TRUE(wait_last_status("t", "OK"));
  const auto entries = log_entries(dir.path());
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(std::get<RunDue>(entries[1].event).scheduled_at, armed);
}

// Catch-up at bind: downtime length against the window, with a last run
// (or only the creation) before the downtime.
struct CatchupCase {
  const char* name;
  Schedule schedule;
  std::optional<uint64_t> window;
  int64_t down_since;  // seconds ago: the last run's end, or the creation
  bool ran_before;     // a last run ended then (else only created then)
  // The due instant of the catch-up run, seconds ago (within 61 s for the
  // cron each minute); nothing: no run at once.
  std::optional<int64_t> due_ago;
};

class CatchupTest : public PolicyTest, public ::testing::WithParamInterface<CatchupCase> {};

TEST_P(CatchupTest, OneRunForTheLatestMissedFire) {
  const CatchupCase& c = GetParam();
  SchedulePolicy p;
  p.catchup_seconds = c.window;
  const TimerSpec spec = spec_of(c.schedule, p, c.ran_before ? ago(86400) : ago(c.down_since));
  std::vector<Event> events = {TimerCreated{spec}};
  if (c.ran_before) {
    const Instant end = ago(c.down_since);
    events.push_back(RunDue{"t", kRun, end});
    events.push_back(RunStarted{"t", kRun, end, 1});
    events.push_back(RunSucceeded{"t", kRun, end, 0});
  }
  write_log(events);
  const Instant before = Instant::now();
  start();
  auto fn = task({Step::ok()});
  ASSERT_TRUE(schedule(spec, fn).ok());
  if (!c.due_ago) {
    const auto next = status("t").next_run_at;
    EXPECT_TRUE(!next || *next > before) << "nothing runs at once";
    EXPECT_TRUE(fn->calls().empty());
    return;
  }
  ASSERT_TRUE(fn->wait_calls(1));
  ASSERT_TRUE(idle());
  const auto run = entries_from(events.size());
  ASSERT_GE(run.size(), 3u);
  const Instant due = std::get<RunDue>(run[0].event).scheduled_at;
  if (std::holds_alternative<AtSchedule>(c.schedule)) {
    EXPECT_EQ(due, std::get<AtSchedule>(c.schedule).at);
  } else {
    // The latest whole minute, not an older one.
    EXPECT_EQ(due.nanos(), 0u);
    EXPECT_EQ(due.unix_seconds() % 60, 0);
    EXPECT_LE(due, before);
    EXPECT_GT(due, before.add_nanos(-61'000'000'000).value());
  }
  EXPECT_EQ(fn->calls().size(), 1u);  // older misses are dropped
  // The timer goes on from there.
  if (is_recurring(c.schedule)) {
    EXPECT_GT(status("t").next_run_at.value(), before);
  }
}

const Instant kAtAgo = Instant::now().add_nanos(-600'000'000'000LL).value();  // 10 min ago

INSTANTIATE_TEST_SUITE_P(
    Downtime, CatchupTest,
    ::testing::Values(
        CatchupCase{"CronNoWindowTodaysRule", CronSchedule{"* * * * *"}, std::nullopt, 1800, true,
                    std::nullopt},
        CatchupCase{"CronDown30mWindow1h", CronSchedule{"* * * * *"}, 3600, 1800, true, 0},
        CatchupCase{"CronDown2hWindow5m", CronSchedule{"* * * * *"}, 300, 7200, true, 0},
        CatchupCase{"CronNeverRanCreatedBeforeDowntime", CronSchedule{"* * * * *"}, 3600, 1800,
                    false, 0},
        CatchupCase{"AtMissedWithinWindow", AtSchedule{kAtAgo}, 3600, 1800, false, 600},
        CatchupCase{"AtMissedBeforeWindow", AtSchedule{kAtAgo}, 300, 1800, false, std::nullopt},
        CatchupCase{"AtNoWindowTodaysRule", AtSchedule{kAtAgo}, std::nullopt, 1800, false,
                    std::nullopt},
        CatchupCase{"AtAlreadyRan", AtSchedule{kAtAgo}, 3600, 300, true, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Bounds: a timer past end_at shows no next run and stays listed; one that
// starts later is armed at its start.
TEST_F(PolicyTest, BoundsArmAndEndTheTimer) {
  start();
  SchedulePolicy ended;
  ended.end_at = ago(60);
  TimerSpec a = spec_of(CronSchedule{"* * * * *"}, ended);
  a.id = "ended";
  ASSERT_TRUE(schedule(a).ok());
  EXPECT_EQ(status("ended").state, TimerState::kScheduled);
  EXPECT_FALSE(status("ended").next_run_at.has_value());
  EXPECT_EQ(no_fire_reason(a, false, Instant::now()), "no fire left before end_at");
  EXPECT_EQ(no_fire_reason(a, true, Instant::now()), std::nullopt);

  SchedulePolicy later;
  later.start_at = in(7200);
  TimerSpec b = spec_of(EverySchedule{60}, later);
  b.id = "later";
  ASSERT_TRUE(schedule(b).ok());
  EXPECT_EQ(status("later").next_run_at, later.start_at);

  // An `every` timer that reaches its end: runs until then, then no next
  // run, still listed and scheduled.
  SchedulePolicy soon;
  soon.end_at = in(2);
  TimerSpec c = spec_of(EverySchedule{1}, soon);
  c.id = "soon";
  ASSERT_TRUE(schedule(c, task({Step::ok(), Step::ok(), Step::ok()})).ok());
  ASSERT_TRUE(eventually([&] {
    auto s = engine->status("soon");
    return s && s->last_status && !s->next_run_at && EngineTestAccess::in_flight(*engine) == 0;
  }));
  for (const LogEntry& e : log_entries(dir.path())) {
    if (const auto* due = std::get_if<RunDue>(&e.event); due && due->timer_id == "soon") {
      EXPECT_LE(due->scheduled_at, *soon.end_at);
    }
  }
  EXPECT_EQ(status("soon").state, TimerState::kScheduled);
  EXPECT_EQ(engine->list().size(), 3u);
}

}  // namespace
}  // namespace quor
