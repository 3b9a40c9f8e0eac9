// The group-commit log writer: batching, log-order apply, failed batches
// and poisoning, through the file-system seam.
#include "core/storage/log_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/storage/aof.h"
#include "core/storage/fs.h"
#include "storage_fault_fs.h"
#include "storage_test_util.h"

namespace quor {
namespace {

using testing::TempDir;
using testing::read_file;

constexpr auto kLong = std::chrono::seconds(30);  // only reached when something is wrong

// FaultyFileSystem whose next sync can be held until release(), so that
// writers pile up behind a leader deterministically.
class HeldSyncFs final : public FileSystem {
 public:
  explicit HeldSyncFs(const std::string& root) : faulty(root) {}

  void hold_next_sync() {
    std::lock_guard<std::mutex> lk(mu_);
    hold_ = true;
  }
  bool wait_held() {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, kLong, [&] { return held_; });
  }
  void release() {
    std::lock_guard<std::mutex> lk(mu_);
    hold_ = held_ = false;
    cv_.notify_all();
  }

  SysResult<void> sync(int fd) override {
    {
      std::unique_lock<std::mutex> lk(mu_);
      if (hold_) {
        held_ = true;
        cv_.notify_all();
        cv_.wait_for(lk, kLong, [&] { return !hold_; });
      }
    }
    return faulty.sync(fd);
  }
  SysResult<int> open(const std::string& p, int f, mode_t m) override { return faulty.open(p, f, m); }
  SysResult<size_t> write(int fd, const void* d, size_t n) override { return faulty.write(fd, d, n); }
  SysResult<size_t> read(int fd, void* b, size_t n) override { return faulty.read(fd, b, n); }
  SysResult<size_t> pread(int fd, void* b, size_t n, uint64_t o) override {
    return faulty.pread(fd, b, n, o);
  }
  SysResult<uint64_t> seek(int fd, int64_t o, int w) override { return faulty.seek(fd, o, w); }
  SysResult<FileInfo> stat(const std::string& p) override { return faulty.stat(p); }
  SysResult<FileInfo> fstat(int fd) override { return faulty.fstat(fd); }
  SysResult<void> rename(const std::string& a, const std::string& b) override {
    return faulty.rename(a, b);
  }
  SysResult<void> unlink(const std::string& p) override { return faulty.unlink(p); }
  SysResult<void> mkdir(const std::string& p, mode_t m) override { return faulty.mkdir(p, m); }
  SysResult<void> chmod(const std::string& p, mode_t m) override { return faulty.chmod(p, m); }
  SysResult<void> truncate(int fd, uint64_t s) override { return faulty.truncate(fd, s); }
  SysResult<void> lock(int fd) override { return faulty.lock(fd); }
  SysResult<void> close(int fd) override { return faulty.close(fd); }

