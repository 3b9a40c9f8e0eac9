// Restarts: runs a stopped process left unsettled are closed out at open,
// recorded retries are resumed when the timer is bound again, and `every`
// keeps its cadence from the last run. Each test writes the log (or a
// snapshot) the earlier process would have left, with the instants it
// needs, then opens an engine on it.
#include <gtest/gtest.h>

#include "core/engine/engine.h"
#include "core/engine/restart.h"
#include "core/schedule/next_fire.h"
#include "core/storage/snapshot.h"
#include "core/storage/store.h"
#include "engine_fixtures.h"

namespace quor {
namespace {

using namespace testing_util;
using Tags = std::vector<std::string>;

// The one run id every written event carries, so the tests can check that close-out, retries and
// resumed runs keep the id the earlier process gave the run.
constexpr const char* kRun = "run_01j0000000000000000000000a";

// Both helpers read the clock at each call, so two calls to ago(5) give different instants; a test
// that needs the same instant in several events stores one value, as the cadence tests do with
// `end`.
Instant ago(int64_t seconds) { return Instant::now().add_nanos(-seconds * 1000000000LL).value(); }
Instant in(int64_t seconds) { return Instant::now().add_nanos(seconds * 1000000000LL).value(); }

// At most max_attempts attempts in all, with a constant wait after each failure: fixed(3, 60)
// retries 60 s after attempt 1 or 2 fails, while fixed(1, 60) and fixed(2, 60) make the engine
// append RUN_DEAD after attempt 1 or 2.
RetryPolicy fixed(uint32_t max_attempts, uint64_t seconds) {
  return RetryPolicy{max_attempts, FixedBackoff{seconds}};
}

// Timer "t" in UTC, created an hour ago, with the default policy.
TimerSpec spec_of(Schedule schedule, RetryPolicy retry = fixed(3, 60)) {
  return TimerSpec{"t", std::move(schedule), retry, "UTC", ago(3600), {}};
}

// The temp dir and fault-injecting fs are shared by write_log and Engine::open, so the engine
// opens exactly the log the test wrote; `task` is the script bound by the last rebind.
class RestartTest : public ::testing::Test {
 protected:
  // Runs close even after a failed assertion, so any run still in flight is released and awaited
  // before the fixture's directory goes away.
  void TearDown() override { close(); }

  // Appends what the earlier process wrote, stamped with the given instants.
  void write_log(const std::vector<Event>& events) {
    // An ASSERT here only returns from this helper, so the calling test goes on after a failed
    // append.
    auto aof = open_aof(fs, dir.file("quor.aof"));
    ASSERT_TRUE(aof.ok());
    for (const Event& e : events) ASSERT_TRUE((*aof)->append(e).ok());
  }

  // Gives back the open result unchecked, for the test that expects the open to fail.
  Result<std::shared_ptr<Engine>> try_open() { return Engine::open(dir.path(), &fs); }

  void open() {
    auto r = try_open();
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Moves the engine out of the result, leaving `engine` null until an open succeeds.
    engine = std::move(r).value();
  }

  // Opens, starts and binds "t" again with the stored definition.
  void rebind(const TimerSpec& spec, std::vector<Step> script = {Step::ok()}) {
    // Order matters: open alone settles interrupted runs, start runs the background work, and only
    // the bind afterwards resumes a recorded retry; the definition is bound without a policy, so
    // the default one applies.
    open();
    ASSERT_TRUE(engine);
    ASSERT_TRUE(engine->start().ok());
    // Kept in the fixture so tests can read its calls and close can release a step that hangs.
    task = std::make_shared<ScriptedTask>(std::move(script));
    ASSERT_TRUE(engine->schedule("t", spec.schedule, task, spec.retry, spec.timezone).ok());
  }

