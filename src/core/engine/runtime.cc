#include "core/engine/runtime.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

namespace quor {

void WakeSignal::notify_one() {
  {
    MutexLock lk(mu_);
    permit_ = true;
  }
  cv_.notify_one();
}

void WakeSignal::notify_waiters() {
  {
    MutexLock lk(mu_);
    ++generation_;
  }
  cv_.notify_all();
}

bool WakeSignal::wait_for(std::chrono::nanoseconds duration) {
  MutexLock lk(mu_);
  const uint64_t gen = generation_;
  auto woken = [&]() QUOR_REQUIRES(mu_) { return permit_ || generation_ != gen; };
  if (!woken() && duration.count() > 0) {
    auto now = std::chrono::steady_clock::now();
    auto max_wait = std::chrono::steady_clock::time_point::max() - now;
    auto deadline = duration >= max_wait ? std::chrono::steady_clock::time_point::max()
                                         : now + duration;
    while (!woken()) {
      if (cv_.wait_until(mu_, deadline) == std::cv_status::timeout) break;
    }
  }
  if (permit_) {
    permit_ = false;
    return true;
  }
  return generation_ != gen;
}

size_t worker_bound_from_env() {
  const char* text = std::getenv("QUOR_WORKERS");
  if (text == nullptr || *text == '\0') return WorkerPool::kDefaultBound;
  char* end = nullptr;
  errno = 0;
  unsigned long n = std::strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || *text == '-' || *text == '+' || n < 1 || n > 4096) {
    return WorkerPool::kDefaultBound;
  }
  return static_cast<size_t>(n);
}

WorkerPool::WorkerPool(size_t bound, std::chrono::milliseconds idle_timeout,
                       std::chrono::microseconds nudge, bool owner_nudges)
    : state_(std::make_shared<State>()) {
  state_->bound = bound == 0 ? 1 : bound;
  state_->idle_timeout = idle_timeout;
  state_->nudge = nudge;
  state_->owner_nudges = owner_nudges;
}

WorkerPool::~WorkerPool() {
  {
    MutexLock lk(state_->mu);
    state_->closed = true;
  }
  state_->cv.notify_all();
  state_->standby_cv.notify_all();
}

// Gets one thread to the queue: an idle one woken, or a new one.
WorkerPool::Start WorkerPool::call_taker(State& s) {
  if (s.idle > s.called + (s.standby_called ? 1 : 0)) {
    ++s.called;
    s.cv.notify_one();
    return Start::kNone;
  }
  if (s.threads >= s.bound) return Start::kNone;
  ++s.threads;
  ++s.starting;
  return Start::kTaker;
}

// Gets one thread to stand by, unless one does or none is left, or the
// owner keeps the watch.
WorkerPool::Start WorkerPool::call_standby(State& s) {
  if (s.owner_nudges || s.standby || s.standby_called) return Start::kNone;
  if (s.idle > s.called) {
    s.standby_called = true;
    s.cv.notify_one();
    return Start::kNone;
  }
  if (s.threads >= s.bound) return Start::kNone;
  ++s.threads;
  s.standby = true;
  return Start::kStandBy;
}

// Starts a thread in the role claimed for it; false when none could be
// started (the claim is taken back).
bool WorkerPool::start(const std::shared_ptr<State>& state, Start what) {
  if (what == Start::kNone) return true;
  try {
    std::thread(worker, state, what == Start::kTaker ? Role::kTake : Role::kStandBy).detach();
    return true;
  } catch (const std::system_error&) {
    State& s = *state;
    MutexLock lk(s.mu);
    --s.threads;
    if (what == Start::kTaker) {
      --s.starting;
    } else {
      s.standby = false;
    }
    return false;
  }
}

bool WorkerPool::submit(std::function<void()>&& job) {
  std::vector<std::function<void()>> jobs;
  jobs.push_back(std::move(job));
  if (submit_all(jobs)) return true;
  job = std::move(jobs.front());
  return false;
}

