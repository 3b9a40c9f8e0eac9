// Run policies through the engine: overlap (skip, queue, allow) against a
// slow run for each recurring schedule kind, several runs of one timer in
// flight meeting the lifecycle (close-out at open, pause, shutdown,
// retries), and timeouts. Time is moved by hand: a fire is made due by
// putting its entry at a chosen instant, a deadline by expiring it.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <set>

#include "core/engine/core.h"
#include "core/engine/engine.h"
#include "core/engine/run.h"
#include "core/schedule/next_fire.h"
#include "engine_fixtures.h"

namespace quor {
namespace {

using namespace testing_util;
using Tags = std::vector<std::string>;

// A scripted task that also counts what the engine tells it about
// timeouts.
class TimedTask : public ScriptedTask {
 public:
  using ScriptedTask::ScriptedTask;
  void interrupt(const std::string&, const std::string&, const RunAttempt& attempt) override {
    EXPECT_TRUE(attempt.deadline);
    ++interrupts;
  }
  void late_return(const std::string&, const std::string&, const RunAttempt&,
                   const CallOutcome&) override {
    ++late_returns;
  }
  CallOutcome call_attempt(const std::string& timer_id, const std::string& run_id,
                           const RunAttempt& attempt) override {
    {
      std::lock_guard<std::mutex> lk(mu);
      attempts.push_back(attempt);
    }
    return call(timer_id, run_id);
  }
  std::vector<RunAttempt> seen() {
    std::lock_guard<std::mutex> lk(mu);
    return attempts;
  }
  std::atomic<int> interrupts{0};
  std::atomic<int> late_returns{0};

