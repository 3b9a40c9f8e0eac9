/*
 * Drives the engine through its public calls and a test-access hook, and checks each result
 * against the append-only log and status(). The tests cover phase rules (open, start, shutdown),
 * the records each run writes, retry and dead outcomes, scheduling and re-arming, reopening and
 * torn-log repair, compaction failures, and a log whose appends fail. Each test opens an engine on
 * the fixture's directory and file system, whose fail() injects faults, then reads the log back
 * with log_tags or log_entries. Runs happen on other threads, so waits go through eventually() and
 * the task's wait_running and wait_calls.
 */
#include "core/engine/engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/storage/store.h"

#include "engine_fixtures.h"

namespace quor {
namespace {

using namespace testing_util;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using Tags = std::vector<std::string>;

// 50 ms ahead: far enough that schedule() still sees a future instant and arms it (a past
// AtSchedule stays unarmed), near enough that the run fires quickly; value() assumes the addition
// cannot overflow.
Instant soon() { return Instant::now().add_millis(50).value(); }

// A constant delay between attempts; with the default 0 the retry is due at the instant the failed
// attempt finished, as RetryDelayTest's next_retry_at = finished_at + seconds shows.
RetryPolicy fixed(uint32_t max_attempts, uint64_t seconds = 0) {
  return RetryPolicy{max_attempts, FixedBackoff{seconds}};
}

// A missing file gives an empty string, because the stream then inserts nothing; the poison test
// relies on this for quor.aof.old.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the whole file with the given bytes, so a test can plant a damaged log before open().
void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

class EngineTest : public EngineFixture {
 protected:
  // The log from its first run record on.
  Tags run_tags() {
    // Earlier records such as TIMER_CREATED are dropped; with no RUN_DUE, find returns end and the
    // result is empty.
    Tags all = log_tags(dir.path());
    auto it = std::find(all.begin(), all.end(), "RUN_DUE");
    return Tags(it, all.end());
  }
};

// ---- phases ----

TEST_F(EngineTest, OpenedEngineShutsDownAtOnceAndRefusesWork) {
  // Opened but never started: queries still answer, and a zero timeout is enough to shut down
  // because no call is in flight.
  engine = open();
  EXPECT_FALSE(engine->status("nope").has_value());
  EXPECT_TRUE(engine->list().empty());
  ASSERT_TRUE(engine->shutdown(nanoseconds(0)).ok());
  auto s = engine->schedule("t", EverySchedule{60}, task());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "engine has already been shut down");
  auto st = engine->start();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "engine has already been shut down");
  // A second shutdown also succeeds.
  EXPECT_TRUE(engine->shutdown(nanoseconds(0)).ok());
  // Queries and compaction keep working.
  EXPECT_TRUE(engine->list().empty());
  EXPECT_TRUE(engine->compact().ok());
}

TEST_F(EngineTest, RunningEngineRefusesSecondStartAndStopsCleanly) {
  start();
  auto again = engine->start();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "engine already started");
  ASSERT_TRUE(engine->shutdown(nanoseconds(0)).ok());
  // Once shut down, start() reports the shutdown rather than the earlier start.
  EXPECT_EQ(engine->start().error().message(), "engine has already been shut down");
  EXPECT_EQ(engine->schedule("t", EverySchedule{60}, task()).error().message(),
            "engine has already been shut down");
}

TEST_F(EngineTest, SecondOpenOfLockedDirectoryFails) {
  engine = open();
  // The first engine still holds quor.lock, so a second open of the same directory fails with
  // kDataDirLocked until close() releases it.
  auto second = Engine::open(dir.path(), &fs);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind(), ErrorKind::kDataDirLocked);
  EXPECT_EQ(second.error().message(), "data directory is already locked: " + dir.file("quor.lock"));
  close();
  engine = open();
  EXPECT_TRUE(engine);
}

// ---- runs ----

TEST_F(EngineTest, SuccessfulRunLogsDueStartedSucceeded) {
  start();
  auto t = task({Step::ok()});
  const Instant at = soon();
  ASSERT_TRUE(engine->schedule("t", AtSchedule{at}, t).ok());
  // An AtSchedule is armed for exactly the requested instant, not a rounded one.
  ASSERT_EQ(status("t").next_run_at, at);
  ASSERT_TRUE(wait_last_status("t", "OK"));

  auto entries = log_entries(dir.path());
  // One TIMER_CREATED plus the three run records; the records of one run share a 30-character run
  // id, which is also what the task receives.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(log_tags(dir.path()), (Tags{"TIMER_CREATED", "RUN_DUE", "RUN_STARTED 1", "RUN_SUCCEEDED"}));
  const std::string run_id = run_id_of(entries[1].event);
  EXPECT_EQ(run_id.size(), 30u);
  EXPECT_EQ(run_id_of(entries[2].event), run_id);
  EXPECT_EQ(run_id_of(entries[3].event), run_id);
  // RunDue keeps the instant the fire was scheduled for, not the time it was picked up.
  EXPECT_EQ(std::get<RunDue>(entries[1].event).scheduled_at, at);
  ASSERT_EQ(t->calls().size(), 1u);
  // The task is called with the timer id and the run id of this run.
  EXPECT_EQ(t->calls()[0], std::make_pair(std::string("t"), run_id));

  TimerStatus s = status("t");
  EXPECT_EQ(s.state, TimerState::kScheduled);
  EXPECT_EQ(s.fn_name, "job");
  EXPECT_TRUE(s.last_duration_ms.has_value());
  EXPECT_FALSE(s.next_run_at.has_value());  // a one-shot timer is not re-armed
  EXPECT_EQ(engine->due_entry_count(), 0u);
}

// One max_attempts setting, the log tags expected from the first RUN_DUE on, and the
// retries_last_7d expected at the end.
struct RetryCase {
  uint32_t max_attempts;
  Tags tags;
  uint32_t retries;
};

