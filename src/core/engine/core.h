// EngineCore: everything the Engine, its firing loop and its run tasks
// share. One mutex, `mu`, guards every mutable field except the signals,
// the pool and the log writer, which have their own locks. The log writer
// applies each record's effect under `mu` after the sync that covers it.
// Internal to the engine (and its tests).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/engine/engine.h"
#include "core/engine/metrics.h"
#include "core/engine/runtime.h"
#include "core/engine/status_board.h"
#include "core/thread_annotations.h"
#include "core/heap.h"
#include "core/model.h"
#include "core/storage/log_writer.h"

namespace quor {

// A call in progress whose timer has a timeout. The firing loop sleeps
// until the earliest deadline too; at a deadline it takes the entry out,
// records the run as timed out and interrupts the call. A call that
// returns first takes its entry out itself: whoever removes it owns the
// run's outcome.
struct TimedCall {
  std::string timer_id;
  std::string run_id;
  RunAttempt attempt;  // its deadline is set
  Instant due;
  Instant started;
  RetryPolicy retry;
  std::shared_ptr<TaskFunction> fn;
};

// Shared by the Engine, the firing loop and every run task; whichever lets
// go last closes the log.
struct EngineCore {
  EngineCore(FileSystem& fs, std::string data_dir, size_t workers)
      : fs(fs),
        data_dir(std::move(data_dir)),
        pool(workers, std::chrono::seconds(10), WorkerPool::kDefaultNudge,
             /*owner_nudges=*/true) {}
  // The log goes first: it writes and applies what is still queued while
  // everything its apply steps touch is alive.
  ~EngineCore() { log.reset(); }

  FileSystem& fs;
  const std::string data_dir;

  Mutex mu;
  DueHeap heap QUOR_GUARDED_BY(mu);
  uint64_t in_flight QUOR_GUARDED_BY(mu) = 0;  // run tasks dispatched, not yet ended
  // The same per timer: runs taken from the heap and not yet ended
  // (settled, dropped or abandoned). Absent means none.
  TimerMap<uint32_t> running QUOR_GUARDED_BY(mu);
  bool started QUOR_GUARDED_BY(mu) = false;    // the firing loop was started
  bool closed QUOR_GUARDED_BY(mu) = false;     // schedule and start are refused
  bool stopping QUOR_GUARDED_BY(mu) = false;   // loop exits; no retries or re-arms pushed
  bool loop_exit QUOR_GUARDED_BY(mu) = false;  // loop exits (engine dropped or stop_background)
  EngineState state QUOR_GUARDED_BY(mu);
  TimerMap<std::shared_ptr<TaskFunction>> tasks QUOR_GUARDED_BY(mu);
  std::thread loop_thread QUOR_GUARDED_BY(mu);
  // Timers with a schedule() call between its decision and its end; a
  // second call for the same timer waits on `schedule_done`.
  std::unordered_set<std::string> scheduling QUOR_GUARDED_BY(mu);
  std::condition_variable_any schedule_done;  // waits on mu
  // Runs the pool could not take (no thread could be started); the firing
  // loop runs them on its own thread.
  std::vector<std::function<void()>> stranded QUOR_GUARDED_BY(mu);
  // The firing loop watches the pool's queue (WorkerPool::nudge): runs
  // handed over since it last looked, and when it means to wake next.
  bool pool_handed QUOR_GUARDED_BY(mu) = false;
  std::optional<Instant> loop_wake_at QUOR_GUARDED_BY(mu);
  // Calls with a deadline, by call number (RunAttempt::call_no).
  std::unordered_map<uint64_t, TimedCall> timed_calls QUOR_GUARDED_BY(mu);
  // Overlap "queue": due entries of a timer that came while a run of it
  // was in flight (at most one regular fire); back in the heap when the
  // timer's last run ends.
  TimerMap<std::vector<DueEntry>> held QUOR_GUARDED_BY(mu);
  // Fires dropped because a run of the timer was in flight, since open.
  TimerMap<uint64_t> skipped QUOR_GUARDED_BY(mu);
  // Counted from the run records as they are applied (metrics.h).
  EngineMetrics metrics QUOR_GUARDED_BY(mu);
  // The timers' status rows as of the last change applied; status() and
  // list() read them without `mu`. Whoever changes what a timer's status
  // shows publishes it (publish_status) before it lets go of `mu`.
  StatusBoard board;

  // Set by open before the core is shared; appends and applies records.
  std::unique_ptr<LogWriter> log;

  WakeSignal wake;  // has its own lock; wakes the firing loop
  IdleSignal idle;  // waits on mu; raised when a run task ends and when the loop exits
  WorkerPool pool;  // has its own lock; runs the run tasks
  std::atomic<uint64_t> task_count{0};  // numbers run tasks for fault texts
};

// Publishes the timer's status row from the state as it is now.
inline void publish_status(EngineCore& c, const std::string& timer_id) QUOR_REQUIRES(c.mu) {
  c.board.publish(c.state, timer_id);
}

}  // namespace quor
