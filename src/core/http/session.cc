#include "core/http/session.h"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "core/http/response.h"
#include "core/text.h"

namespace quor::http {
namespace {

using detail::Connection;

// Heads longer than this are refused.
constexpr size_t kMaxHeadBytes = 64 * 1024;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool icontains(std::string_view haystack, std::string_view needle) {
  for (size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (iequals(haystack.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::optional<size_t> parse_size(std::string_view digits, int base) {
  if (digits.empty() || digits.size() > 15) return std::nullopt;
  size_t v = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    v = v * static_cast<size_t>(base) + static_cast<size_t>(d);
  }
  return v;
}

// What the head says about the body and the connection.
struct Framing {
  int status = 0;
  std::optional<size_t> length;  // Content-Length
  bool chunked = false;
  bool keep_alive = true;
};

std::optional<Framing> read_framing(std::string_view head) {
  Framing f;
  size_t end = head.find("\r\n");
  const std::string_view status_line = head.substr(0, end);
  if (status_line.substr(0, 5) != "HTTP/" || status_line.size() < 12) return std::nullopt;
  if (status_line.substr(0, 8) == "HTTP/1.0") f.keep_alive = false;
  const auto status = parse_size(status_line.substr(9, 3), 10);
  if (!status) return std::nullopt;
  f.status = static_cast<int>(*status);
  while (end != std::string_view::npos) {
    const size_t begin = end + 2;
    end = head.find("\r\n", begin);
    const std::string_view line = head.substr(begin, end == std::string_view::npos
                                                         ? std::string_view::npos
                                                         : end - begin);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trim(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    if (iequals(name, "content-length")) {
      f.length = parse_size(value, 10);
      if (!f.length) return std::nullopt;
    } else if (iequals(name, "transfer-encoding")) {
      f.chunked = icontains(value, "chunked");
    } else if (iequals(name, "connection")) {
      if (icontains(value, "close")) f.keep_alive = false;
    }
  }
  return f;
}

// Reads one response from a connection, buffering what arrives.
class ResponseReader {
 public:
  explicit ResponseReader(Connection& conn) : conn_(conn) {}

  // Whether any byte of the response arrived (a request that got none
  // may be sent again).
  bool received() const { return !buf_.empty(); }

  // The head, its blank line and the decoded body, as parse_json_response
  // takes them; *reusable tells whether the connection may carry another
  // request.
  std::optional<std::string> read(std::string* raw, bool* reusable) {
    *reusable = false;
    for (;;) {
      size_t blank;
      while ((blank = buf_.find("\r\n\r\n")) == std::string::npos) {
        if (buf_.size() > kMaxHeadBytes) return std::string("HTTP response head too large");
        if (auto err = more()) return err;
      }
      const std::string head = buf_.substr(0, blank);
      buf_.erase(0, blank + 4);
      const auto framing = read_framing(head);
      if (!framing) {
        *raw = head + "\r\n\r\n";  // parse_json_response names the fault
        return std::nullopt;
      }
      if (framing->status >= 100 && framing->status < 200) continue;  // interim
      std::string body;
      if (framing->status == 204 || framing->status == 304) {
        // no body
      } else if (framing->chunked) {
        if (auto err = chunked(&body)) return err;
      } else if (framing->length) {
        if (auto err = exactly(*framing->length, &body)) return err;
      } else {
        if (auto err = rest(&body)) return err;
        *raw = head + "\r\n\r\n" + body;
        return std::nullopt;
      }
      *reusable = framing->keep_alive && buf_.empty();
      *raw = head + "\r\n\r\n" + body;
      return std::nullopt;
    }
  }

 private:
  std::optional<std::string> more() {
    bool closed = false;
    if (auto err = conn_.read_some(&buf_, &closed)) return err;
    if (closed) {
      return std::string(buf_.empty() ? "connection closed by the server"
                                      : "connection closed in the middle of a response");
    }
    return std::nullopt;
  }

  std::optional<std::string> exactly(size_t n, std::string* out) {
    if (n > kMaxResponseBytes) return std::string("HTTP response larger than 64 MiB");
    while (buf_.size() < n) {
      if (auto err = more()) return err;
    }
    out->append(buf_, 0, n);
    buf_.erase(0, n);
    return std::nullopt;
  }

  std::optional<std::string> line(std::string* out) {
    size_t end;
    while ((end = buf_.find("\r\n")) == std::string::npos) {
      if (buf_.size() > kMaxHeadBytes) return std::string("invalid chunked HTTP response");
      if (auto err = more()) return err;
    }
    out->assign(buf_, 0, end);
    buf_.erase(0, end + 2);
    return std::nullopt;
  }

  std::optional<std::string> chunked(std::string* body) {
    std::string size_line;
    for (;;) {
      if (auto err = line(&size_line)) return err;
      const std::string_view digits = trim(std::string_view(size_line).substr(
          0, size_line.find(';')));
      const auto size = parse_size(digits, 16);
      if (!size) return std::string("invalid chunked HTTP response");
      if (*size == 0) break;
      if (body->size() + *size > kMaxResponseBytes) {
        return std::string("HTTP response larger than 64 MiB");
      }
      if (auto err = exactly(*size, body)) return err;
      std::string crlf;
      if (auto err = line(&crlf)) return err;
      if (!crlf.empty()) return std::string("invalid chunked HTTP response");
    }
    std::string trailer;
    do {
      if (auto err = line(&trailer)) return err;
    } while (!trailer.empty());
    return std::nullopt;
  }

  std::optional<std::string> rest(std::string* body) {
    if (auto err = conn_.read_to_end(&buf_)) return err;
    body->swap(buf_);
    return std::nullopt;
  }

  Connection& conn_;
  std::string buf_;
};

}  // namespace

Session::Session(std::string_view server) : address_(normalize_server(server)) {}

size_t Session::idle_count() {
  MutexLock lock(mu_);
  return idle_.size();
}

std::optional<Connection> Session::take() {
  const pid_t me = ::getpid();
  MutexLock lock(mu_);
  while (!idle_.empty()) {
    Connection conn = std::move(idle_.back());
    idle_.pop_back();
    // Closing the parent's socket in a child leaves it open in the parent.
    if (conn.owner() == me && !conn.stale()) return conn;
  }
  return std::nullopt;
}

void Session::keep(Connection conn) {
  MutexLock lock(mu_);
  if (idle_.size() < kMaxIdleConnections) idle_.push_back(std::move(conn));
}

Result<json::Value, std::string> Session::request(const std::string& token,
                                                  std::string_view method,
                                                  const std::string& path,
                                                  const json::Value& body,
                                                  std::chrono::nanoseconds timeout,
                                                  const InterruptCheck& interrupted) {
  const std::string body_text = body.is_null() ? std::string() : json::to_sorted(body);
  std::string request;
  if (auto err = detail::format_request(address_, token, method, path, body_text, false, &request)) {
    return std::move(*err);
  }
  if (timeout <= std::chrono::nanoseconds::zero()) {
    return std::string("cannot set a 0 duration timeout");
  }
  const auto deadline = detail::deadline_after(timeout);
  bool fresh_only = false;
  for (;;) {
    std::optional<Connection> conn;
    if (!fresh_only) conn = take();
    const bool reused = conn.has_value();
    if (!reused) {
      auto resolved = detail::resolve(address_);
      if (!resolved.ok()) return std::move(resolved).error();
      std::string error;
      conn = Connection::open(*resolved, &error);
      if (!conn) return error;
      conn->begin(deadline, &interrupted);
      if (auto err = conn->connect(*resolved)) return std::move(*err);
    } else {
      conn->begin(deadline, &interrupted);
    }
    ResponseReader reader(*conn);
    std::string raw;
    bool reusable = false;
    std::optional<std::string> err = conn->write_all(request);
    // A kept connection the server closed fails the write with EPIPE or
    // ECONNRESET, or the read with a close or a reset before any byte.
    bool dropped = err.has_value() && (*err == detail::os_error(EPIPE) ||
                                       *err == detail::os_error(ECONNRESET));
    if (!err) {
      err = reader.read(&raw, &reusable);
      dropped = err.has_value() && !reader.received() &&
                (*err == "connection closed by the server" ||
                 *err == detail::os_error(ECONNRESET));
    }
    if (err) {
      if (reused && dropped) {
        fresh_only = true;
        continue;
      }
      return std::move(*err);
    }
    if (reusable) keep(std::move(*conn));
    return parse_json_response(raw, address_);
  }
}

}  // namespace quor::http