class RetryTest : public EngineTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(RetryTest, AlwaysFailingRunEndsDead) {
  const RetryCase& c = GetParam();
  start();
  // Three failing steps, so each allowed attempt fails; the 0 and 1 cases use only the first.
  auto t = task({Step::fail("e1"), Step::fail("e2"), Step::fail("e3")});
  ASSERT_TRUE(engine->schedule("t", AtSchedule{soon()}, t, fixed(c.max_attempts)).ok());
  ASSERT_TRUE(wait_last_status("t", "DEAD"));

  EXPECT_EQ(run_tags(), c.tags);
  auto entries = log_entries(dir.path());
  // Entry 0 is TIMER_CREATED; every later record, retries included, carries the run id of the
  // first RUN_DUE.
  for (size_t i = 2; i < entries.size(); ++i) {
    EXPECT_EQ(run_id_of(entries[i].event), run_id_of(entries[1].event)) << "one run id";
  }
  TimerStatus s = status("t");
  EXPECT_EQ(s.state, TimerState::kDead);
  EXPECT_EQ(s.retries_last_7d, c.retries);
  // A run that never succeeded leaves no duration, and a dead one-shot timer has no next fire and
  // no due entry.
  EXPECT_FALSE(s.last_duration_ms.has_value());
  EXPECT_FALSE(s.next_run_at.has_value());
  EXPECT_EQ(engine->due_entry_count(), 0u);
}

// Both max_attempts 0 and 1 give this single attempt: 0 is not read as "retry forever".
const Tags kDeadAtOnce = {"RUN_DUE", "RUN_STARTED 1", "RUN_FAILED 1", "RUN_DEAD"};

// With 3 attempts each retry gets its own RUN_DUE and RUN_STARTED numbered 2 and 3, the third
// failure ends dead, and the two RUN_RETRYING records make retries_last_7d equal 2.
INSTANTIATE_TEST_SUITE_P(
    MaxAttempts, RetryTest,
    ::testing::Values(RetryCase{0, kDeadAtOnce, 0}, RetryCase{1, kDeadAtOnce, 0},
                      RetryCase{3,
                                {"RUN_DUE", "RUN_STARTED 1", "RUN_FAILED 1", "RUN_RETRYING 2",
                                 "RUN_DUE", "RUN_STARTED 2", "RUN_FAILED 2", "RUN_RETRYING 3",
                                 "RUN_DUE", "RUN_STARTED 3", "RUN_FAILED 3", "RUN_DEAD"},
                                2}));

TEST_F(EngineTest, DeadRecurringTimerIsArmedForItsNextFire) {
  start();
  auto t = task({Step::fail("boom")});  // the second run then blocks
  // Every second with one attempt: the first run dies at once, yet the recurring timer fires
  // again.
  ASSERT_TRUE(engine->schedule("t", EverySchedule{1}, t, fixed(1)).ok());
  // The second call is the one now blocked, since the single step was used by the first.
  ASSERT_TRUE(t->wait_running(1));
  ASSERT_TRUE(t->wait_calls(2));
  // RUN_STARTED reaches the log without the call waiting for it.
  const Tags want = {"TIMER_CREATED", "RUN_DUE", "RUN_STARTED 1", "RUN_FAILED 1", "RUN_DEAD",
                     "RUN_DUE", "RUN_STARTED 1"};
  // After RUN_DEAD the next regular fire begins again at attempt 1.
  ASSERT_TRUE(eventually([&] { return log_tags(dir.path()) == want; }))
      << ::testing::PrintToString(log_tags(dir.path()));
  auto entries = log_entries(dir.path());
  EXPECT_NE(run_id_of(entries[5].event), run_id_of(entries[1].event));  // a new run
}

TEST_F(EngineTest, FailureThenSuccessClearsThePendingRetry) {
  start();
  auto t = task({Step::fail("flaky"), Step::ok()});
  ASSERT_TRUE(engine->schedule("t", AtSchedule{soon()}, t, fixed(3)).ok());
  ASSERT_TRUE(wait_last_status("t", "OK"));
  EXPECT_EQ(run_tags(), (Tags{"RUN_DUE", "RUN_STARTED 1", "RUN_FAILED 1", "RUN_RETRYING 2",
                              "RUN_DUE", "RUN_STARTED 2", "RUN_SUCCEEDED"}));
  TimerStatus s = status("t");
  EXPECT_EQ(s.state, TimerState::kScheduled);
  // The failed first attempt counts as one retry even though the run then succeeded.
  EXPECT_EQ(s.retries_last_7d, 1u);
  auto core = EngineTestAccess::core(*engine);
  MutexLock lk(core->mu);
  // Locks the core mutex to read state directly; the success must have removed the retry record.
  EXPECT_EQ(core->state.pending_retries.count("t"), 0u);
}

TEST_F(EngineTest, FailureTextReachesLastStatus) {
  start();
  auto t = task({Step::fail("disk \"full\"")});
  // Two attempts with an hour's delay, so the retry is still pending while the test reads the
  // status.
  ASSERT_TRUE(engine->schedule("t", AtSchedule{soon()}, t, fixed(2, 3600)).ok());
  // The error text is copied into last_status unescaped, quotes included.
  ASSERT_TRUE(wait_last_status("t", "FAILED: disk \"full\""));
  TimerStatus s = status("t");
  EXPECT_EQ(s.state, TimerState::kRetrying);
  EXPECT_TRUE(s.next_is_retry);  // no regular fire while a retry waits
  EXPECT_EQ(engine->due_entry_count(), 1u);  // the retry
}

struct FaultCase {
  const char* name;
  // Passed to Step's factories and run as the task's only step; name also becomes the test name.
  Step step;
  std::string suffix;  // the RunFailed error is "task panicked: task <N>" + suffix
};

