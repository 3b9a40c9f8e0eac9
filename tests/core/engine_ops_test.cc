// The operator controls: pause, resume, cancel, trigger, next fires and
// describe, and how paused and cancelled timers survive a reopen and a
// later schedule().
#include <gtest/gtest.h>

#include "core/engine/engine.h"
#include "engine_fixtures.h"

namespace quor {
namespace {

using namespace testing_util;
using Tags = std::vector<std::string>;

// Records which attempt every call was, and whether it was the last.
class AttemptTask : public TaskFunction {
 public:
  // The call outcome is fixed at construction. The test below passes a string, which makes every
  // attempt fail, as the timer reaching the dead state shows.
  explicit AttemptTask(CallOutcome outcome) : outcome_(std::move(outcome)) {}
  std::string name() const override { return "attempts"; }
  // call() records nothing; only call_attempt adds to seen_.
  CallOutcome call(const std::string&, const std::string&) override { return outcome_; }
  CallOutcome call_attempt(const std::string&, const std::string&,
                           const RunAttempt& attempt) override {
    // The engine calls in from a pool thread while the test reads seen(), so both sides take mu_.
    std::lock_guard<std::mutex> lk(mu_);
    seen_.emplace_back(attempt.number, attempt.last);
    return outcome_;
  }
  // Returns a copy taken under the lock, so the caller can read it while calls go on.
  std::vector<std::pair<uint32_t, bool>> seen() {
    std::lock_guard<std::mutex> lk(mu_);
    return seen_;
  }

