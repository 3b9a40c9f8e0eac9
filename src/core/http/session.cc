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

// What the head says about the body and the connection; nullopt when the
// head is one that is read to the close, as a one-shot request reads it.
struct Framing {
  std::optional<size_t> length;  // Content-Length
  bool chunked = false;
  bool keep_alive = true;
};

std::optional<Framing> read_framing(std::string_view head) {
  Framing f;
  size_t end = head.find("\r\n");
  const std::string_view status_line = head.substr(0, end);
  if (status_line.size() < 12 || status_line.substr(0, 7) != "HTTP/1." ||
      status_line[8] != ' ') {
    return std::nullopt;
  }
  if (status_line[7] == '0') f.keep_alive = false;
  const auto status = parse_size(status_line.substr(9, 3), 10);
  if (!status || *status < 200 || *status > 599) return std::nullopt;
  while (end != std::string_view::npos) {
    const size_t begin = end + 2;
    end = head.find("\r\n", begin);
    const std::string_view line =
        head.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trim(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    if (iequals(name, "content-length")) {
      if (f.length) return std::nullopt;
      f.length = parse_size(value, 10);
      if (!f.length) return std::nullopt;
    } else if (iequals(name, "transfer-encoding")) {
      if (!iequals(value, "chunked")) return std::nullopt;
      f.chunked = true;
    } else if (iequals(name, "connection")) {
      if (icontains(value, "close")) f.keep_alive = false;
    }
  }
  if (f.chunked == f.length.has_value()) return std::nullopt;  // both, or neither
  return f;
}

// Reads one response from a connection. The response's framing only tells
// where it ends, so that the connection can carry the next request: a
// response without a clear framing (or a malformed head) is read until the
// server closes, and so is one the server closes early; either way what
// arrived is handed to parse_json_response as a whole, which judges it as
// it judges the response of a one-shot request.
class ResponseReader {
 public:
  explicit ResponseReader(Connection& conn) : conn_(conn) {}

  // Whether any byte of the response arrived (a request that got none
  // may be sent again).
  bool received() const { return received_; }
  // Whether the server closed the connection.
  bool closed() const { return closed_; }

  // *raw: the response as parse_json_response takes it; *reusable:
  // whether the connection may carry another request.
  std::optional<std::string> read(std::string* raw, bool* reusable) {
    *reusable = false;
    size_t blank;
    while ((blank = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (buf_.size() > kMaxHeadBytes) return to_close(raw);
      if (auto err = more()) return err;
      if (closed_) return whole(raw);
    }
    const std::string_view head = std::string_view(buf_).substr(0, blank);
    const auto framing = read_framing(head);
    if (!framing) return to_close(raw);
    pos_ = blank + 4;
    std::string body;
    if (auto err = framing->chunked ? chunked(&body) : exactly(*framing->length, &body)) {
      return err;
    }
    if (closed_) return whole(raw);
    *reusable = framing->keep_alive && pos_ == buf_.size();
    raw->assign(buf_, 0, blank + 4);
    raw->append(body);
    return std::nullopt;
  }

 private:
  // Appends what arrives next; sets closed_ when the server closed.
  std::optional<std::string> more() {
    bool closed = false;
    auto err = conn_.read_some(&buf_, &closed);
    received_ = received_ || !buf_.empty();
    closed_ = closed;
    return err;
  }

  std::optional<std::string> whole(std::string* raw) {
    *raw = std::move(buf_);
    buf_.clear();
    return std::nullopt;
  }

  std::optional<std::string> to_close(std::string* raw) {
    if (!closed_) {
      auto err = conn_.read_to_end(&buf_);
      received_ = received_ || !buf_.empty();
      if (err) return err;
      closed_ = true;
    }
    return whole(raw);
  }

  // The next n bytes into *out (nothing when the server closed first).
  std::optional<std::string> exactly(size_t n, std::string* out) {
    if (n > kMaxResponseBytes) return std::string("HTTP response larger than 64 MiB");
    while (!closed_ && buf_.size() - pos_ < n) {
      if (auto err = more()) return err;
    }
    if (closed_) return std::nullopt;
    out->append(buf_, pos_, n);
    pos_ += n;
    return std::nullopt;
  }

  // The next line, without its CRLF (nothing when the server closed first).
  std::optional<std::string> line(std::string* out) {
    size_t end;
    while (!closed_ && (end = buf_.find("\r\n", pos_)) == std::string::npos) {
      if (buf_.size() - pos_ > kMaxHeadBytes) return std::string("invalid chunked HTTP response");
      if (auto err = more()) return err;
    }
    if (closed_) return std::nullopt;
    out->assign(buf_, pos_, end - pos_);
    pos_ = end + 2;
    return std::nullopt;
  }

  std::optional<std::string> chunked(std::string* body) {
    std::string size_line;
    for (;;) {
      if (auto err = line(&size_line)) return err;
      if (closed_) return std::nullopt;
      const std::string_view digits =
          trim(std::string_view(size_line).substr(0, size_line.find(';')));
      const auto size = parse_size(digits, 16);
      if (!size) return std::string("invalid chunked HTTP response");
      if (*size == 0) break;
      if (body->size() + *size > kMaxResponseBytes) {
        return std::string("HTTP response larger than 64 MiB");
      }
      std::string crlf;
      if (auto err = exactly(*size, body)) return err;
      if (auto err = line(&crlf)) return err;
      if (closed_) return std::nullopt;
      if (!crlf.empty()) return std::string("invalid chunked HTTP response");
    }
    std::string trailer;
    do {
      if (auto err = line(&trailer)) return err;
    } while (!closed_ && !trailer.empty());
    return std::nullopt;
  }

  Connection& conn_;
  std::string buf_;  // every byte received
  size_t pos_ = 0;   // where the body's reading stands in buf_
  bool closed_ = false;
  bool received_ = false;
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
    // The address is judged first, as a one-shot request judges it.
    auto resolved = detail::resolve(address_);
    if (!resolved.ok()) return std::move(resolved).error();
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
      dropped = !reader.received() &&
                (err ? *err == detail::os_error(ECONNRESET) : reader.closed());
    }
    if (reused && dropped) {
      fresh_only = true;
      continue;
    }
    if (err) return std::move(*err);
    if (reusable) keep(std::move(*conn));
    return parse_json_response(raw, address_);
  }
}

}  // namespace quor::http
