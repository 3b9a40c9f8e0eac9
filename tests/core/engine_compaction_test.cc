// Compaction beside a working engine: started by the log's size, records
// written while the snapshot is written (the tail), history kept across
// it, and a crash or an injected failure at every file-system call of it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "core/engine/compactor.h"
#include "core/engine/engine.h"
#include "core/storage/record.h"
#include "core/storage/store.h"
#include "engine_fixtures.h"
#include "storage_fault_fs.h"

namespace quor {
namespace {

using namespace testing_util;
using std::chrono::nanoseconds;

// Sets environment variables for one test and restores them after.
class EnvVars {
 public:
  explicit EnvVars(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [k, v] : vars) {
      const char* old = std::getenv(k);
      saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(k, v, 1);
    }
  }
  ~EnvVars() {
    for (auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Forwards to another file system and runs `hook` once, at the first open
// of a path ending in `suffix`, before the open itself.
class HookFs final : public FileSystem {
 public:
  HookFs(FileSystem& base, std::string suffix, std::function<void()> hook = nullptr)
      : base_(base), suffix_(std::move(suffix)), hook_(std::move(hook)) {}
  void set_hook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lk(mu_);
    hook_ = std::move(hook);
  }

  SysResult<int> open(const std::string& path, int flags, mode_t mode) override {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (hook_ && path.size() >= suffix_.size() &&
          path.compare(path.size() - suffix_.size(), suffix_.size(), suffix_) == 0) {
        hook = std::move(hook_);
        hook_ = nullptr;
      }
    }
    if (hook) hook();
    return base_.open(path, flags, mode);
  }
  SysResult<size_t> write(int fd, const void* d, size_t n) override { return base_.write(fd, d, n); }
  SysResult<size_t> read(int fd, void* b, size_t n) override { return base_.read(fd, b, n); }
  SysResult<size_t> pread(int fd, void* b, size_t n, uint64_t o) override {
    return base_.pread(fd, b, n, o);
  }
  SysResult<uint64_t> seek(int fd, int64_t o, int w) override { return base_.seek(fd, o, w); }
  SysResult<FileInfo> stat(const std::string& p) override { return base_.stat(p); }
  SysResult<FileInfo> fstat(int fd) override { return base_.fstat(fd); }
  SysResult<FileInfo> lstat(const std::string& p) override { return base_.lstat(p); }
  SysResult<void> sync(int fd) override { return base_.sync(fd); }
  SysResult<void> rename(const std::string& a, const std::string& b) override {
    return base_.rename(a, b);
  }
  SysResult<void> unlink(const std::string& p) override { return base_.unlink(p); }
  SysResult<void> mkdir(const std::string& p, mode_t m) override { return base_.mkdir(p, m); }
  SysResult<void> chmod(const std::string& p, mode_t m) override { return base_.chmod(p, m); }
  SysResult<void> truncate(int fd, uint64_t s) override { return base_.truncate(fd, s); }
  SysResult<void> lock(int fd) override { return base_.lock(fd); }
  SysResult<void> close(int fd) override { return base_.close(fd); }

 private:
  FileSystem& base_;
  const std::string suffix_;
  std::mutex mu_;
  std::function<void()> hook_;  // guarded by mu_
};

std::shared_ptr<Engine> open_engine(const std::string& dir, FileSystem& fs) {
  auto r = Engine::open(dir, &fs);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? std::move(r).value() : nullptr;
}

// Every timer's history as text lines, one string per timer.
std::map<std::string, std::vector<std::string>> histories(Engine& engine) {
  std::map<std::string, std::vector<std::string>> out;
  for (const TimerStatus& s : engine.list()) {
    auto h = engine.history(s.id);
    EXPECT_TRUE(h.ok()) << (h.ok() ? "" : h.error().message());
    if (!h.ok()) continue;
    for (const LogEntry& e : *h) out[s.id].push_back(encode_log_line(e));
  }
  return out;
}

class CompactionTest : public ::testing::Test {
 protected:
  void TearDown() override { close(); }

  void close() {
    if (!engine) return;
    engine->stop_background();
    task->release();
    EXPECT_TRUE(eventually([&] { return EngineTestAccess::core_refs(*engine) == 1; }));
    engine.reset();
  }

