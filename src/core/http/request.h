// One JSON request over plain HTTP/1.1 to the remote scheduling service.
//
// Each call opens its own TCP connection ("Connection: close"), sends a
// bearer token and an optional JSON body, reads the response until the
// server closes, and parses it (core/http/response.h). There is no TLS, no
// connection reuse, no redirect and no retry. The function shares nothing
// between calls, so it may run on any thread, and a Python caller runs it
// with the interpreter lock released.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/result.h"

namespace quor::http {

// Responses longer than this are refused instead of growing memory.
inline constexpr size_t kMaxResponseBytes = size_t{64} << 20;

// How long a blocking step waits at most before the interrupt check is
// consulted again, so that a caller can notice Ctrl-C promptly.
inline constexpr std::chrono::milliseconds kInterruptSlice{50};

// Message of a request abandoned by the interrupt check.
inline constexpr std::string_view kInterrupted = "request interrupted";

// Strips surrounding Unicode whitespace, every leading "http://" and every
// trailing "/". The result is the connect address, the Host header and the
// "from" part of error messages.
std::string normalize_server(std::string_view server);

// Consulted while a request waits: after a signal interrupted a step, and
// at least every kInterruptSlice. Returning true abandons the request with
// kInterrupted; false goes on waiting.
using InterruptCheck = std::function<bool()>;

// Sends `method path` to `server` with `body` (JSON null: no body) and
// returns the parsed response body when the status is 2xx. `timeout`
// bounds the whole request, from the connect to the last byte of the
// response (name resolution through the system resolver excepted): a
// server that trickles its answer cannot hold the caller longer. A connect
// that does not finish in time fails with the system's "Connection timed
// out", a write or read with "Resource temporarily unavailable". On any
// failure returns the message that the caller raises as RuntimeError.
Result<json::Value, std::string> http_json_request(const std::string& server,
                                                   const std::string& token,
                                                   std::string_view method,
                                                   const std::string& path,
                                                   const json::Value& body,
                                                   std::chrono::nanoseconds timeout,
                                                   const InterruptCheck& interrupted = {});

}  // namespace quor::http
