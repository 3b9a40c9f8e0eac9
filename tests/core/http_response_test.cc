/*
 * Checks parse_json_response on a table of raw responses tagged with the host "h:1": success is
 * compared as sorted JSON, failure by its error text. The cases show that a "+204" status parses,
 * CRLF inside a JSON string stays in the body, and a string "error" field is preferred over
 * "message". A non-string "error" gives a fixed fallback, while bare LF heads and a status of
 * 70000 are refused.
 */
#include "core/http/response.h"

#include <string>

#include <gtest/gtest.h>

namespace quor::http {
namespace {

TEST(HttpResponse, Cases) {
  struct Case {
    std::string raw;
    bool ok;
    std::string want;  // the sorted JSON, or the error message
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n[1,{\"a\":null}]", true, "[1,{\"a\":null}]"},
      {"HTTP/1.1 +204 x\r\nContent-Length: 9\r\n\r\n \"a\\r\\n\\r\\nb\" ", true,
       "\"a\\r\\n\\r\\nb\""},
      {"HTTP/1.1 404 Not Found\r\n\r\n{\"error\":\"gone\",\"message\":\"m\"}", false,
       "HTTP 404 from h:1: gone"},
      {"HTTP/1.1 500 x\r\n\r\n{\"error\":1,\"message\":\"m\"}", false,
       "HTTP 500 from h:1: HTTP request failed"},
      {"HTTP/1.1 500 x\r\n\r\n{\"message\":\"boom\"}", false, "HTTP 500 from h:1: boom"},
      {"HTTP/1.1 200 OK\n\n{}", false, "invalid HTTP response"},
      {"HTTP/1.1 70000 x\r\n\r\n{}", false, "invalid HTTP status line"},
      {"HTTP/1.1\r\n\r\n{}", false, "invalid HTTP status line"},
      {std::string("HTTP/1.1 200 OK\r\n\r\n\"\xff\""), false, "stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    auto r = parse_json_response(c.raw, "h:1");
    ASSERT_EQ(r.ok(), c.ok) << c.raw;
    EXPECT_EQ(c.ok ? json::to_sorted(*r) : r.error(), c.want) << c.raw;
  }
  // A body that is not JSON reports the reader's message, status or not.
  auto bad = parse_json_response("HTTP/1.1 500 x\r\n\r\n<html>", "h:1");
  ASSERT_FALSE(bad.ok());
  // Only the position fragment is checked, not the reader's whole message.
  EXPECT_NE(bad.error().find(" at line 1 column "), std::string::npos) << bad.error();
}

}  // namespace
}  // namespace quor::http