  FaultyFileSystem faulty;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  bool held_ = false;
};

class LogWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto aof = open_aof(fs, path);
    ASSERT_TRUE(aof.ok());
    writer = std::make_unique<LogWriter>(std::move(aof).value(), mu, [this](const EngineError& e) {
      poisons++;
      poison_text = e.message();
    });
  }

  // Replaces the writer by one on the same file with the given window for
  // gathering callers after a batch of several.
  void reopen(std::chrono::nanoseconds group_wait) {
    writer.reset();
    auto aof = open_aof(fs, path);
    ASSERT_TRUE(aof.ok());
    writer = std::make_unique<LogWriter>(
        std::move(aof).value(), mu,
        [this](const EngineError& e) {
          poisons++;
          poison_text = e.message();
        },
        LogWriter::kDefaultGather, group_wait);
  }

  // Writes "leader" and then, in one batch behind it, `n` more.
  void batch_of(int n) {
    Status lead;
    std::thread leader = held_leader(&lead);
    std::vector<Status> results;
    auto threads = queue_behind(n, &results);
    fs.release();
    leader.join();
    for (auto& t : threads) t.join();
    EXPECT_TRUE(lead.ok());
    for (const Status& s : results) EXPECT_TRUE(s.ok());
  }

  // A write of one TimerCreated for `id` that records `id` when applied.
  LogWrite make(const std::string& id, bool fatal = false) {
    LogWrite w;
    w.add(TimerCreated{testing::spec_of(id)}, testing::at_second(1));
    w.fatal = fatal;
    w.apply = [this, id]() QUOR_REQUIRES(mu) { applied.push_back(id); };
    return w;
  }

  // Starts a thread whose write becomes the leader and is held in its sync.
  std::thread held_leader(Status* result) {
    fs.hold_next_sync();
    std::thread t([this, result] {
      LogWrite w = make("leader");
      *result = writer->write(w);
    });
    EXPECT_TRUE(fs.wait_held());
    return t;
  }

  // Queues `n` writers behind the held leader and waits until they wait.
  std::vector<std::thread> queue_behind(int n, std::vector<Status>* results, bool fatal = false) {
    results->resize(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([this, i, results, fatal] {
        LogWrite w = make("w" + std::to_string(i), fatal);
        (*results)[i] = writer->write(w);
      });
    }
    // Nothing reaches the file system while the leader holds the lead;
    // give the threads time to enqueue (generously; the outcome does not
    // depend on it, only how many share the second batch).
    const int before = fs.faulty.calls(FsOp::kWrite);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(fs.faulty.calls(FsOp::kWrite), before);
    return threads;
  }

  TempDir dir;
  HeldSyncFs fs{dir.path()};
  const std::string path = dir.file("quor.aof");
  Mutex mu;
  std::vector<std::string> applied QUOR_GUARDED_BY(mu);
  int poisons = 0;
  std::string poison_text;
  std::unique_ptr<LogWriter> writer;
};

TEST_F(LogWriterTest, WritersQueuedBehindALeaderShareOneSyncAndApplyInLogOrder) {
  Status lead;
  std::thread leader = held_leader(&lead);
  std::vector<Status> results;
  auto threads = queue_behind(16, &results);
  const int syncs_before = fs.faulty.calls(FsOp::kSync);
  fs.release();
  leader.join();
  for (auto& t : threads) t.join();
  ASSERT_TRUE(lead.ok());
  for (const Status& s : results) ASSERT_TRUE(s.ok());

  // The held sync of the leader's own batch, then one for all 16.
  EXPECT_EQ(fs.faulty.calls(FsOp::kSync) - syncs_before, 2);
  EXPECT_EQ(writer->batches(), 2u);
  auto entries = read_log(default_fs(), path);
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 17u);
  MutexLock lk(mu);
  ASSERT_EQ(applied.size(), 17u);
  for (size_t i = 0; i < applied.size(); ++i) {
    EXPECT_EQ(std::get<TimerCreated>((*entries)[i].event).spec.id, applied[i]);
  }
}

TEST_F(LogWriterTest, FailedBatchFailsEveryWriteAppliesNoneAndIsCutBack) {
  struct Case {
    const char* name;
    FsOp op;
  };
  for (const Case& c : {Case{"write", FsOp::kWrite}, Case{"sync", FsOp::kSync}}) {
    SCOPED_TRACE(c.name);
    const std::string before = read_file(path);
    Status lead;
    std::thread leader = held_leader(&lead);
    std::vector<Status> results;
    auto threads = queue_behind(8, &results);
    fs.faulty.clear_faults();
    // The leader's sync is the held one; the batch of 8 fails next.
    fs.faulty.fail_call(c.op, c.op == FsOp::kSync ? 2 : 1, EIO);
    fs.release();
    leader.join();
    for (auto& t : threads) t.join();
    fs.faulty.clear_faults();
    ASSERT_TRUE(lead.ok());
    for (const Status& s : results) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message(), "log I/O error: " + os_error_text(EIO));
    }
    {
      MutexLock lk(mu);
      EXPECT_EQ(applied.back(), "leader");  // nothing of the failed batch
      applied.clear();
    }
    // The file holds the leader's line only, and later writes go on.
    auto entries = read_log(default_fs(), path);
    ASSERT_TRUE(entries.ok());
    EXPECT_EQ(read_file(path).size(), before.size() + testing::line_of(
        TimerCreated{testing::spec_of("leader")}, testing::at_second(1)).size());
    LogWrite after = make("after");
    ASSERT_TRUE(writer->write(after).ok());
    EXPECT_EQ(poisons, 0);
  }
}