class AbnormalEndTest : public EngineTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(AbnormalEndTest, EscapingExceptionIsAFailedAttempt) {
  start();
  auto t = task({GetParam().step});
  ASSERT_TRUE(engine->schedule("t", AtSchedule{soon()}, t, fixed(1)).ok());
  ASSERT_TRUE(wait_last_status("t", "DEAD"));
  auto entries = log_entries(dir.path());
  // Created, due, started, failed, dead: one attempt because fixed(1).
  ASSERT_EQ(entries.size(), 5u);
  const std::string error = std::get<RunFailed>(entries[3].event).error;
  const std::string prefix = "task panicked: task ";
  ASSERT_EQ(error.compare(0, prefix.size(), prefix), 0) << error;
  // The task number after the prefix varies between runs, so it is skipped digit by digit; at
  // least one digit must be present before the suffix is compared.
  size_t digits = prefix.size();
  while (digits < error.size() && std::isdigit(static_cast<unsigned char>(error[digits]))) ++digits;
  EXPECT_GT(digits, prefix.size()) << error;
  EXPECT_EQ(error.substr(digits), GetParam().suffix);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, AbnormalEndTest,
    ::testing::Values(
        FaultCase{"Message", Step::throw_std("bad \"x\"\n\t\\"),
                  R"( panicked with message "bad \"x\"\n\t\\")"},
        FaultCase{"ControlAndBadUtf8", Step::throw_std("a\x01\xff"),
                  " panicked with message \"a\\u{1}\xEF\xBF\xBD\""},
        FaultCase{"EmptyMessage", Step::throw_std(""), " panicked"},
        FaultCase{"NotAnException", Step::throw_other(), " panicked"}),
    [](const auto& info) { return std::string(info.param.name); });

// A fixed retry delay in seconds, and whether that delay still yields a retry (true) or makes the
// run dead.
struct DelayCase {
  uint64_t seconds;
  bool retries;
};

class RetryDelayTest : public EngineTest, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(RetryDelayTest, DelayBeyondInstantRangeMakesTheRunDead) {
  start();
  auto t = task({Step::fail("x")});
  ASSERT_TRUE(engine->schedule("t", AtSchedule{soon()}, t, fixed(3, GetParam().seconds)).ok());
  // Either ending is accepted here; the case is settled only once the outcome is recorded and no
  // run is in flight.
  ASSERT_TRUE(eventually([&] {
    auto s = engine->status("t");
    return s && s->last_status && EngineTestAccess::in_flight(*engine) == 0 &&
           (s->state == TimerState::kDead || s->state == TimerState::kRetrying);
  }));
  auto entries = log_entries(dir.path());
  // Five records either way: the failure is followed by exactly one of RUN_RETRYING or RUN_DEAD.
  ASSERT_EQ(entries.size(), 5u);
  if (GetParam().retries) {
    ASSERT_EQ(describe(entries[4].event), "RUN_RETRYING 2");
    const auto& failed = std::get<RunFailed>(entries[3].event);
    // The retry time is the failure's finish time plus the delay, to the second.
    EXPECT_EQ(std::get<RunRetrying>(entries[4].event).next_retry_at,
              failed.finished_at.add_seconds(GetParam().seconds).value());
    EXPECT_EQ(engine->due_entry_count(), 1u);
  } else {
    EXPECT_EQ(describe(entries[4].event), "RUN_DEAD");
    EXPECT_EQ(status("t").state, TimerState::kDead);
    EXPECT_EQ(engine->due_entry_count(), 0u);
  }
}

// Delays past kMaxSpanSeconds, UINT64_MAX and kMaxSpanSeconds itself all end dead, while 1000 x
// 365 x 86400 = 31,536,000,000 seconds still gives a retry and one due entry.
INSTANTIATE_TEST_SUITE_P(Delays, RetryDelayTest,
                         ::testing::Values(DelayCase{Instant::kMaxSpanSeconds + 1, false},
                                           DelayCase{UINT64_MAX, false},
                                           DelayCase{Instant::kMaxSpanSeconds, false},
                                           DelayCase{1000ULL * 365 * 86400, true}));

TEST_F(EngineTest, RunsOfDifferentTimersOverlap) {
  start();
  constexpr int kTimers = 8;
  // One hanging step per timer; all eight timers share the task, so its counters see every call.
  auto t = task(std::vector<Step>(kTimers, Step::hang_ok()));
  for (int i = 0; i < kTimers; ++i) {
    ASSERT_TRUE(engine->schedule("t" + std::to_string(i), EverySchedule{1}, t).ok());
  }
  // Eight calls blocked together can only happen if runs of different timers are not serialized.
  EXPECT_TRUE(t->wait_running(kTimers));  // every call blocked at once
}

TEST_F(EngineTest, DueEntryWithoutBoundFunctionOrphansTheTimer) {
  engine = open();
  ASSERT_TRUE(engine->schedule("t", EverySchedule{3600}, task()).ok());
  close();
  engine = open();  // "t" exists, but nothing is bound in this process
  ASSERT_TRUE(engine->start().ok());
  // Pushed straight into the due queue with no run id and due now, so a run starts for a timer
  // whose function is not bound in this process.
  EngineTestAccess::push(*engine, DueEntry{"t", std::nullopt, Instant::now(), 1});
  // Three records and nothing in flight means the run finished without writing an outcome.
  ASSERT_TRUE(eventually([&] {
    return log_tags(dir.path()).size() == 3 && EngineTestAccess::in_flight(*engine) == 0;
  }));
  // RUN_STARTED is written, but no failure or retry follows: the timer turns orphaned and is not
  // re-armed.
  EXPECT_EQ(log_tags(dir.path()), (Tags{"TIMER_CREATED", "RUN_DUE", "RUN_STARTED 1"}));
  TimerStatus s = status("t");
  EXPECT_EQ(s.state, TimerState::kOrphaned);
  EXPECT_FALSE(s.fn_name.has_value());
  EXPECT_FALSE(s.next_run_at.has_value());
  EXPECT_EQ(engine->due_entry_count(), 0u);
}