  // Stops background work first so nothing new fires, then releases the task so a hang_ok step
  // returns; without the release the in-flight count would never reach zero and the wait below
  // would time out.
  void close() {
    if (!engine) return;
    engine->stop_background();
    if (task) task->release();
    EXPECT_TRUE(eventually([&] {
      // Both conditions are needed: no run in flight, and a single remaining reference to the
      // engine core, so resetting `engine` ends it.
      return EngineTestAccess::in_flight(*engine) == 0 && EngineTestAccess::core_refs(*engine) == 1;
    }));
    engine.reset();
  }

  // A missing timer records a failure but yields a default TimerStatus, so callers can still read
  // its fields.
  TimerStatus status() {
    auto s = engine->status("t");
    EXPECT_TRUE(s.has_value());
    return s.value_or(TimerStatus{});
  }

  // Also waits for no run in flight, so the last status is not read while the run is still
  // finishing and the log checks that follow see its closing entry.
  bool wait_last_status(const std::string& last) {
    return eventually([&] {
      auto s = engine->status("t");
      return s && s->last_status == last && EngineTestAccess::in_flight(*engine) == 0;
    });
  }

  // The log entries from index `from` on.
  std::vector<LogEntry> entries_from(size_t from) {
    auto all = log_entries(dir.path());
    // An index at or past the end gives an empty vector rather than an invalid range.
    return from < all.size() ? std::vector<LogEntry>(all.begin() + from, all.end())
                             : std::vector<LogEntry>{};
  }
  // describe renders each event as the tag the tests compare, with the attempt where the expected
  // tags carry one, e.g. "RUN_STARTED 2" but plain "RUN_DUE".
  static Tags tags(const std::vector<LogEntry>& entries) {
    Tags out;
    for (const auto& e : entries) out.push_back(describe(e.event));
    return out;
  }

