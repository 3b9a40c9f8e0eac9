/*
 * Sends one JSON request over plain HTTP/1.1 on a fresh TCP connection and parses the JSON reply.
 * http_json_request normalizes and resolves the server address, then builds the request text with
 * a bearer token and Connection: close. It connects within a deadline, writes the whole request,
 * and reads until the peer closes. The second word of the status line gives the status, and the
 * text after the first blank line is parsed as JSON. Each step returns an error text rather than
 * throwing. When a signal interrupts a blocking call, InterruptCheck decides whether to give up.
 */
#include "python/http_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include "core/text.h"

namespace quor::remote {
namespace {

std::string os_error(int err) { return std::strerror(err); }

// Length of the whitespace character starting at s[i], or 0.
size_t space_at(std::string_view s, size_t i) {
  // decode_utf8 returns 0 for an invalid sequence. Such bytes count as non-space, so they belong
  // to a word.
  uint32_t cp;
  const size_t n = decode_utf8(s, i, &cp);
  return (n != 0 && is_unicode_space(cp)) ? n : 0;
}

// The second whitespace-separated word of `line`, if any.
std::optional<std::string_view> second_word(std::string_view line) {
  // For "HTTP/1.1 404 Not Found" this yields "404". Leading whitespace is skipped, and a line with
  // one word yields nothing.
  int word = 0;
  size_t i = 0;
  while (i < line.size()) {
    size_t n;
    while (i < line.size() && (n = space_at(line, i)) != 0) i += n;
    if (i >= line.size()) break;
    const size_t begin = i;
    while (i < line.size() && space_at(line, i) == 0) ++i;
    if (++word == 2) return line.substr(begin, i - begin);
  }
  return std::nullopt;
}

// Owns a descriptor and closes it when destroyed. A negative value owns nothing. Copying is
// deleted so that only one object ever closes the descriptor.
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
  // Splits at the last colon, so "[::1]:8080" keeps the inner colons in the host. The port is
  // checked before any lookup.
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return std::string("invalid socket address");
  const auto port = parse_port(std::string_view(address).substr(colon + 1));
  if (!port) return std::string("invalid port value");
  const std::string host = address.substr(0, colon);

  sockaddr_in v4{};
  // A numeric IPv4 host skips the resolver.
  if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(*port);
    std::memcpy(&r.addr, &v4, sizeof v4);
    r.len = sizeof v4;
    return r;
  }
  // A bracketed IPv6 literal is also taken directly. If the text inside the brackets does not
  // parse, the whole host, brackets included, goes to getaddrinfo.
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
  // No service name is passed, so the port is written into the copied address below, through the
  // struct that matches its family.
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    std::string msg = "failed to lookup address information: ";
    // With EAI_SYSTEM, the real reason is in errno rather than in gai_strerror.
    msg += (rc == EAI_SYSTEM) ? os_error(errno) : std::string(gai_strerror(rc));
    return msg;
  }
  if (list == nullptr) return "could not resolve server " + address;
  const addrinfo* first = list;
  // Only the first result is used. It must fit sockaddr_storage and be IPv4 or IPv6, the two
  // families whose port field is set below.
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

timespec to_timespec(std::chrono::nanoseconds d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  timespec ts;
  ts.tv_sec = static_cast<time_t>(secs.count());
  // For a non-negative d the remainder lies in [0, 1e9) nanoseconds, as ppoll requires. The caller
  // passes only a positive time left.
  ts.tv_nsec = static_cast<long>((d - secs).count());
  return ts;
}

// A socket timeout; rounded up to one microsecond so that a tiny non-zero
// duration never turns into "no timeout".
timeval to_timeval(std::chrono::nanoseconds d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  timeval tv;
  tv.tv_sec = static_cast<time_t>(secs.count());
  tv.tv_usec = static_cast<suseconds_t>((d - secs).count() / 1000);
  // For example, 500ns truncates to 0s 0us, which is raised to 1us. A zero timeval as SO_RCVTIMEO
  // or SO_SNDTIMEO would mean waiting forever.
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
  return tv;
}

// Connects `fd` (non-blocking) within `timeout`, then makes it blocking
// with read and write timeouts of the same length. Returns an OS error text
// on failure.
constexpr const char* kInterrupted = "request interrupted";

// On EINTR: true when the caller wants the request abandoned.
bool abandon(const InterruptCheck& interrupted) { return interrupted && interrupted(); }

std::optional<std::string> connect_with_timeout(int fd, const Resolved& to,
                                                std::chrono::nanoseconds timeout,
                                                const InterruptCheck& interrupted) {
  // The socket is non-blocking, so a pending connect gives EINPROGRESS. An immediate success skips
  // the wait.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to.addr), to.len) != 0) {
    if (errno != EINPROGRESS) return os_error(errno);
    // The deadline is fixed once, so retries after EINTR do not lengthen the total wait; the time
    // left is recomputed on each pass.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) return os_error(ETIMEDOUT);
      pollfd p{fd, POLLOUT, 0};
      const timespec ts = to_timespec(std::chrono::duration_cast<std::chrono::nanoseconds>(left));
      const int rc = ::ppoll(&p, 1, &ts, nullptr);
      if (rc < 0) {
        if (errno == EINTR) {
          if (abandon(interrupted)) return std::string(kInterrupted);
          continue;
        }
        return os_error(errno);
      }
      // A return of 0 means the socket did not become writable before the time ran out.
      if (rc == 0) return os_error(ETIMEDOUT);
      int err = 0;
      socklen_t len = sizeof err;
      // Writability only says the connect attempt finished. SO_ERROR tells whether it succeeded,
      // for example ECONNREFUSED.
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return os_error(errno);
      if (err != 0) return os_error(err);
      break;
    }
  }
  // The socket returns to blocking mode so that send and recv block, bounded by the timeouts set
  // next. Those timeouts bound each call separately, not the request as a whole.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return os_error(errno);
  const timeval tv = to_timeval(timeout);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return os_error(errno);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return os_error(errno);
  return std::nullopt;
}

