// Fuzz target for the cron parser and the next fire of a cron schedule.
//
// The input is "expr|zone|now" (zone defaults to "UTC", now to a fixed
// instant; now is Unix seconds, optionally ".nanos"). Parsing must not
// crash. When the expression parses, the next fire must be strictly after
// now, fall on a whole second, and be the next fire from any moment between
// now and it as well (the set of fire instants does not depend on when one
// asks). A found fire whose local time is not skipped by the zone must
// match the expression.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <cctz/time_zone.h>

#include "core/instant.h"
#include "core/model.h"
#include "core/schedule/cron.h"
#include "core/schedule/next_fire.h"
#include "core/schedule/timezone.h"
#include "fuzz_check.h"

using quor::fuzz::fail;

namespace {

// 2026-03-01T08:00:00Z
constexpr int64_t kDefaultNow = 1772352000;

std::string_view take_field(std::string_view* text) {
  const size_t bar = text->find('|');
  std::string_view field = text->substr(0, bar);
  text->remove_prefix(bar == std::string_view::npos ? text->size() : bar + 1);
  return field;
}

quor::Instant parse_now(std::string_view text) {
  if (text.empty()) return *quor::Instant::from_unix(kDefaultNow);
  const std::string s(text);
  char* end = nullptr;
  // Clamped into the years the cron fields reach, plus a margin.
  long long secs = std::strtoll(s.c_str(), &end, 10);
  secs = std::max<long long>(-5'000'000'000LL, std::min<long long>(secs, 5'000'000'000LL));
  uint32_t nanos = 0;
  if (end != nullptr && *end == '.') nanos = static_cast<uint32_t>(std::strtoul(end + 1, nullptr, 10) % 1'000'000'000);
  return *quor::Instant::from_unix(secs, nanos);
}

std::string describe(std::string_view expr, const std::string& zone, quor::Instant now,
                     quor::Instant fire) {
  return std::string(expr) + " in " + zone + " from " + now.to_rfc3339_z() + " -> " +
         fire.to_rfc3339_z();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = quor::fuzz::as_text(data, size);
  const std::string_view expr_text = take_field(&text);
  std::string zone(take_field(&text));
  if (zone.empty()) zone = "UTC";
  const quor::Instant now = parse_now(take_field(&text));

  auto expr = quor::CronExpr::parse_user(expr_text);
  auto next = quor::next_fire(quor::CronSchedule{std::string(expr_text)}, now, zone);
  if (!expr.ok()) {
    if (expr.error().empty()) fail("parse error without text", expr_text);
    auto tz = quor::find_time_zone(zone);
    if (tz.ok() && next.ok()) fail("next fire of an expression that does not parse", expr_text);
    return 0;
  }
  if (!next.ok() || !next->has_value()) return 0;
  const quor::Instant fire = **next;
  if (!(fire > now)) fail("fire not after now", describe(expr_text, zone, now, fire));
  if (fire.nanos() != 0) fail("fire not on a whole second", describe(expr_text, zone, now, fire));

  const cctz::time_zone tz = *quor::find_time_zone(zone);
  const auto point = cctz::time_point<cctz::seconds>(cctz::seconds(fire.unix_seconds()));
  const cctz::civil_second local = cctz::convert(point, tz);
  const bool after_gap = tz.lookup(local - 1).kind == cctz::time_zone::civil_lookup::SKIPPED;
  if (!after_gap && !expr->matches(local)) {
    fail("fire does not match the expression", describe(expr_text, zone, now, fire));
  }

  // Asked again from the middle of (now, fire) and from just before it.
  const int64_t gap = fire.unix_seconds() - now.unix_seconds();
  for (int64_t back : {gap / 2, int64_t{1}}) {
    if (back <= 0 || back >= gap) continue;
    const quor::Instant from = *quor::Instant::from_unix(fire.unix_seconds() - back);
    auto again = quor::next_fire(quor::CronSchedule{std::string(expr_text)}, from, zone);
    if (!again.ok() || !again->has_value() || **again != fire) {
      fail("a later question finds another fire", describe(expr_text, zone, from, fire));
    }
  }
  return 0;
}
