#include "core/ipc/server.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "core/engine/engine.h"
#include "core/thread_annotations.h"
#include "core/storage/fs.h"

namespace quor {

namespace {

using Clock = std::chrono::steady_clock;

// How often the liveness files and the deadlines are looked at.
constexpr int kIdlePollMs = 20;
constexpr size_t kReadChunk = 8192;
constexpr size_t kMinCap = 16;
constexpr size_t kMaxCap = 4096;

// A complete request line and the connection it came on.
struct Job {
  int fd;
  std::string line;
};

// Writes `reply` to the non-blocking socket `fd` until it is all sent, the
// peer fails, or `deadline` passes. The whole reply has one deadline: a
// peer that takes a large reply a few bytes at a time cannot hold the
// writing thread longer than that.
void send_until(int fd, std::string_view reply, Clock::time_point deadline) {
  while (!reply.empty()) {
    const ssize_t n = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    if (n > 0) {
      reply.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;  // the deadline passed, or poll failed
  }
}

// Fixed worker threads answering complete request lines in arrival order.
class WorkerPool {
 public:
  WorkerPool(std::shared_ptr<const std::string> token, std::shared_ptr<Engine> engine,
             std::chrono::milliseconds deadline, std::atomic<size_t>* busy)
      : token_(std::move(token)), engine_(std::move(engine)), deadline_(deadline), busy_(busy) {}

  // Throws std::system_error when a thread cannot be started.
  void start(size_t n) {
    for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] { run(); });
  }