 private:
  const CallOutcome outcome_;
  std::mutex mu_;
  std::vector<std::pair<uint32_t, bool>> seen_;  // guarded by mu_
};

using EngineOpsTest = EngineFixture;

// Every control returns the same not-found message, and the empty log shows that none of them
// appended a record.
TEST_F(EngineOpsTest, UnknownTimerIsNotFoundEverywhere) {
  open();
  const std::string msg = "timer not found: nope";
  EXPECT_EQ(engine->pause("nope").error().message(), msg);
  EXPECT_EQ(engine->resume("nope").error().message(), msg);
  EXPECT_EQ(engine->cancel("nope").error().message(), msg);
  EXPECT_EQ(engine->trigger("nope").error().message(), msg);
  EXPECT_EQ(engine->next_fires("nope", 5).error().message(), msg);
  EXPECT_EQ(engine->describe("nope").error().message(), msg);
  EXPECT_EQ(log_tags(dir.path()), Tags{});
}

TEST_F(EngineOpsTest, PauseDisarmsAndResumeArmsFromNow) {
  start();
  ASSERT_TRUE(engine->schedule("t", EverySchedule{3600}, task()).ok());
  // Adds a second due entry carrying a run id, as a pending retry would have. At Instant::max it
  // cannot fire during the test, and the count of 2 covers it plus the regular fire.
  EngineTestAccess::push(*engine, DueEntry{"t", std::string("run_x"), Instant::max(), 2});
  ASSERT_EQ(engine->due_entry_count(), 2u);

  auto paused = engine->pause("t");
  ASSERT_TRUE(paused.ok());
  EXPECT_EQ(paused->state, TimerState::kPaused);
  EXPECT_FALSE(paused->next_run_at.has_value());
  EXPECT_EQ(engine->due_entry_count(), 0u);  // regular and retry entries both gone
  ASSERT_TRUE(engine->pause("t").ok());      // again: nothing appended
  EXPECT_EQ(log_tags(dir.path()), (Tags{"TIMER_CREATED", "TIMER_PAUSED"}));

  const Instant before = Instant::now();
  auto resumed = engine->resume("t");
  ASSERT_TRUE(resumed.ok());
  EXPECT_EQ(resumed->state, TimerState::kScheduled);
  ASSERT_TRUE(resumed->next_run_at.has_value());
  // Resume arms from the moment of resuming, so the next fire is at least an hour after before.
  EXPECT_GE(*resumed->next_run_at, before.add_seconds(3600).value());
  EXPECT_EQ(engine->due_entry_count(), 1u);
  // Resuming a timer that is not paused changes nothing.
  ASSERT_TRUE(engine->resume("t").ok());
  EXPECT_EQ(engine->due_entry_count(), 1u);
  EXPECT_EQ(log_tags(dir.path()), (Tags{"TIMER_CREATED", "TIMER_PAUSED", "TIMER_RESUMED"}));
}

// The entry is pushed after the pause, as the loop would hold it had it been taken just before;
// the run must be skipped because the timer is paused.
TEST_F(EngineOpsTest, EntryTakenBeforeThePauseDoesNotRun) {
  start();
  auto paused_task = task({Step::ok()});
  auto sentinel = task({Step::ok()});
  ASSERT_TRUE(engine->schedule("p", EverySchedule{3600}, paused_task).ok());
  ASSERT_TRUE(engine->schedule("s", EverySchedule{3600}, sentinel).ok());
  ASSERT_TRUE(engine->pause("p").ok());
  // As if the loop had taken p's entry just before the pause.
  EngineTestAccess::push(*engine, DueEntry{"p", std::nullopt, Instant::now(), 1});
  // Triggering s and waiting for its call, then for idle(), gives the loop a pass over the queue
  // that holds p's entry before the check.
  ASSERT_TRUE(engine->trigger("s").ok());
  ASSERT_TRUE(sentinel->wait_calls(1));
  ASSERT_TRUE(idle());
  EXPECT_TRUE(paused_task->calls().empty());
  EXPECT_EQ(status("p").state, TimerState::kPaused);
}

TEST_F(EngineOpsTest, RunInFlightSettlesButDoesNotReviveAPausedTimer) {
  start();
  auto t = task({Step::hang_fail("boom")});
  ASSERT_TRUE(engine->schedule("t", EverySchedule{3600}, t, RetryPolicy{3, FixedBackoff{0}}).ok());
  ASSERT_TRUE(engine->trigger("t").ok());
  ASSERT_TRUE(t->wait_running(1));
  // The pause lands while the call hangs, so TIMER_PAUSED is logged between RUN_STARTED and the
  // failure, as the expected tags show.
  ASSERT_TRUE(engine->pause("t").ok());
  t->release();
  ASSERT_TRUE(idle());
  TimerStatus s = status("t");
  EXPECT_EQ(s.state, TimerState::kPaused);
  // The failure ends the run: a paused timer gets no retry.
  EXPECT_EQ(s.last_status, "DEAD");
  EXPECT_EQ(log_tags(dir.path()), (Tags{"TIMER_CREATED", "RUN_DUE", "RUN_STARTED 1", "TIMER_PAUSED",
                                        "RUN_FAILED 1", "RUN_DEAD"}));
  EXPECT_FALSE(s.next_run_at.has_value());
  EXPECT_EQ(engine->due_entry_count(), 0u);  // no retry, no regular fire
  EXPECT_EQ(t->calls().size(), 1u);

  close();
  open();  // replay agrees
  EXPECT_EQ(status("t").state, TimerState::kPaused);
}

TEST_F(EngineOpsTest, CancelIsTerminalUntilTheDefinitionChanges) {
  start();
  ASSERT_TRUE(engine->schedule("t", EverySchedule{3600}, task()).ok());
  auto cancelled = engine->cancel("t");
  ASSERT_TRUE(cancelled.ok());
  EXPECT_EQ(cancelled->state, TimerState::kCancelled);
  EXPECT_EQ(engine->due_entry_count(), 0u);
  ASSERT_TRUE(engine->cancel("t").ok());  // again: nothing appended

  EXPECT_EQ(engine->resume("t").error().message(), "timer is cancelled: t");
  EXPECT_EQ(engine->pause("t").error().message(), "timer is cancelled: t");
  EXPECT_EQ(engine->trigger("t").error().message(), "timer is cancelled: t");

  // The same definition binds but leaves it cancelled and unarmed.
  ASSERT_TRUE(engine->schedule("t", EverySchedule{3600}, task()).ok());
  EXPECT_EQ(status("t").state, TimerState::kCancelled);
  EXPECT_EQ(engine->due_entry_count(), 0u);
  // Only two records: the unchanged schedule() wrote nothing.
  EXPECT_EQ(log_tags(dir.path()), (Tags{"TIMER_CREATED", "TIMER_CANCELLED"}));

  // A changed one revives it.
  ASSERT_TRUE(engine->schedule("t", EverySchedule{60}, task()).ok());
  EXPECT_EQ(status("t").state, TimerState::kScheduled);
  EXPECT_TRUE(status("t").next_run_at.has_value());
  EXPECT_EQ(engine->due_entry_count(), 1u);
  // The changed interval writes TIMER_UPDATED and then TIMER_RESUMED, which takes the timer out of
  // the cancelled state and arms it.
  EXPECT_EQ(log_tags(dir.path()),
            (Tags{"TIMER_CREATED", "TIMER_CANCELLED", "TIMER_UPDATED", "TIMER_RESUMED"}));
}

TEST_F(EngineOpsTest, PausedAndCancelledSurviveReopenAndStayUnarmedWhenBound) {
  open();
  for (const char* id : {"p", "c", "o"}) {
    ASSERT_TRUE(engine->schedule(id, EverySchedule{3600}, task()).ok());
  }
  ASSERT_TRUE(engine->pause("p").ok());
  ASSERT_TRUE(engine->cancel("c").ok());
  close();

  // After the reopen no function is bound, so the untouched timer o is orphaned, while p and c
  // keep their states from the log.
  open();
  EXPECT_EQ(status("p").state, TimerState::kPaused);
  EXPECT_EQ(status("c").state, TimerState::kCancelled);
  EXPECT_EQ(status("o").state, TimerState::kOrphaned);
  // An orphaned timer refuses trigger for want of a function, and a paused one refuses it for
  // being paused.
  EXPECT_EQ(engine->trigger("o").error().message(), "no function bound: o");
  EXPECT_EQ(engine->trigger("p").error().message(), "timer is paused: p");

  for (const char* id : {"p", "c", "o"}) {
    ASSERT_TRUE(engine->schedule(id, EverySchedule{3600}, task()).ok());
  }
  EXPECT_EQ(status("p").state, TimerState::kPaused);
  // Binding records the function's name even though the timer stays paused and unarmed.
  EXPECT_EQ(status("p").fn_name, "job");
  EXPECT_FALSE(status("p").next_run_at.has_value());
  EXPECT_EQ(status("c").state, TimerState::kCancelled);
  EXPECT_EQ(status("o").state, TimerState::kScheduled);
  EXPECT_EQ(engine->due_entry_count(), 1u);  // only "o"

  ASSERT_TRUE(engine->resume("p").ok());  // bound now: armed
  EXPECT_TRUE(status("p").next_run_at.has_value());
  EXPECT_EQ(engine->due_entry_count(), 2u);
}

// Trigger runs the timer at once and the regular chain is re-armed after it, so one call and one
// due entry remain.
TEST_F(EngineOpsTest, TriggerRunsOnceNowInPlaceOfTheNextFire) {
  start();
  auto t = task({Step::ok()});
  ASSERT_TRUE(engine->schedule("t", EverySchedule{3600}, t).ok());
  ASSERT_TRUE(engine->trigger("t").ok());
  ASSERT_TRUE(t->wait_calls(1));
  ASSERT_TRUE(eventually([&] { return status("t").last_status == std::optional<std::string>("OK"); }));
  ASSERT_TRUE(idle());
  EXPECT_EQ(t->calls().size(), 1u);
  EXPECT_EQ(engine->due_entry_count(), 1u);  // re-armed once, not twice
  Tags tags = log_tags(dir.path());
  EXPECT_EQ(tags, (Tags{"TIMER_CREATED", "RUN_DUE", "RUN_STARTED 1", "RUN_SUCCEEDED"}));
}

TEST_F(EngineOpsTest, ResumedTimerStartsItsAttemptsAfresh) {
  start();
  // Two attempts are allowed, so a second failure counted as attempt 2 would kill the run; the
  // failed attempts logged as 1, 1 show that resume reset the count.
  auto t = task({Step::fail("one"), Step::fail("two")});
  ASSERT_TRUE(engine->schedule("t", EverySchedule{3600}, t, RetryPolicy{2, FixedBackoff{3600}})
                  .ok());
  ASSERT_TRUE(engine->trigger("t").ok());
  ASSERT_TRUE(eventually([&] { return status("t").state == TimerState::kRetrying; }));
  ASSERT_TRUE(engine->pause("t").ok());
  ASSERT_TRUE(engine->resume("t").ok());
  ASSERT_TRUE(engine->trigger("t").ok());
  ASSERT_TRUE(t->wait_calls(2));
  // Attempt 1 again, so a retry is still due rather than a dead run.
  ASSERT_TRUE(eventually([&] { return status("t").state == TimerState::kRetrying; }));
  ASSERT_TRUE(idle());
  auto entries = log_entries(dir.path());
  std::vector<uint32_t> failed;
  for (const auto& e : entries) {
    if (auto* f = std::get_if<RunFailed>(&e.event)) failed.push_back(f->attempt);
  }
  EXPECT_EQ(failed, (std::vector<uint32_t>{1, 1}));
}

// Two attempts are allowed: the first reports last as false and the second as true, after which
// the run dies.
TEST_F(EngineOpsTest, AttemptsKnowWhetherTheyAreTheLast) {
  start();
  auto t = std::make_shared<AttemptTask>(std::string("nope"));
  ASSERT_TRUE(engine->schedule("t", AtSchedule{Instant::now()}, t, RetryPolicy{2, FixedBackoff{0}})
                  .ok());
  ASSERT_TRUE(engine->trigger("t").ok());
  ASSERT_TRUE(eventually([&] { return status("t").state == TimerState::kDead; }));
  EXPECT_EQ(t->seen(), (std::vector<std::pair<uint32_t, bool>>{{1, false}, {2, true}}));
}

TEST_F(EngineOpsTest, NextFiresFollowTheDefinition) {
  open();
  // A quarter-hour cron, so each fire is 900 s after the previous one.
  ASSERT_TRUE(engine->schedule("q", CronSchedule{"*/15 * * * *"}, task()).ok());
  auto fires = engine->next_fires("q", 4);
  ASSERT_TRUE(fires.ok());
  ASSERT_EQ(fires->size(), 4u);
  for (size_t i = 1; i < fires->size(); ++i) {
    EXPECT_EQ((*fires)[i - 1].millis_until((*fires)[i]), 15 * 60 * 1000);
  }
  // The first fire falls on a multiple of 900 Unix seconds, that is, on a quarter hour.
  EXPECT_EQ((*fires)[0].unix_seconds() % 900, 0);

  ASSERT_TRUE(engine->schedule("once", AtSchedule{Instant::now().add_seconds(60).value()}, task())
                  .ok());
  EXPECT_EQ(engine->next_fires("once", 5)->size(), 1u);

  // schedule() stores an invalid cron or timezone without complaint; the error only comes from
  // next_fires, which has to evaluate the schedule.
  ASSERT_TRUE(engine->schedule("bad", CronSchedule{"61 * * * *"}, task()).ok());
  EXPECT_EQ(engine->next_fires("bad", 5).error().kind(), ErrorKind::kInvalidCron);
  ASSERT_TRUE(engine->schedule("zone", EverySchedule{60}, task(), std::nullopt, "Mars/Base").ok());
  EXPECT_EQ(engine->next_fires("zone", 5).error().message(), "invalid timezone: Mars/Base");

  // Counts outside 1 to 1000 are refused, and both ends are inclusive, as the 1000 below succeeds.
  for (uint32_t count : {0u, 1001u}) {
    EXPECT_EQ(engine->next_fires("q", count).error().message(),
              "count must be between 1 and 1000");
  }
  EXPECT_EQ(engine->next_fires("q", 1000)->size(), 1000u);
  // describe returns the stored schedule, compared as a Schedule variant.
  EXPECT_EQ(engine->describe("q")->schedule, Schedule(CronSchedule{"*/15 * * * *"}));
}

TEST_F(EngineOpsTest, NextFiresStartAtTheArmedFireWithThePendingRetryInPlace) {
  start();
  // Fails once: the retry (fixed 600 s) comes before the regular fire an
  // hour after the run.
  auto t = task({Step::fail("boom")});
  // After the failure, the retry is armed 600 s after last_run_at and takes the first place in
  // next_fires; the regular chain follows an hour after the run, then hourly.
  ASSERT_TRUE(engine->schedule("t", EverySchedule{3600}, t, RetryPolicy{3, FixedBackoff{600}})
                  .ok());
  ASSERT_TRUE(engine->trigger("t").ok());
  ASSERT_TRUE(eventually([&] { return status("t").state == TimerState::kRetrying; }));
  ASSERT_TRUE(idle());
  const TimerStatus st = status("t");
  ASSERT_TRUE(st.next_run_at && st.last_run_at);
  EXPECT_TRUE(st.next_is_retry);
  // The retry is exactly 600 000 ms after the last run.
  EXPECT_EQ(st.last_run_at->millis_until(*st.next_run_at), 600 * 1000);

  auto fires = engine->next_fires("t", 3);
  ASSERT_TRUE(fires.ok());
  ASSERT_EQ(fires->size(), 3u);
  EXPECT_EQ((*fires)[0], *st.next_run_at);
  // The regular chain counts from the run's end, not from now.
  EXPECT_NEAR(static_cast<double>(st.last_run_at->millis_until((*fires)[1])), 3600e3, 1000);
  EXPECT_EQ((*fires)[1].millis_until((*fires)[2]), 3600 * 1000);
}

// The refusal comes before anything is stored: there is no status for hot and the log is empty.
TEST_F(EngineOpsTest, ZeroIntervalIsRefusedAndNothingIsStored) {
  start();
  Status s = engine->schedule("hot", EverySchedule{0}, task());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorKind::kInvalidArgument);
  EXPECT_EQ(s.error().message(), "every must be a positive duration: 0s");
  EXPECT_FALSE(engine->status("hot").has_value());
  EXPECT_TRUE(log_entries(dir.path()).empty());
}

}  // namespace
}  // namespace quor