// One regular chain per timer: schedule() during a run arms the next fire
// (the run may overlap it), and the run that settles then arms nothing more.
// An update during a run re-arms from the new definition, also when the
// settling run is the one to arm.
TEST_F(EngineTest, ScheduleDuringRunKeepsOneChain) {
  // armed_after also gives the expected number of regular entries once the run settles: 1 or 0.
  struct Case {
    const char* name;
    Schedule again;
    bool armed_after;  // a regular fire is armed once the run has settled
  };
  // A fixed instant far in the past, so the AtSchedule has no next fire.
  const Instant past = Instant::from_unix(1'000'000'000).value();
  const Case cases[] = {
      {"same definition", EverySchedule{3600}, true},
      {"update", EverySchedule{7200}, true},
      // The new definition never fires: the settling run must not re-arm
      // from the definition it started with.
      {"update to a past instant", AtSchedule{past}, false},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("t-") + c.name;
    auto t = task({Step::hang_ok()});
    ASSERT_TRUE(engine->schedule(id, EverySchedule{3600}, t).ok());
    // Starts a run at once instead of waiting an hour for the first fire.
    EngineTestAccess::fire_now(*engine, id);
    ASSERT_TRUE(t->wait_running(1));
    // Rescheduled while its run hangs.
    ASSERT_TRUE(engine->schedule(id, c.again, t).ok());
    // Whatever schedule() armed now must be what remains after the run settles.
    const auto armed = status(id).next_run_at;
    EXPECT_EQ(armed.has_value(), c.armed_after);
    t->release();
    ASSERT_TRUE(wait_last_status(id, "OK"));
    // The settling run added no second regular entry and, in the past-instant case, did not re-arm
    // from the definition it started with.
    EXPECT_EQ(EngineTestAccess::regular_entries(*engine, id), c.armed_after ? 1u : 0u);
    EXPECT_EQ(status(id).next_run_at, armed);  // the settled run armed nothing more
  }
}

TEST_F(EngineTest, ScheduleWhileRunningLetsTwoRunsOverlap) {
  start();
  // Two hanging steps: the first run blocks, then the second run of the same timer blocks beside
  // it.
  auto t = task({Step::hang_ok(), Step::hang_ok()});
  ASSERT_TRUE(engine->schedule("t", EverySchedule{1}, t).ok());
  ASSERT_TRUE(t->wait_running(1));
  // The same definition again during the run arms the next fire, which comes a second later while
  // the first call still hangs.
  ASSERT_TRUE(engine->schedule("t", EverySchedule{1}, t).ok());
  ASSERT_TRUE(t->wait_running(2));
  auto calls = t->calls();
  // Each run gets its own run id.
  EXPECT_NE(calls[0].second, calls[1].second);
}

// ---- shutdown ----

TEST_F(EngineTest, ZeroTimeoutShutdownFailsWhileACallHangsThenSucceeds) {
  start();
  auto t = task({Step::hang_ok()});
  ASSERT_TRUE(engine->schedule("t", EverySchedule{1}, t).ok());
  ASSERT_TRUE(t->wait_running(1));

  // A zero timeout cannot wait for the hung call, so it reports kShutdownTimedOut, yet the engine
  // is left stopping.
  auto timed_out = engine->shutdown(nanoseconds(0));
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().kind(), ErrorKind::kShutdownTimedOut);
  EXPECT_EQ(timed_out.error().message(), "shutdown timed out after 0ms");
  // Whole milliseconds, truncated.
  EXPECT_EQ(engine->shutdown(nanoseconds(2999999)).error().message(),
            "shutdown timed out after 2ms");
  // While stopping, new schedules are refused as shut down, but start() still answers "already
  // started".
  EXPECT_EQ(engine->schedule("u", EverySchedule{60}, t).error().message(),
            "engine has already been shut down");
  EXPECT_EQ(engine->start().error().message(), "engine already started");
  EXPECT_EQ(status("t").state, TimerState::kRunning);

  t->release();
  // Once the call returns, a shutdown with a real deadline completes and the run's outcome is
  // recorded.
  ASSERT_TRUE(engine->shutdown(kDeadline).ok());
  EXPECT_EQ(status("t").last_status, "OK");
  EXPECT_EQ(engine->due_entry_count(), 0u);  // stopping: nothing re-armed
  EXPECT_FALSE(status("t").next_run_at.has_value());
}

TEST_F(EngineTest, RunFailingWhileStoppingRecordsRetryButPushesNothing) {
  start();
  // Blocks, then fails with "late" after release, with three attempts allowed.
  auto t = task({Step::hang_fail("late")});
  ASSERT_TRUE(engine->schedule("t", AtSchedule{soon()}, t, fixed(3)).ok());
  ASSERT_TRUE(t->wait_running(1));
  // Puts the engine into stopping while the call still hangs.
  ASSERT_FALSE(engine->shutdown(nanoseconds(0)).ok());
  t->release();
  ASSERT_TRUE(engine->shutdown(kDeadline).ok());
  // The failure and the retry are logged, so a restart would retry, but no due entry is pushed
  // while stopping.
  EXPECT_EQ(run_tags(), (Tags{"RUN_DUE", "RUN_STARTED 1", "RUN_FAILED 1", "RUN_RETRYING 2"}));
  EXPECT_EQ(status("t").state, TimerState::kRetrying);
  EXPECT_EQ(engine->due_entry_count(), 0u);
}

// ---- a log that fails ----

class LogFailureTest : public EngineTest, public ::testing::WithParamInterface<int> {};

