#include "core/storage/log_writer.h"

#include <semaphore.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <system_error>
#include <utility>

#include "core/storage/record.h"

namespace quor {

void LogWrite::add(const Event& event, Instant now) {
  encode_log_line(LogEntry{1, now, event}, &lines);
  lines.push_back('\n');
}

// Where a waiting caller sleeps: posted once by whoever finishes its write
// (kDone) or hands it the lead (kLead). A POSIX semaphore, because sem_post
// touches nothing a woken caller may free (it may return and free the
// parking as soon as it wakes), and wakes it without a lock that the caller
// would then wait for in turn.
class LogWriter::Parking {
 public:
  enum Signal { kNone, kDone, kLead };

  Parking() {
    if (::sem_init(&sem_, 0, 0) != 0) throw std::system_error(errno, std::generic_category());
  }
  ~Parking() { ::sem_destroy(&sem_); }
  Parking(const Parking&) = delete;
  Parking& operator=(const Parking&) = delete;

  void post(Signal s) {
    signal_ = s;
    ::sem_post(&sem_);  // orders the store before the caller's take()
  }
  Signal take() {
    while (::sem_wait(&sem_) != 0) {
      // interrupted by a signal: wait again
    }
    return std::exchange(signal_, kNone);
  }

 private:
  sem_t sem_;
  Signal signal_ = kNone;
};

// A queued write or exclusive section: owned by the thread waiting on it,
// or, for a submitted write, by the queue (deleted once finished). Fields
// are touched under the writer's mu_; `status` is read by a woken caller
// after the post that follows its setting.
struct LogWriter::Waiter {
  LogWrite* write = nullptr;
  const std::function<Status(std::unique_ptr<Aof>&)>* exclusive = nullptr;
  Status status;
  bool done = false;
  bool submitted = false;
  // The caller sleeps on `parking` waiting for this one (its next post is
  // for this waiter).
  bool parked = false;
  Parking* parking = nullptr;  // the caller's; null for a submitted write
  LogWrite owned;  // a submitted write's records
  std::chrono::steady_clock::time_point queued_at;
  Waiter* next_finished = nullptr;
};

LogWriter::LogWriter(std::unique_ptr<Aof> aof, Mutex& apply_mu,
                     std::function<void(const EngineError&)> on_poison,
                     std::chrono::nanoseconds gather, std::chrono::nanoseconds group_wait,
                     std::chrono::nanoseconds lazy_gather)
    : apply_mu_(apply_mu),
      on_poison_(std::move(on_poison)),
      gather_(gather),
      group_wait_(group_wait),
      lazy_gather_(lazy_gather),
      aof_(std::move(aof)) {}

LogWriter::~LogWriter() {
  std::thread background;
  {
    MutexLock lk(mu_);
    stop_ = true;
    background = std::move(background_);
  }
  background_cv_.notify_all();
  // The background leader writes what is queued before it exits.
  if (background.joinable()) background.join();
}

Status LogWriter::write(LogWrite& w) {
  LogWrite* one = &w;
  return write_all(&one, 1);
}

// Whether the calling thread may lead now: nobody leads, and the front is
// not another thread's exclusive section (that one runs on its own thread).
bool LogWriter::may_lead(const Waiter* own) const {
  return !leading_ && !queue_.empty() &&
         (queue_.front()->exclusive == nullptr || queue_.front() == own);
}

// Waits until `w` is done, leading whenever it may; returns without mu_.
// A caller woken with its write done returns at once, without mu_. With
// *wake_group set, the leader waiting for a group is woken once this
// caller has parked (not before, or it would only wait for mu_).
void LogWriter::await_done(Waiter& w, Parking& parking, bool* wake_group) {
  while (!w.done) {
    if (may_lead(&w)) {
      lead();
      continue;
    }
    w.parked = true;
    mu_.unlock();
    if (*wake_group) {
      *wake_group = false;
      group_cv_.notify_one();
    }
    if (parking.take() == Parking::kDone) return;
    mu_.lock();
  }
  mu_.unlock();
}

Status LogWriter::write_all(LogWrite* const* writes, size_t n) {
  if (n == 0) return ok_status();
  std::vector<Waiter> waiters(n);
  Parking parking;
  mu_.lock();
  for (size_t i = 0; i < n; ++i) {
    waiters[i].write = writes[i];
    waiters[i].parking = &parking;
    queue_.push_back(&waiters[i]);
  }
  waiting_ += n;
  bool wake_group = grouping_ && waiting_ >= group_target_;
  await_done(waiters[0], parking, &wake_group);
  Status first = waiters[0].status;
  for (size_t i = 1; i < n; ++i) {
    mu_.lock();
    await_done(waiters[i], parking, &wake_group);
    if (first.ok() && !waiters[i].status.ok()) first = waiters[i].status;
  }
  return first;
}

Status LogWriter::exclusive(const std::function<Status(std::unique_ptr<Aof>&)>& fn) {
  Waiter w;
  Parking parking;
  w.exclusive = &fn;
  w.parking = &parking;
  mu_.lock();
  queue_.push_back(&w);
  ++waiting_;
  bool wake_group = grouping_;  // a leader waiting for callers stops
  await_done(w, parking, &wake_group);
  return w.status;
}

void LogWriter::submit(LogWrite write) {
  std::vector<LogWrite> one;
  one.push_back(std::move(write));
  submit_all(std::move(one));
}

void LogWriter::submit_all(std::vector<LogWrite> writes) {
  if (writes.empty()) return;
  MutexLock lk(mu_);
  for (LogWrite& write : writes) {
    auto* w = new Waiter;
    w->owned = std::move(write);
    w->write = &w->owned;
    w->submitted = true;
    // Back-pressure: a full queue holds the caller until a batch makes room.
    while (submitted_ >= kMaxQueuedWrites && !stop_) {
      if (waiting_ == 0 && may_lead(nullptr)) {
        lead();
      } else {
        done_cv_.wait(mu_);
      }
    }
    w->queued_at = std::chrono::steady_clock::now();
    queue_.push_back(w);
    ++submitted_;
    if (w->write->prompt && !oldest_prompt_) oldest_prompt_ = w->queued_at;
  }
  if (!background_.joinable() && !stop_) {
    try {
      background_ = std::thread([this] { background(); });
    } catch (const std::system_error&) {
      // No thread for it: this caller writes the queue itself.
      while (!queue_.empty()) {
        if (may_lead(nullptr)) {
          lead();
        } else {
          done_cv_.wait(mu_);
        }
      }
      return;
    }
  }
  if (background_idle_) {
    background_idle_ = false;
    background_cv_.notify_one();
  } else if (background_until_ && waiting_ == 0 && gather_deadline() < *background_until_) {
    // It gathers until later than this write may wait.
    background_until_ = gather_deadline();
    background_cv_.notify_one();
  }
}

// When the background leader leads next (no caller waiting): the oldest
// queued write's lazy window, or the oldest prompt write's short one when
// that ends first. The front is the oldest queued write, and a submitted
// one while no caller waits.
std::chrono::steady_clock::time_point LogWriter::gather_deadline() const {
  auto deadline = queue_.front()->queued_at + (hurried_ ? gather_ : lazy_gather_);
  if (oldest_prompt_) deadline = std::min(deadline, *oldest_prompt_ + gather_);
  return deadline;
}

// After a batch: the oldest prompt write still queued, if any.
void LogWriter::track_prompt() {
  if (!oldest_prompt_) return;
  oldest_prompt_.reset();
  for (const Waiter* w : queue_) {
    if (w->submitted && w->write->prompt) {
      oldest_prompt_ = w->queued_at;
      return;
    }
  }
}

// The background leader: writes submitted records when no caller waits to
// lead, after the gathering window; drains the queue when stopped.
void LogWriter::background() {
  MutexLock lk(mu_);
  for (;;) {
    if (waiting_ > 0 || !may_lead(nullptr)) {
      if (stop_ && queue_.empty()) return;
      background_idle_ = true;
      background_cv_.wait(mu_);
      background_idle_ = false;
      continue;
    }
    if (!stop_) {
      // The deadline moves earlier when a prompt write comes (its submit
      // wakes this thread); a caller that starts waiting leads itself.
      while (!stop_ && waiting_ == 0 && !leading_ && !queue_.empty() &&
             submitted_ < kMaxQueuedWrites) {
        const auto deadline = gather_deadline();
        if (std::chrono::steady_clock::now() >= deadline) break;
        background_until_ = deadline;
        background_cv_.wait_until(mu_, deadline);
      }
      background_until_.reset();
      if (waiting_ > 0 || !may_lead(nullptr)) continue;
    }
    lead();
  }
}

namespace {

// The text of the exception being handled (inside a catch block).
std::string current_exception_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return *e.what() != '\0' ? e.what() : "exception without text";
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

// Writes (or runs) the front of the queue, releases what it took, and
// wakes everyone waiting. Called by whoever finds nobody leading; mu_ is
// released while the disk works.
void LogWriter::lead() {
  leading_ = true;
  Waiter* front = queue_.front();
  Waiter* finished = nullptr;  // submitted writes to finish without mu_
  std::vector<Waiter*> batch;
  size_t bytes = 0;
  Status status;
  std::string fault;  // an exception's text: the batch failed abnormally
  bool fatal = false;
  if (poisoned_) {
    // Refused without touching any file.
    status = *poisoned_;
    fault = "poisoned";
  } else if (front->exclusive != nullptr) {
    mu_.unlock();
    try {
      status = (*front->exclusive)(aof_);
    } catch (...) {
      fault = current_exception_text();
    }
    mu_.lock();
  } else {
    wait_for_group();
    try {
      for (Waiter* w : queue_) {
        if (w->exclusive != nullptr) break;
        if (!batch.empty() && bytes + w->write->lines.size() > kMaxBatchBytes) break;
        bytes += w->write->lines.size();
        batch.push_back(w);
      }
    } catch (...) {
      fault = current_exception_text();
    }
    if (fault.empty()) {
      ++batches_;
      mu_.unlock();
      try {
        status = write_batch(batch, bytes, &fatal);
      } catch (...) {
        fault = current_exception_text();
      }
      mu_.lock();
      if (fault.empty() && status.ok() && bytes > 0) {  // metrics: a synced batch
        ++synced_.syncs;
        synced_.bytes += bytes;
      }
    }
  }

  if (!poisoned_ && (!fault.empty() || fatal)) {
    // A failed batch with a run's record in it, or an exception anywhere in
    // it (its effects may be half applied): nothing may follow it.
    EngineError error = fault.empty()
                            ? status.error()
                            : EngineError::log_io("internal error in a log write: " + fault);
    poisoned_ = error;
    mu_.unlock();
    {
      MutexLock applying(apply_mu_);
      on_poison_(error);
    }
    mu_.lock();
  }
  if (!fault.empty()) {
    // Everything queued fails, with nothing taken from a batch.
    while (!queue_.empty()) release(queue_.front(), Status(*poisoned_), &finished);
  } else if (front->exclusive != nullptr) {
    release(front, status, &finished);
  } else {
    size_t callers = 0;
    for (Waiter* w : batch) callers += w->submitted ? 0 : 1;
    group_target_ = callers;
    for (size_t i = 0; i < batch.size(); ++i) release(batch[i], status, &finished);
  }
  track_prompt();
  leading_ = false;
  done_cv_.notify_all();
  hand_on();
  if (finished != nullptr) {
    mu_.unlock();
    finish_submitted(finished);
    mu_.lock();
  }
}

// Before a batch with callers' writes: when the last batch held several,
// waits up to group_wait_ for as many to be queued (each arrival, and a
// stop, wakes it), so that callers writing in step share one sync.
void LogWriter::wait_for_group() {
  if (group_wait_.count() <= 0 || waiting_ == 0 || waiting_ >= group_target_) return;
  const auto deadline = std::chrono::steady_clock::now() + group_wait_;
  grouping_ = true;
  while (!stop_ && !poisoned_ && waiting_ < group_target_ &&
         queue_.back()->exclusive == nullptr && std::chrono::steady_clock::now() < deadline) {
    group_cv_.wait_until(mu_, deadline);
  }
  grouping_ = false;
}

// After a batch: wakes the first queued caller to lead the next one (a
// caller not parked looks for itself), else the background leader.
void LogWriter::hand_on() {
  for (Waiter* w : queue_) {
    if (w->submitted) continue;
    if (w->parked) {
      w->parked = false;
      w->parking->post(Parking::kLead);
    }
    return;
  }
  if (!queue_.empty() && background_idle_) background_cv_.notify_one();
}

// Takes the front waiter off the queue with its result, waking its caller
// when it sleeps on it. A submitted one is linked into `*finished` (its
// failed step and deletion happen without mu_).
void LogWriter::release(Waiter* w, const Status& status, Waiter** finished) {
  queue_.pop_front();
  w->status = status;
  w->done = true;
  if (w->submitted) {
    --submitted_;
    w->next_finished = *finished;
    *finished = w;
    return;
  }
  --waiting_;
  if (w->parked) {
    w->parked = false;
    w->parking->post(Parking::kDone);  // `w` may be gone once this returns
  }
}

// Runs the failed steps of submitted writes that failed and frees them all.
void LogWriter::finish_submitted(Waiter* finished) {
  while (finished != nullptr) {
    Waiter* w = finished;
    finished = w->next_finished;
    if (!w->status.ok() && w->write->failed) {
      MutexLock applying(apply_mu_);
      w->write->failed();
    }
    delete w;
  }
}

// Appends the batch's lines with one write loop and one sync, and applies
// its writes in order. Runs without mu_ (one leader at a time). May throw
// (an allocation, an apply step). `*fatal` is set when the append failed
// and the batch holds a fatal write.
Status LogWriter::write_batch(const std::vector<Waiter*>& batch, size_t bytes, bool* fatal) {
  std::string_view lines;
  if (batch.size() == 1) {
    lines = batch[0]->write->lines;
  } else {
    buf_.clear();
    buf_.reserve(bytes);
    for (Waiter* w : batch) buf_ += w->write->lines;
    lines = buf_;
  }
  Status status;
  if (bytes > 0) status = aof_->append_lines(lines);
  if (status.ok()) {
    // One write at a time, so readers of the state get the lock between
    // them during a long batch; they see a prefix of the log either way.
    for (Waiter* w : batch) {
      if (!w->write->apply) continue;
      MutexLock applying(apply_mu_);
      w->write->apply();
    }
  } else {
    for (Waiter* w : batch) *fatal = *fatal || w->write->fatal;
  }
  if (buf_.capacity() > kMaxBatchBytes) std::string().swap(buf_);
  return status;
}

void LogWriter::hurry() {
  {
    MutexLock lk(mu_);
    hurried_ = true;
  }
  background_cv_.notify_all();
}

void LogWriter::poison(const EngineError& error) {
  MutexLock lk(mu_);
  if (!poisoned_) poisoned_ = error;
}

std::optional<EngineError> LogWriter::poisoned() const {
  MutexLock lk(mu_);
  return poisoned_;
}

size_t LogWriter::queued() const {
  MutexLock lk(mu_);
  return queue_.size();
}

uint64_t LogWriter::batches() const {
  MutexLock lk(mu_);
  return batches_;
}

LogWriter::Totals LogWriter::synced() const {
  MutexLock lk(mu_);
  return synced_;
}

}  // namespace quor
