// Operator controls meeting runs in flight: pause, cancel, trigger and
// shutdown against a run queued for a pool thread, calling, settling, or
// waiting for its retry. Each case checks the live log and a reopen of a
// copy of the directory taken right after the control returned (a crash
// at that point): every run id ends with one outcome, attempts in order,
// and no call starts after the control returned.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "core/engine/engine.h"
#include "engine_fixtures.h"

namespace quor {
namespace {

using namespace testing_util;
using Tags = std::vector<std::string>;

enum class Phase { kQueued, kCalling, kSettling, kRetryPending };
enum class Control { kPause, kCancel, kTrigger, kShutdown };

bool is_outcome(const Event& e) {
  return std::holds_alternative<RunSucceeded>(e) || std::holds_alternative<RunRetrying>(e) ||
         std::holds_alternative<RunDead>(e);
}

// Checks every run of the log: after each RUN_DUE exactly one outcome
// before the run is due again (a RUN_RETRYING may be recorded again for the
// same attempt: trigger moves it), nothing after a success or death, and
// attempts that never go down. Returns the runs' records, by run id.
std::map<std::string, Tags> check_runs(const std::vector<LogEntry>& entries, const char* where) {
  std::map<std::string, std::vector<Event>> runs;
  for (const LogEntry& e : entries) {
    if (const std::string id = run_id_of(e.event); !id.empty()) runs[id].push_back(e.event);
  }
  std::map<std::string, Tags> out;
  for (const auto& [id, events] : runs) {
    Tags& tags = out[id];
    for (const Event& e : events) tags.push_back(describe(e));
    SCOPED_TRACE(std::string(where) + " " + id);
    int outcomes = -1;  // in the current group; -1 before the first RUN_DUE
    bool ended = false;
    uint32_t attempt = 0;
    for (const Event& e : events) {
      EXPECT_FALSE(ended) << "record after the run ended: " << describe(e);
      uint32_t a = 0;
      if (auto* s = std::get_if<RunStarted>(&e)) a = s->attempt;
      if (auto* f = std::get_if<RunFailed>(&e)) a = f->attempt;
      if (a != 0) {
        EXPECT_GE(a, attempt) << "attempts out of order";
        attempt = a;
      }
      if (std::holds_alternative<RunDue>(e)) {
        EXPECT_NE(outcomes, 0) << "due again before an outcome";
        outcomes = 0;
      } else if (is_outcome(e)) {
        EXPECT_TRUE(outcomes == 0 || std::holds_alternative<RunRetrying>(e))
            << "second outcome " << describe(e);
        ++outcomes;
        ended = !std::holds_alternative<RunRetrying>(e);
      }
    }
    EXPECT_GT(outcomes, 0) << "run left without an outcome";
  }
  return out;
}

// The records of the one run of timer "t" that the case is about (the
// first run id of "t" in the log).
Tags t_run(const std::vector<LogEntry>& entries) {
  std::string run;
  Tags out;
  for (const LogEntry& e : entries) {
    if (event_timer_id(e.event) != "t") continue;
    const std::string id = run_id_of(e.event);
    if (id.empty()) continue;
    if (run.empty()) run = id;
    if (id == run) out.push_back(describe(e.event));
  }
  return out;
}

struct LifecycleCase {
  const char* name;
  Control control;
  Phase phase;
  const char* refusal;  // the control's error, or nullptr when it succeeds
  Tags live;            // t's run in the live log once everything settled
  Tags copy;            // t's run after reopening the copy (empty: not compared)
  TimerState copy_state;
};

void PrintTo(const LifecycleCase& c, std::ostream* os) { *os << c.name; }

const Tags kDropped = {"RUN_DUE", "RUN_FAILED 1", "RUN_DEAD"};
const Tags kCalledOk = {"RUN_DUE", "RUN_STARTED 1", "RUN_SUCCEEDED"};
const Tags kInterrupted = {"RUN_DUE", "RUN_STARTED 1", "RUN_FAILED 1", "RUN_DEAD"};
const Tags kFailedOnce = {"RUN_DUE", "RUN_STARTED 1", "RUN_FAILED 1", "RUN_RETRYING 2"};
const Tags kInterruptedRetry = {"RUN_DUE", "RUN_STARTED 1", "RUN_FAILED 1", "RUN_RETRYING 2"};

const LifecycleCase kCases[] = {
    {"PauseQueued", Control::kPause, Phase::kQueued, nullptr, kDropped, {"RUN_DUE", "RUN_FAILED 1", "RUN_DEAD"},
     TimerState::kPaused},
    {"PauseCalling", Control::kPause, Phase::kCalling, nullptr, kCalledOk, kInterrupted,
     TimerState::kPaused},
    {"PauseSettling", Control::kPause, Phase::kSettling, nullptr, kFailedOnce, kFailedOnce,
     TimerState::kPaused},
    {"PauseRetryPending", Control::kPause, Phase::kRetryPending, nullptr, kFailedOnce, kFailedOnce,
     TimerState::kPaused},
    {"CancelQueued", Control::kCancel, Phase::kQueued, nullptr, kDropped,
     {"RUN_DUE", "RUN_FAILED 1", "RUN_DEAD"}, TimerState::kCancelled},
    {"CancelCalling", Control::kCancel, Phase::kCalling, nullptr, kCalledOk, kInterrupted,
     TimerState::kCancelled},
    {"CancelSettling", Control::kCancel, Phase::kSettling, nullptr, kFailedOnce, kFailedOnce,
     TimerState::kCancelled},
    {"CancelRetryPending", Control::kCancel, Phase::kRetryPending, nullptr, kFailedOnce,
     kFailedOnce, TimerState::kCancelled},
    {"TriggerQueued", Control::kTrigger, Phase::kQueued, "timer is running: t", kCalledOk,
     {"RUN_DUE", "RUN_FAILED 1", "RUN_RETRYING 2"}, TimerState::kOrphaned},
    {"TriggerCalling", Control::kTrigger, Phase::kCalling, "timer is running: t", kCalledOk,
     kInterruptedRetry, TimerState::kOrphaned},
    {"TriggerSettling", Control::kTrigger, Phase::kSettling, "timer is running: t", kFailedOnce,
     kFailedOnce, TimerState::kOrphaned},
    // The pending retry runs now: same run, attempt 2, its new instant
    // recorded first.
    {"TriggerRetryPending", Control::kTrigger, Phase::kRetryPending, nullptr,
     {"RUN_DUE", "RUN_STARTED 1", "RUN_FAILED 1", "RUN_RETRYING 2", "RUN_RETRYING 2", "RUN_DUE",
      "RUN_STARTED 2", "RUN_SUCCEEDED"},
     {},  // the copy may or may not hold the retry's RUN_DUE already
     TimerState::kOrphaned},
    // Dropped by shutdown: recorded to run again at the next start.
    {"ShutdownQueued", Control::kShutdown, Phase::kQueued, nullptr, {"RUN_DUE", "RUN_RETRYING 1"},
     {"RUN_DUE", "RUN_RETRYING 1"}, TimerState::kOrphaned},
    {"ShutdownCalling", Control::kShutdown, Phase::kCalling, nullptr, kCalledOk, kCalledOk,
     TimerState::kOrphaned},
    {"ShutdownSettling", Control::kShutdown, Phase::kSettling, nullptr, kFailedOnce, kFailedOnce,
     TimerState::kOrphaned},
    {"ShutdownRetryPending", Control::kShutdown, Phase::kRetryPending, nullptr, kFailedOnce,
     kFailedOnce, TimerState::kOrphaned},
};

class LifecycleTest : public EngineFixture, public ::testing::WithParamInterface<LifecycleCase> {
 protected:
  // One pool thread, so that a second run waits in the pool's queue.
  void SetUp() override { ::setenv("QUOR_WORKERS", "1", 1); }
  void TearDown() override {
    ::unsetenv("QUOR_WORKERS");
    EngineFixture::TearDown();
  }

