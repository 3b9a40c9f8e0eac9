// status() and list() read the rows the engine publishes after each change:
// they answer while the engine lock is held elsewhere, and what they show
// is what the state holds once the engine is quiet.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "core/engine/core.h"
#include "core/engine/engine.h"
#include "engine_fixtures.h"

namespace quor {
namespace {

using namespace testing_util;

class StatusBoardTest : public EngineFixture {
 protected:
  // Every timer's published status equals the one the state gives now,
  // and list() equals the list the state gives.
  void expect_board_matches_state() {
    auto core = EngineTestAccess::core(*engine);
    std::vector<TimerStatus> live;
    {
      MutexLock lk(core->mu);  // readers of the board do not need it
      for (const auto& [id, st] : core->state.states) {
        EXPECT_EQ(engine->status(id), status_of(core->state, id)) << id;
      }
      for (const auto& [id, spec] : core->state.specs) {
        if (auto st = status_of(core->state, id)) live.push_back(*st);
      }
    }
    std::sort(live.begin(), live.end(),
              [](const TimerStatus& a, const TimerStatus& b) { return a.id < b.id; });
    EXPECT_EQ(engine->list(), live);
  }
};

TEST_F(StatusBoardTest, StatusAndListAnswerWhileTheEngineLockIsHeld) {
  start();
  ASSERT_TRUE(engine->schedule("a", EverySchedule{3600}, task()).ok());
  auto core = EngineTestAccess::core(*engine);
  std::optional<TimerStatus> got;
  std::vector<TimerStatus> all;
  std::atomic<bool> answered{false};
  core->mu.lock();  // as a preempted run-path thread would hold it
  std::thread reader([&] {
    got = engine->status("a");
    all = engine->list();
    answered = true;
  });
  const bool in_time = eventually([&] { return answered.load(); });
  core->mu.unlock();
  reader.join();
  EXPECT_TRUE(in_time);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->state, TimerState::kScheduled);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id, "a");
}

// Every path that changes what a status shows publishes it: schedule,
// runs that succeed, fail and retry, or die, the operator controls, and
// the open (which marks stored timers orphaned).
TEST_F(StatusBoardTest, PublishedRowsMatchTheStateAfterEveryKindOfChange) {
  start();
  ASSERT_TRUE(engine->schedule("ok", EverySchedule{3600}, task({Step::ok()})).ok());
  ASSERT_TRUE(engine->schedule("retry", EverySchedule{3600}, task({Step::fail("boom")})).ok());
  ASSERT_TRUE(engine->schedule("dead", AtSchedule{*Instant::now().add_seconds(3600)},
                               task({Step::fail("gone")}), RetryPolicy::default_policy(1))
                  .ok());
  ASSERT_TRUE(engine->schedule("trig", EverySchedule{3600}, task({Step::ok()})).ok());
  for (const char* id : {"paused", "cancelled", "resumed"}) {
    ASSERT_TRUE(engine->schedule(id, EverySchedule{3600}, task()).ok());
  }
  expect_board_matches_state();

  for (const char* id : {"ok", "retry", "dead"}) EngineTestAccess::fire_now(*engine, id);
  ASSERT_TRUE(engine->trigger("trig").ok());
  ASSERT_TRUE(engine->pause("paused").ok());
  ASSERT_TRUE(engine->cancel("cancelled").ok());
  ASSERT_TRUE(engine->pause("resumed").ok());
  ASSERT_TRUE(engine->resume("resumed").ok());
  ASSERT_TRUE(wait_last_status("ok", "OK"));
  ASSERT_TRUE(wait_last_status("retry", "FAILED: boom"));
  ASSERT_TRUE(wait_last_status("dead", "DEAD"));
  ASSERT_TRUE(wait_last_status("trig", "OK"));
  EXPECT_EQ(status("retry").state, TimerState::kRetrying);
  expect_board_matches_state();

  close();
  open();  // not started: the stored timers are orphaned until bound again
  ASSERT_TRUE(engine);
  EXPECT_EQ(status("ok").state, TimerState::kOrphaned);
  expect_board_matches_state();
}

}  // namespace
}  // namespace quor
