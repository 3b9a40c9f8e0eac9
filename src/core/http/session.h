// JSON requests to one HTTP/1.1 server over kept-alive connections.
//
// A Session keeps the connections its requests leave open (up to
// kMaxIdleConnections) and hands each to one request at a time, so
// threads that share it each get their own connection. A response is
// read by its framing (Content-Length, chunked, or up to the close when it
// has neither) instead of waiting for the server to close; a response
// with "Connection: close" or of HTTP/1.0 leaves its connection closed.
//
// A request that finds a kept connection closed by the server (its idle
// timeout ran out, or the server restarted) before any byte of the reply
// arrived is sent once more on a fresh connection: the server dropped it
// without answering, so it did not act on it. A failure on a fresh
// connection, a timeout and an interrupted wait are not retried.
// Connections made before a fork are never used by the child.
//
// Requests, answers, timeouts and messages are those of
// http_json_request (core/http/request.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/connection.h"
#include "core/http/request.h"
#include "core/json/json.h"
#include "core/result.h"
#include "core/thread_annotations.h"

namespace quor::http {

inline constexpr size_t kMaxIdleConnections = 16;

class Session {
 public:
  // `server` as http_json_request takes it.
  explicit Session(std::string_view server);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Result<json::Value, std::string> request(const std::string& token, std::string_view method,
                                           const std::string& path, const json::Value& body,
                                           std::chrono::nanoseconds timeout,
                                           const InterruptCheck& interrupted = {});

  // Connections kept for reuse (tests).
  size_t idle_count();

 private:
  std::optional<detail::Connection> take();
  void keep(detail::Connection conn);

  const std::string address_;
  Mutex mu_;
  std::vector<detail::Connection> idle_ QUOR_GUARDED_BY(mu_);
};

}  // namespace quor::http
