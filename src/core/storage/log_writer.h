// LogWriter: group commit for the event log.
//
// Writes queue up in arrival order. Whoever leads takes every queued write
// from the front (up to kMaxBatchBytes), appends all their lines with one
// write loop and one full sync, runs each write's apply step in queue order
// while holding `apply_mu`, and then releases every write it took with the
// batch's result. One leader works at a time, so lines reach the file and
// effects reach memory in the same order, and no effect is applied before
// the sync that covers it. `apply_mu` is not held while the disk works.
//
// Two ways in. write() queues and waits: a waiting caller leads itself
// whenever nobody leads. When the last batch held several callers' writes,
// a leader whose caller has fewer queued waits a short while (`group_wait`,
// or until as many are queued) so that they share one sync. Each waiting
// caller sleeps on a signal of its own: the leader wakes exactly the
// callers it finished, which return without taking the writer's lock
// again, and hands the lead to the next waiting caller, if any. submit()
// queues and returns at once (a run's records: the pool thread goes on with
// the call); a background thread leads when no caller waits, after letting
// records gather so that one sync covers many. A `prompt` write (something
// starts once it is applied: runs wait for their RUN_DUE) gathers for
// `gather` from the oldest prompt one queued; any other submitted write for
// `lazy_gather` from the oldest queued write, and meanwhile rides along with
// whatever batch comes first. A submit that does not move the background
// leader's deadline earlier does not wake it; a caller that starts waiting
// cuts every window short. Submitted writes are bounded: submit() blocks
// while kMaxQueuedWrites of them wait (back-pressure). When the writer is
// destroyed, whatever is queued is written (or failed) first.
//
// A failed batch fails every write in it and applies none of them; the
// file is cut back to where the batch began (Aof::append_lines); a
// submitted write's `failed` step runs instead of its apply step. When the
// batch held a write marked `fatal`, the writer is poisoned: `on_poison`
// runs once (with `apply_mu` held) and every later write is refused with
// the same error without touching any file. poison() does the same from
// outside (a compaction that failed past the rename). An exception anywhere
// in a batch (gathering it, an apply step, an exclusive function) poisons
// the writer the same way and fails every write queued; no thread is left
// waiting.
//
// exclusive() runs a function with the log to itself: every write queued
// before it has been written and applied, and none after it starts until
// the function returns (compaction swaps the file there).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/thread_annotations.h"
#include "core/model.h"
#include "core/result.h"
#include "core/storage/aof.h"

namespace quor {

// One caller's records: they land in the log together, in order.
struct LogWrite {
  // Appends LogEntry{v=1, ts=now, event} and a line feed to `lines`.
  void add(const Event& event, Instant now);
  void add(const Event& event) { add(event, Instant::now()); }
  bool empty() const { return lines.empty(); }

  std::string lines;  // encoded lines, each ending in "\n"
  // A failure of this write stops everything (a run's record); otherwise
  // only the caller sees it (a definition change).
  bool fatal = false;
  // For a submitted write only: something waits for its apply step, so it
  // gathers for the short window (see LogWriter).
  bool prompt = false;
  // Runs after the covering sync, with apply_mu held, in log order. May be
  // empty.
  std::function<void()> apply;
  // For a submitted write only: runs instead of `apply` when the write
  // fails, with apply_mu held. May be empty.
  std::function<void()> failed;
};

class LogWriter {
 public:
  static constexpr size_t kMaxBatchBytes = 4 << 20;
  static constexpr size_t kMaxQueuedWrites = 8192;
  static constexpr std::chrono::microseconds kDefaultGather{1000};
  static constexpr std::chrono::microseconds kDefaultLazyGather{20000};
  static constexpr std::chrono::microseconds kDefaultGroupWait{150};

  LogWriter(std::unique_ptr<Aof> aof, Mutex& apply_mu,
            std::function<void(const EngineError&)> on_poison,
            std::chrono::nanoseconds gather = kDefaultGather,
            std::chrono::nanoseconds group_wait = kDefaultGroupWait,
            std::chrono::nanoseconds lazy_gather = kDefaultLazyGather);
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Appends and applies `w`; returns once it is durable and applied, or
  // failed. Must not be called with apply_mu held.
  Status write(LogWrite& w) QUOR_EXCLUDES(mu_);
  // The same for several writes queued back to back (they may share one
  // batch); returns the first error. A failure fails the rest as well.
  Status write_all(LogWrite* const* writes, size_t n) QUOR_EXCLUDES(mu_);
  // Queues `w` and returns without waiting for it (see above). Must not be
  // called with apply_mu held nor from an apply or failed step.
  void submit(LogWrite w) QUOR_EXCLUDES(mu_);
  // The same for several writes, queued together (unless the queue is full
  // meanwhile), so that one batch takes them all.
  void submit_all(std::vector<LogWrite> writes) QUOR_EXCLUDES(mu_);