bool WorkerPool::submit_all(std::vector<std::function<void()>>& jobs) {
  if (jobs.empty()) return true;
  State& s = *state_;
  Start what = Start::kNone;
  {
    MutexLock lk(s.mu);
    for (auto& job : jobs) s.queue.push_back(std::move(job));
    if (s.busy == 0 && s.called == 0 && s.starting == 0) {
      what = call_taker(s);
    } else if (s.busy > 0) {
      // The running jobs may block: someone watches that the queue moves.
      what = call_standby(s);
    }
  }
  if (start(state_, what)) {
    jobs.clear();
    return true;
  }
  MutexLock lk(s.mu);
  if (s.threads != 0) {
    jobs.clear();
    return true;
  }
  // Nobody would ever take them.
  for (size_t k = jobs.size(); k-- > 0;) {
    jobs[k] = std::move(s.queue.back());
    s.queue.pop_back();
  }
  return false;
}

bool WorkerPool::nudge() {
  State& s = *state_;
  Start what = Start::kNone;
  {
    MutexLock lk(s.mu);
    if (s.queue.empty()) {
      s.nudged_at.reset();
      return false;
    }
    if (s.nudged_at == s.taken) what = call_taker(s);
    s.nudged_at = s.taken;
  }
  start(state_, what);
  return true;
}

size_t WorkerPool::threads() const {
  MutexLock lk(state_->mu);
  return state_->threads;
}

size_t WorkerPool::idle_threads() const {
  MutexLock lk(state_->mu);
  return state_->idle;
}

size_t WorkerPool::queued() const {
  MutexLock lk(state_->mu);
  return state_->queue.size();
}

void WorkerPool::worker(std::shared_ptr<State> state, Role role) {
  State& s = *state;
  // Counts the thread out however it ends, also when it is ended inside a
  // job (the unwinding runs this destructor, not the rest of the loop).
  struct Leave {
    State& s;
    bool locked = false;
    bool in_job = false;
    ~Leave() {
      if (!locked) s.mu.lock();
      --s.threads;
      if (in_job) --s.busy;
      s.mu.unlock();
    }
  } leave{s};
  s.mu.lock();
  if (role == Role::kTake) --s.starting;
  for (;;) {
    if (role == Role::kTake) {
      // Drains the queue, job after job.
      if (s.queue.empty()) {
        role = Role::kIdle;
        continue;
      }
      std::function<void()> job = std::move(s.queue.front());
      s.queue.pop_front();
      ++s.taken;
      ++s.busy;
      const Start helper = s.queue.empty() ? Start::kNone : call_standby(s);
      leave.in_job = true;
      s.mu.unlock();
      start(state, helper);
      job();
      job = nullptr;  // whatever it holds goes before the lock is taken
      s.mu.lock();
      leave.in_job = false;
      --s.busy;
      continue;
    }
    if (role == Role::kStandBy) {
      // Takes a job when none left the queue for a nudge; leaves the
      // watch when the queue is empty.
      if (s.queue.empty() || s.closed) {
        s.standby = false;
        role = s.queue.empty() ? Role::kIdle : Role::kTake;
        continue;
      }
      const uint64_t seen = s.taken;
      s.standby_cv.wait_for(s.mu, s.nudge);
      if (!s.queue.empty() && s.taken == seen) {
        s.standby = false;
        role = Role::kTake;
      }
      continue;
    }
    if (s.closed) {
      if (s.queue.empty()) {
        leave.locked = true;
        return;
      }
      role = Role::kTake;
      continue;
    }
    ++s.idle;
    const bool timed_out = s.cv.wait_for(s.mu, s.idle_timeout) == std::cv_status::timeout;
    --s.idle;
    if (s.called > 0) {
      --s.called;
      role = Role::kTake;
    } else if (s.standby_called) {
      s.standby_called = false;
      s.standby = true;
      role = Role::kStandBy;
    } else if (timed_out) {
      if (s.queue.empty()) {
        leave.locked = true;
        return;
      }
      role = Role::kTake;
    }
  }
}

}  // namespace quor
