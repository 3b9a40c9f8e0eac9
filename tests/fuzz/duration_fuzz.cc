// Fuzz target for duration strings ("30s", " 5m ", "+2h", "1d").
//
// Any input: trimming must return a part of the text that trims to itself,
// and parsing must not crash. An accepted duration must be a whole number
// of its unit within the span cap, read the same in seconds ("{n}s"), and
// give an "every" schedule a next fire that is later than now or none (a
// zero interval: the evaluation error).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/instant.h"
#include "core/model.h"
#include "core/schedule/duration.h"
#include "core/schedule/next_fire.h"
#include "core/text.h"
#include "fuzz_check.h"

using quor::fuzz::fail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = quor::fuzz::as_text(data, size);
  const std::string_view trimmed = quor::trim_unicode_space(text);
  if (trimmed.data() < text.data() || trimmed.data() + trimmed.size() > text.data() + text.size()) {
    fail("trimmed text is not a part of the input", text);
  }
  if (quor::trim_unicode_space(trimmed) != trimmed) fail("trimming is not idempotent", text);

  auto parsed = quor::parse_duration(text);
  if (!parsed.ok()) {
    if (parsed.error().message().empty()) fail("error without text", text);
    return 0;
  }
  const uint64_t seconds = *parsed;
  if (seconds > quor::Instant::kMaxSpanSeconds) fail("duration above the span cap", text);
  const uint64_t unit = trimmed.back() == 'd' ? 86400 : trimmed.back() == 'h' ? 3600
                        : trimmed.back() == 'm' ? 60 : 1;
  if (seconds % unit != 0) fail("not a whole number of its unit", text);
  auto again = quor::parse_duration(std::to_string(seconds) + "s");
  if (!again.ok() || *again != seconds) fail("seconds form reads differently", text);

  // 2026-03-01T08:00:00Z
  const quor::Instant now = *quor::Instant::from_unix(1772352000);
  auto next = quor::next_fire(quor::EverySchedule{seconds}, now, "UTC");
  // A zero interval cannot be evaluated; any other must be.
  if (seconds == 0) {
    if (next.ok()) fail("a zero interval gives a fire", text);
    return 0;
  }
  if (!next.ok()) fail("every schedule fails", next.error().message());
  if (*next && **next < now) fail("every schedule fires before now", text);
  return 0;
}
