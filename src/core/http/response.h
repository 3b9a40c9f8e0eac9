// The reading side of one JSON request over HTTP/1.1: turns the raw bytes a
// server sent (everything up to its close) into the body's JSON value or an
// error message. Only the status line is looked at; headers, Content-Length
// and chunked encoding are ignored, and the body is parsed as JSON before
// the status is checked.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/result.h"

namespace quor::http {

// Reason used when an error response names none.
inline constexpr std::string_view kDefaultHttpError = "HTTP request failed";

// Parses `raw`. A 2xx status returns the body's value; any other status
// fails with "HTTP {status} from {address}: {reason}", where the reason is
// the body's "error" member (when it is a string; the default text when it
// is present but not a string), else its string "message" member, else the
// default text. Other failures: "stream did not contain valid UTF-8",
// "invalid HTTP response" (no blank line after the head), "invalid HTTP
// status line", or the JSON reader's message.
Result<json::Value, std::string> parse_json_response(std::string_view raw,
                                                     std::string_view address);

}  // namespace quor::http