  TempDir dir;
  FaultFs fs;
  std::shared_ptr<ScriptedTask> task = std::make_shared<ScriptedTask>();
  std::shared_ptr<Engine> engine;
};

// The log passing the threshold starts a compaction on its own, reported
// to the listener; the log starts over and nothing is lost.
TEST_F(CompactionTest, LogPastTheThresholdCompactsOnItsOwn) {
  EnvVars env({{"QUOR_COMPACT_MIN_BYTES", "4000"}, {"QUOR_COMPACT_GROWTH", "1"}});
  engine = open_engine(dir.path(), fs);
  ASSERT_TRUE(engine);
  // Shared with the listener, which the compactor's thread may still call
  // while the engine closes, after this frame has gone.
  struct Seen {
    std::mutex mu;
    std::vector<CompactionReport> reports;
  };
  auto seen = std::make_shared<Seen>();
  std::mutex& mu = seen->mu;
  std::vector<CompactionReport>& reports = seen->reports;
  engine->set_compaction_listener([seen](const CompactionReport& r) {
    std::lock_guard<std::mutex> lk(seen->mu);
    seen->reports.push_back(r);
  });
  int n = 0;
  while (engine->storage_report().log_bytes < 4000) {
    ASSERT_TRUE(engine->schedule("t" + std::to_string(n++), EverySchedule{3600}, task).ok());
  }
  const auto before = histories(*engine);
  ASSERT_TRUE(eventually([&] { return engine->storage_report().compactions >= 1; }));
  {
    std::lock_guard<std::mutex> lk(mu);
    ASSERT_FALSE(reports.empty());
    EXPECT_TRUE(reports[0].automatic);
    EXPECT_FALSE(reports[0].error);
    EXPECT_GE(reports[0].log_bytes, 4000u);
    EXPECT_GT(reports[0].snapshot_bytes, 0u);
  }
  const StorageReport r = engine->storage_report();
  EXPECT_LT(r.log_bytes, 4000u);
  EXPECT_TRUE(r.snapshot_at.has_value());
  // As large again as the state: the snapshot's size, when that is more.
  EXPECT_EQ(r.threshold_bytes, std::max<uint64_t>(4000, r.snapshot_bytes));
  EXPECT_EQ(histories(*engine), before);
  close();
  engine = open_engine(dir.path(), fs);
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->list().size(), static_cast<size_t>(n));
  EXPECT_EQ(histories(*engine), before);
}

TEST_F(CompactionTest, ThresholdSettings) {
  struct Case {
    const char* min;
    const char* growth;
    bool ok;
    bool automatic;
  } cases[] = {
      {"", "", true, true},       {"0", "1", true, false},     {"1024", "0", true, false},
      {"1024", "2.5", true, true}, {"64MiB", "1", false, false}, {"-1", "1", false, false},
      {"1024", "x", false, false}, {"1024", "-1", false, false}, {"1024", "nan", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.min) + " / " + c.growth);
    EnvVars env({{"QUOR_COMPACT_MIN_BYTES", c.min}, {"QUOR_COMPACT_GROWTH", c.growth}});
    auto p = compaction_policy_from_env();
    ASSERT_EQ(p.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(p.error().kind(), ErrorKind::kInvalidArgument);
      auto e = Engine::open(dir.path(), &fs);
      ASSERT_FALSE(e.ok());
      EXPECT_NE(e.error().message().find("QUOR_COMPACT_"), std::string::npos);
      continue;
    }
    EXPECT_EQ(p->automatic(), c.automatic);
  }
  CompactionPolicy p;
  EXPECT_EQ(p.threshold(0), uint64_t{64} << 20);
  EXPECT_EQ(p.threshold(uint64_t{100} << 20), uint64_t{100} << 20);
}

