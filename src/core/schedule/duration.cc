/*
 * Converts a duration string to whole seconds: it reads the unit letter at the end, then an
 * optional "+" and ASCII digits, and rejects a number that overflows or a span past
 * Instant::kMaxSpanSeconds.
 */
#include "core/schedule/duration.h"

#include <string>

#include "core/instant.h"
#include "core/text.h"

namespace quor {

Result<uint64_t> parse_duration(std::string_view text) {
  std::string_view t = trim_unicode_space(text);
  uint64_t unit = 0;
  // An empty trimmed text has no last character, so '\0' falls to the missing-unit error.
  switch (t.empty() ? '\0' : t.back()) {
    case 's': unit = 1; break;
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    case 'd': unit = 86400; break;
    default:
      return EngineError::invalid_cron("duration must end with s/m/h/d: " + std::string(t));
  }
  auto invalid = [&] { return EngineError::invalid_cron("invalid duration: " + std::string(t)); };
  std::string_view digits = t.substr(0, t.size() - 1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return invalid();
  uint64_t n = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return invalid();
    uint64_t d = static_cast<uint64_t>(ch - '0');
    if (n > (UINT64_MAX - d) / 10) return invalid();  // above 2^64 - 1
    n = n * 10 + d;
  }
  // Dividing the cap keeps n * unit from wrapping; "2h" passes and returns 2 * 3600 = 7200.
  if (n > Instant::kMaxSpanSeconds / unit) return invalid();
  return n * unit;
}

}  // namespace quor
