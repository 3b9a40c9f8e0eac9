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

WorkerPool::WorkerPool(size_t bound, std::chrono::milliseconds idle_timeout)
    : state_(std::make_shared<State>()) {
  state_->bound = bound == 0 ? 1 : bound;
  state_->idle_timeout = idle_timeout;
}

WorkerPool::~WorkerPool() {
  {
    MutexLock lk(state_->mu);
    state_->closed = true;
  }
  state_->cv.notify_all();
}

bool WorkerPool::submit(std::function<void()>&& job) {
  State& s = *state_;
  {
    MutexLock lk(s.mu);
    s.queue.push_back(std::move(job));
    // Enough waiting threads for every queued job, or no room for more.
    if (s.queue.size() <= s.idle || s.threads >= s.bound) {
      s.cv.notify_one();
      return true;
    }
    ++s.threads;
  }
  try {
    std::thread(worker, state_).detach();
  } catch (const std::system_error&) {
    MutexLock lk(s.mu);
    --s.threads;
    if (s.threads == 0) {
      // Nobody would ever take it.
      job = std::move(s.queue.back());
      s.queue.pop_back();
      return false;
    }
  }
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

void WorkerPool::worker(std::shared_ptr<State> state) {
  State& s = *state;
  // Counts the thread out however it ends, also when it is ended inside a
  // job (the unwinding runs this destructor, not the rest of the loop).
  struct Leave {
    State& s;
    bool locked = false;
    ~Leave() {
      if (!locked) s.mu.lock();
      --s.threads;
      s.mu.unlock();
    }
  } leave{s};
  for (;;) {
    s.mu.lock();
    while (s.queue.empty()) {
      if (s.closed) {
        leave.locked = true;
        return;
      }
      ++s.idle;
      const bool timed_out = s.cv.wait_for(s.mu, s.idle_timeout) == std::cv_status::timeout;
      --s.idle;
      if (timed_out && s.queue.empty()) {
        leave.locked = true;
        return;
      }
    }
    std::function<void()> job = std::move(s.queue.front());
    s.queue.pop_front();
    s.mu.unlock();
    job();
  }
}

}  // namespace quor