// Records written while the first snapshot is being written (the tail)
// join the final snapshot exactly once: a retry counted once, a cancel
// kept, history the same as before.
TEST_F(CompactionTest, RecordsWrittenDuringTheSnapshotAreCarriedOnce) {
  EnvVars env({{"QUOR_COMPACT_MIN_BYTES", "0"}});
  std::atomic<bool> hooked{false};
  std::shared_ptr<Engine>* target = &engine;
  auto failing = std::make_shared<ScriptedTask>(std::vector<Step>{Step::fail("boom")});
  HookFs hook(fs, "quor.snapshot.tmp", [&] {
    Engine& e = **target;
    EXPECT_TRUE(e.cancel("a").ok());
    EXPECT_TRUE(e.schedule("late", EverySchedule{3600}, task).ok());
    EXPECT_TRUE(e.trigger("r").ok());
    EXPECT_TRUE(eventually([&] {
      auto s = e.status("r");
      return s && s->retries_last_7d == 1 && EngineTestAccess::in_flight(e) == 0;
    }));
    hooked = true;
  });
  engine = open_engine(dir.path(), hook);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->start().ok());
  ASSERT_TRUE(engine->schedule("a", EverySchedule{3600}, task).ok());
  ASSERT_TRUE(engine->schedule("r", EverySchedule{3600}, failing, RetryPolicy{3, FixedBackoff{3600}}).ok());
  ASSERT_TRUE(engine->compact().ok());
  ASSERT_TRUE(hooked);
  // The tail went into the final snapshot; the new log starts empty.
  EXPECT_TRUE(log_tags(dir.path()).empty());
  const auto before = histories(*engine);
  EXPECT_NE(before.at("a").back().find("TIMER_CANCELLED"), std::string::npos);
  EXPECT_EQ(std::count_if(before.at("r").begin(), before.at("r").end(),
                          [](const std::string& l) { return l.find("RUN_RETRYING") != l.npos; }),
            1);

  close();
  engine = open_engine(dir.path(), fs);
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->status("r")->retries_last_7d, 1u);
  EXPECT_EQ(engine->status("a")->state, TimerState::kCancelled);
  EXPECT_TRUE(engine->status("late").has_value());
  EXPECT_EQ(histories(*engine), before);
  // Compacting again keeps the same history.
  ASSERT_TRUE(engine->compact().ok());
  EXPECT_EQ(histories(*engine), before);
}

// `history` honours its limit across the carried history and the log.
TEST_F(CompactionTest, HistoryLimitSpansTheHistoryFileAndTheLog) {
  EnvVars env({{"QUOR_COMPACT_MIN_BYTES", "0"}});
  engine = open_engine(dir.path(), fs);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->schedule("a", EverySchedule{3600}, task).ok());
  ASSERT_TRUE(engine->pause("a").ok());
  ASSERT_TRUE(engine->compact().ok());
  ASSERT_TRUE(engine->resume("a").ok());
  auto all = engine->history("a");
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 3u);
  auto two = engine->history("a", 2);
  ASSERT_TRUE(two.ok());
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0], (*all)[1]);
  EXPECT_EQ((*two)[1], (*all)[2]);
  EXPECT_TRUE(engine->history("a", 0)->empty());
  EXPECT_TRUE(engine->history("nobody")->empty());
}

// ---- a crash or a failure at every call of a compaction ----

struct Acked {
  bool cancel = false;
  bool late = false;
};

// A directory with timers "a" and "b" (b paused), compacted once before
// when `second` is set; the compaction under test runs on `ffs` with a
// tail (cancel a, schedule "late") written during its first snapshot.
struct KillFixture {
  explicit KillFixture(bool second) : ffs(dir.path()), hook(ffs, "quor.snapshot.tmp") {
    {
      auto e = open_engine(dir.path(), ffs);
      EXPECT_TRUE(e->schedule("a", EverySchedule{3600}, task).ok());
      EXPECT_TRUE(e->schedule("b", EverySchedule{3600}, task).ok());
      if (second) {
        EXPECT_TRUE(e->compact().ok());
      }
      EXPECT_TRUE(e->pause("b").ok());
      before = histories(*e);
    }
  }

  Status compact_with_tail(const std::function<void()>& arm) {
    hook.set_hook([this] {
      acked.cancel = engine->cancel("a").ok();
      acked.late = engine->schedule("late", EverySchedule{3600}, task).ok();
    });
    engine = open_engine(dir.path(), hook);
    if (!engine) return EngineError::log_io("open failed");
    ffs.clear_faults();  // calls are counted from here
    arm();
    Status s = engine->compact();
    hit = ffs.fault_hit();
    ffs.clear_faults();
    return s;
  }

