// Internal to the remote classes: the pieces remote_client.cc and
// remote_worker.cc share, and the type constructors remote.cc calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/http/session.h"
#include "core/json/json.h"
#include "python/pyutil.h"

namespace quor::py::remote_detail {

// Timeout of every request except the worker's poll.
inline constexpr std::chrono::nanoseconds kRequestTimeout = std::chrono::seconds(30);

// One request to the service. The GIL is released for the network I/O and
// taken back at least every 50 ms to run signal handlers: when one raises
// (Ctrl-C), the request is abandoned with that exception. On a transport
// failure raises RuntimeError with the transport's message. Returns false
// with the exception set. The first form opens a connection of its own;
// the second uses one of the session's kept connections (a thread-safe
// pool).
bool request(const std::string& server, const std::string& token, std::string_view method,
             const std::string& path, const json::Value& body, json::Value* out,
             std::chrono::nanoseconds timeout = kRequestTimeout);
bool request(http::Session& session, const std::string& token, std::string_view method,
             const std::string& path, const json::Value& body, json::Value* out,
             std::chrono::nanoseconds timeout = kRequestTimeout);

// A parameter that may be None or a str; None leaves *out null.
bool optional_str_arg(Borrowed obj, const char* param, json::Value* out);

// Creates the heap types; nullptr with an exception set on failure.
PyObject* create_client_type();
PyObject* create_worker_type();

}  // namespace quor::py::remote_detail
