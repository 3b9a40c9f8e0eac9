#include "core/storage/log_writer.h"

#include <condition_variable>

#include "core/storage/record.h"

namespace quor {

void LogWrite::add(const Event& event, Instant now) {
  encode_log_line(LogEntry{1, now, event}, &lines);
  lines.push_back('\n');
}

// A queued write or exclusive section, owned by the thread waiting on it.
struct LogWriter::Waiter {
  LogWrite* write = nullptr;
  const std::function<Status(std::unique_ptr<Aof>&)>* exclusive = nullptr;
  Status status;
  bool done = false;
  std::condition_variable_any cv;
};

LogWriter::LogWriter(std::unique_ptr<Aof> aof, Mutex& apply_mu,
                     std::function<void(const EngineError&)> on_poison)
    : apply_mu_(apply_mu), on_poison_(std::move(on_poison)), aof_(std::move(aof)) {}

LogWriter::~LogWriter() = default;

Status LogWriter::write(LogWrite& w) {
  LogWrite* one = &w;
  return write_all(&one, 1);
}

Status LogWriter::write_all(LogWrite* const* writes, size_t n) {
  if (n == 0) return ok_status();
  std::vector<Waiter> waiters(n);
  MutexLock lk(mu_);
  for (size_t i = 0; i < n; ++i) {
    waiters[i].write = writes[i];
    queue_.push_back(&waiters[i]);
  }
  Status first;
  for (Waiter& w : waiters) {
    while (!w.done && queue_.front() != &w) w.cv.wait(mu_);
    if (!w.done) lead(&w);
    if (first.ok() && !w.status.ok()) first = w.status;
  }
  return first;
}

Status LogWriter::exclusive(const std::function<Status(std::unique_ptr<Aof>&)>& fn) {
  Waiter w;
  w.exclusive = &fn;
  MutexLock lk(mu_);
  queue_.push_back(&w);
  while (!w.done && queue_.front() != &w) w.cv.wait(mu_);
  if (!w.done) lead(&w);
  return w.status;
}

// Called by the thread whose waiter is at the front of the queue. Writes
// (or runs) the front of the queue, releases what it took, and hands the
// lead to the next waiter. mu_ is released while the disk works.
void LogWriter::lead(Waiter* front) {
  std::vector<Waiter*> batch;
  Status status;
  if (poisoned_) {
    // Refused without touching any file: everything queued now fails.
    status = *poisoned_;
    batch.assign(queue_.begin(), queue_.end());
  } else if (front->exclusive != nullptr) {
    batch.push_back(front);
    mu_.unlock();
    status = (*front->exclusive)(aof_);
    mu_.lock();
  } else {
    size_t bytes = 0;
    for (Waiter* w : queue_) {
      if (w->exclusive != nullptr) break;
      if (!batch.empty() && bytes + w->write->lines.size() > kMaxBatchBytes) break;
      bytes += w->write->lines.size();
      batch.push_back(w);
    }
    ++batches_;
    mu_.unlock();

    std::string_view lines;
    if (batch.size() == 1) {
      lines = batch[0]->write->lines;
    } else {
      buf_.clear();
      buf_.reserve(bytes);
      for (Waiter* w : batch) buf_ += w->write->lines;
      lines = buf_;
    }
    bool fatal = false;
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
      for (Waiter* w : batch) fatal = fatal || w->write->fatal;
    }
    if (buf_.capacity() > kMaxBatchBytes) std::string().swap(buf_);

    mu_.lock();
    if (status.ok() && bytes > 0) {  // metrics: a synced batch
      ++synced_.syncs;
      synced_.bytes += bytes;
    }
    if (fatal && !poisoned_) {
      poisoned_ = status.error();
      mu_.unlock();
      {
        MutexLock applying(apply_mu_);
        on_poison_(status.error());
      }
      mu_.lock();
    }
  }

  for (Waiter* w : batch) {
    queue_.pop_front();
    w->status = status;
    w->done = true;
    if (w != front) w->cv.notify_one();
  }
  if (!queue_.empty()) queue_.front()->cv.notify_one();
}

void LogWriter::poison(const EngineError& error) {
  MutexLock lk(mu_);
  if (!poisoned_) poisoned_ = error;
}

std::optional<EngineError> LogWriter::poisoned() const {
  MutexLock lk(mu_);
  return poisoned_;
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