  // Reopens (after a crash, if asked) and checks every acknowledged record
  // and the history; then that the directory keeps working.
  void expect_recovers(bool crash, CrashMode mode) {
    engine.reset();
    if (crash) ffs.crash(mode);
    ::testing::internal::CaptureStderr();
    auto e = open_engine(dir.path(), ffs);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->status("b").has_value());
    EXPECT_EQ(e->status("b")->state, TimerState::kPaused);
    if (acked.cancel) {
      EXPECT_EQ(e->status("a")->state, TimerState::kCancelled);
    }
    if (acked.late) {
      EXPECT_TRUE(e->status("late").has_value());
    }
    auto now = histories(*e);
    EXPECT_EQ(now.at("b"), before.at("b"));
    // "a" keeps its records before the compaction, in order, plus the
    // cancel when it landed.
    ASSERT_GE(now.at("a").size(), before.at("a").size());
    EXPECT_TRUE(std::equal(before.at("a").begin(), before.at("a").end(), now.at("a").begin()));
    for (int i = 0; i < 30; ++i) {
      ASSERT_TRUE(e->schedule("more" + std::to_string(i), EverySchedule{60 + static_cast<uint64_t>(i)}, task).ok());
    }
    e.reset();
    auto again = open_engine(dir.path(), ffs);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->status("more29").has_value());
    EXPECT_EQ(histories(*again).at("b"), before.at("b"));
  }

  TempDir dir;
  FaultyFileSystem ffs;
  HookFs hook;  // the engine under test sees the files through it
  std::shared_ptr<ScriptedTask> task = std::make_shared<ScriptedTask>();
  std::shared_ptr<Engine> engine;
  std::map<std::string, std::vector<std::string>> before;
  Acked acked;
  bool hit = false;
};

TEST(CompactionCrash, EveryCrashPointKeepsEveryAcknowledgedRecordAndTheHistory) {
  EnvVars env({{"QUOR_COMPACT_MIN_BYTES", "0"}});
  for (bool second : {false, true}) {
    for (CrashMode mode : {CrashMode::kLoseDirOps, CrashMode::kKeepDirOps}) {
      for (int n = 1;; ++n) {
        SCOPED_TRACE("die at call " + std::to_string(n) +
                     (mode == CrashMode::kKeepDirOps ? " keep-dir-ops" : " lose-dir-ops") +
                     (second ? " second compaction" : ""));
        KillFixture fx(second);
        Status s = fx.compact_with_tail([&] { fx.ffs.die_at(n); });
        fx.expect_recovers(true, mode);
        if (::testing::Test::HasFatalFailure()) return;
        if (!fx.hit) {
          EXPECT_TRUE(s.ok());
          break;
        }
      }
    }
  }
}

TEST(CompactionFailure, EveryFailedCallKeepsEveryAcknowledgedRecordAndTheHistory) {
  EnvVars env({{"QUOR_COMPACT_MIN_BYTES", "0"}});
  for (bool crash : {false, true}) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE("fail call " + std::to_string(n) + (crash ? " then crash" : ""));
      KillFixture fx(false);
      Status s = fx.compact_with_tail([&] { fx.ffs.fail_any(n, EIO); });
      if (!s.ok()) {
        EXPECT_EQ(s.error().kind(), ErrorKind::kLogIo) << s.error().message();
      }
      // The engine goes on (failure before the switch) or has stopped; an
      // acknowledged record after it must survive too.
      auto after = fx.engine->schedule("after", EverySchedule{3600}, fx.task);
      if (s.ok()) {
        EXPECT_TRUE(after.ok());
      }
      fx.expect_recovers(crash, CrashMode::kLoseDirOps);
      if (::testing::Test::HasFatalFailure()) return;
      if (after.ok()) {
        auto e = open_engine(fx.dir.path(), fx.ffs);
        ASSERT_TRUE(e);
        EXPECT_TRUE(e->status("after").has_value());
      }
      if (!fx.hit) {
        EXPECT_TRUE(s.ok());
        break;
      }
    }
  }
}

}  // namespace
}  // namespace quor
