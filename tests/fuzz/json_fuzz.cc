// Fuzz target for the JSON reader and writers.
//
// Any input: parsing must not crash, and an error names its position; what
// parses must write and read back to the same value in every writer's form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "fuzz_check.h"

using quor::fuzz::fail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = quor::fuzz::as_text(data, size);
  auto parsed = quor::json::parse(text);
  if (!parsed.ok()) {
    const std::string& m = parsed.error().message;
    if (m.find(" at line ") == std::string::npos) fail("message without position", m);
    return 0;
  }
  const quor::json::Value& v = *parsed;
  const std::string compact = quor::json::to_compact(v);
  auto again = quor::json::parse(compact);
  if (!again.ok()) fail("compact text does not parse", again.error().message);
  if (!(*again == v)) fail("compact round trip differs", compact);
  if (quor::json::to_compact(*again) != compact) fail("compact text is not stable", compact);

  auto pretty = quor::json::parse(quor::json::to_pretty(v));
  if (!pretty.ok() || !(*pretty == v)) fail("pretty round trip differs", compact);

  const std::string sorted = quor::json::to_sorted(v);
  auto sorted_again = quor::json::parse(sorted);
  if (!sorted_again.ok() || quor::json::to_sorted(*sorted_again) != sorted) {
    fail("sorted round trip differs", sorted);
  }
  return 0;
}