  TempDir dir;
  // Lets a test make one operation on a named file fail, as fs.fail(kWrite, "quor.aof") does
  // below; fired() tells whether that fault was hit.
  FaultFs fs;
  std::shared_ptr<ScriptedTask> task;
  std::shared_ptr<Engine> engine;
};

// ---- close-out at open ----

struct CloseOutCase {
  const char* name;
  RetryPolicy retry;
  std::vector<Event> run;  // after TIMER_CREATED
  Tags appended;           // what open adds
  uint32_t failed_attempt;  // the attempt the retry decision follows
};

// Each case writes TIMER_CREATED and an unfinished run, then checks what open alone appends.
class CloseOutTest : public RestartTest, public ::testing::WithParamInterface<CloseOutCase> {};

TEST_P(CloseOutTest, OpenSettlesTheInterruptedRun) {
  const CloseOutCase& c = GetParam();
  // An hourly timer, so no regular fire is due during the test and every appended entry comes from
  // the close-out.
  const TimerSpec spec = spec_of(EverySchedule{3600}, c.retry);
  std::vector<Event> events = {TimerCreated{spec}};
  events.insert(events.end(), c.run.begin(), c.run.end());
  write_log(events);

  // Read before open, so an appended failure is shown to be stamped at open time rather than
  // copied from the log.
  const Instant before = Instant::now();
  open();
  const auto added = entries_from(events.size());
  ASSERT_EQ(tags(added), c.appended);
  for (const auto& e : added) EXPECT_EQ(run_id_of(e.event), kRun);

  // The attempt's failure: the one just appended, else the one in the log.
  Instant failed_at;
  // The retry is counted from whichever failure ends the attempt: in FailureWithoutDecision only
  // RUN_RETRYING is added, so the failure at ago(4) in the log is used and the retry falls at
  // ago(4) + 60 s.
  if (auto* f = std::get_if<RunFailed>(&added[0].event)) {
    EXPECT_EQ(f->error, "interrupted: the process stopped during the run");
    EXPECT_GE(f->finished_at, before);
    failed_at = f->finished_at;
  } else {
    failed_at = std::get<RunFailed>(events.back()).finished_at;
  }
  TimerStatus s = status();
  // Opened but not yet bound by this process, the timer reads as kOrphaned whether a retry or
  // RUN_DEAD followed.
  EXPECT_EQ(s.state, TimerState::kOrphaned);
  if (auto* r = std::get_if<RunRetrying>(&added.back().event)) {
    // The decision names the next attempt: in RetryAttempt attempt 2 failed, so RUN_RETRYING 3 is
    // expected.
    EXPECT_EQ(r->attempt, c.failed_attempt + 1);
    EXPECT_EQ(r->next_retry_at, failed_at.add_seconds(60).value());
    // rfind with position 0 returning 0 checks that the status starts with "FAILED: ".
    EXPECT_EQ(s.last_status.value_or("").rfind("FAILED: ", 0), 0u);
  } else {
    EXPECT_EQ(s.last_status, "DEAD");
  }

  // Settled once: the next open finds nothing to close out.
  close();
  open();
  // The log then holds exactly the written events plus the first open's additions, so a second
  // open appended nothing.
  EXPECT_EQ(log_entries(dir.path()).size(), events.size() + c.appended.size());
}

// A run that was only due counts as a failed attempt, just as a started one does; RetryAttempt and
// LastAttemptDies fail attempt 2, and in LastAttemptDies max_attempts = 2 turns that into
// RUN_DEAD.
INSTANTIATE_TEST_SUITE_P(
    Runs, CloseOutTest,
    ::testing::Values(
        CloseOutCase{"Started",
                     fixed(3, 60),
                     {RunDue{"t", kRun, ago(5)}, RunStarted{"t", kRun, ago(5), 1}},
                     {"RUN_FAILED 1", "RUN_RETRYING 2"},
                     1},
        CloseOutCase{"DueOnly", fixed(3, 60), {RunDue{"t", kRun, ago(5)}},
                     {"RUN_FAILED 1", "RUN_RETRYING 2"}, 1},
        CloseOutCase{"RetryAttempt",
                     fixed(3, 60),
                     {RunDue{"t", kRun, ago(90)}, RunStarted{"t", kRun, ago(90), 1},
                      RunFailed{"t", kRun, ago(89), "boom", 1},
                      RunRetrying{"t", kRun, 2, ago(29)}, RunDue{"t", kRun, ago(29)}},
                     {"RUN_FAILED 2", "RUN_RETRYING 3"},
                     2},
        CloseOutCase{"LastAttemptDies",
                     fixed(2, 60),
                     {RunDue{"t", kRun, ago(90)}, RunStarted{"t", kRun, ago(90), 1},
                      RunFailed{"t", kRun, ago(89), "boom", 1},
                      RunRetrying{"t", kRun, 2, ago(29)}, RunDue{"t", kRun, ago(29)},
                      RunStarted{"t", kRun, ago(29), 2}},
                     {"RUN_FAILED 2", "RUN_DEAD"},
                     2},
        CloseOutCase{"SingleAttemptDies",
                     fixed(1, 60),
                     {RunDue{"t", kRun, ago(5)}, RunStarted{"t", kRun, ago(5), 1}},
                     {"RUN_FAILED 1", "RUN_DEAD"},
                     1},
        // Stopped between the failure and its decision: only the decision,
        // counted from the recorded failure.
        CloseOutCase{"FailureWithoutDecision",
                     fixed(3, 60),
                     {RunDue{"t", kRun, ago(5)}, RunStarted{"t", kRun, ago(5), 1},
                      RunFailed{"t", kRun, ago(4), "boom", 1}},
                     {"RUN_RETRYING 2"},
                     1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RestartTest, SettledRunsAreLeftAlone) {
  // The `at` instant is an hour ahead, so nothing fires and a succeeded run leaves open nothing to
  // append.
  const TimerSpec spec = spec_of(AtSchedule{in(3600)});
  const std::vector<Event> events = {
      TimerCreated{spec}, RunDue{"t", kRun, ago(5)}, RunStarted{"t", kRun, ago(5), 1},
      RunSucceeded{"t", kRun, ago(4), 1000}};
  write_log(events);
  open();
  EXPECT_EQ(log_entries(dir.path()).size(), events.size());
  EXPECT_EQ(status().last_status, "OK");
}

// A snapshot keeps no run id for a running timer: the pending retry's run
// when there is one, else a fresh run.
TEST_F(RestartTest, RunShownOnlyBySnapshotIsClosedOut) {
  EngineState state;
  state.specs["t"] = spec_of(EverySchedule{3600});
  // "u" copies t's definition under its own id, so the two differ only in the pending retry.
  state.specs["u"] = state.specs["t"];
  state.specs["u"].id = "u";
  state.states["t"] = TimerState::kRunning;
  state.states["u"] = TimerState::kRunning;
  // t has no pending retry, so open invents a run id for it; u's retry of attempt 2 under kRun
  // makes its close-out fail attempt 2 and schedule attempt 3.
  state.pending_retries["u"] = PendingRetry{kRun, ago(10), 2};
  ASSERT_TRUE(write_snapshot(fs, dir.path(), state, 0).ok());

  open();
  const auto added = log_entries(dir.path());
  // t's pair of entries comes before u's pair in the expected log.
  ASSERT_EQ(tags(added), (Tags{"RUN_FAILED 1", "RUN_RETRYING 2", "RUN_FAILED 2", "RUN_RETRYING 3"}));
  const std::string fresh = run_id_of(added[0].event);
  EXPECT_EQ(fresh.rfind("run_", 0), 0u);
  // A fresh id has the "run_" prefix and 30 characters.
  EXPECT_EQ(fresh.size(), 30u);
  EXPECT_NE(fresh, kRun);
  EXPECT_EQ(run_id_of(added[1].event), fresh);
  EXPECT_EQ(run_id_of(added[2].event), kRun);
  EXPECT_EQ(run_id_of(added[3].event), kRun);
}

TEST_F(RestartTest, FailedCloseOutAppendFailsTheOpenAndReleasesTheLock) {
  write_log({TimerCreated{spec_of(EverySchedule{3600})}, RunDue{"t", kRun, ago(5)},
             RunStarted{"t", kRun, ago(5), 1}});
  const size_t lines = log_entries(dir.path()).size();
  // The next write to the log fails; fired() below shows that the open did try to append.
  fs.fail(FaultFs::Op::kWrite, "quor.aof");
  auto failed = try_open();
  ASSERT_TRUE(fs.fired());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), ErrorKind::kLogIo);
  EXPECT_EQ(failed.error().message(), "log I/O error: " + os_error_text(EIO));
  // The failed open left the log as it was, with nothing partly appended.
  EXPECT_EQ(log_entries(dir.path()).size(), lines);

  // The lock went with the failed open; the next open closes the run out.
  open();
  EXPECT_EQ(tags(entries_from(lines)), (Tags{"RUN_FAILED 1", "RUN_RETRYING 2"}));
}

// ---- a recorded retry resumed at bind ----

TEST_F(RestartTest, InterruptedRunIsRetriedUnderItsRunIdAfterRebind) {
  // Zero backoff puts the retry due at once after the bind.
  const TimerSpec spec = spec_of(EverySchedule{3600}, fixed(3, 0));
  write_log({TimerCreated{spec}, RunDue{"t", kRun, ago(5)}, RunStarted{"t", kRun, ago(5), 1}});
  rebind(spec);
  ASSERT_TRUE(wait_last_status("OK"));
  EXPECT_EQ(tags(entries_from(3)), (Tags{"RUN_FAILED 1", "RUN_RETRYING 2", "RUN_DUE",
                                         "RUN_STARTED 2", "RUN_SUCCEEDED"}));
  for (const auto& e : entries_from(3)) EXPECT_EQ(run_id_of(e.event), kRun);
  // The task is called only for the resumed attempt 2; the element checked below is the run id it
  // was given.
  ASSERT_EQ(task->calls().size(), 1u);
  EXPECT_EQ(task->calls()[0].second, kRun);
  // The retry chain over, the regular schedule resumes.
  EXPECT_TRUE(status().next_run_at.has_value());
}

TEST_F(RestartTest, PendingRetryFiresAtItsRecordedInstant) {
  const TimerSpec spec = spec_of(EverySchedule{3600});
  // One second ahead, so the status can be read while the retry is still pending.
  const Instant retry_at = in(1);
  write_log({TimerCreated{spec}, RunDue{"t", kRun, ago(60)}, RunStarted{"t", kRun, ago(60), 1},
             RunFailed{"t", kRun, ago(59), "boom", 1}, RunRetrying{"t", kRun, 2, retry_at}});
  rebind(spec);
  TimerStatus s = status();
  EXPECT_EQ(s.state, TimerState::kRetrying);
  EXPECT_EQ(s.next_run_at, retry_at);  // the retry is the next run
  EXPECT_TRUE(s.next_is_retry);
  // Only the retry is armed; no regular fire is armed beside it.
  EXPECT_EQ(engine->due_entry_count(), 1u);
  // Binding again arms nothing more.
  ASSERT_TRUE(engine->schedule("t", spec.schedule, task, spec.retry).ok());
  EXPECT_EQ(engine->due_entry_count(), 1u);

  ASSERT_TRUE(wait_last_status("OK"));
  const auto run = entries_from(5);
  ASSERT_EQ(tags(run), (Tags{"RUN_DUE", "RUN_STARTED 2", "RUN_SUCCEEDED"}));
  EXPECT_EQ(std::get<RunDue>(run[0].event).scheduled_at, retry_at);
  EXPECT_GE(std::get<RunStarted>(run[1].event).started_at, retry_at);
  EXPECT_EQ(run_id_of(run[0].event), kRun);
}

TEST_F(RestartTest, PassedRetryFiresAtOnceWhileItsRunIsStillBound) {
  // A daily 09:00 cron; the recorded retry at ago(3539), 60 s after the failure at ago(3599), has
  // already passed, so the bind fires it at once.
  const TimerSpec spec = spec_of(CronSchedule{"0 9 * * *"});
  write_log({TimerCreated{spec}, RunDue{"t", kRun, ago(3600)},
             RunStarted{"t", kRun, ago(3600), 1}, RunFailed{"t", kRun, ago(3599), "boom", 1},
             RunRetrying{"t", kRun, 2, ago(3539)}});
  // hang_ok keeps the retry running so the second bind below happens while its run is still bound.
  rebind(spec, {Step::hang_ok()});
  ASSERT_TRUE(task->wait_running(1));
  EXPECT_EQ(task->calls()[0].second, kRun);
  // A bind while the retry runs arms no second copy of it.
  ASSERT_TRUE(engine->schedule("t", spec.schedule, task, spec.retry).ok());
  // Nothing is armed while the retry runs, not even the next 09:00 fire.
  EXPECT_EQ(engine->due_entry_count(), 0u);
  task->release();
  ASSERT_TRUE(wait_last_status("OK"));
  EXPECT_EQ(task->calls().size(), 1u);
}

// ---- the first regular fire after a restart ----

enum class FirstFire { kFromNow, kAtOnce, kFromLastRun };

struct CadenceCase {
  const char* name;
  Schedule schedule;
  std::optional<int64_t> last_run_ago;  // seconds; negative: after now
  FirstFire expect;
};

class CadenceTest : public RestartTest, public ::testing::WithParamInterface<CadenceCase> {};

TEST_P(CadenceTest, FirstFireFollowsTheLastRun) {
  const CadenceCase& c = GetParam();
  const TimerSpec spec = spec_of(c.schedule);
  std::vector<Event> events = {TimerCreated{spec}};
  Instant end;
  if (c.last_run_ago) {
    end = ago(*c.last_run_ago);
    events.push_back(RunDue{"t", kRun, end});
    events.push_back(RunStarted{"t", kRun, end, 1});
    events.push_back(RunSucceeded{"t", kRun, end, 0});
  }
  write_log(events);
  open();
  // The engine reads the clock itself, so `before` and `after` bracket the bind and each
  // expectation is a range.
  const Instant before = Instant::now();
  ASSERT_TRUE(
      engine->schedule("t", spec.schedule, std::make_shared<ScriptedTask>(), spec.retry).ok());
  const Instant after = Instant::now();
  const auto next = status().next_run_at;
  ASSERT_TRUE(next.has_value());
  switch (c.expect) {
    case FirstFire::kFromNow:
      EXPECT_GE(*next, next_fire(spec.schedule, before, "UTC")->value());
      EXPECT_LE(*next, next_fire(spec.schedule, after, "UTC")->value());
      break;
    case FirstFire::kAtOnce:
      EXPECT_GE(*next, before);
      EXPECT_LE(*next, after);
      break;
    case FirstFire::kFromLastRun:
      // EveryRanRecently: the run ended 200 s ago, so the next fire is end + 600 s, 400 s from
      // now.
      EXPECT_EQ(*next, end.add_seconds(std::get<EverySchedule>(spec.schedule).seconds).value());
      break;
  }
}

// EveryOverdue's end + 600 s is long past, so it fires at once; a last run a day in the future is
// treated as no run at all; a cron schedule or an `at` still ahead counts from now whatever ran
// before.
INSTANTIATE_TEST_SUITE_P(
    Schedules, CadenceTest,
    ::testing::Values(
        CadenceCase{"EveryNeverRan", EverySchedule{600}, std::nullopt, FirstFire::kFromNow},
        CadenceCase{"EveryRanRecently", EverySchedule{600}, 200, FirstFire::kFromLastRun},
        CadenceCase{"EveryOverdue", EverySchedule{600}, 6000, FirstFire::kAtOnce},
        CadenceCase{"EveryClockWentBack", EverySchedule{600}, -86400, FirstFire::kFromNow},
        CadenceCase{"CronMissedFiresNotMadeUp", CronSchedule{"* * * * *"}, 6000,
                    FirstFire::kFromNow},
        CadenceCase{"AtStillAhead", AtSchedule{Instant::now().add_seconds(86400).value()}, 6000,
                    FirstFire::kFromNow}),
    [](const auto& info) { return std::string(info.param.name); });

// Ten intervals of downtime: one fire at once, then the cadence again.
TEST_F(RestartTest, EveryAfterDowntimeFiresOnceThenKeepsItsInterval) {
  // A 3 s interval with the last run 30 s ago gives ten missed intervals.
  const TimerSpec spec = spec_of(EverySchedule{3});
  const Instant end = ago(30);
  write_log({TimerCreated{spec}, RunDue{"t", kRun, end}, RunStarted{"t", kRun, end, 1},
             RunSucceeded{"t", kRun, end, 0}});
  const Instant before = Instant::now();
  rebind(spec);
  // The second wait makes sure the status shows the new run, not the succeeded one written to the
  // log with the same "OK".
  ASSERT_TRUE(wait_last_status("OK") && eventually([&] { return status().last_run_at != end; }));
  const auto run = entries_from(4);
  ASSERT_EQ(tags(run), (Tags{"RUN_DUE", "RUN_STARTED 1", "RUN_SUCCEEDED"}));
  EXPECT_GE(std::get<RunDue>(run[0].event).scheduled_at, before);
  EXPECT_EQ(task->calls().size(), 1u);  // no backlog
  const Instant finished = std::get<RunSucceeded>(run[2].event).finished_at;
  // The cadence restarts from the end of the catch-up run: finished + 3 s.
  EXPECT_EQ(status().next_run_at, finished.add_seconds(3).value());
}

}  // namespace
}  // namespace quor
