// One TCP connection to an HTTP server, as the request functions use it:
// a non-blocking socket whose every step waits in ppoll with the current
// request's deadline, in slices when an interrupt check is given, so that
// neither a slow server nor a pending Ctrl-C can hold the caller longer.
// Internal to core/http.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/request.h"
#include "core/result.h"

namespace quor::http::detail {

using Clock = std::chrono::steady_clock;

struct Resolved {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// Accepts "a.b.c.d:port" and "[v6]:port" directly; otherwise splits at the
// last ":" and asks the system resolver for the host. Only the first
// address it returns is used.
Result<Resolved, std::string> resolve(const std::string& address);

// Now plus `timeout`, clamped so that a huge timeout cannot overflow.
Clock::time_point deadline_after(std::chrono::nanoseconds timeout);

// The request's bytes. A line break in the path or the token would end the
// request line or a header early and let the rest pass as headers of its
// own, so those are refused (the message is returned). `close` adds
// "Connection: close".
std::optional<std::string> format_request(std::string_view address, const std::string& token,
                                          std::string_view method, const std::string& path,
                                          const std::string& body_text, bool close,
                                          std::string* out);

class Connection {
 public:
  // A new socket for `to`'s family, not connected yet; nullopt with the
  // system's message in *error.
  static std::optional<Connection> open(const Resolved& to, std::string* error);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  ~Connection();

  // The deadline and interrupt check of the steps that follow; the check
  // must outlive them.
  void begin(Clock::time_point deadline, const InterruptCheck* interrupted) {
    deadline_ = deadline;
    interrupted_ = interrupted;
  }

  std::optional<std::string> connect(const Resolved& to);
  std::optional<std::string> write_all(std::string_view data);
  // Reads until the peer closes. Refuses more than kMaxResponseBytes in
  // *out.
  std::optional<std::string> read_to_end(std::string* out);
  // Appends what arrives next (waits for at least one byte); *closed tells
  // that the peer closed instead. Refuses more than kMaxResponseBytes.
  std::optional<std::string> read_some(std::string* out, bool* closed);
  // For an idle connection: true when the peer closed it or sent bytes
  // nobody asked for, so it must not carry another request.
  bool stale() const;

  // The process that made it: a forked child must not share it.
  pid_t owner() const { return owner_; }

 private:
  explicit Connection(int fd);
  bool abandon() const { return interrupted_ != nullptr && *interrupted_ && (*interrupted_)(); }
  std::optional<std::string> wait(short events, int timeout_errno);

  int fd_;  // closed by the destructor; -1 once moved from
  pid_t owner_;
  Clock::time_point deadline_{};
  const InterruptCheck* interrupted_ = nullptr;
};

std::string os_error(int err);

}  // namespace quor::http::detail