std::optional<std::string> write_all(int fd, std::string_view data,
                                     const InterruptCheck& interrupted) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a peer that has closed give EPIPE instead of raising SIGPIPE in the
    // process. A partial send drops the bytes sent and loops for the rest.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) {
        if (abandon(interrupted)) return std::string(kInterrupted);
        continue;
      }
      return os_error(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

// Reads until the peer closes. Refuses more than kMaxResponseBytes.
std::optional<std::string> read_to_end(int fd, std::string* out,
                                       const InterruptCheck& interrupted) {
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) {
        if (abandon(interrupted)) return std::string(kInterrupted);
        continue;
      }
      return os_error(errno);
    }
    // An orderly close ends the response, which is why the request asks for Connection: close.
    if (n == 0) return std::nullopt;
    // The size is checked before appending, so the buffer never grows past kMaxResponseBytes.
    if (out->size() + static_cast<size_t>(n) > kMaxResponseBytes) {
      return std::string("HTTP response larger than 64 MiB");
    }
    out->append(buf, static_cast<size_t>(n));
  }
}

// The reason of an error response: "error" when present (if it is a
// string), else a string "message", else the default text.
std::string error_reason(const json::Value& v) {
  // A present but non-string "error" gives the default text; "message" is not tried in that case.
  if (const json::Value* e = v.find("error")) {
    return e->is_string() ? e->as_string() : std::string(kDefaultHttpError);
  }
  if (const json::Value* m = v.find("message"); m != nullptr && m->is_string()) {
    return m->as_string();
  }
  return std::string(kDefaultHttpError);
}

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
  // A null body sends no body, with Content-Length 0. Any other body is serialized with sorted
  // keys.
  const std::string body_text = body.is_null() ? std::string() : json::to_sorted(body);

  auto resolved = resolve(address);
  // Resolution comes before the timeout check, so a bad address is reported even when the timeout
  // is zero.
  if (!resolved.ok()) return std::move(resolved).error();
  if (timeout <= std::chrono::nanoseconds::zero()) {
    return std::string("cannot set a 0 duration timeout");
  }

  std::string request;
  // The 160 bytes cover the fixed request text around the variable parts.
  request.reserve(160 + address.size() + token.size() + path.size() + body_text.size());
  request.append(method).append(" ").append(path).append(" HTTP/1.1\r\nHost: ");
  request.append(address).append("\r\nAuthorization: Bearer ").append(token);
  request.append("\r\nContent-Type: application/json\r\nContent-Length: ");
  request.append(std::to_string(body_text.size()));
  request.append("\r\nConnection: close\r\n\r\n").append(body_text);

  // SOCK_NONBLOCK lets connect_with_timeout poll. SOCK_CLOEXEC keeps the descriptor out of exec'd
  // child processes.
  const int fd = ::socket(resolved->addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return os_error(errno);
  Fd sock(fd);  // closed on every path
  if (auto err = connect_with_timeout(fd, *resolved, timeout, interrupted)) return std::move(*err);
  if (auto err = write_all(fd, request, interrupted)) return std::move(*err);
  std::string response;
  if (auto err = read_to_end(fd, &response, interrupted)) return std::move(*err);
  // The whole response, headers included, must be valid UTF-8.
  if (!is_valid_utf8(response)) return std::string("stream did not contain valid UTF-8");

  // The first blank line separates head from body. Everything after it is taken as the body as it
  // stands.
  const size_t blank = response.find("\r\n\r\n");
  if (blank == std::string::npos) return std::string("invalid HTTP response");
  const std::string_view head = std::string_view(response).substr(0, blank);
  const std::string_view body_view = std::string_view(response).substr(blank + 4);

  // The status line runs to the first "\n"; a trailing "\r" is dropped.
  std::string_view status_line = head.substr(0, head.find('\n'));
  if (!status_line.empty() && status_line.back() == '\r') status_line.remove_suffix(1);
  std::optional<uint16_t> status;
  // parse_port is reused because it accepts the same 16-bit number a status is. A word that is not
  // numeric gives "invalid HTTP status line".
  if (auto word = second_word(status_line)) status = parse_port(*word);
  if (!status) return std::string("invalid HTTP status line");

  // The body is parsed for every status so that error_reason can read it. An unparsable error body
  // returns the parse message instead of the status.
  auto parsed = json::parse(body_view);
  if (!parsed.ok()) return std::move(parsed).error().message;
  if (*status >= 200 && *status <= 299) return std::move(parsed).value();
  // For example, 404 with {"error":"no such timer"} gives "HTTP 404 from host:8080: no such
  // timer".
  return "HTTP " + std::to_string(*status) + " from " + address + ": " + error_reason(*parsed);
}

}  // namespace quor::remote
