// Engine: one open data directory. It holds the directory lock for its
// whole life, rebuilds the timer tables from storage at open, and offers
// schedule, status, list, compact, start and shutdown. All state lives in
// an EngineCore guarded by one mutex; task functions are always called
// without it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/compactor.h"
#include "core/model.h"
#include "core/result.h"

namespace quor {

class FileSystem;  // storage/fs.h

// Outcome of one task-function call: nothing on success, else the failure text.
using CallOutcome = std::optional<std::string>;

// Which attempt of its run a call is: its number (1 for the first), and
// whether a failure of it ends the run dead.
struct RunAttempt {
  uint32_t number = 1;
  bool last = false;
  // When the call times out, and the timeout it comes from (the timer's,
  // in seconds); absent without one.
  std::optional<Instant> deadline;
  uint64_t timeout_seconds = 0;
  // Names this call for interrupt(); unique among the engine's calls.
  uint64_t call_no = 0;
  // Calls of the timer may run at the same time (overlap "allow"): the
  // task must not make them take turns.
  bool concurrent = false;
};

// The failure text of a call that outlived its timeout: "timed out after
// {}", the timeout in the largest unit that divides it (90s, 5m, 2h, 1d).
std::string timed_out_text(uint64_t seconds);

// The engine's face of a registered task. call() runs on a worker-pool
// thread without any engine lock held; it may take as long as it likes.
// An exception escaping call() counts as a call that ended abnormally.
// When the thread itself is ended inside call() (the unwinding of
// pthread_exit, as the interpreter does at exit), the run is recorded as
// failed with cut_short_text().
class TaskFunction {
 public:
  virtual ~TaskFunction() = default;
  virtual std::string name() const = 0;
  virtual CallOutcome call(const std::string& timer_id, const std::string& run_id) = 0;
  // The engine's entry point: one attempt of a run. Tasks that report
  // outcomes themselves (to a log, say) override it; by default it is call().
  virtual CallOutcome call_attempt(const std::string& timer_id, const std::string& run_id,
                                   const RunAttempt& attempt) {
    (void)attempt;
    return call(timer_id, run_id);
  }
  virtual std::string cut_short_text() const { return "task thread ended during the call"; }
  // The call `attempt.call_no` passed its deadline: its run is being
  // recorded as failed with timed_out_text(), and the task may ask the call
  // to end. Called once, from an engine thread, maybe after the call
  // returned; must not block.
  virtual void interrupt(const std::string& timer_id, const std::string& run_id,
                         const RunAttempt& attempt) {
    (void)timer_id, (void)run_id, (void)attempt;
  }
  // A call that returned after its run was recorded as timed out: its
  // outcome is ignored. By default a line on standard error says so.
  virtual void late_return(const std::string& timer_id, const std::string& run_id,
                           const RunAttempt& attempt, const CallOutcome& outcome);
};

struct EngineCore;  // engine/engine.cc

class Engine {
 public:
  // Prepares and locks the directory, opens "quor.aof", recovers the state,
  // closes out the runs the last process left unsettled (restart.h; a
  // failed append fails the open) and marks every stored timer Orphaned
  // with no next run, except that Paused and Cancelled timers stay so.
  // `fs` must outlive the engine (defaults to the real file system).
  static Result<std::shared_ptr<Engine>> open(const std::string& data_dir,
                                              FileSystem* fs = nullptr);
  // Makes the firing loop exit and joins it, then releases the directory
  // lock. Runs still in flight finish on their own threads, with their own
  // reference to the core; nothing else of shutdown() is done here.
  ~Engine();

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Creates or updates the timer, binds the task and arms its first fire:
  // its recorded pending retry if it has one, else its first regular fire
  // (for `every`, counted from the last run; restart.h). A cron or zone
  // that cannot be evaluated leaves the timer unarmed but still succeeds;
  // a zero `every` interval is refused before anything is stored
  // (InvalidArgument, zero_every_error()), and so is a schedule policy
  // that contradicts itself (check_schedule_policy()).
  // A Paused or Cancelled timer is bound but not armed; a Cancelled one
  // whose definition changes is revived (TIMER_UPDATED, then TIMER_RESUMED)
  // and armed.
  // Calls for one timer (and the operator controls below) run one after
  // the other; calls for different timers share log syncs.
  Status schedule(const std::string& timer_id, Schedule schedule,
                  std::shared_ptr<TaskFunction> task,
                  std::optional<RetryPolicy> retry = std::nullopt,
                  std::optional<std::string> timezone = std::nullopt,
                  const SchedulePolicy& rules = {});

  // Starts the firing loop on its own thread.
  Status start();

