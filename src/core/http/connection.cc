/*
 * Provides the HTTP client's socket steps: resolving "host:port" text to one socket address,
 * formatting a request with a bearer token and a JSON body, and a non-blocking Connection that
 * connects, writes and reads against its deadline_. Every blocking step goes through wait(), which
 * polls until the socket is ready or the deadline passes. On an interruption it asks abandon()
 * whether to stop with kInterrupted. Errors come back as text; an empty optional means success.
 */
#include "core/http/connection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "core/text.h"

namespace quor::http::detail {

std::string os_error(int err) { return std::strerror(err); }

Result<Resolved, std::string> resolve(const std::string& address) {
  Resolved r;
  // The last colon splits host from port, so a bracketed IPv6 host keeps its own colons; e.g.
  // "[::1]:8080" gives host "[::1]" and port 8080.
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return std::string("invalid socket address");
  const auto port = parse_port(std::string_view(address).substr(colon + 1));
  if (!port) return std::string("invalid port value");
  const std::string host = address.substr(0, colon);

  sockaddr_in v4{};
  // Literal addresses are tried before any lookup: first a dotted IPv4 host, then an IPv6 host
  // inside brackets, with the brackets stripped.
  if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(*port);
    std::memcpy(&r.addr, &v4, sizeof v4);
    r.len = sizeof v4;
    return r;
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    sockaddr_in6 v6{};
    const std::string inner = host.substr(1, host.size() - 2);
    if (inet_pton(AF_INET6, inner.c_str(), &v6.sin6_addr) == 1) {
      v6.sin6_family = AF_INET6;
      v6.sin6_port = htons(*port);
      std::memcpy(&r.addr, &v6, sizeof v6);
      r.len = sizeof v6;
      return r;
    }
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // No service is passed to the lookup, so the port is written into the address afterwards. Only
  // the first result is used, and it must be IPv4 or IPv6 and fit in `r.addr`.
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    std::string msg = "failed to lookup address information: ";
    // EAI_SYSTEM means the cause is in errno, so the errno text is used instead of gai_strerror.
    msg += (rc == EAI_SYSTEM) ? os_error(errno) : std::string(gai_strerror(rc));
    return msg;
  }
  if (list == nullptr) return "could not resolve server " + address;
  const addrinfo* first = list;
  bool usable = first->ai_addrlen <= sizeof r.addr &&
                (first->ai_family == AF_INET || first->ai_family == AF_INET6);
  if (usable) {
    std::memcpy(&r.addr, first->ai_addr, first->ai_addrlen);
    r.len = static_cast<socklen_t>(first->ai_addrlen);
    if (first->ai_family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&r.addr)->sin_port = htons(*port);
    } else {
      reinterpret_cast<sockaddr_in6*>(&r.addr)->sin6_port = htons(*port);
    }
  }
  ::freeaddrinfo(list);
  if (!usable) return "could not resolve server " + address;
  return r;
}

Clock::time_point deadline_after(std::chrono::nanoseconds timeout) {
  const auto now = Clock::now();
  // Caps the timeout at the room left before the clock's largest time point, so a huge timeout
  // yields that maximum instead of overflowing.
  const auto room =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - now);
  return now + std::chrono::duration_cast<Clock::duration>(std::min(timeout, room));
}

std::optional<std::string> format_request(std::string_view address, const std::string& token,
                                          std::string_view method, const std::string& path,
                                          const std::string& body_text, bool close,
                                          std::string* out) {
  // A CR or LF in the path or token would end its line early and begin new header lines, so either
  // one is refused before anything is written.
  if (path.find_first_of("\r\n") != std::string::npos) {
    return std::string("request path must not contain a line break");
  }
  if (token.find_first_of("\r\n") != std::string::npos) {
    return std::string("bearer token must not contain a line break");
  }
  std::string& request = *out;
  request.clear();
  request.reserve(160 + address.size() + token.size() + path.size() + body_text.size());
  request.append(method).append(" ").append(path).append(" HTTP/1.1\r\nHost: ");
  request.append(address).append("\r\nAuthorization: Bearer ").append(token);
  request.append("\r\nContent-Type: application/json\r\nContent-Length: ");
  request.append(std::to_string(body_text.size()));
  if (close) request.append("\r\nConnection: close");
  request.append("\r\n\r\n").append(body_text);
  return std::nullopt;
}

std::optional<Connection> Connection::open(const Resolved& to, std::string* error) {
  // The socket is non-blocking from the start, so connect, send and recv return at once and wait()
  // enforces the deadline.
  const int fd = ::socket(to.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *error = os_error(errno);
    return std::nullopt;
  }
  return Connection(fd);
}

