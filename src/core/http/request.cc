/*
 * Sends one request on a fresh connection and returns its parsed JSON body. The request bytes are
 * built first (with "Connection: close"), then the address is resolved, a socket opened and
 * connected, the request written and the reply read until the server closes, and the whole reply
 * is parsed. One deadline, computed once, bounds connect, write and read together. A malformed
 * path or token is reported before any resolution, and a bad address before a zero timeout.
 */
#include "core/http/request.h"

#include "core/http/connection.h"
#include "core/http/response.h"
#include "core/text.h"

namespace quor::http {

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
  const std::string address = normalize_server(server);
  // A JSON null means no body; any other value is sent with sorted keys, so equal values give
  // equal bytes.
  const std::string body_text = body.is_null() ? std::string() : json::to_sorted(body);
  std::string request;
  // `true` asks the server to close after answering, since the response is read to the close.
  if (auto err = detail::format_request(address, token, method, path, body_text, true, &request)) {
    return std::move(*err);
  }

  auto resolved = detail::resolve(address);
  if (!resolved.ok()) return std::move(resolved).error();
  // Checked only after resolution, so a bad address wins over a zero timeout; Session::request
  // keeps this order.
  if (timeout <= std::chrono::nanoseconds::zero()) {
    return std::string("cannot set a 0 duration timeout");
  }
  std::string error;
  auto conn = detail::Connection::open(*resolved, &error);
  if (!conn) return error;
  // The deadline is computed once, so connect, write and read share a single budget.
  conn->begin(detail::deadline_after(timeout), &interrupted);
  if (auto err = conn->connect(*resolved)) return std::move(*err);
  if (auto err = conn->write_all(request)) return std::move(*err);
  std::string response;
  if (auto err = conn->read_to_end(&response)) return std::move(*err);
  return parse_json_response(response, address);
}

}  // namespace quor::http
