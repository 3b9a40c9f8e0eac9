// The run path without waits: pool threads never sync the log themselves,
// and a run's call starts only once its RUN_DUE is durable.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "core/engine/engine.h"
#include "core/storage/store.h"
#include "engine_fixtures.h"

namespace quor {
namespace {

using namespace testing_util;

// Checks at every call that the run's RUN_DUE is within the synced part of
// the log, and notes the thread it ran on.
class DurableDueTask : public TaskFunction {
 public:
  DurableDueTask(FaultFs& fs, std::string log_path) : fs_(fs), log_path_(std::move(log_path)) {}
  std::string name() const override { return "durable"; }
  CallOutcome call(const std::string&, const std::string& run_id) override {
    const uint64_t durable = fs_.durable_size(log_path_);
    std::ifstream in(log_path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string synced = ss.str().substr(0, durable);
    const bool due_durable = synced.find("\"RUN_DUE\"") != std::string::npos &&
                             synced.find(run_id) != std::string::npos;
    std::lock_guard<std::mutex> lk(mu_);
    ++calls_;
    if (!due_durable) ++early_;
    threads_.insert(std::this_thread::get_id());
    return std::nullopt;
  }
  int calls() {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }
  int early() {
    std::lock_guard<std::mutex> lk(mu_);
    return early_;
  }
  std::set<std::thread::id> threads() {
    std::lock_guard<std::mutex> lk(mu_);
    return threads_;
  }

 private:
  FaultFs& fs_;
  const std::string log_path_;
  std::mutex mu_;
  int calls_ = 0;                       // guarded by mu_
  int early_ = 0;                       // guarded by mu_
  std::set<std::thread::id> threads_;   // guarded by mu_
};

using RunPathTest = EngineFixture;

TEST_F(RunPathTest, BurstRunsStartAfterTheirDueIsDurableAndPoolThreadsNeverSync) {
  ASSERT_TRUE(open());
  auto fn = std::make_shared<DurableDueTask>(fs, dir.file("quor.aof"));
  constexpr int kTimers = 300;
  schedule_burst(kTimers, fn);
  ASSERT_TRUE(engine->start().ok());
  ASSERT_TRUE(eventually([&] {
    return fn->calls() == kTimers && EngineTestAccess::in_flight(*engine) == 0;
  }));
  EXPECT_EQ(fn->early(), 0) << "calls started before their RUN_DUE was synced";
  const std::set<std::thread::id> syncers = fs.sync_threads();
  for (const auto& id : fn->threads()) {
    EXPECT_EQ(syncers.count(id), 0u) << "a pool thread synced the log";
  }
  // Every run settled, as a replay sees it too.
  for (int i = 0; i < kTimers; ++i) {
    EXPECT_EQ(status("t" + std::to_string(i)).last_status, "OK");
  }
  auto replayed = recover(fs, dir.path());
  ASSERT_TRUE(replayed.ok());
  EXPECT_TRUE(replayed->state == EngineTestAccess::persistent_state(*engine));
}

// Notes when each timer's run called it.
class StampTask : public TaskFunction {
 public:
  std::string name() const override { return "stamp"; }
  CallOutcome call(const std::string& timer_id, const std::string&) override {
    const Instant now = Instant::now();
    std::lock_guard<std::mutex> lk(mu_);
    called_.emplace(timer_id, now);
    return std::nullopt;
  }
  std::map<std::string, Instant> called() {
    std::lock_guard<std::mutex> lk(mu_);
    return called_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Instant> called_;  // guarded by mu_
};

// Entries due a fraction of a millisecond apart leave the heap together at
// the loop's coarser wake-ups; none of them may start before its own due
// instant, and none is lost.
TEST_F(RunPathTest, RunsDueCloseTogetherNeverStartBeforeTheirDueInstant) {
  ASSERT_TRUE(open());
  auto fn = std::make_shared<StampTask>();
  constexpr int kTimers = 60;
  std::map<std::string, Instant> dues;
  for (int64_t lead_ms = 300;; lead_ms *= 2) {
    const Instant base = Instant::now().add_millis(lead_ms).value();
    dues.clear();
    for (int i = 0; i < kTimers; ++i) {
      const std::string id = "t" + std::to_string(i);
      dues[id] = base.add_nanos(i * 300000).value();  // 0.3 ms apart
      ASSERT_TRUE(engine->schedule(id, AtSchedule{dues[id]}, fn).ok());
    }
    if (Instant::now() < base) break;
  }
  ASSERT_TRUE(engine->start().ok());
  ASSERT_TRUE(eventually([&] { return fn->called().size() == static_cast<size_t>(kTimers); }));
  for (const auto& [id, at] : fn->called()) {
    EXPECT_GE(at, dues[id]) << id << " started before its due instant";
  }
}

}  // namespace
}  // namespace quor
