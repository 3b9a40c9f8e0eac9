// LogWriter: group commit for the event log.
//
// Callers hand LogWrites to write() and wait. Writes queue up in arrival
// order; the thread whose write is at the front becomes the leader: it
// takes every queued write behind its own (up to kMaxBatchBytes), appends
// all their lines with one write loop and one full sync, runs each write's
// apply step in queue order while holding `apply_mu`, and then releases
// every write it took with the batch's result. One leader works at a time,
// so lines reach the file and effects reach memory in the same order, and
// no effect is applied before the sync that covers it. `apply_mu` is not
// held while the disk works.
//
// A failed batch fails every write in it and applies none of them; the
// file is cut back to where the batch began (Aof::append_lines). When the
// batch held a write marked `fatal`, the writer is poisoned: `on_poison`
// runs once (with `apply_mu` held) and every later write is refused with
// the same error without touching any file. poison() does the same from
// outside (a compaction that failed past the rename).
//
// exclusive() runs a function with the log to itself: every write queued
// before it has been written and applied, and none after it starts until
// the function returns (compaction swaps the file there).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/engine/thread_annotations.h"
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
  // Runs after the covering sync, with apply_mu held, in log order. May be
  // empty.
  std::function<void()> apply;
};

class LogWriter {
 public:
  static constexpr size_t kMaxBatchBytes = 4 << 20;

  LogWriter(std::unique_ptr<Aof> aof, Mutex& apply_mu,
            std::function<void(const EngineError&)> on_poison);
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Appends and applies `w`; returns once it is durable and applied, or
  // failed. Must not be called with apply_mu held.
  Status write(LogWrite& w) QUOR_EXCLUDES(mu_);
  // The same for several writes queued back to back (they may share one
  // batch); returns the first error. A failure fails the rest as well.
  Status write_all(LogWrite* const* writes, size_t n) QUOR_EXCLUDES(mu_);

  // Runs `fn` with the log to itself (see above); `fn` may replace the
  // handle. Refused with the poison error once poisoned.
  Status exclusive(const std::function<Status(std::unique_ptr<Aof>&)>& fn) QUOR_EXCLUDES(mu_);

  // Refuses every later write with `error`; `on_poison` is not called.
  void poison(const EngineError& error) QUOR_EXCLUDES(mu_);
  std::optional<EngineError> poisoned() const QUOR_EXCLUDES(mu_);

  // Batches written so far (one write loop and one sync each); for tests
  // and benchmarks.
  uint64_t batches() const QUOR_EXCLUDES(mu_);

  // Batches whose lines reached the disk (one sync each) and their bytes,
  // since the writer was made; for the engine's metrics.
  struct Totals {
    uint64_t syncs = 0;
    uint64_t bytes = 0;
  };
  Totals synced() const QUOR_EXCLUDES(mu_);

 private:
  struct Waiter;
  void lead(Waiter* front) QUOR_REQUIRES(mu_);

  Mutex& apply_mu_;
  const std::function<void(const EngineError&)> on_poison_;

  mutable Mutex mu_;
  std::deque<Waiter*> queue_ QUOR_GUARDED_BY(mu_);
  std::optional<EngineError> poisoned_ QUOR_GUARDED_BY(mu_);
  uint64_t batches_ QUOR_GUARDED_BY(mu_) = 0;
  Totals synced_ QUOR_GUARDED_BY(mu_);
  // Touched only by the current leader (one at a time), without mu_.
  std::unique_ptr<Aof> aof_;
  std::string buf_;
};

}  // namespace quor
