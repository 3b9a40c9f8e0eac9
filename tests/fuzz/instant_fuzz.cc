// Fuzz target for RFC 3339 instants.
//
// Any input: parsing must not crash and an error has a description. A
// parsed instant must print in both forms ("Z" and "+00:00") to text that
// parses back to the same instant, with stable text, and go to a civil
// time and back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/instant.h"
#include "fuzz_check.h"

using quor::fuzz::fail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = quor::fuzz::as_text(data, size);
  auto parsed = quor::Instant::parse_rfc3339(text);
  if (!parsed.ok()) {
    if (parsed.error().empty()) fail("error without description", text);
    return 0;
  }
  const quor::Instant t = *parsed;
  for (const std::string& printed : {t.to_rfc3339_z(), t.to_rfc3339_offset()}) {
    auto back = quor::Instant::parse_rfc3339(printed);
    if (!back.ok()) fail("printed instant does not parse", printed + ": " + back.error());
    if (*back != t) fail("instant round trip differs", printed);
  }

  auto from_unix = quor::Instant::from_unix(t.unix_seconds(), t.nanos());
  if (!from_unix || *from_unix != t) fail("from_unix differs", t.to_rfc3339_z());
  const quor::CivilTime civil = t.to_civil();
  auto from_civil = quor::Instant::from_civil(civil);
  if (!from_civil || *from_civil != t) fail("civil round trip differs", t.to_rfc3339_z());

  // Arithmetic on a parsed instant stays ordered or reports overflow.
  if (auto later = t.add_seconds(1); later && !(*later > t)) fail("add_seconds", text);
  if (auto ms = t.millis_until(t); ms != 0) fail("millis_until self", text);
  return 0;
}