Connection::Connection(int fd) : fd_(fd), owner_(::getpid()) {}

Connection::Connection(Connection&& other) noexcept
    : fd_(other.fd_),
      owner_(other.owner_),
      deadline_(other.deadline_),
      interrupted_(other.interrupted_) {
  // Setting -1 in the moved-from object keeps its destructor from closing the descriptor that this
  // object now owns.
  other.fd_ = -1;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // The descriptor already held is closed before taking over the other's.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    owner_ = other.owner_;
    deadline_ = other.deadline_;
    interrupted_ = other.interrupted_;
  }
  return *this;
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> Connection::connect(const Resolved& to) {
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&to.addr), to.len) == 0) {
    return std::nullopt;
  }
  // A non-blocking connect normally fails with EINPROGRESS. EINTR is treated the same way, because
  // the attempt goes on in the background.
  if (errno != EINPROGRESS && errno != EINTR) return os_error(errno);
  if (auto err = wait(POLLOUT, ETIMEDOUT)) return err;
  int err = 0;
  socklen_t len = sizeof err;
  // Writability only shows that the attempt has finished; SO_ERROR holds its outcome, with 0
  // meaning connected.
  if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return os_error(errno);
  if (err != 0) return os_error(err);
  return std::nullopt;
}

std::optional<std::string> Connection::write_all(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE. A
    // partial send just drops the prefix already sent and loops.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto err = wait(POLLOUT, EAGAIN)) return err;
    } else if (errno == EINTR) {
      if (abandon()) return std::string(kInterrupted);
    } else {
      return os_error(errno);
    }
  }
  return std::nullopt;
}

std::optional<std::string> Connection::read_some(std::string* out, bool* closed) {
  // Appends at most one recv's worth, up to 16 KiB, then returns. A recv result of 0 is the peer's
  // orderly close.
  char buf[16384];
  *closed = false;
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0) {
      *closed = true;
      return std::nullopt;
    }
    if (n > 0) {
      // The size check comes before the append, so `out` never grows past kMaxResponseBytes.
      if (out->size() + static_cast<size_t>(n) > kMaxResponseBytes) {
        return std::string("HTTP response larger than 64 MiB");
      }
      out->append(buf, static_cast<size_t>(n));
      return std::nullopt;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto err = wait(POLLIN, EAGAIN)) return err;
    } else if (errno == EINTR) {
      if (abandon()) return std::string(kInterrupted);
    } else {
      return os_error(errno);
    }
  }
}

// Keeps reading until the peer closes. On error, whatever was already read stays in `out`.
std::optional<std::string> Connection::read_to_end(std::string* out) {
  for (;;) {
    bool closed = false;
    if (auto err = read_some(out, &closed)) return err;
    if (closed) return std::nullopt;
  }
}

// Polls without waiting: pending data, end of stream, a hang-up or error, or a failing poll all
// make the connection count as stale.
bool Connection::stale() const {
  pollfd p{fd_, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) != 0;
}

// Waits until the socket is ready for `events` (or has an error or a
// hang-up, which the next call reports). Past the deadline fails with the
// text of `timeout_errno`.
std::optional<std::string> Connection::wait(short events, int timeout_errno) {
  for (;;) {
    const auto left = deadline_ - Clock::now();
    // `left` is recomputed each round, so signal wake-ups and short slices never extend the
    // deadline.
    if (left <= Clock::duration::zero()) return os_error(timeout_errno);
    auto step = std::chrono::duration_cast<std::chrono::nanoseconds>(left);
    // While an interruption is flagged, each poll lasts at most kInterruptSlice, so abandon() is
    // asked again at least that often.
    if (interrupted_ != nullptr && *interrupted_) {
      step = std::min<std::chrono::nanoseconds>(step, kInterruptSlice);
    }
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(step);
    // The step is split into whole seconds and the nanosecond rest; e.g. 1.25 s becomes {1,
    // 250000000}.
    const timespec ts{static_cast<time_t>(secs.count()), static_cast<long>((step - secs).count())};
    pollfd p{fd_, events, 0};
    const int rc = ::ppoll(&p, 1, &ts, nullptr);
    if (rc > 0) return std::nullopt;
    // A slice that times out, or an EINTR, falls through to abandon(). If that declines, the loop
    // polls again with the time that is left.
    if (rc < 0 && errno != EINTR) return os_error(errno);
    if (abandon()) return std::string(kInterrupted);
  }
}

}  // namespace quor::http::detail