// The k-th append of the run fails: RunDue, RunStarted, RunSucceeded (the
// call holds the outcome back until RunStarted is in, so that each has an
// append of its own).
TEST_P(LogFailureTest, FailedAppendStopsTheEngine) {
  // k counts the writes to quor.aof after fail() is set: 1 is RUN_DUE, 2 RUN_STARTED, 3 the
  // outcome.
  const int k = GetParam();
  start();
  auto t = task({Step::hang_ok()});
  ASSERT_TRUE(engine->schedule("t", AtSchedule{soon()}, t).ok());
  ::testing::internal::CaptureStderr();
  fs.fail(FaultFs::Op::kWrite, "quor.aof", k);
  // For k above 1 the call must be running, and it is released only once the fault fired or
  // RUN_STARTED is in, so the outcome gets an append of its own.
  if (k > 1) {
    ASSERT_TRUE(t->wait_running(1));
    ASSERT_TRUE(eventually([&] { return fs.fired() || log_tags(dir.path()).size() == 3; }));
    t->release();
  }
  ASSERT_TRUE(eventually([&] { return fs.fired(); }));
  ASSERT_TRUE(eventually([&] { return EngineTestAccess::in_flight(*engine) == 0; }));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The engine writes one line to stderr naming the failed append before it stops.
  EXPECT_EQ(err,
            "[quor] ERROR: stopping engine after durable log append failed: log I/O error: " +
                os_error_text(EIO) + "\n");

  // The log keeps exactly the first k records: for k = 1 only TIMER_CREATED, for k = 3 up to
  // RUN_STARTED 1.
  Tags expected = {"TIMER_CREATED", "RUN_DUE", "RUN_STARTED 1"};
  expected.resize(k);
  EXPECT_EQ(log_tags(dir.path()), expected);
  EXPECT_EQ(engine->schedule("u", EverySchedule{60}, t).error().message(),
            "engine has already been shut down");
  EXPECT_EQ(engine->start().error().message(), "engine has already been shut down");
  // Already stopped, so a zero-timeout shutdown succeeds.
  EXPECT_TRUE(engine->shutdown(nanoseconds(0)).ok());
  // With k = 1 the run never started; otherwise its outcome was never applied and the timer stays
  // running.
  EXPECT_EQ(status("t").state, k == 1 ? TimerState::kScheduled : TimerState::kRunning);

  // Everything acknowledged is there after a restart; a run left open is
  // closed out as interrupted.
  close();
  engine = open();
  // Opening appends RUN_FAILED 1 and RUN_RETRYING 2 to close out the interrupted run.
  if (k > 1) expected.insert(expected.end(), {"RUN_FAILED 1", "RUN_RETRYING 2"});
  EXPECT_EQ(log_tags(dir.path()), expected);
  EXPECT_EQ(engine->list().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(WhichAppend, LogFailureTest, ::testing::Values(1, 2, 3));

TEST_F(EngineTest, FailedDefinitionAppendIsReturnedAndEngineGoesOn) {
  start();
  // Makes a sync of the log fail, so the definition's append fails.
  fs.fail(FaultFs::Op::kSync, "quor.aof");
  auto s = engine->schedule("t", EverySchedule{60}, task());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorKind::kLogIo);
  // A failed definition append is returned to the caller and registers nothing.
  EXPECT_FALSE(engine->status("t").has_value());
  // The engine keeps accepting work; the log then holds one creation, so the failed attempt left
  // no readable record.
  ASSERT_TRUE(engine->schedule("t", EverySchedule{60}, task()).ok());
  EXPECT_EQ(log_tags(dir.path()), (Tags{"TIMER_CREATED"}));
}

// ---- schedule ----

TEST_F(EngineTest, IdenticalScheduleAppendsOnceAndReplacesTheTask) {
  start();
  // The task's own name is reported as fn_name, so the second call's name shows that the task was
  // replaced.
  ASSERT_TRUE(engine->schedule("t", EverySchedule{3600}, task({}, "first")).ok());
  const Instant next = *status("t").next_run_at;
  ASSERT_TRUE(engine->schedule("t", EverySchedule{3600}, task({}, "second")).ok());
  EXPECT_EQ(log_tags(dir.path()), (Tags{"TIMER_CREATED"}));
  EXPECT_EQ(status("t").fn_name, "second");
  // An unchanged definition that is already armed keeps its next fire time.
  EXPECT_EQ(status("t").next_run_at, next);  // already armed: left alone
  EXPECT_EQ(engine->due_entry_count(), 1u);
}

TEST_F(EngineTest, ChangedScheduleUpdatesAndRearms) {
  start();
  ASSERT_TRUE(engine->schedule("t", EverySchedule{3600}, task()).ok());
  // A second, retry-like entry (a run id, never due, last field 2) beside the regular one, so both
  // can be seen removed.
  EngineTestAccess::push(*engine, DueEntry{"t", std::string("run_x"), Instant::max(), 2});
  ASSERT_EQ(engine->due_entry_count(), 2u);
  const Instant before = Instant::now();
  ASSERT_TRUE(engine->schedule("t", EverySchedule{7200}, task()).ok());
  EXPECT_EQ(log_tags(dir.path()), (Tags{"TIMER_CREATED", "TIMER_UPDATED"}));
  EXPECT_EQ(engine->due_entry_count(), 1u);  // the old regular and retry entries are gone
  // Re-armed from the new 7200 s interval counted from about now, not from the old next fire.
  EXPECT_GE(*status("t").next_run_at, before.add_seconds(7200).value());
  auto entries = log_entries(dir.path());
  // The update keeps the original creation time.
  EXPECT_EQ(std::get<TimerUpdated>(entries[1].event).spec.created_at,
            std::get<TimerCreated>(entries[0].event).spec.created_at);
}

TEST_F(EngineTest, UnevaluableScheduleSucceedsUnarmed) {
  start();
  // A cron text that does not parse, an unknown time zone and an instant not in the future all
  // give a timer with no next fire.
  ASSERT_TRUE(engine->schedule("cron", CronSchedule{"not a cron"}, task()).ok());
  // No retry policy and an explicit time zone, the sixth schedule() argument.
  ASSERT_TRUE(engine->schedule("zone", EverySchedule{1}, task(), std::nullopt, "Mars/Base").ok());
  ASSERT_TRUE(engine->schedule("past", AtSchedule{Instant::now()}, task()).ok());
  for (const char* id : {"cron", "zone", "past"}) {
    TimerStatus s = status(id);
    EXPECT_EQ(s.state, TimerState::kScheduled) << id;
    EXPECT_EQ(s.fn_name, "job") << id;
    EXPECT_FALSE(s.next_run_at.has_value()) << id;
  }
  EXPECT_EQ(engine->due_entry_count(), 0u);
  EXPECT_EQ(log_tags(dir.path()), (Tags{"TIMER_CREATED", "TIMER_CREATED", "TIMER_CREATED"}));
}

TEST_F(EngineTest, DefaultsAreUtcAndTheDefaultPolicy) {
  engine = open();
  ASSERT_TRUE(engine->schedule("t", EverySchedule{60}, task()).ok());
  // The first log record shows what an omitted retry policy and time zone were stored as.
  auto spec = std::get<TimerCreated>(log_entries(dir.path())[0].event).spec;
  EXPECT_EQ(spec.timezone, "UTC");
  EXPECT_EQ(spec.retry, RetryPolicy::default_policy());
}

// ---- reopening ----

TEST_F(EngineTest, ReopenReportsEveryTimerOrphanedWithoutNextRun) {
  engine = open();
  ASSERT_TRUE(engine->schedule("every", EverySchedule{3600}, task()).ok());
  ASSERT_TRUE(engine->schedule("cron", CronSchedule{"0 9 * * *"}, task(), std::nullopt,
                               "Europe/Berlin").ok());
  ASSERT_TRUE(engine->schedule("at", AtSchedule{Instant::now().add_seconds(86400).value()},
                               task()).ok());
  // All three kinds were armed before the close.
  for (const auto& s : engine->list()) ASSERT_TRUE(s.next_run_at.has_value()) << s.id;
  close();

  // Reopened without start and without binding, so no timer has a function.
  engine = open();
  auto all = engine->list();
  ASSERT_EQ(all.size(), 3u);
  for (const auto& s : all) {
    EXPECT_EQ(s.state, TimerState::kOrphaned) << s.id;
    EXPECT_FALSE(s.next_run_at.has_value()) << s.id;
    EXPECT_FALSE(s.fn_name.has_value()) << s.id;
  }
  EXPECT_EQ(engine->due_entry_count(), 0u);

  // Binding again appends nothing for an unchanged definition.
  const size_t lines = log_tags(dir.path()).size();
  // Binding the unchanged definition again appends nothing but arms the timer.
  ASSERT_TRUE(engine->schedule("every", EverySchedule{3600}, task()).ok());
  EXPECT_EQ(log_tags(dir.path()).size(), lines);
  EXPECT_EQ(status("every").state, TimerState::kScheduled);
  EXPECT_TRUE(status("every").next_run_at.has_value());
}

struct TornCase {
  const char* name;
  // When false, the log holds only the damage, so "a" is never created.
  bool timer_before;     // a complete entry precedes the damage
  // Maps the log's current bytes to the damaged bytes written back before reopening.
  std::string (*damage)(const std::string& log);
};

class TornTailTest : public EngineTest, public ::testing::WithParamInterface<TornCase> {};

TEST_P(TornTailTest, NextAppendStartsItsOwnLine) {
  if (GetParam().timer_before) {
    engine = open();
    ASSERT_TRUE(engine->schedule("a", EverySchedule{60}, task()).ok());
    close();
  }
  const std::string path = dir.file("quor.aof");
  // The damage is planted while no engine has the directory open.
  write_file(path, GetParam().damage(read_file(path)));

  ::testing::internal::CaptureStderr();
  // Opening must accept the damaged tail; its warning on stderr is captured and discarded.
  engine = open();
  ASSERT_TRUE(engine);
  // This append must start on a line of its own, not be glued onto the torn bytes.
  ASSERT_TRUE(engine->schedule("b", EverySchedule{60}, task()).ok());
  close();
  engine = open();
  ASSERT_TRUE(engine);
  ::testing::internal::GetCapturedStderr();

  std::vector<std::string> ids;
  for (const auto& s : engine->list()) ids.push_back(s.id);
  EXPECT_EQ(ids, GetParam().timer_before ? (std::vector<std::string>{"a", "b"})
                                         : (std::vector<std::string>{"b"}));
  const std::string content = read_file(path);
  ASSERT_FALSE(content.empty());
  EXPECT_EQ(content.back(), '\n');
  // The torn fragment ends with "\"ts\":\"20"; followed by a newline would mean it was kept as a
  // line.
  EXPECT_EQ(content.find("\"ts\":\"20\n"), std::string::npos) << "torn bytes remain";
  ::testing::internal::CaptureStderr();
  // Each timer has one record, so the tag count equals the number of timers, and reading the
  // repaired log prints nothing.
  EXPECT_EQ(log_tags(dir.path()).size(), ids.size());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "no warning on the repaired log";
}

// Adds the start of a record cut off mid-field, with no closing newline.
std::string add_torn_line(const std::string& log) { return log + "{\"v\":1,\"ts\":\"20"; }
// Used only where the log already holds a record, so there is a final byte to drop.
std::string drop_final_newline(const std::string& log) { return log.substr(0, log.size() - 1); }

INSTANTIATE_TEST_SUITE_P(
    Damage, TornTailTest,
    ::testing::Values(TornCase{"TornAfterEntry", true, add_torn_line},
                      TornCase{"TornOnly", false, add_torn_line},
                      TornCase{"NoFinalNewline", true, drop_final_newline}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- compaction ----

TEST_F(EngineTest, CompactionKeepsEveryTimerAcrossReopen) {
  start();
  ASSERT_TRUE(engine->schedule("a", EverySchedule{3600}, task()).ok());
  // After compaction the log is empty; "a" survives the reopen through what compaction wrote.
  ASSERT_TRUE(engine->compact().ok());
  EXPECT_TRUE(log_tags(dir.path()).empty());
  ASSERT_TRUE(engine->schedule("b", EverySchedule{3600}, task()).ok());
  EXPECT_EQ(log_tags(dir.path()), (Tags{"TIMER_CREATED"}));
  close();
  engine = open();
  EXPECT_EQ(engine->list().size(), 2u);
}

struct CompactCase {
  const char* name;
  // The file whose open is made to fail, which open of it (nth), and the open flags the failing
  // call must carry.
  std::string file;
  int nth;
  int flags;
  // Whether the failure stops the engine rather than only failing compact().
  bool stops;
};

class CompactFailureTest : public EngineTest, public ::testing::WithParamInterface<CompactCase> {};

TEST_P(CompactFailureTest, ErrorIsReturnedAndNothingAcknowledgedIsLost) {
  const CompactCase& c = GetParam();
  start();
  ASSERT_TRUE(engine->schedule("a", EverySchedule{3600}, task()).ok());
  // The nth open of c.file with c.flags fails; fired() then confirms the compaction reached it.
  fs.fail(FaultFs::Op::kOpen, c.file, c.nth, c.flags);
  auto r = engine->compact();
  ASSERT_TRUE(fs.fired());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::kLogIo);

  auto b = engine->schedule("b", EverySchedule{3600}, task());
  // A stopping failure refuses later schedules, so after reopen only "a" is present; otherwise "b"
  // is kept too.
  if (c.stops) {
    ASSERT_FALSE(b.ok()) << "accepted";
    EXPECT_EQ(b.error().message(), "engine has already been shut down");
    EXPECT_TRUE(engine->shutdown(nanoseconds(0)).ok());
  } else {
    ASSERT_TRUE(b.ok()) << b.error().message();
  }
  close();
  engine = open();
  ASSERT_TRUE(engine);
  std::vector<std::string> ids;
  for (const auto& s : engine->list()) ids.push_back(s.id);
  const std::vector<std::string> want = c.stops ? std::vector<std::string>{"a"}
                                                : std::vector<std::string>{"a", "b"};
  EXPECT_EQ(ids, want);
}

// Failing the first snapshot open leaves the engine running; failing the truncating log open, the
// second snapshot open or the appending reopen stops it.
INSTANTIATE_TEST_SUITE_P(
    Stages, CompactFailureTest,
    ::testing::Values(CompactCase{"FirstSnapshot", "quor.snapshot.tmp", 1, 0, false},
                      CompactCase{"NewLog", "quor.aof", 1, O_TRUNC, true},
                      CompactCase{"SecondSnapshot", "quor.snapshot.tmp", 2, 0, true},
                      CompactCase{"Reopen", "quor.aof", 1, O_APPEND, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- throughput: shared syncs, serialized schedules, a poisoned log ----

TEST_F(EngineTest, BurstSharesSyncsAndLeavesTheStateOfAReplay) {
  constexpr int kTimers = 300;
  engine = open();
  ASSERT_TRUE(engine);
  auto t = task();  // every call blocks until release()
  // All timers are scheduled before start, so no call can begin early.
  schedule_burst(kTimers, t);
  const int syncs_before = fs.syncs();
  // Started only now, so that every entry is waiting when the loop first
  // looks, however long the scheduling took.
  ASSERT_TRUE(engine->start().ok());
  // The pool's bound caps how many calls run together; the test waits until that many are blocked.
  const size_t bound = EngineTestAccess::core(*engine)->pool.bound();
  ASSERT_TRUE(t->wait_running(static_cast<int>(bound)));
  // Every RUN_DUE of the burst went out in one batch; each running call
  // added at most one sync for its RUN_STARTED (one per run before would
  // have been 2 x 300 by now, plus the outcomes).
  EXPECT_LE(fs.syncs() - syncs_before, 1 + static_cast<int>(bound));
  Tags tags = log_tags(dir.path());
  auto first_due = std::find(tags.begin(), tags.end(), "RUN_DUE");
  // The first 300 records from the first RUN_DUE on must all be RUN_DUE, so the batch was not
  // interleaved with starts.
  ASSERT_LE(first_due + kTimers, tags.end());
  EXPECT_EQ(std::count(first_due, first_due + kTimers, "RUN_DUE"), kTimers);

  t->release();
  ASSERT_TRUE(eventually([&] {
    return EngineTestAccess::in_flight(*engine) == 0 &&
           std::ranges::count(log_tags(dir.path()), "RUN_SUCCEEDED") == kTimers;
  }));
  // Below 900, fewer than three syncs per run including the outcomes.
  EXPECT_LT(fs.syncs() - syncs_before, 3 * kTimers);
  // Replaying the log from disk must rebuild exactly the state the engine holds in memory.
  auto replayed = recover(fs, dir.path());
  ASSERT_TRUE(replayed.ok());
  EXPECT_TRUE(replayed->state == EngineTestAccess::persistent_state(*engine));
  EXPECT_EQ(status("t7").last_status, "OK");
}

// Concurrent schedule() calls for one timer end as if made one after the
// other: one TIMER_CREATED, then only real changes, one regular chain.
TEST_F(EngineTest, ConcurrentScheduleOfOneTimerSerializes) {
  struct Case {
    const char* name;
    bool same;  // every call carries the same definition
  };
  start();
  for (const Case& c : {Case{"same", true}, Case{"different", false}}) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("t-") + c.name;
    constexpr int kThreads = 8, kCalls = 10;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    auto t = task();
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        for (int k = 0; k < kCalls; ++k) {
          // In the different case, intervals run from 3600 to 3606: thread 2, call 3 gives 3600 +
          // 23 % 7 = 3602.
          uint64_t every = c.same ? 3600 : 3600 + static_cast<uint64_t>(i * kCalls + k) % 7;
          if (!engine->schedule(id, EverySchedule{every}, t).ok()) failures++;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);

    std::vector<TimerSpec> specs;
    std::vector<std::string> kinds;
    for (const LogEntry& e : log_entries(dir.path())) {
      // Both creation and update records of this timer are collected, in log order.
      if (auto* cr = std::get_if<TimerCreated>(&e.event); cr && cr->spec.id == id) {
        specs.push_back(cr->spec);
        kinds.push_back("created");
      } else if (auto* up = std::get_if<TimerUpdated>(&e.event); up && up->spec.id == id) {
        specs.push_back(up->spec);
        kinds.push_back("updated");
      }
    }
    ASSERT_FALSE(specs.empty());
    EXPECT_EQ(kinds[0], "created");
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "created"), 1);
    if (c.same) {
      EXPECT_EQ(specs.size(), 1u);
    }
    for (size_t i = 1; i < specs.size(); ++i) {
      // Each update must differ from the one before, and every record keeps the first creation
      // time.
      EXPECT_FALSE(specs[i] == specs[i - 1]) << "an unchanged definition was appended";
      EXPECT_EQ(specs[i].created_at, specs[0].created_at);
    }
    auto state = EngineTestAccess::persistent_state(*engine);
    EXPECT_TRUE(state.specs.at(id) == specs.back());
    // However many calls raced, the timer ends with one regular entry and the last logged
    // definition.
    EXPECT_EQ(EngineTestAccess::regular_entries(*engine, id), 1u);
  }
}

// After the engine stops on a failed append, or on a compaction that failed
// past the rename, a run still in flight appends nothing anywhere.
class PoisonTest : public EngineTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PoisonTest, NothingIsAppendedAfterThePoisoningFailure) {
  struct Case {
    bool compaction;
  } c{GetParam()};
  {
    start();
    auto hung = task({Step::hang_ok()});
    ASSERT_TRUE(engine->schedule("hung", EverySchedule{3600}, hung).ok());
    ASSERT_TRUE(engine->schedule("other", EverySchedule{3600}, task({Step::ok()})).ok());
    // Keeps a run in flight through the failure that stops the engine.
    EngineTestAccess::fire_now(*engine, "hung");
    ASSERT_TRUE(hung->wait_running(1));

    ::testing::internal::CaptureStderr();
    if (c.compaction) {
      // The compaction fails when reopening the log for appending, which stops the engine.
      fs.fail(FaultFs::Op::kOpen, "quor.aof", 1, O_APPEND);
      ASSERT_FALSE(engine->compact().ok());
    } else {
      // The next log write fails, and firing "other" makes the run path append one.
      fs.fail(FaultFs::Op::kWrite, "quor.aof");
      EngineTestAccess::fire_now(*engine, "other");
    }
    ASSERT_TRUE(eventually([&] { return fs.fired(); }));
    // Waits until the stop is visible to schedule() before recording what is on disk.
    ASSERT_TRUE(eventually([&] { return engine->schedule("x", EverySchedule{1}, task()).error()
                                            .kind() == ErrorKind::kAlreadyShutDown; }));
    // Write count and both log files as they stand once the engine has stopped.
    const int writes = fs.writes();
    const std::string aof = read_file(dir.file("quor.aof"));
    const std::string old = read_file(dir.file("quor.aof.old"));
    // The hung run now finishes; its outcome must reach neither the log nor the old log.
    hung->release();
    ASSERT_TRUE(eventually([&] { return EngineTestAccess::in_flight(*engine) == 0; }));
    EXPECT_EQ(fs.writes(), writes);
    EXPECT_EQ(read_file(dir.file("quor.aof")), aof);
    EXPECT_EQ(read_file(dir.file("quor.aof.old")), old);
    EXPECT_FALSE(engine->compact().ok());  // refused too: nothing touches the files
    EXPECT_EQ(fs.writes(), writes);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string line =
        "[quor] ERROR: stopping engine after durable log append failed: log I/O error: " +
        os_error_text(EIO) + "\n";
    // The compaction failure writes no stderr line; the append failure writes one line, once.
    EXPECT_EQ(err, c.compaction ? "" : line);  // once, however many runs were refused
  }
}

// Test names: CompactionReopen for true, RunAppend for false.
INSTANTIATE_TEST_SUITE_P(Causes, PoisonTest, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "CompactionReopen" : "RunAppend");
});

// ---- background ----

TEST_F(EngineTest, StopBackgroundEndsTheLoopWithoutClosing) {
  start();
  // Ends the background loop; a second call is accepted as well.
  engine->stop_background();
  engine->stop_background();  // idempotent
  // The engine is not closed: schedule() still succeeds and a later shutdown completes.
  ASSERT_TRUE(engine->schedule("t", EverySchedule{3600}, task()).ok());
  EXPECT_TRUE(engine->shutdown(kDeadline).ok());
}

TEST_F(EngineTest, EngineDropsWhileACallHangs) {
  start();
  auto t = task({Step::hang_ok()});
  ASSERT_TRUE(engine->schedule("t", EverySchedule{1}, t).ok());
  ASSERT_TRUE(t->wait_running(1));
  // Keeps the core alive after the engine is destroyed, to watch the run let go of it.
  auto core = EngineTestAccess::core(*engine);
  engine.reset();  // joins the loop; the run keeps its own reference
  t->release();
  // The outcome is applied once written, after the run let go of the core.
  ASSERT_TRUE(eventually([&] {
    MutexLock lk(core->mu);
    return core.use_count() == 1 && core->in_flight == 0;
  }));
}

}  // namespace
}  // namespace quor