  // Runs `fn` with the log to itself (see above); `fn` may replace the
  // handle. Refused with the poison error once poisoned.
  Status exclusive(const std::function<Status(std::unique_ptr<Aof>&)>& fn) QUOR_EXCLUDES(mu_);

  // From now on every submitted write gathers only for the short window:
  // the owner is stopping and waits for the effects of what it submitted.
  void hurry() QUOR_EXCLUDES(mu_);

  // Refuses every later write with `error`; `on_poison` is not called.
  void poison(const EngineError& error) QUOR_EXCLUDES(mu_);
  std::optional<EngineError> poisoned() const QUOR_EXCLUDES(mu_);

  // Batches written so far (one write loop and one sync each); for tests
  // and benchmarks.
  uint64_t batches() const QUOR_EXCLUDES(mu_);
  // Writes and exclusive sections queued now, the one being led included;
  // for tests.
  size_t queued() const QUOR_EXCLUDES(mu_);

  // Batches whose lines reached the disk (one sync each) and their bytes,
  // since the writer was made; for the engine's metrics.
  struct Totals {
    uint64_t syncs = 0;
    uint64_t bytes = 0;
  };
  Totals synced() const QUOR_EXCLUDES(mu_);

 private:
  struct Waiter;
  class Parking;
  bool may_lead(const Waiter* own) const QUOR_REQUIRES(mu_);
  void await_done(Waiter& w, Parking& parking, bool* wake_group) QUOR_RELEASE(mu_);
  void lead() QUOR_REQUIRES(mu_);
  void wait_for_group() QUOR_REQUIRES(mu_);
  void hand_on() QUOR_REQUIRES(mu_);
  Status write_batch(const std::vector<Waiter*>& batch, size_t bytes, bool* fatal)
      QUOR_EXCLUDES(mu_);
  void release(Waiter* w, const Status& status, Waiter** finished) QUOR_REQUIRES(mu_);
  void finish_submitted(Waiter* finished) QUOR_EXCLUDES(mu_);
  void background() QUOR_EXCLUDES(mu_);
  std::chrono::steady_clock::time_point gather_deadline() const QUOR_REQUIRES(mu_);
  void track_prompt() QUOR_REQUIRES(mu_);

  Mutex& apply_mu_;
  const std::function<void(const EngineError&)> on_poison_;

  const std::chrono::nanoseconds gather_;
  const std::chrono::nanoseconds group_wait_;
  const std::chrono::nanoseconds lazy_gather_;

  mutable Mutex mu_;
  std::deque<Waiter*> queue_ QUOR_GUARDED_BY(mu_);
  std::condition_variable_any done_cv_;        // a batch ended: room for submitters
  std::condition_variable_any background_cv_;  // wakes the background leader
  std::condition_variable_any group_cv_;       // a caller arrived while the leader waits
  size_t group_target_ QUOR_GUARDED_BY(mu_) = 0;  // callers' writes in the last batch
  bool grouping_ QUOR_GUARDED_BY(mu_) = false;    // the leader waits for them
  bool leading_ QUOR_GUARDED_BY(mu_) = false;
  size_t waiting_ QUOR_GUARDED_BY(mu_) = 0;    // queued entries whose caller waits
  size_t submitted_ QUOR_GUARDED_BY(mu_) = 0;  // queued submitted writes
  bool background_idle_ QUOR_GUARDED_BY(mu_) = false;
  bool hurried_ QUOR_GUARDED_BY(mu_) = false;
  // While the background leader gathers: the instant it will lead at (a
  // submit wakes it only to lead sooner).
  std::optional<std::chrono::steady_clock::time_point> background_until_ QUOR_GUARDED_BY(mu_);
  // When the oldest queued prompt write was queued; none when no prompt
  // write is queued.
  std::optional<std::chrono::steady_clock::time_point> oldest_prompt_ QUOR_GUARDED_BY(mu_);
  bool stop_ QUOR_GUARDED_BY(mu_) = false;
  std::thread background_ QUOR_GUARDED_BY(mu_);
  std::optional<EngineError> poisoned_ QUOR_GUARDED_BY(mu_);
  uint64_t batches_ QUOR_GUARDED_BY(mu_) = 0;
  Totals synced_ QUOR_GUARDED_BY(mu_);
  // Touched only by the current leader (one at a time), without mu_.
  std::unique_ptr<Aof> aof_;
  std::string buf_;
};

}  // namespace quor