TEST_F(LogWriterTest, FatalFailurePoisonsAndLaterWritesTouchNoFile) {
  fs.faulty.fail_call(FsOp::kWrite, 1, EIO);
  LogWrite run = make("run", /*fatal=*/true);
  ASSERT_FALSE(writer->write(run).ok());
  EXPECT_EQ(poisons, 1);
  EXPECT_EQ(poison_text, "log I/O error: " + os_error_text(EIO));
  ASSERT_TRUE(writer->poisoned().has_value());

  const int calls = fs.faulty.total_calls();
  for (bool fatal : {false, true}) {
    LogWrite w = make("late", fatal);
    auto s = writer->write(w);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), poison_text);
  }
  bool ran = false;
  EXPECT_FALSE(writer->exclusive([&](std::unique_ptr<Aof>&) {
                       ran = true;
                       return ok_status();
                     })
                   .ok());
  EXPECT_FALSE(ran);
  EXPECT_EQ(fs.faulty.total_calls(), calls);  // not one file-system call
  EXPECT_EQ(poisons, 1);                      // reported once
  EXPECT_EQ(read_file(path), "");
  MutexLock lk(mu);
  EXPECT_TRUE(applied.empty());
}

// An exception inside a batch (an apply step, an exclusive function) fails
// that batch and every write queued behind it, poisons the writer with one
// report, and leaves no thread waiting.
TEST_F(LogWriterTest, ExceptionInsideABatchFailsItAndPoisonsWithoutHangingAnyone) {
  for (const char* where : {"apply", "exclusive"}) {
    SCOPED_TRACE(where);
    SetUp();
    poisons = 0;
    Status lead;
    std::thread leader = held_leader(&lead);
    std::vector<Status> results;
    auto threads = queue_behind(4, &results);
    Status thrower;
    std::thread throwing([&] {
      if (std::string(where) == "apply") {
        LogWrite w = make("throws");
        w.apply = []() { throw std::bad_alloc(); };
        thrower = writer->write(w);
      } else {
        thrower = writer->exclusive(
            [](std::unique_ptr<Aof>&) -> Status { throw std::runtime_error("boom"); });
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it queue
    fs.release();
    leader.join();
    for (auto& t : threads) t.join();
    throwing.join();
    ASSERT_TRUE(lead.ok());
    ASSERT_FALSE(thrower.ok());
    EXPECT_NE(thrower.error().message().find("internal error in a log write"), std::string::npos)
        << thrower.error().message();
    EXPECT_EQ(poisons, 1);
    LogWrite late = make("late");
    ASSERT_FALSE(writer->write(late).ok());
    EXPECT_EQ(poisons, 1);
  }
}

// Submitted writes return at once and are applied in order after their
// sync; when kMaxQueuedWrites of them wait, the submitter is held until a
// batch makes room, and nothing is lost.
TEST_F(LogWriterTest, SubmittedWritesApplyInOrderAndAFullQueueHoldsTheSubmitter) {
  Status lead;
  std::thread leader = held_leader(&lead);
  const size_t n = LogWriter::kMaxQueuedWrites + 10;
  std::atomic<size_t> submitted{0};
  std::thread submitter([&] {
    for (size_t i = 0; i < n; ++i) {
      writer->submit(make("s" + std::to_string(i)));
      submitted++;
    }
  });
  // The leader holds the lead: the queue fills up and stays full.
  auto deadline = std::chrono::steady_clock::now() + kLong;
  while (submitted < LogWriter::kMaxQueuedWrites && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(submitted.load(), LogWriter::kMaxQueuedWrites);
  fs.release();
  leader.join();
  submitter.join();
  ASSERT_TRUE(lead.ok());
  writer.reset();  // drains what is still queued
  MutexLock lk(mu);
  ASSERT_EQ(applied.size(), n + 1);
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(applied[i + 1], "s" + std::to_string(i));
  auto entries = read_log(default_fs(), path);
  ASSERT_TRUE(entries.ok());
  EXPECT_EQ(entries->size(), n + 1);
}

// A submitted write nobody waits on gathers for the long window, but goes
// out with the first batch that comes sooner: a prompt write's, or any
// write once the writer is hurried.
TEST_F(LogWriterTest, LazyWritesRideAlongWithPromptOnesAndHurryEndsTheirWindow) {
  writer.reset();
  auto aof = open_aof(fs, path);
  ASSERT_TRUE(aof.ok());
  writer = std::make_unique<LogWriter>(
      std::move(aof).value(), mu, [](const EngineError&) {}, std::chrono::microseconds(0),
      LogWriter::kDefaultGroupWait, std::chrono::hours(1));
  auto applied_reach = [&](size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + kLong;
    for (;;) {
      {
        MutexLock lk(mu);
        if (applied.size() >= n) return true;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  writer->submit(make("lazy1"));
  writer->submit(make("lazy2"));
  LogWrite due = make("prompt");
  due.prompt = true;
  writer->submit(std::move(due));
  ASSERT_TRUE(applied_reach(3));
  EXPECT_EQ(writer->batches(), 1u);  // one sync for the three
  writer->submit(make("lazy3"));
  writer->hurry();
  writer->submit(make("lazy4"));
  ASSERT_TRUE(applied_reach(5));
  MutexLock lk(mu);
  EXPECT_EQ(applied, (std::vector<std::string>{"lazy1", "lazy2", "prompt", "lazy3", "lazy4"}));
}

// A submitted write that fails runs its failed step, never its apply step.
TEST_F(LogWriterTest, FailedSubmittedWriteRunsItsFailedStep) {
  fs.faulty.fail_call(FsOp::kWrite, 1, EIO);
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool failed = false;
  LogWrite w = make("run", /*fatal=*/true);
  w.failed = [&] {
    std::lock_guard<std::mutex> lk(done_mu);
    failed = true;
    done_cv.notify_all();
  };
  writer->submit(std::move(w));
  std::unique_lock<std::mutex> lk(done_mu);
  ASSERT_TRUE(done_cv.wait_for(lk, kLong, [&] { return failed; }));
  lk.unlock();
  EXPECT_TRUE(writer->poisoned().has_value());
  EXPECT_EQ(poisons, 1);
  MutexLock applied_lock(mu);
  EXPECT_TRUE(applied.empty());
}

TEST_F(LogWriterTest, ExclusiveRunsAfterEarlierWritesAreAppliedAndBeforeLaterOnes) {
  Status lead;
  std::thread leader = held_leader(&lead);
  std::vector<Status> results;
  auto threads = queue_behind(4, &results);
  std::thread excl([&] {
    EXPECT_TRUE(writer
                    ->exclusive([&](std::unique_ptr<Aof>&) {
                      MutexLock lk(mu);
                      EXPECT_EQ(applied.size(), 5u);  // the leader and the four queued before
                      applied.push_back("exclusive");
                      return ok_status();
                    })
                    .ok());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<Status> later;
  auto more = queue_behind(3, &later);
  fs.release();
  leader.join();
  excl.join();
  for (auto& t : threads) t.join();
  for (auto& t : more) t.join();
  MutexLock lk(mu);
  ASSERT_EQ(applied.size(), 9u);
  EXPECT_EQ(applied[5], "exclusive");
}

TEST_F(LogWriterTest, WriteAllOfManyWritesIsOneBatchAndFailsTogether) {
  std::vector<LogWrite> writes;
  for (int i = 0; i < 100; ++i) writes.push_back(make("b" + std::to_string(i)));
  std::vector<LogWrite*> ptrs;
  for (auto& w : writes) ptrs.push_back(&w);
  fs.faulty.clear_faults();  // counts from here
  ASSERT_TRUE(writer->write_all(ptrs.data(), ptrs.size()).ok());
  EXPECT_EQ(writer->batches(), 1u);
  EXPECT_EQ(fs.faulty.calls(FsOp::kSync), 1);
  {
    MutexLock lk(mu);
    ASSERT_EQ(applied.size(), 100u);
    EXPECT_EQ(applied[99], "b99");
  }
  fs.faulty.fail_call(FsOp::kSync, 2, EIO);
  EXPECT_FALSE(writer->write_all(ptrs.data(), ptrs.size()).ok());
  MutexLock lk(mu);
  EXPECT_EQ(applied.size(), 100u);
}

// After a batch of several callers' writes, a leader whose caller has
// fewer queued waits (within its window) for as many, so that callers
// writing in step share one sync; a lone caller goes on once the window
// has passed.
TEST_F(LogWriterTest, LeaderWaitsForAsManyCallersAsTheLastBatchHeld) {
  batch_of(3);
  LogWrite lone = make("lone");
  EXPECT_TRUE(writer->write(lone).ok());  // the default window is short

  reopen(kLong);  // a window only a fault would use up
  batch_of(3);
  const int syncs = fs.faulty.calls(FsOp::kSync);
  const uint64_t batches = writer->batches();
  std::vector<Status> two;
  auto threads = queue_behind(2, &two);  // checks that nothing is written meanwhile
  Status third;
  threads.emplace_back([&] {
    LogWrite w = make("third");
    third = writer->write(w);
  });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(third.ok());
  for (const Status& s : two) EXPECT_TRUE(s.ok());
  EXPECT_EQ(fs.faulty.calls(FsOp::kSync) - syncs, 1);
  EXPECT_EQ(writer->batches() - batches, 1u);
}

// Callers, a submitter and exclusive sections at once: every write lands
// and is applied exactly once, in log order, and no caller is left asleep.
TEST_F(LogWriterTest, ManyCallersASubmitterAndExclusivesAllFinishInLogOrder) {
  constexpr int kCallers = 8;
  constexpr int kEach = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kCallers; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        LogWrite w = make("c" + std::to_string(t) + "-" + std::to_string(i));
        EXPECT_TRUE(writer->write(w).ok());
      }
    });
  }
  threads.emplace_back([this] {
    for (int i = 0; i < kEach; ++i) writer->submit(make("s" + std::to_string(i)));
  });
  threads.emplace_back([this] {
    for (int i = 0; i < 20; ++i) {
      EXPECT_TRUE(writer
                      ->exclusive([this](std::unique_ptr<Aof>&) {
                        MutexLock lk(mu);
                        applied.push_back("exclusive");
                        return ok_status();
                      })
                      .ok());
    }
  });
  for (auto& t : threads) t.join();
  writer.reset();  // writes what was submitted last

  auto entries = read_log(default_fs(), path);
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), static_cast<size_t>((kCallers + 1) * kEach));
  MutexLock lk(mu);
  std::vector<std::string> records;
  for (const std::string& id : applied) {
    if (id != "exclusive") records.push_back(id);
  }
  ASSERT_EQ(records.size(), entries->size());
  for (size_t i = 0; i < records.size(); ++i) {
    ASSERT_EQ(std::get<TimerCreated>((*entries)[i].event).spec.id, records[i]) << i;
  }
}

}  // namespace
}  // namespace quor