  void copy_dir(const std::string& to) {
    for (const char* name : {"quor.aof", "quor.snapshot"}) {
      std::error_code ec;
      std::filesystem::copy_file(dir.file(name), to + "/" + name, ec);
    }
  }
};

TEST_P(LifecycleTest, EveryRunEndsOnceAndNoCallFollowsTheControl) {
  const LifecycleCase& c = GetParam();
  const RetryPolicy retry{3, FixedBackoff{3600}};
  start();
  auto blocker = task({}, "blocker");  // hangs until released
  std::vector<Step> script;
  switch (c.phase) {
    case Phase::kQueued: script = {Step::ok()}; break;
    case Phase::kCalling: script = {Step::hang_ok()}; break;
    case Phase::kSettling: script = {Step::hang_fail("boom")}; break;
    case Phase::kRetryPending: script = {Step::fail("boom"), Step::ok()}; break;
  }
  auto t = task(script, "t");
  ASSERT_TRUE(engine->schedule("t", EverySchedule{3600}, t, retry).ok());
  ASSERT_TRUE(engine->schedule("b", EverySchedule{3600}, blocker).ok());

  // Brings t's run to the phase. For settling, the writer is held so that
  // the outcome waits in its queue when the control comes.
  std::promise<void> let_writer_go;
  std::thread writer_hold;
  LogWriter& log = EngineTestAccess::log(*engine);
  switch (c.phase) {
    case Phase::kQueued:
      ASSERT_TRUE(engine->trigger("b").ok());
      ASSERT_TRUE(blocker->wait_running(1));
      ASSERT_TRUE(engine->trigger("t").ok());
      ASSERT_TRUE(eventually([&] { return t_run(log_entries(dir.path())) == Tags{"RUN_DUE"}; }));
      break;
    case Phase::kCalling:
      ASSERT_TRUE(engine->trigger("t").ok());
      ASSERT_TRUE(t->wait_running(1));
      // The call does not wait for its RUN_STARTED; the crash below comes
      // once it is in.
      ASSERT_TRUE(eventually(
          [&] { return t_run(log_entries(dir.path())) == Tags{"RUN_DUE", "RUN_STARTED 1"}; }));
      break;
    case Phase::kSettling: {
      ASSERT_TRUE(engine->trigger("t").ok());
      ASSERT_TRUE(t->wait_running(1));
      std::promise<void> held;
      auto go = let_writer_go.get_future().share();
      writer_hold = std::thread([&log, &held, go] {
        EXPECT_TRUE(log.exclusive([&](std::unique_ptr<Aof>&) {
                         held.set_value();
                         go.wait();
                         return ok_status();
                       })
                        .ok());
      });
      held.get_future().wait();
      t->release();
      ASSERT_TRUE(eventually([&] { return log.queued() == 2; }));  // the hold, the outcome
      break;
    }
    case Phase::kRetryPending:
      ASSERT_TRUE(engine->trigger("t").ok());
      ASSERT_TRUE(eventually([&] {
        return status("t").state == TimerState::kRetrying && EngineTestAccess::in_flight(*engine) == 0;
      }));
      break;
  }

  // The control; the calls made so far are all it may have let through.
  Status result;
  std::thread shutdown_thread;
  auto run_control = [&] {
    auto status_of = [](const Result<TimerStatus>& r) { return r.ok() ? ok_status() : Status(r.error()); };
    switch (c.control) {
      case Control::kPause: result = status_of(engine->pause("t")); break;
      case Control::kCancel: result = status_of(engine->cancel("t")); break;
      case Control::kTrigger: result = engine->trigger("t"); break;
      case Control::kShutdown:
        shutdown_thread = std::thread([&] { result = engine->shutdown(kDeadline); });
        ASSERT_TRUE(eventually([&] { return EngineTestAccess::stopping(*engine); }));
        break;
    }
  };
  if (c.phase == Phase::kSettling &&
      (c.control == Control::kPause || c.control == Control::kCancel)) {
    // The control's record queues behind the outcome; then both go through.
    std::thread control(run_control);
    EXPECT_TRUE(eventually([&] { return log.queued() == 3; }));
    let_writer_go.set_value();
    control.join();
  } else {
    run_control();
    if (c.phase == Phase::kSettling) let_writer_go.set_value();
  }
  const size_t t_calls = t->calls().size();
  if (writer_hold.joinable()) writer_hold.join();

  // A crash right now: a copy of the directory, reopened below.
  TempDir copy;
  if (c.control != Control::kShutdown) copy_dir(copy.path());

  for (auto& task : tasks) task->release();
  if (shutdown_thread.joinable()) shutdown_thread.join();
  if (c.refusal != nullptr) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), c.refusal);
  } else {
    EXPECT_TRUE(result.ok()) << result.error().message();
  }
  // trigger forbids no call: a refused one leaves the queued run to go on.
  const bool may_call = c.control == Control::kTrigger;
  ASSERT_TRUE(eventually([&] {
    return EngineTestAccess::in_flight(*engine) == 0 &&
           t_run(log_entries(dir.path())) == c.live;
  })) << ::testing::PrintToString(t_run(log_entries(dir.path())));
  if (!may_call) {
    EXPECT_EQ(t->calls().size(), t_calls) << "called after the control returned";
  }
  check_runs(log_entries(dir.path()), "live");
  if (c.control == Control::kShutdown) copy_dir(copy.path());
  close();

  // The copy: every open run is closed out, the timer keeps its state.
  auto reopened = Engine::open(copy.path(), &fs);
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  auto entries = log_entries(copy.path());
  check_runs(entries, "copy");
  if (!c.copy.empty()) {
    EXPECT_EQ(t_run(entries), c.copy);
  }
  EXPECT_EQ((*reopened)->status("t")->state, c.copy_state);
  EXPECT_FALSE((*reopened)->status("t")->next_run_at.has_value());
}