  // Makes the firing loop exit and waits for its thread, without changing
  // the engine's phase: for the owner of the runtime thread when it stops
  // (after shutdown). Runs in flight are not waited for. Idempotent; a loop
  // started afterwards exits at once.
  void stop_background();

  // The timers' status as of the last change applied (core.h's board):
  // neither waits for the engine lock, so a caller may hold a lock of its
  // own (the GIL) meanwhile.
  std::optional<TimerStatus> status(const std::string& timer_id) const;
  std::vector<TimerStatus> list() const;

  // Operator controls. Each fails with TimerNotFound for an unknown id.
  //
  // pause: appends TIMER_PAUSED and drops the timer's due entries and next
  // run; a paused timer never fires, and no call of its function starts
  // after pause() returned (run.h: a run already due is dropped). Pausing a paused timer changes
  // nothing; a cancelled one is refused (TimerCancelled).
  Result<TimerStatus> pause(const std::string& timer_id);
  // resume: appends TIMER_RESUMED for a paused timer and arms it from now
  // when a function is bound. A cancelled timer is refused; any other
  // timer is left as it is.
  Result<TimerStatus> resume(const std::string& timer_id);
  // cancel: like pause, but terminal: only a schedule() call with a changed
  // definition revives the timer. Cancelling twice changes nothing.
  Result<TimerStatus> cancel(const std::string& timer_id);
  // trigger: with the timer's turn, runs its pending retry now (same run,
  // same attempt; RUN_RETRYING records the new instant), else a new run now
  // (attempt 1) in place of the next regular fire. Refused for a paused or
  // cancelled timer, for one without a bound function, and while a run of
  // the timer is in flight (TimerRunning).
  Status trigger(const std::string& timer_id);
  // The next `count` (1..1000) fire instants, fewer when the schedule
  // ends: the armed fire first (for `every`, counted from the last run),
  // else the first fire after now, then each following fire, with a
  // pending retry in its place in time order; the evaluation error when
  // the definition cannot be evaluated (InvalidCron, InvalidTimezone, a
  // zero interval).
  Result<std::vector<Instant>> next_fires(const std::string& timer_id, uint32_t count) const;
  // The timer's stored definition.
  Result<TimerSpec> describe(const std::string& timer_id) const;

  // Folds the log into a new snapshot and starts a fresh log, while
  // schedule, runs and their records go on (engine/compactor.h); returns
  // when it is done. The engine also compacts on its own once the log has
  // grown past the threshold (QUOR_COMPACT_MIN_BYTES, QUOR_COMPACT_GROWTH).
  Status compact();

  // The timer's recorded events, oldest first, only the last `limit` when
  // given: those compaction carried over, then the log's.
  Result<std::vector<LogEntry>> history(const std::string& timer_id,
                                        std::optional<uint64_t> limit = std::nullopt) const;
  // Log, snapshot and history sizes and when the next compaction is due.
  StorageReport storage_report() const;
  // Called after each compaction (and each failed automatic one) on the
  // thread that ran it, without any engine lock held.
  void set_compaction_listener(std::function<void(const CompactionReport&)> fn);

  // Sets stopping and waits up to `timeout` for runs in flight to end. No
  // call starts once stopping is set; a run due but not yet calling is
  // recorded to run again at the next start (run.h).
  Status shutdown(std::chrono::nanoseconds timeout);

  // An operator's stop (the "shutdown" control request): the engine stops
  // as after the owner's shutdown(), and the owner finishes its side of the
  // stop (threads, files) the next time it looks. `stop_requested` turns
  // true when the stop begins, `stopped_on_request` once no run is in
  // flight and the endpoint's discovery files are gone.
  void note_stop_requested() { stop_requested_.store(true); }
  void note_stopped_on_request() { stopped_on_request_.store(true); }
  bool stop_requested() const { return stop_requested_.load(); }
  bool stopped_on_request() const { return stopped_on_request_.load(); }
  // The engine's metrics in the Prometheus text format (metrics.h).
  std::string metrics_text() const;

  // Entries waiting in the due heap (regular fires and retries).
  size_t due_entry_count() const;
  // Fires of the timer dropped because a run of it was in flight (overlap
  // "skip", or "queue" with one fire already waiting), since this process
  // opened the engine; 0 for an unknown timer.
  uint64_t skipped_fires(const std::string& timer_id) const;

  const std::string& data_dir() const { return data_dir_; }
  const std::string& lock_path() const { return lock_path_; }

 private:
  Engine() = default;
  friend struct EngineTestAccess;  // tests reach the core through it

  std::string data_dir_;
  std::string lock_path_;
  std::shared_ptr<EngineCore> core_;
  std::unique_ptr<Compactor> compactor_;  // stopped before the core goes
  std::shared_ptr<void> lock_;  // the DirLock, released with the engine
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> stopped_on_request_{false};
};

}  // namespace quor
