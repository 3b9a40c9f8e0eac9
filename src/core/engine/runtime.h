// The engine's small runtime: the signals its firing loop and shutdown wait
// on, and the pool of threads that runs task-function calls.
//
// WakeSignal wakes the firing loop. notify_one() wakes one waiter, or, when
// nobody waits, keeps one permit for the next wait_for(), so a wake that
// lands while the loop is busy is not lost; several notifications without
// a waiter still keep a single permit. notify_waiters() wakes every thread
// waiting at that moment and keeps nothing.
//
// IdleSignal is raised when a run ends. It reaches only current waiters; a
// waiter waits on the lock that guards the state it watches, with its
// condition and a deadline, so it re-checks the state after every wake-up
// and cannot miss a change made under that lock.
//
// WorkerPool runs submitted jobs on at most `bound` threads. Jobs wait in a
// queue and start in submission order. A submission wakes (or starts) one
// thread, and only when no thread is running a job or already on its way;
// a thread drains the queue job after job. So short jobs handed over in a
// batch cost one wake-up, not one each, and never convoy. While jobs are
// queued behind a running one, one more thread stands by: when no job left
// the queue for `nudge`, it takes the next itself (and another stands by),
// so jobs that block still spread over up to `bound` threads, one more per
// `nudge`. A pool whose owner wakes regularly anyway (the engine's firing
// loop) may take that watch over instead (`owner_nudges`): no thread then
// stands by, and the owner calls nudge() often enough while jobs are
// queued. Threads exit after `idle_timeout` without work. A job's thread
// may also end inside the job (the interpreter ends threads that ask for it
// while it finalizes); the pool then just counts one thread less.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/thread_annotations.h"

namespace quor {

class WakeSignal {
 public:
  void notify_one();
  void notify_waiters();
  // Returns true when woken by a permit or a notification, false when the
  // duration elapsed first. A pending permit is consumed, even with a zero
  // duration.
  bool wait_for(std::chrono::nanoseconds duration);

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  bool permit_ QUOR_GUARDED_BY(mu_) = false;
  uint64_t generation_ QUOR_GUARDED_BY(mu_) = 0;  // bumped by notify_waiters
};

class IdleSignal {
 public:
  void notify_all() { cv_.notify_all(); }

  // Waits with `lock` released until `done()` holds (checked under the lock,
  // first before any wait) or `deadline` passes; returns done().
  template <typename Lock, typename Pred>
  bool wait_until(Lock& lock, std::chrono::steady_clock::time_point deadline, Pred done) {
    return cv_.wait_until(lock, deadline, std::move(done));
  }

 private:
  std::condition_variable_any cv_;
};

// The default bound, or QUOR_WORKERS when it holds a whole number from 1 to
// 4096.
size_t worker_bound_from_env();

class WorkerPool {
 public:
  static constexpr size_t kDefaultBound = 8;
  static constexpr std::chrono::microseconds kDefaultNudge{1000};

  explicit WorkerPool(size_t bound = kDefaultBound,
                      std::chrono::milliseconds idle_timeout = std::chrono::seconds(10),
                      std::chrono::microseconds nudge = kDefaultNudge,
                      bool owner_nudges = false);
  // Idle threads exit at once; queued and running jobs still run, then
  // their threads exit. Never waits for a job.
  ~WorkerPool();

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job` (taking it). Returns false only when the pool has no
  // thread and none could be started; `job` is then given back unrun.
  bool submit(std::function<void()>&& job);
  // Queues every job of `jobs` in order, with at most one wake-up. Returns
  // false only when the pool has no thread and none could be started;
  // `jobs` then holds them all back, unrun; else it is left empty.
  bool submit_all(std::vector<std::function<void()>>& jobs);

  // For a pool whose owner nudges: when jobs are queued and none left the
  // queue since the last call, gets one more thread to them. Returns
  // whether jobs are queued (then the owner calls again later).
  bool nudge();

  size_t bound() const { return state_->bound; }
  // Threads alive now (running a job or idle).
  size_t threads() const;
  // Threads alive and waiting for a job now.
  size_t idle_threads() const;
  // Jobs waiting for a thread.
  size_t queued() const;

 private:
  // Shared with the worker threads, which may outlive the pool object.
  struct State {
    size_t bound = kDefaultBound;
    std::chrono::milliseconds idle_timeout{0};
    std::chrono::microseconds nudge{0};
    bool owner_nudges = false;
    mutable Mutex mu;
    std::condition_variable_any cv;          // idle threads wait here
    std::condition_variable_any standby_cv;  // the standing-by thread waits here
    std::deque<std::function<void()>> queue QUOR_GUARDED_BY(mu);
    size_t idle QUOR_GUARDED_BY(mu) = 0;  // threads waiting on cv
    size_t threads QUOR_GUARDED_BY(mu) = 0;
    size_t busy QUOR_GUARDED_BY(mu) = 0;      // threads running a job
    size_t called QUOR_GUARDED_BY(mu) = 0;    // idle threads woken to take jobs
    size_t starting QUOR_GUARDED_BY(mu) = 0;  // threads started to take jobs
    bool standby_called QUOR_GUARDED_BY(mu) = false;  // an idle thread woken to stand by
    bool standby QUOR_GUARDED_BY(mu) = false;         // a thread stands by
    uint64_t taken QUOR_GUARDED_BY(mu) = 0;           // jobs taken from the queue
    // `taken` at the last nudge() that found jobs queued.
    std::optional<uint64_t> nudged_at QUOR_GUARDED_BY(mu);
    bool closed QUOR_GUARDED_BY(mu) = false;
  };
  enum class Role { kTake, kStandBy, kIdle };
  // What a caller must start after letting go of the lock.
  enum class Start { kNone, kTaker, kStandBy };
  static Start call_taker(State& s) QUOR_REQUIRES(s.mu);
  static Start call_standby(State& s) QUOR_REQUIRES(s.mu);
  static bool start(const std::shared_ptr<State>& state, Start what);
  static void worker(std::shared_ptr<State> state, Role role) QUOR_NO_THREAD_SAFETY_ANALYSIS;

  std::shared_ptr<State> state_;
};

}  // namespace quor