INSTANTIATE_TEST_SUITE_P(ControlsByPhase, LifecycleTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A run dropped by shutdown runs at the next start: same run id, same
// attempt, at once.
TEST_F(EngineFixture, RunDroppedByShutdownRunsAtTheNextStart) {
  ::setenv("QUOR_WORKERS", "1", 1);
  start();
  ::unsetenv("QUOR_WORKERS");
  auto blocker = task({}, "blocker");
  auto t = task({Step::ok()}, "t");
  ASSERT_TRUE(engine->schedule("t", EverySchedule{3600}, t).ok());
  ASSERT_TRUE(engine->schedule("b", EverySchedule{3600}, blocker).ok());
  ASSERT_TRUE(engine->trigger("b").ok());
  ASSERT_TRUE(blocker->wait_running(1));
  ASSERT_TRUE(engine->trigger("t").ok());
  ASSERT_TRUE(eventually([&] { return t_run(log_entries(dir.path())) == Tags{"RUN_DUE"}; }));
  std::thread stopper([&] { EXPECT_TRUE(engine->shutdown(kDeadline).ok()); });
  ASSERT_TRUE(eventually([&] { return EngineTestAccess::stopping(*engine); }));
  blocker->release();
  stopper.join();
  EXPECT_TRUE(t->calls().empty());
  close();

  start();
  auto again = task({Step::ok()}, "t");
  ASSERT_TRUE(engine->schedule("t", EverySchedule{3600}, again).ok());
  ASSERT_TRUE(again->wait_calls(1));
  ASSERT_TRUE(wait_last_status("t", "OK"));
  EXPECT_EQ(t_run(log_entries(dir.path())),
            (Tags{"RUN_DUE", "RUN_RETRYING 1", "RUN_DUE", "RUN_STARTED 1", "RUN_SUCCEEDED"}));
  check_runs(log_entries(dir.path()), "restarted");
}

}  // namespace
}  // namespace quor