  void submit(Job job) QUOR_EXCLUDES(mu_) {
    {
      MutexLock lk(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

  // Lets the workers finish the jobs already queued, then joins them and
  // drops the engine reference.
  void stop() QUOR_EXCLUDES(mu_) {
    {
      MutexLock lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    engine_.reset();
  }

 private:
  void run() QUOR_EXCLUDES(mu_) {
    for (;;) {
      Job job;
      {
        MutexLock lk(mu_);
        while (jobs_.empty() && !stopping_) cv_.wait(mu_);
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      if (auto reply = respond_to_line(job.line, *token_, engine_)) {
        send_until(job.fd, *reply, Clock::now() + deadline_);
      }
      // Counted free before the peer can see the close, so that its next
      // connection finds the slot.
      busy_->fetch_sub(1, std::memory_order_relaxed);
      ::close(job.fd);
    }
  }

  const std::shared_ptr<const std::string> token_;
  std::shared_ptr<Engine> engine_;
  const std::chrono::milliseconds deadline_;  // for writing each reply
  std::atomic<size_t>* busy_;  // connections handed over and not yet closed
  Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Job> jobs_ QUOR_GUARDED_BY(mu_);
  bool stopping_ QUOR_GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;
};

bool is_resource_error(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// Everything below runs on the poller thread only.
class Poller {
 public:
  Poller(int ep, std::vector<ControlListener> listeners, std::shared_ptr<const std::string> token,
         std::shared_ptr<Engine> engine, ControlServerOptions options)
      : ep_(ep),
        listeners_(std::move(listeners)),
        options_(options),
        pool_(std::move(token), std::move(engine), options.deadline, &handed_over_) {}

  void start_pool() { pool_.start(options_.workers); }

  // Closes the listeners, so that run() returns at once.
  void stop_listeners_now() {
    for (const ControlListener& l : listeners_) ::close(l.fd);
    listeners_.clear();
  }

  void run() {
    epoll_event events[256];
    auto next_liveness_check = Clock::now();
    while (!listeners_.empty()) {
      const int n = ::epoll_wait(ep_, events, 256, kIdlePollMs);
      for (int i = 0; i < std::max(n, 0); ++i) {
        const int fd = events[i].data.fd;
        if (is_listener(fd)) {
          accept_all(fd);
        } else {
          read_from(fd);
        }
      }
      const auto now = Clock::now();
      if (now >= next_liveness_check) {
        resume_paused();
        check_liveness();
        drop_expired(now);
        next_liveness_check = now + std::chrono::milliseconds(kIdlePollMs);
      }
    }
    // No listener left: connections still sending their line get no reply.
    while (!by_age_.empty()) drop(by_age_.begin()->second);
    pool_.stop();
    ::close(ep_);
  }

 private:
  struct Conn {
    std::string buf;
    Clock::time_point deadline;
    uint64_t seq;
  };

  bool is_listener(int fd) const {
    return std::any_of(listeners_.begin(), listeners_.end(),
                       [fd](const ControlListener& l) { return l.fd == fd; });
  }

  size_t open_connections() const {
    return conns_.size() + handed_over_.load(std::memory_order_relaxed);
  }

  // Closes the connection that has waited longest for its line; false when
  // none is being read.
  bool drop_oldest() {
    if (by_age_.empty()) return false;
    drop(by_age_.begin()->second);
    return true;
  }

  void drop(int fd) {
    auto it = conns_.find(fd);
    if (it == conns_.end()) return;
    by_age_.erase(it->second.seq);
    conns_.erase(it);
    ::close(fd);  // also takes it out of the epoll set
  }

  void accept_all(int listen_fd) {
    const size_t cap = options_.max_connections;
    for (;;) {
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) return;
        // Out of descriptors: make room at the expense of the longest
        // waiting peer, or leave the rest pending until requests finish.
        if (is_resource_error(err)) {
          if (drop_oldest()) continue;
          pause(listen_fd);
          return;
        }
        // A connection reset before it was taken, or a network error
        // handed over by accept: try the next one. Give up the round on
        // anything else; the listener is polled again.
        if (err == ECONNABORTED || err == EPROTO || err == EPERM || err == ENETDOWN ||
            err == ENOPROTOOPT || err == EHOSTDOWN || err == ENONET || err == EHOSTUNREACH ||
            err == EOPNOTSUPP || err == ENETUNREACH) {
          continue;
        }
        return;
      }
      while (open_connections() >= cap) {
        if (!drop_oldest()) break;
      }
      if (open_connections() >= cap) {
        ::close(fd);  // every slot holds a request being answered
        continue;
      }
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.fd = fd;
      if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        ::close(fd);
        continue;
      }
      const uint64_t seq = next_seq_++;
      conns_.emplace(fd, Conn{std::string(), Clock::now() + options_.deadline, seq});
      by_age_.emplace(seq, fd);
    }
  }

  // Reads what has arrived. A complete line goes to the pool; a stream
  // that ends, fails or grows past the limit before its newline is closed.
  void read_from(int fd) {
    auto it = conns_.find(fd);
    if (it == conns_.end()) return;
    Conn& c = it->second;
    char buf[kReadChunk];
    for (;;) {
      const size_t want = std::min(kReadChunk, kMaxRequestLine + 1 - c.buf.size());
      const ssize_t n = ::recv(fd, buf, want, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        return drop(fd);
      }
      if (n == 0) return drop(fd);  // end of stream before the newline
      const std::string_view got(buf, static_cast<size_t>(n));
      const size_t nl = got.find('\n');
      if (nl == std::string_view::npos) {
        c.buf.append(got);
        if (c.buf.size() > kMaxRequestLine) return drop(fd);
        continue;
      }
      c.buf.append(got.substr(0, nl + 1));
      if (c.buf.size() > kMaxRequestLine) return drop(fd);
      // Bytes after the newline are ignored: one request per connection.
      (void)::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
      Job job{fd, std::move(c.buf)};
      by_age_.erase(c.seq);
      conns_.erase(it);
      handed_over_.fetch_add(1, std::memory_order_relaxed);
      pool_.submit(std::move(job));
      return;
    }
  }

  void drop_expired(Clock::time_point now) {
    while (!by_age_.empty()) {
      const int fd = by_age_.begin()->second;
      if (conns_.at(fd).deadline > now) return;  // deadlines grow with age
      drop(fd);
    }
  }

  // Stops watching a listener until the next tick, so that connections
  // pending while no descriptor is free do not spin the loop.
  void pause(int listen_fd) {
    epoll_event ev{};
    ev.data.fd = listen_fd;
    if (::epoll_ctl(ep_, EPOLL_CTL_MOD, listen_fd, &ev) == 0) paused_.push_back(listen_fd);
  }

  void resume_paused() {
    for (int fd : paused_) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      (void)::epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &ev);
    }
    paused_.clear();
  }

  void check_liveness() {
    for (auto it = listeners_.begin(); it != listeners_.end();) {
      if (default_fs().stat(it->liveness_path).ok()) {
        ++it;
        continue;
      }
      ::close(it->fd);
      it = listeners_.erase(it);
    }
  }

  const int ep_;
  std::vector<ControlListener> listeners_;
  const ControlServerOptions options_;
  std::atomic<size_t> handed_over_{0};
  WorkerPool pool_;
  std::unordered_map<int, Conn> conns_;
  std::map<uint64_t, int> by_age_;  // oldest first
  uint64_t next_seq_ = 0;
  std::vector<int> paused_;  // listeners not watched until the next tick
};

}  // namespace

size_t default_connection_cap() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return kMaxCap;
  return std::clamp<size_t>(static_cast<size_t>(lim.rlim_cur) / 2, kMinCap, kMaxCap);
}

Result<std::thread> start_control_server(std::vector<ControlListener> listeners,
                                         std::shared_ptr<const std::string> token,
                                         std::shared_ptr<Engine> engine,
                                         ControlServerOptions options) {
  auto close_all = [&] {
    for (const ControlListener& l : listeners) ::close(l.fd);
  };
  if (options.max_connections == 0) options.max_connections = default_connection_cap();
  if (options.workers == 0) options.workers = 1;
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) {
    EngineError e = EngineError::from_errno(errno);
    close_all();
    return e;
  }
  for (const ControlListener& l : listeners) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = l.fd;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, l.fd, &ev) != 0) {
      EngineError e = EngineError::from_errno(errno);
      ::close(ep);
      close_all();
      return e;
    }
  }
  auto poller = std::make_unique<Poller>(ep, std::move(listeners), std::move(token),
                                         std::move(engine), options);
  try {
    poller->start_pool();
    Poller* raw = poller.get();
    std::thread t([raw] {
      std::unique_ptr<Poller> owned(raw);
      owned->run();
    });
    (void)poller.release();
    return t;
  } catch (const std::system_error&) {
    // The poller's destructor cannot stop a half-started pool; run() with
    // no listeners left does: it closes what it holds and joins the pool.
    poller->stop_listeners_now();
    poller->run();
    return EngineError::ipc_unavailable("failed to spawn thread");
  }
}

}  // namespace quor
