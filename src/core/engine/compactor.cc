/*
 * Runs compaction of the log into a snapshot and carried history, and answers history and size
 * queries from the resulting files. The watcher thread polls the log's size and calls compact()
 * once it passes the threshold derived from the last snapshot's size; compact() also serves
 * callers on their own threads. compact() serializes runs on run_mu_ and passes the report to the
 * listener. run() takes the log exclusively twice, once to read its size O and once to rotate it.
 * history() stitches together the carried history, the rotated log and the live log. The file
 * bookkeeping (history_, old_from_, log_from_) is guarded by files_mu_; figures, watcher state and
 * the listener are guarded by mu_, which is always the inner lock.
 */
#include "core/engine/compactor.h"

#include <fcntl.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <system_error>

#include "core/engine/core.h"
#include "core/storage/aof.h"
#include "core/storage/fs.h"
#include "core/storage/log_writer.h"
#include "core/storage/snapshot.h"
#include "core/storage/store.h"

namespace quor {

namespace {

constexpr const char* kAofFile = "quor.aof";
constexpr const char* kOldAofFile = "quor.aof.old";
// How often the watcher looks at the log's size, and how long it waits
// after an automatic compaction failed.
constexpr std::chrono::seconds kWatchPeriod{1};
constexpr std::chrono::seconds kRetryAfterFailure{60};

using Clock = std::chrono::steady_clock;

// Elapsed milliseconds as a double, so sub-millisecond hold times are not rounded away.
double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

// Example: growth 1.0 with a 10 MB snapshot gives 10,000,000, below the 64 MiB default minimum, so
// the threshold is 67,108,864. With a 100 MB snapshot it is 100,000,000.
uint64_t CompactionPolicy::threshold(uint64_t snapshot_bytes) const {
  const double scaled = std::ceil(growth * static_cast<double>(snapshot_bytes));
  // Products of 1.8e19 or more are pinned to UINT64_MAX, because converting a double beyond
  // uint64_t's range to an integer is undefined behaviour.
  const uint64_t by_state =
      scaled >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(scaled);
  return std::max(min_bytes, by_state);
}

Result<CompactionPolicy> compaction_policy_from_env() {
  CompactionPolicy p;
  // Unset or empty leaves the default untouched.
  if (const char* text = std::getenv("QUOR_COMPACT_MIN_BYTES"); text != nullptr && *text != '\0') {
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(text, &end, 10);
    // strtoull skips leading spaces and accepts a minus sign, wrapping "-1" to a huge value, so
    // the first character must be a digit. errno catches overflow, and *end catches trailing text
    // such as "64MB".
    if (errno != 0 || *end != '\0' || *text < '0' || *text > '9') {
      return EngineError::invalid_argument(
          "QUOR_COMPACT_MIN_BYTES must be a whole number of bytes (0 turns automatic "
          "compaction off), got \"" + std::string(text) + "\"");
    }
    p.min_bytes = n;
  }
  if (const char* text = std::getenv("QUOR_COMPACT_GROWTH"); text != nullptr && *text != '\0') {
    char* end = nullptr;
    errno = 0;
    const double g = std::strtod(text, &end);
    // strtod also accepts signs, spaces, "inf" and "nan". The first-character test and isfinite
    // reject these, and g < 0 rejects negatives.
    if (errno != 0 || *end != '\0' || !std::isfinite(g) || g < 0 ||
        !((*text >= '0' && *text <= '9') || *text == '.')) {
      return EngineError::invalid_argument(
          "QUOR_COMPACT_GROWTH must be a ratio such as 1.0 (0 turns automatic compaction "
          "off), got \"" + std::string(text) + "\"");
    }
    p.growth = g;
  }
  return p;
}

Compactor::Compactor(EngineCore& core, CompactionPolicy policy, StorageStart start,
                     HistoryPolicy history)
    : c_(core), policy_(policy), history_policy_(history) {
  // Both locks are taken only to satisfy the guarded-by annotations while the fields are set. No
  // other thread can see the object yet.
  MutexLock f(files_mu_);
  MutexLock lk(mu_);
  history_ = start.history;
  log_from_ = start.log_from;
  snapshot_at_ = start.snapshot_at;
  snapshot_bytes_ = start.snapshot_bytes;
  history_bytes_ = start.history.bytes;
}

Compactor::~Compactor() { stop_watching(); }

std::string Compactor::path(const char* name) const { return join_path(c_.data_dir, name); }

Status Compactor::start_watching() {
  // With compaction off no thread is started. Manual compact() still works.
  if (!policy_.automatic()) return ok_status();
  MutexLock lk(mu_);
  // At most one watcher. Once stop_watching has run, stop_ stays set, so the thread is never
  // restarted.
  if (thread_.joinable() || stop_) return ok_status();
  try {
    thread_ = std::thread([this] { watch(); });
  } catch (const std::system_error& e) {
    // std::thread reports a failure to create the thread as a system_error; its code becomes the
    // engine error.
    return EngineError::from_errno(e.code().value());
  }
  return ok_status();
}

void Compactor::stop_watching() {
  std::thread t;
  {
    MutexLock lk(mu_);
    stop_ = true;
    // The thread is moved out under mu_ and joined outside it, because watch() needs mu_ to notice
    // stop_. Joining while holding mu_ would deadlock.
    t = std::move(thread_);
  }
  wake_.notify_all();
  if (t.joinable()) t.join();
}

void Compactor::set_listener(std::function<void(const CompactionReport&)> fn) {
  MutexLock lk(mu_);
  listener_ = std::move(fn);
}

// Looks at the log's size every period; compacts once it is past the
// threshold. Keeps a smoothed growth rate for report().
void Compactor::watch() {
  uint64_t last_size = 0;
  bool have_last = false;
  Clock::time_point last_at = Clock::now();
  Clock::time_point not_before = last_at;
  for (;;) {
    uint64_t threshold = 0;
    {
      MutexLock lk(mu_);
      // Wakes after one period or on stop. An early or spurious wake only makes this tick come
      // sooner.
      if (!stop_) wake_.wait_for(mu_, kWatchPeriod);
      if (stop_) return;
      // Read under mu_ because run() updates snapshot_bytes_ after each compaction.
      threshold = policy_.threshold(snapshot_bytes_);
    }
    auto info = c_.fs.stat(path(kAofFile));
    // A failed stat skips this tick without touching the rate history.
    if (!info.ok()) continue;
    const Clock::time_point now = Clock::now();
    {
      MutexLock lk(mu_);
      const double dt = std::chrono::duration<double>(now - last_at).count();
      // A shrinking size or a first sample gives no rate. Example of the 0.8/0.2 smoothing: a
      // previous 1000 B/s and a new 2000 B/s give 1200 B/s.
      if (have_last && info->size >= last_size && dt > 0) {
        const double rate = static_cast<double>(info->size - last_size) / dt;
        growth_rate_ = growth_rate_ == 0 ? rate : 0.8 * growth_rate_ + 0.2 * rate;
      }
    }
    last_size = info->size;
    last_at = now;
    have_last = true;
    // Skips while below the threshold, inside the back-off after a failure, or once the log is
    // poisoned by a failed append or stop_engine.
    if (info->size < threshold || now < not_before || c_.log->poisoned()) continue;
    if (compact(true).ok()) {
      // Sizes before and after the rotation are not comparable, so the next tick only records a
      // starting point.
      have_last = false;  // the log starts over
    } else {
      not_before = Clock::now() + kRetryAfterFailure;
    }
  }
}

Status Compactor::compact(bool automatic) {
  CompactionReport report;
  report.automatic = automatic;
  Status status;
  {
    // run_mu_ makes a second caller (watcher or manual) wait here until the running compaction
    // ends, then run its own.
    MutexLock run_lock(run_mu_);
    {
      MutexLock lk(mu_);
      compacting_ = true;
    }
    status = run(automatic, &report);
    MutexLock lk(mu_);
    compacting_ = false;
  }
  std::function<void(const CompactionReport&)> listener;
  {
    MutexLock lk(mu_);
    listener = listener_;
  }
  if (!status.ok()) report.error = status.error().message();
  // A run with nothing logged returns ok with log_bytes 0 and is not reported. Failures are always
  // reported, even though most figures stay unset.
  if (listener && (report.log_bytes > 0 || !status.ok())) listener(report);
  return status;
}

void Compactor::stop_engine(const EngineError& error) {
  // Nothing is appended after this: the directory is finished by the next
  // open, which reads it exactly.
  c_.log->poison(error);
  // After poisoning, the core is marked closed and stopping under its own lock, and its waiting
  // thread is woken so it can act on that.
  MutexLock lk(c_.mu);
  c_.closed = true;
  c_.stopping = true;
  c_.wake.notify_one();
}

Status Compactor::run(bool automatic, CompactionReport* report) {
  (void)automatic;
  FileSystem& fs = c_.fs;
  const std::string& dir = c_.data_dir;
  const std::string aof_path = path(kAofFile);
  const std::string old_path = path(kOldAofFile);
  const Clock::time_point t0 = Clock::now();

  // 1. The log's size O, with the log to ourselves: every record before O
  // is written and applied, none after it. The state at O is then read
  // back from the snapshot and the log, without holding the engine.
  uint64_t o = 0;
  Clock::time_point held = Clock::now();
  // The exclusive section only reads the size. While it is held no append is in flight, so O lands
  // on a record boundary.
  QUOR_TRY(c_.log->exclusive([&](std::unique_ptr<Aof>& aof) {
    held = Clock::now();
    o = aof->size();
    return ok_status();
  }));
  report->held_ms = ms_since(held);
  // An empty log means there is nothing to fold, and no files are touched.
  if (o == 0) return ok_status();  // nothing logged since the last compaction
  auto through = state_through(fs, dir, o);
  if (!through.ok()) return std::move(through).error();
  EngineState state = std::move(through).value();

  HistoryRef prev;
  uint64_t from = 0;
  {
    MutexLock f(files_mu_);
    // Copied under files_mu_ so the values stay consistent with each other while the files are
    // written without the lock.
    prev = history_;
    from = log_from_;
  }

  // 2. The rotated log of the last compaction goes first (a version 2
  // snapshot reads "quor.aof.old" whenever it exists), then the history and
  // the snapshot covering O.
  if (auto removed = fs.unlink(old_path); removed.ok()) {
    QUOR_TRY(sync_dir(fs, dir));
  } else if (removed.error().code != ENOENT) {
    return io_error(removed.error());
  }
  // The new history is prev plus the current log's records from `from` up to O. Records before
  // `from` are already in prev.
  auto history = write_history(fs, dir, prev, {LogRange{aof_path, from, o}}, state,
                               Instant::now(), history_policy_);
  if (!history.ok()) return std::move(history).error();
  QUOR_TRY(write_snapshot(fs, dir, state, o, SnapshotExtras{2, history->id, history->bytes}));
  {
    MutexLock f(files_mu_);
    // The rename and the update of history_ and log_from_ happen under files_mu_, so history()
    // never pairs the new file with the old offsets.
    auto renamed = fs.rename(path(kHistoryNewFile), path(kHistoryFile));
    if (!renamed.ok()) return io_error(renamed.error());
    history_ = *history;
    log_from_ = o;
  }
  QUOR_TRY(sync_dir(fs, dir));

  // 3. The switch to a fresh log, with the log to ourselves again. Past the
  // rename, a failure stops the engine before anything more is appended.
  uint64_t e = 0;
  bool rotated = false;
  {
    MutexLock f(files_mu_);
    // files_mu_ stays held across the switch, so history readers cannot scan between the rename
    // and the offset update below.
    Status switched = c_.log->exclusive([&](std::unique_ptr<Aof>& aof) {
      held = Clock::now();
      e = aof->size();
      // Once this rename succeeds, any later failure in this block calls stop_engine. Nothing can
      // then be appended to a log the on-disk snapshot does not describe.
      auto renamed = fs.rename(aof_path, old_path);
      if (!renamed.ok()) return Status(io_error(renamed.error()));
      rotated = true;
      Status made;
      // The empty file is created, synced and closed, and then its directory entry is synced,
      // before open_aof reopens it as the writer.
      auto fd = fs.open(aof_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (!fd.ok()) {
        made = io_error(fd.error());
      } else {
        if (auto synced = fs.sync(*fd); !synced.ok()) made = io_error(synced.error());
        (void)fs.close(*fd);
      }
      if (made.ok()) made = sync_dir(fs, dir);
      if (made.ok()) {
        auto fresh = open_aof(fs, aof_path);
        if (fresh.ok()) {
          aof = std::move(fresh).value();
        } else {
          made = std::move(fresh).error();
        }
      }
      if (!made.ok()) stop_engine(made.error());
      report->held_ms = std::max(report->held_ms, ms_since(held));
      return made;
    });
    // Set even when the switch failed after the rename. history() must then read the rotated log
    // from O and the new log from its start.
    if (rotated) {
      old_from_ = o;
      log_from_ = 0;
    }
    if (!switched.ok()) return switched;
  }

  // 4. The tail written during step 2 joins the state and the history; the
  // final snapshot covers the new log from its start.
  Status finished;
  // Records between O and E were appended during step 2. They are replayed onto the state read
  // back at O.
  auto tail = scan_log_range(fs, old_path, o, e, [&state](LogEntry&& entry) {
    quor::apply(state, entry.event);
  });
  if (!tail.ok()) finished = std::move(tail).error();
  if (finished.ok()) {
    MutexLock f(files_mu_);
    auto grown = append_history(fs, dir, history_, {LogRange{old_path, o, e}});
    if (!grown.ok()) {
      finished = std::move(grown).error();
    } else {
      // Version 1 with offset 0: this snapshot covers the whole history and depends on no rotated
      // log.
      finished = write_snapshot(fs, dir, state, 0, SnapshotExtras{1, grown->id, grown->bytes});
      if (finished.ok()) {
        history_ = *grown;
        // The tail is now in the history, so readers stop reading the rotated log.
        old_from_.reset();
      }
    }
  }
  if (!finished.ok()) {
    stop_engine(finished.error());
    return finished;
  }

  report->log_bytes = e;
  report->seconds = ms_since(t0) / 1000;
  uint64_t snapshot_bytes = 0;
  // If the stat fails, the snapshot size is reported as 0.
  if (auto info = fs.stat(path(kSnapshotFile)); info.ok()) snapshot_bytes = info->size;
  report->snapshot_bytes = snapshot_bytes;
  // files_mu_ is taken before mu_, following the documented lock order.
  MutexLock f(files_mu_);
  report->history_bytes = history_.bytes;
  MutexLock lk(mu_);
  snapshot_bytes_ = snapshot_bytes;
  snapshot_at_ = Instant::now();
  history_bytes_ = history_.bytes;
  ++compactions_;
  return ok_status();
}

Result<std::vector<LogEntry>> Compactor::history(const std::string& timer_id,
                                                 std::optional<uint64_t> limit) {
  std::vector<LogEntry> out;
  // A limit of 0 returns nothing and opens no file.
  if (limit && *limit == 0) return out;
  // Streamed: only the last `limit` matching records are ever held.
  std::deque<LogEntry> kept;
  auto keep = [&](LogEntry&& e) {
    if (event_timer_id(e.event) != timer_id) return;
    // Example: with limit 2 and matches A, B, C in order, A is dropped and B, C are returned.
    if (limit && kept.size() == *limit) kept.pop_front();
    kept.push_back(std::move(e));
  };
  MutexLock f(files_mu_);
  // Opening creates an absent log (removed by hand), as the engine would
  // at its next open; nothing is written through this handle.
  if (auto log = open_aof(c_.fs, path(kAofFile)); !log.ok()) return std::move(log).error();
  // An empty id means no history file has been written yet.
  if (!history_.id.empty()) QUOR_TRY(scan_history(c_.fs, c_.data_dir, keep));
  if (old_from_) {
    auto tail = scan_log(c_.fs, path(kOldAofFile), *old_from_, keep);
    if (!tail.ok()) return std::move(tail).error();
  }
  // Scans the live log from log_from_ (0 after a rotation); earlier records are already in the
  // history or the rotated log.
  auto tail = scan_log(c_.fs, path(kAofFile), log_from_, keep);
  if (!tail.ok()) return std::move(tail).error();
  out.assign(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  return out;
}

StorageReport Compactor::report() {
  StorageReport r;
  // stat runs outside mu_, so a slow file system never holds up the watcher or compact().
  if (auto info = c_.fs.stat(path(kAofFile)); info.ok()) r.log_bytes = info->size;
  MutexLock lk(mu_);
  r.snapshot_bytes = snapshot_bytes_;
  r.snapshot_at = snapshot_at_;
  r.history_bytes = history_bytes_;
  r.automatic = policy_.automatic();
  r.threshold_bytes = policy_.threshold(snapshot_bytes_);
  r.compacting = compacting_;
  r.compactions = compactions_;
  if (r.automatic) {
    // Example: threshold 64 MiB, log 32 MiB and a smoothed rate of 1 MiB/s give 32 seconds. With
    // no growth seen, the estimate stays unset.
    if (r.log_bytes >= r.threshold_bytes) {
      r.next_in_seconds = 0;
    } else if (growth_rate_ > 0) {
      r.next_in_seconds = static_cast<double>(r.threshold_bytes - r.log_bytes) / growth_rate_;
    }
  }
  return r;
}

}  // namespace quor
