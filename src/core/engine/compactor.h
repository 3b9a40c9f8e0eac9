// Compactor: folds the log into a new snapshot while schedule, runs and
// their records go on, on its own thread when the log has grown past the
// threshold, or when asked (Engine::compact).
//
// A compaction holds the log to itself (LogWriter::exclusive) only twice,
// briefly: once to note the log's size O, and once to switch to a fresh
// log. Everything else runs beside the engine:
//
//   1. Note O (log held). The state S at O is read back from the snapshot
//      and the log up to O (store.h, state_through), as recovery would
//      rebuild it, so the engine's own state is never copied under a lock.
//   2. Remove the "quor.aof.old" of the last compaction; write the carried
//      history of every record up to O as "quor.history.new"; write S as a
//      snapshot covering the log up to O, with format_version 2 (offset
//      into the log that is about to be renamed) and naming that history.
//      Rename the history into place.
//   3. Note the log's size E, rename "quor.aof" to "quor.aof.old", create
//      and sync a new empty "quor.aof", sync the directory, switch the
//      writer to it (log held).
//   4. S' = S plus the records between O and E (the tail written during
//      step 2); append the tail to the history; write S' as a version 1
//      snapshot covering the new log from its start.
//
// A crash anywhere leaves a directory that recovery reads exactly
// (store.h). A failure up to the rename of step 3 is the caller's alone:
// the engine goes on with its log. A failure after it stops the engine as
// a failed append does, so that the directory is finished by the next
// open rather than by a second compaction that could remove the rotated
// log the on-disk snapshot still needs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/thread_annotations.h"
#include "core/model.h"
#include "core/result.h"
#include "core/storage/history.h"

namespace quor {

struct EngineCore;  // engine/core.h

// When the engine compacts on its own: once the log is at least
// `min_bytes` long and at least `growth` times the size of the last
// snapshot (1.0: the log is as large again as the state). Either at 0
// turns automatic compaction off.
struct CompactionPolicy {
  static constexpr uint64_t kDefaultMinBytes = uint64_t{64} << 20;
  uint64_t min_bytes = kDefaultMinBytes;
  double growth = 1.0;
  bool automatic() const { return min_bytes > 0 && growth > 0; }
  // The log size that starts a compaction, given the last snapshot's size.
  uint64_t threshold(uint64_t snapshot_bytes) const;
};

// From QUOR_COMPACT_MIN_BYTES (bytes, a whole number) and
// QUOR_COMPACT_GROWTH (a ratio); unset or empty keeps the default.
// InvalidArgument for anything else.
Result<CompactionPolicy> compaction_policy_from_env();

// What one finished compaction did; handed to the listener.
struct CompactionReport {
  bool automatic = false;
  uint64_t log_bytes = 0;       // the log folded in (O plus the tail)
  uint64_t snapshot_bytes = 0;  // the snapshot written
  uint64_t history_bytes = 0;   // the carried history after it
  double seconds = 0;           // from start to the last snapshot
  double held_ms = 0;           // the longer of the two times the log was held
  std::optional<std::string> error;  // set when it failed (then only the rest is unset)
};

// The storage figures `quor doctor` shows.
struct StorageReport {
  uint64_t log_bytes = 0;
  uint64_t snapshot_bytes = 0;
  std::optional<Instant> snapshot_at;
  uint64_t history_bytes = 0;
  bool automatic = false;
  uint64_t threshold_bytes = 0;
  bool compacting = false;
  // Estimated from the log's recent growth; nothing when it is not growing
  // or compaction is off.
  std::optional<double> next_in_seconds;
  uint64_t compactions = 0;
};

// Where storage stood at open (from recovery).
struct StorageStart {
  HistoryRef history;
  uint64_t log_from = 0;  // the log's records before this are in the history
  std::optional<Instant> snapshot_at;
  uint64_t snapshot_bytes = 0;
};

class Compactor {
 public:
  Compactor(EngineCore& core, CompactionPolicy policy, StorageStart start,
            HistoryPolicy history = {});
  ~Compactor();  // stops the thread
  Compactor(const Compactor&) = delete;
  Compactor& operator=(const Compactor&) = delete;

  // Starts the thread that watches the log's size (when automatic).
  Status start_watching();
  void stop_watching() QUOR_EXCLUDES(mu_);

  // One compaction, on the caller's thread; waits for one in progress.
  Status compact(bool automatic = false) QUOR_EXCLUDES(run_mu_, files_mu_, mu_);

  // The timer's recorded events, oldest first, the last `limit` of them:
  // the carried history, then the log.
  Result<std::vector<LogEntry>> history(const std::string& timer_id,
                                        std::optional<uint64_t> limit) QUOR_EXCLUDES(files_mu_);

  StorageReport report() QUOR_EXCLUDES(mu_);

  // Called after every finished compaction, on the compacting thread, with
  // no lock held; an unfinished one is not reported.
  void set_listener(std::function<void(const CompactionReport&)> fn) QUOR_EXCLUDES(mu_);

 private:
  Status run(bool automatic, CompactionReport* report) QUOR_REQUIRES(run_mu_);
  void watch() QUOR_EXCLUDES(mu_);
  void stop_engine(const EngineError& error);
  std::string path(const char* name) const;

  EngineCore& c_;
  const CompactionPolicy policy_;
  const HistoryPolicy history_policy_;

  // One compaction at a time; taken before files_mu_.
  Mutex run_mu_;
  // The files history readers look at, and which records each holds. The
  // log is taken (exclusive) only with this held, never the reverse.
  Mutex files_mu_;
  HistoryRef history_ QUOR_GUARDED_BY(files_mu_);
  // Records not in the history: "quor.aof.old" from old_from_ (between a
  // switch of logs and the snapshot that follows it), then "quor.aof" from
  // log_from_.
  std::optional<uint64_t> old_from_ QUOR_GUARDED_BY(files_mu_);
  uint64_t log_from_ QUOR_GUARDED_BY(files_mu_) = 0;

  // Figures, the watcher's state and the listener.
  Mutex mu_;  // taken last
  std::condition_variable_any wake_;
  uint64_t snapshot_bytes_ QUOR_GUARDED_BY(mu_) = 0;
  std::optional<Instant> snapshot_at_ QUOR_GUARDED_BY(mu_);
  uint64_t history_bytes_ QUOR_GUARDED_BY(mu_) = 0;
  bool compacting_ QUOR_GUARDED_BY(mu_) = false;
  uint64_t compactions_ QUOR_GUARDED_BY(mu_) = 0;
  double growth_rate_ QUOR_GUARDED_BY(mu_) = 0;  // log bytes per second, smoothed
  bool stop_ QUOR_GUARDED_BY(mu_) = false;
  std::thread thread_ QUOR_GUARDED_BY(mu_);
  std::function<void(const CompactionReport&)> listener_ QUOR_GUARDED_BY(mu_);
};

}  // namespace quor
