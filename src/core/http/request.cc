#include "core/http/request.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include "core/http/response.h"
#include "core/text.h"

namespace quor::http {
namespace {

using Clock = std::chrono::steady_clock;

std::string os_error(int err) { return std::strerror(err); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct Resolved {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// Accepts "a.b.c.d:port" and "[v6]:port" directly; otherwise splits at the
// last ":" and asks the system resolver for the host. Only the first
// address it returns is used.
Result<Resolved, std::string> resolve(const std::string& address) {
  Resolved r;
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return std::string("invalid socket address");
  const auto port = parse_port(std::string_view(address).substr(colon + 1));
  if (!port) return std::string("invalid port value");
  const std::string host = address.substr(0, colon);

  sockaddr_in v4{};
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
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    std::string msg = "failed to lookup address information: ";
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

// The socket of one request, non-blocking; every step waits in poll with
// the request's deadline, in slices when an interrupt check is given.
class Connection {
 public:
  Connection(int fd, Clock::time_point deadline, const InterruptCheck& interrupted)
      : fd_(fd), deadline_(deadline), interrupted_(interrupted) {}

  std::optional<std::string> connect(const Resolved& to) {
    if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&to.addr), to.len) == 0) {
      return std::nullopt;
    }
    if (errno != EINPROGRESS && errno != EINTR) return os_error(errno);
    if (auto err = wait(POLLOUT, ETIMEDOUT)) return err;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return os_error(errno);
    if (err != 0) return os_error(err);
    return std::nullopt;
  }

  std::optional<std::string> write_all(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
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

  // Reads until the peer closes. Refuses more than kMaxResponseBytes.
  std::optional<std::string> read_to_end(std::string* out) {
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n == 0) return std::nullopt;
      if (n > 0) {
        if (out->size() + static_cast<size_t>(n) > kMaxResponseBytes) {
          return std::string("HTTP response larger than 64 MiB");
        }
        out->append(buf, static_cast<size_t>(n));
        continue;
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

 private:
  bool abandon() const { return interrupted_ && interrupted_(); }

  // Waits until the socket is ready for `events` (or has an error or a
  // hang-up, which the next call reports). Past the deadline fails with
  // the text of `timeout_errno`.
  std::optional<std::string> wait(short events, int timeout_errno) {
    for (;;) {
      const auto left = deadline_ - Clock::now();
      if (left <= Clock::duration::zero()) return os_error(timeout_errno);
      auto step = std::chrono::duration_cast<std::chrono::nanoseconds>(left);
      if (interrupted_) step = std::min<std::chrono::nanoseconds>(step, kInterruptSlice);
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(step);
      const timespec ts{static_cast<time_t>(secs.count()),
                        static_cast<long>((step - secs).count())};
      pollfd p{fd_.get(), events, 0};
      const int rc = ::ppoll(&p, 1, &ts, nullptr);
      if (rc > 0) return std::nullopt;
      if (rc < 0 && errno != EINTR) return os_error(errno);
      if (abandon()) return std::string(kInterrupted);
    }
  }

  Fd fd_;  // closed on every path
  const Clock::time_point deadline_;
  const InterruptCheck& interrupted_;
};

}  // namespace

std::string normalize_server(std::string_view server) {
  std::string_view s = trim_unicode_space(server);
  constexpr std::string_view kScheme = "http://";
  while (s.substr(0, kScheme.size()) == kScheme) s.remove_prefix(kScheme.size());
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

Result<json::Value, std::string> http_json_request(const std::string& server,
                                                   const std::string& token,
                                                   std::string_view method,
                                                   const std::string& path,
                                                   const json::Value& body,
                                                   std::chrono::nanoseconds timeout,
                                                   const InterruptCheck& interrupted) {
  // A line break in the path or the token would end the request line or
  // the header early and let the rest pass as headers of its own.
  if (path.find_first_of("\r\n") != std::string::npos) {
    return std::string("request path must not contain a line break");
  }
  if (token.find_first_of("\r\n") != std::string::npos) {
    return std::string("bearer token must not contain a line break");
  }
  const std::string address = normalize_server(server);
  const std::string body_text = body.is_null() ? std::string() : json::to_sorted(body);

  auto resolved = resolve(address);
  if (!resolved.ok()) return std::move(resolved).error();
  if (timeout <= std::chrono::nanoseconds::zero()) {
    return std::string("cannot set a 0 duration timeout");
  }
  // Clamped so that a huge timeout cannot overflow the clock.
  const auto now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(
      Clock::time_point::max() - now);
  const Clock::time_point deadline =
      now + std::chrono::duration_cast<Clock::duration>(std::min(timeout, room));

  std::string request;
  request.reserve(160 + address.size() + token.size() + path.size() + body_text.size());
  request.append(method).append(" ").append(path).append(" HTTP/1.1\r\nHost: ");
  request.append(address).append("\r\nAuthorization: Bearer ").append(token);
  request.append("\r\nContent-Type: application/json\r\nContent-Length: ");
  request.append(std::to_string(body_text.size()));
  request.append("\r\nConnection: close\r\n\r\n").append(body_text);

  const int fd = ::socket(resolved->addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return os_error(errno);
  Connection conn(fd, deadline, interrupted);
  if (auto err = conn.connect(*resolved)) return std::move(*err);
  if (auto err = conn.write_all(request)) return std::move(*err);
  std::string response;
  if (auto err = conn.read_to_end(&response)) return std::move(*err);
  return parse_json_response(response, address);
}

}  // namespace quor::http