 private:
  std::mutex mu;
  std::vector<RunAttempt> attempts;
};

// Each run id's records, in log order, for one timer.
std::map<std::string, Tags> runs_of(const std::vector<LogEntry>& entries, const std::string& id) {
  std::map<std::string, Tags> out;
  for (const LogEntry& e : entries) {
    if (event_timer_id(e.event) != id) continue;
    if (const std::string run = run_id_of(e.event); !run.empty()) {
      out[run].push_back(describe(e.event));
    }
  }
  return out;
}

std::string failure_text(const std::vector<LogEntry>& entries) {
  for (const LogEntry& e : entries) {
    if (auto* f = std::get_if<RunFailed>(&e.event)) return f->error;
  }
  return "";
}

// The last whole minute at or before now: a cron "* * * * *" fire.
Instant minute_floor(Instant t) {
  CivilTime c = t.to_civil();
  c.second = 0;
  c.nanos = 0;
  return *Instant::from_civil(c);
}

SchedulePolicy policy_of(Overlap overlap, std::optional<uint64_t> timeout = std::nullopt) {
  SchedulePolicy p;
  p.overlap = overlap;
  p.timeout_seconds = timeout;
  return p;
}

class RunPolicyTest : public EngineFixture {
 protected:
  std::shared_ptr<TimedTask> timed(std::vector<Step> script = {}) {
    auto t = std::make_shared<TimedTask>(std::move(script));
    tasks.push_back(t);
    return t;
  }
  // Gives the timer a policy as a definition would carry it.
  void set_policy(const std::string& id, SchedulePolicy policy) {
    auto core = EngineTestAccess::core(*engine);
    MutexLock lk(core->mu);
    core->state.specs.at(id).policy = policy;
  }
  // Makes the timer's armed fire due at `at` (in the past), as if its time
  // had come then.
  // A jittered fire also carries its nominal instant.
  void fire_at(const std::string& id, Instant at, std::optional<Instant> nominal = std::nullopt) {
    auto core = EngineTestAccess::core(*engine);
    {
      MutexLock lk(core->mu);
      core->heap.remove_regular(id);
      core->state.next_runs[id] = at;
      core->heap.push(DueEntry{id, std::nullopt, at, 1, nominal});
    }
    core->wake.notify_one();
  }
  std::optional<Instant> armed(const std::string& id) {
    auto core = EngineTestAccess::core(*engine);
    MutexLock lk(core->mu);
    auto it = core->state.next_runs.find(id);
    return it == core->state.next_runs.end() ? std::nullopt : std::optional<Instant>(it->second);
  }
  size_t held(const std::string& id) {
    auto core = EngineTestAccess::core(*engine);
    MutexLock lk(core->mu);
    auto it = core->held.find(id);
    return it == core->held.end() ? 0 : it->second.size();
  }
  // Moves every deadline of a call in flight to now.
  void expire_deadlines() {
    auto core = EngineTestAccess::core(*engine);
    {
      MutexLock lk(core->mu);
      for (auto& [no, call] : core->timed_calls) call.attempt.deadline = Instant::min();
    }
    core->wake.notify_one();
  }
  size_t timed_calls() {
    auto core = EngineTestAccess::core(*engine);
    MutexLock lk(core->mu);
    return core->timed_calls.size();
  }
  bool log_has(const std::string& tag, size_t n) {
    return eventually([&] {
      auto tags = log_tags(dir.path());
      return static_cast<size_t>(std::count(tags.begin(), tags.end(), tag)) >= n;
    });
  }
  // Starts the engine with timer "t" under "allow" and two of its runs in
  // flight, each calling the next step of `script`.
  std::shared_ptr<TimedTask> two_allowed_runs(std::vector<Step> script) {
    start();
    auto t = timed(std::move(script));
    EXPECT_TRUE(engine->schedule("t", EverySchedule{3600}, t).ok());
    set_policy("t", policy_of(Overlap::kAllow));
    EngineTestAccess::fire_now(*engine, "t");
    EXPECT_TRUE(t->wait_running(1));
    fire_at("t", Instant::now());
    EXPECT_TRUE(t->wait_running(2));
    return t;
  }
};

// ---- overlap × slow run × schedule kind ----

struct OverlapCase {
  const char* name;
  Overlap overlap;
  bool cron;  // else every 3600 s
};
void PrintTo(const OverlapCase& c, std::ostream* os) { *os << c.name; }

class OverlapTest : public RunPolicyTest, public ::testing::WithParamInterface<OverlapCase> {};

// One slow run; while it is in flight two more fires come due. skip: no
// fire is armed during the run (none comes due), and cron fires that fell
// inside the run are counted; queue: the next fire keeps its nominal time,
// one fire waits and runs when the run ends, the other is skipped; allow:
// the next fire keeps its nominal time and the fires run beside the first.
TEST_P(OverlapTest, SlowRun) {
  const OverlapCase& p = GetParam();
  start();
  auto t = timed();
  const Schedule schedule = p.cron ? Schedule(CronSchedule{"* * * * *"}) : EverySchedule{3600};
  ASSERT_TRUE(engine->schedule("t", schedule, t).ok());
  set_policy("t", policy_of(p.overlap));
  // The first fire: three minutes ago, so that a cron run has three
  // minutes of its fires behind it when it ends.
  const Instant due = *minute_floor(Instant::now()).add_nanos(-180'000'000'000LL);
  fire_at("t", due);
  ASSERT_TRUE(t->wait_running(1));

  const std::optional<Instant> next = armed("t");
  if (p.overlap == Overlap::kSkip) {
    EXPECT_FALSE(next) << "skip arms the next fire only when the run settles";
  } else {
    ASSERT_TRUE(next);
    // Nominal: the grid of the first fire, moved past now (no backlog of
    // the minutes between).
    if (p.cron) {
      EXPECT_EQ(minute_floor(*next), *next);
      EXPECT_GT(*next, *due.add_seconds(120));
      EXPECT_LE(*next, *Instant::now().add_seconds(60));
    } else {
      EXPECT_EQ(*next, *due.add_seconds(3600));
    }
    // Two more fires come due during the run.
    fire_at("t", Instant::now());
    if (p.overlap == Overlap::kAllow) {
      ASSERT_TRUE(t->wait_running(2));
    } else {
      ASSERT_TRUE(eventually([&] { return held("t") == 1; }));
    }
    fire_at("t", Instant::now());
    if (p.overlap == Overlap::kAllow) {
      ASSERT_TRUE(t->wait_running(3));
    } else {
      ASSERT_TRUE(eventually([&] { return engine->skipped_fires("t") == 1; }));
      EXPECT_EQ(held("t"), 1u);
      EXPECT_EQ(t->calls().size(), 1u);
    }
  }

  t->release();
  const size_t runs = p.overlap == Overlap::kSkip ? 1 : p.overlap == Overlap::kQueue ? 2 : 3;
  ASSERT_TRUE(t->wait_calls(runs));
  ASSERT_TRUE(log_has("RUN_SUCCEEDED", runs));
  ASSERT_TRUE(idle());
  EXPECT_EQ(t->calls().size(), runs);

  // One outcome per run id, each its own.
  auto by_run = runs_of(log_entries(dir.path()), "t");
  ASSERT_EQ(by_run.size(), runs);
  for (const auto& [run, tags] : by_run) {
    EXPECT_EQ(tags, (Tags{"RUN_DUE", "RUN_STARTED 1", "RUN_SUCCEEDED"})) << run;
  }
  if (p.overlap == Overlap::kSkip) {
    // Cron: every minute boundary after the due instant up to the end of
    // the run (at least the three behind now); every: none.
    if (p.cron) {
      EXPECT_GE(engine->skipped_fires("t"), 3u);
      EXPECT_LE(engine->skipped_fires("t"), 4u);
    } else {
      EXPECT_EQ(engine->skipped_fires("t"), 0u);
    }
    ASSERT_TRUE(armed("t"));  // armed after the run, from its end
    EXPECT_GT(*armed("t"), Instant::now());
  } else {
    EXPECT_EQ(engine->skipped_fires("t"), p.overlap == Overlap::kQueue ? 1u : 0u);
    EXPECT_EQ(held("t"), 0u);
  }
}

const OverlapCase kOverlapCases[] = {
    {"SkipCron", Overlap::kSkip, true},   {"SkipEvery", Overlap::kSkip, false},
    {"QueueCron", Overlap::kQueue, true}, {"QueueEvery", Overlap::kQueue, false},
    {"AllowCron", Overlap::kAllow, true}, {"AllowEvery", Overlap::kAllow, false},
};
INSTANTIATE_TEST_SUITE_P(Kinds, OverlapTest, ::testing::ValuesIn(kOverlapCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Under queue and allow the next `every` fire is armed from the fired one's
// nominal instant, not its jittered one, so jitter never shifts the grid.
TEST_F(RunPolicyTest, JitterNeverMovesTheEveryGrid) {
  start();
  auto t = timed();
  for (Overlap overlap : {Overlap::kQueue, Overlap::kAllow}) {
    const std::string id = overlap_name(overlap);
    SCOPED_TRACE(id);
    ASSERT_TRUE(engine->schedule(id, EverySchedule{3600}, t).ok());
    SchedulePolicy policy = policy_of(overlap);
    policy.jitter_seconds = 600;
    set_policy(id, policy);
    TimerSpec spec;
    {
      auto core = EngineTestAccess::core(*engine);
      MutexLock lk(core->mu);
      spec = core->state.specs.at(id);
    }
    const Instant nominal = *Instant::now().add_nanos(-700'000'000'000LL);
    fire_at(id, *jittered_fire(spec, nominal), nominal);
    ASSERT_TRUE(eventually([&] { return armed(id) && *armed(id) > Instant::now(); }));
    EXPECT_EQ(*armed(id), *jittered_fire(spec, *nominal.add_seconds(3600)));
  }
}

// A timer without a policy is today's: nothing armed during a run, an
// `every` timer next fires one interval after the run's end.
TEST_F(RunPolicyTest, DefaultIsSkip) {
  start();
  auto t = timed({Step::hang_ok()});
  ASSERT_TRUE(engine->schedule("t", EverySchedule{3600}, t).ok());
  EngineTestAccess::fire_now(*engine, "t");
  ASSERT_TRUE(t->wait_running(1));
  EXPECT_FALSE(armed("t"));
  EXPECT_FALSE(t->seen().at(0).concurrent);
  EXPECT_FALSE(t->seen().at(0).deadline);
  t->release();
  ASSERT_TRUE(wait_last_status("t", "OK"));
  const Instant after = Instant::now();
  ASSERT_TRUE(armed("t"));
  EXPECT_LE(*armed("t"), *after.add_seconds(3600));
  EXPECT_GT(*armed("t"), *after.add_seconds(3599));
}

// ---- several runs of one timer in flight ----

// Two overlapping runs cut off by a crash: the reopened copy closes out
// each run id, and the live engine settles each on its own.
TEST_F(RunPolicyTest, AllowCloseOutEachRunAtOpen) {
  auto t = two_allowed_runs({Step::hang_ok(), Step::hang_fail("boom")});
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(log_has("RUN_STARTED 1", 2));

  TempDir copy;
  std::filesystem::copy_file(dir.file("quor.aof"), copy.file("quor.aof"));
  t->release();
  ASSERT_TRUE(log_has("RUN_RETRYING 2", 1));
  ASSERT_TRUE(log_has("RUN_SUCCEEDED", 1));

  // Live: one success, one failure with its retry, under its own run id.
  std::multiset<Tags> live;
  for (auto& [run, tags] : runs_of(log_entries(dir.path()), "t")) live.insert(tags);
  EXPECT_EQ(live.count(Tags{"RUN_DUE", "RUN_STARTED 1", "RUN_SUCCEEDED"}), 1u);
  EXPECT_EQ(live.count(Tags{"RUN_DUE", "RUN_STARTED 1", "RUN_FAILED 1", "RUN_RETRYING 2"}), 1u);

  auto reopened = Engine::open(copy.path(), &fs);
  ASSERT_TRUE(reopened.ok());
  auto closed = runs_of(log_entries(copy.path()), "t");
  ASSERT_EQ(closed.size(), 2u);
  for (const auto& [run, tags] : closed) {
    EXPECT_EQ(tags, (Tags{"RUN_DUE", "RUN_STARTED 1", "RUN_FAILED 1", "RUN_RETRYING 2"})) << run;
  }
}

// Pause while a run is in flight and a fire waits under "queue": the
// waiting fire never runs; resume arms the schedule afresh.
TEST_F(RunPolicyTest, PauseDropsHeldFires) {
  start();
  auto t = timed({Step::hang_ok()});
  ASSERT_TRUE(engine->schedule("t", EverySchedule{3600}, t).ok());
  set_policy("t", policy_of(Overlap::kQueue));
  EngineTestAccess::fire_now(*engine, "t");
  ASSERT_TRUE(t->wait_running(1));
  fire_at("t", Instant::now());
  ASSERT_TRUE(eventually([&] { return held("t") == 1; }));
  ASSERT_TRUE(engine->pause("t").ok());
  EXPECT_EQ(held("t"), 0u);
  t->release();
  ASSERT_TRUE(log_has("RUN_SUCCEEDED", 1));
  ASSERT_TRUE(idle());
  ASSERT_TRUE(engine->resume("t").ok());
  ASSERT_TRUE(idle());
  EXPECT_EQ(t->calls().size(), 1u);
  EXPECT_EQ(runs_of(log_entries(dir.path()), "t").size(), 1u);
  EXPECT_TRUE(armed("t"));
}

// Shutdown with several runs of one timer in flight waits for each; every
// run gets its outcome and nothing is armed afterwards.
TEST_F(RunPolicyTest, ShutdownWithOverlappingRuns) {
  auto t = two_allowed_runs({Step::hang_ok(), Step::hang_ok()});
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(engine->trigger("t").error().message(), "timer is running: t");
  auto done = std::async(std::launch::async, [&] { return engine->shutdown(kDeadline); });
  ASSERT_TRUE(eventually([&] { return EngineTestAccess::stopping(*engine); }));
  t->release();
  ASSERT_TRUE(done.get().ok());
  auto by_run = runs_of(log_entries(dir.path()), "t");
  ASSERT_EQ(by_run.size(), 2u);
  for (const auto& [run, tags] : by_run) {
    EXPECT_EQ(tags, (Tags{"RUN_DUE", "RUN_STARTED 1", "RUN_SUCCEEDED"}));
  }
}

// Under "allow" calls are marked concurrent: the task must not make them
// take turns.
TEST_F(RunPolicyTest, AllowMarksCallsConcurrent) {
  start();
  auto t = timed({Step::ok()});
  ASSERT_TRUE(engine->schedule("t", EverySchedule{3600}, t).ok());
  set_policy("t", policy_of(Overlap::kAllow));
  EngineTestAccess::fire_now(*engine, "t");
  ASSERT_TRUE(wait_last_status("t", "OK"));
  EXPECT_TRUE(t->seen().at(0).concurrent);
}

// ---- timeout ----


// A call that outlives its deadline: the run fails with the timeout's text
// at the deadline and is retried; the task is interrupted; what the call
// returns later is reported to the task and never recorded.
TEST_F(RunPolicyTest, TimeoutFailsAndRetries) {
  start();
  auto t = timed({Step::hang_ok(), Step::ok()});
  const RetryPolicy retry{3, FixedBackoff{0}};
  ASSERT_TRUE(engine->schedule("t", EverySchedule{3600}, t, retry).ok());
  set_policy("t", policy_of(Overlap::kSkip, 5400));
  const Instant before = Instant::now();
  EngineTestAccess::fire_now(*engine, "t");
  ASSERT_TRUE(t->wait_running(1));
  ASSERT_TRUE(eventually([&] { return timed_calls() == 1; }));
  const RunAttempt first = t->seen().at(0);
  ASSERT_TRUE(first.deadline);
  EXPECT_GE(*first.deadline, *before.add_seconds(5400));
  EXPECT_EQ(first.timeout_seconds, 5400u);

  expire_deadlines();
  // The retry (same run, attempt 2) runs while the first call still hangs.
  ASSERT_TRUE(t->wait_calls(2));
  ASSERT_TRUE(log_has("RUN_SUCCEEDED", 1));
  EXPECT_EQ(t->interrupts.load(), 1);
  EXPECT_EQ(t->late_returns.load(), 0);
  t->release();
  ASSERT_TRUE(eventually([&] { return t->late_returns.load() == 1; }));
  ASSERT_TRUE(idle());

  const auto entries = log_entries(dir.path());
  EXPECT_EQ(failure_text(entries), "timed out after 90m");
  auto by_run = runs_of(entries, "t");
  ASSERT_EQ(by_run.size(), 1u);
  EXPECT_EQ(by_run.begin()->second,
            (Tags{"RUN_DUE", "RUN_STARTED 1", "RUN_FAILED 1", "RUN_RETRYING 2", "RUN_DUE",
                  "RUN_STARTED 2", "RUN_SUCCEEDED"}));
  EXPECT_EQ(timed_calls(), 0u);
}

// A call that returns before its deadline owns its outcome; the deadline
// is forgotten and nothing is interrupted.
TEST_F(RunPolicyTest, ReturnBeforeDeadline) {
  start();
  auto t = timed({Step::fail("boom")});
  ASSERT_TRUE(engine->schedule("t", EverySchedule{3600}, t, RetryPolicy{1, FixedBackoff{0}}).ok());
  set_policy("t", policy_of(Overlap::kSkip, 60));
  EngineTestAccess::fire_now(*engine, "t");
  ASSERT_TRUE(log_has("RUN_DEAD", 1));
  ASSERT_TRUE(idle());
  EXPECT_EQ(timed_calls(), 0u);
  EXPECT_EQ(t->interrupts.load(), 0);
  EXPECT_EQ(t->late_returns.load(), 0);
  EXPECT_EQ(failure_text(log_entries(dir.path())), "boom");
}

// A timed-out run is no longer in flight: shutdown does not wait for the
// stuck call, and the loop still serves a deadline once shutdown began.
TEST_F(RunPolicyTest, ShutdownServesDeadlines) {
  start();
  auto t = timed({Step::hang_ok()});
  ASSERT_TRUE(engine->schedule("t", EverySchedule{3600}, t, RetryPolicy{1, FixedBackoff{0}}).ok());
  set_policy("t", policy_of(Overlap::kSkip, 60));
  EngineTestAccess::fire_now(*engine, "t");
  ASSERT_TRUE(t->wait_running(1));
  ASSERT_TRUE(eventually([&] { return timed_calls() == 1; }));
  auto done = std::async(std::launch::async, [&] { return engine->shutdown(kDeadline); });
  ASSERT_TRUE(eventually([&] { return EngineTestAccess::stopping(*engine); }));
  expire_deadlines();
  ASSERT_TRUE(done.get().ok());
  EXPECT_EQ(log_tags(dir.path()).back(), "RUN_DEAD");
  EXPECT_EQ(failure_text(log_entries(dir.path())), "timed out after 1m");
  t->release();
  ASSERT_TRUE(eventually([&] { return t->late_returns.load() == 1; }));
}

TEST(TimedOutText, LargestWholeUnit) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "timed out after 0s"},   {1, "timed out after 1s"},   {90, "timed out after 90s"},
      {120, "timed out after 2m"}, {5400, "timed out after 90m"}, {7200, "timed out after 2h"},
      {86400, "timed out after 1d"}, {90000, "timed out after 25h"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(timed_out_text(seconds), text) << seconds;
}

}  // namespace
}  // namespace quor
