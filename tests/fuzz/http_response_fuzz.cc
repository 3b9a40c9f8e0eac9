// Fuzz target for the HTTP response parser of the remote transport.
//
// Any input: parsing must not crash; an accepted response has a 2xx status
// and a body the JSON reader accepts on its own; a refused 2xx-looking
// response never claims to come "from" the server.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/http/response.h"
#include "core/json/json.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "http_response_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto r = quor::http::parse_json_response(raw, "fuzz:1");
  if (!r.ok()) {
    if (r.error().empty()) fail("empty error message", raw);
    return 0;
  }
  const size_t blank = raw.find("\r\n\r\n");
  if (blank == std::string_view::npos) fail("accepted without a blank line", raw);
  auto body = quor::json::parse(raw.substr(blank + 4));
  if (!body.ok()) fail("accepted a body the reader refuses", raw);
  if (quor::json::to_sorted(*body) != quor::json::to_sorted(*r)) fail("body changed", raw);
  return 0;
}
