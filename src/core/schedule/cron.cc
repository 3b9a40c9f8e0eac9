/*
 * Parses cron text into one bitmask per field and searches forward for the next civil second that
 * every field accepts. CronExpr::parse splits the text on whitespace into six or seven fields.
 * FieldParser reads each field as a comma list of values, ranges, "*" or "?", each with an
 * optional "/step", into Bits, which parse then packs into the expression's masks. parse_user
 * wraps a five-field expression with a zero seconds field and a wildcard year. next_match walks
 * year, month, day, hour, minute and second, and resets every smaller field whenever a larger one
 * advances. Errors come back as message strings in Result.
 */
#include "core/schedule/cron.h"

#include <bit>

namespace quor {

namespace {

constexpr char kInvalidExpression[] = "Invalid cron expression.";

enum class Names { kNone, kMonths, kDays };

struct Field {
  const char* name;
  int min;
  int max;
  Names names;
  bool question_mark;  // "?" allowed
};

// Indexed by field position in the text; parse uses the loop index f to pick the entry.
constexpr Field kFields[7] = {
    {"Seconds", 0, 59, Names::kNone, false},
    {"Minutes", 0, 59, Names::kNone, false},
    {"Hours", 0, 23, Names::kNone, false},
    {"Days of Month", 1, 31, Names::kNone, true},
    {"Months", 1, 12, Names::kMonths, false},
    {"Days of Week", 1, 7, Names::kDays, true},
    {"Years", CronExpr::kMinYear, CronExpr::kMaxYear, Names::kNone, false},
};

struct NameValue {
  const char* name;
  int value;
};

// Both the short and the full names are accepted. Matching is case-insensitive and covers the
// whole token.
constexpr NameValue kMonthNames[] = {
    {"jan", 1},      {"feb", 2},       {"mar", 3},     {"apr", 4},     {"may", 5},
    {"jun", 6},      {"jul", 7},       {"aug", 8},     {"sep", 9},     {"oct", 10},
    {"nov", 11},     {"dec", 12},      {"january", 1}, {"february", 2}, {"march", 3},
    {"april", 4},    {"june", 6},      {"july", 7},    {"august", 8},  {"september", 9},
    {"october", 10}, {"november", 11}, {"december", 12},
};

constexpr NameValue kDayNames[] = {
    {"sun", 1},       {"mon", 2},       {"tue", 3},        {"tues", 3},      {"wed", 4},
    {"thu", 5},       {"thurs", 5},     {"fri", 6},        {"sat", 7},       {"sunday", 1},
    {"monday", 2},    {"tuesday", 3},   {"wednesday", 4},  {"thursday", 5},  {"friday", 6},
    {"saturday", 7},
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool all_of(std::string_view s, bool (*pred)(char)) {
  // An empty token fails both the letter test and the digit test, so it ends up with the generic
  // error.
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

// Digits to a number, saturating far above every field's range.
uint32_t to_number(std::string_view digits) {
  uint64_t n = 0;
  for (char c : digits) {
    // Example: "4294967296" exceeds UINT32_MAX and returns UINT32_MAX, which the range checks then
    // reject.
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > UINT32_MAX) return UINT32_MAX;
  }
  return static_cast<uint32_t>(n);
}

std::optional<int> lookup_name(std::string_view name, Names names) {
  auto find = [&](const auto& table) -> std::optional<int> {
    for (const NameValue& nv : table) {
      std::string_view candidate(nv.name);
      if (candidate.size() != name.size()) continue;
      bool same = true;
      // Only the input is lowered; the table entries are already lower case.
      for (size_t i = 0; i < name.size() && same; ++i) same = to_lower(name[i]) == candidate[i];
      if (same) return nv.value;
    }
    return std::nullopt;
  };
  return names == Names::kMonths ? find(kMonthNames) : find(kDayNames);
}

// A field's values, bit (value - bias).
struct Bits {
  uint64_t w[3] = {0, 0, 0};
  // i>>6 picks the word and i&63 the bit. Example: set(70) sets bit 6 of w[1].
  void set(int i) { w[i >> 6] |= uint64_t{1} << (i & 63); }
};

struct FieldParser {
  const Field& field;
  int bias;  // subtracted from a value to get its bit

  static std::string wrap(const std::string& message) { return "Invalid expression: " + message; }

  // One value of the field: digits or a name.
  Result<int, std::string> value(std::string_view token) const {
    // Letters only means a name. Mixed text such as "5a" fails the digit test below with the
    // generic message.
    if (all_of(token, is_alpha)) {
      if (field.names == Names::kNone) {
        return wrap(std::string("The '") + field.name + "' field does not support using names. '" +
                    std::string(token) + "' specified.");
      }
      std::optional<int> v = lookup_name(token, field.names);
      if (!v) {
        std::string text = "'";
        text += token;
        text += field.names == Names::kMonths ? "' is not a valid month name."
                                              : "' is not a valid day of the week.";
        return wrap(text);
      }
      return *v;
    }
    if (!all_of(token, is_digit)) return std::string(kInvalidExpression);
    uint32_t n = to_number(token);
    if (n < static_cast<uint32_t>(field.min)) {
      return wrap(std::string(field.name) + " must be greater than or equal to " +
                  std::to_string(field.min) + ". ('" + std::string(token) + "' specified.)");
    }
    if (n > static_cast<uint32_t>(field.max)) {
      return wrap(std::string(field.name) + " must be less than " + std::to_string(field.max) +
                  ". ('" + std::string(token) + "' specified.)");
    }
    return static_cast<int>(n);
  }

  Result<void, std::string> item(std::string_view text, Bits* bits) const {
    std::string_view base = text;
    std::optional<std::string_view> step_text;
    // Only the first slash splits. In "1/2/3" the step "2/3" is not all digits, and an empty step
    // after a trailing slash is rejected the same way.
    if (size_t slash = text.find('/'); slash != std::string_view::npos) {
      base = text.substr(0, slash);
      step_text = text.substr(slash + 1);
      if (!all_of(*step_text, is_digit)) return std::string(kInvalidExpression);
    }
    int lo = 0, hi = 0;
    bool single = false;
    // "?" is allowed only in the two day fields. Elsewhere it reaches value() and fails as neither
    // a name nor digits.
    if (base == "*" || (base == "?" && field.question_mark)) {
      lo = field.min;
      hi = field.max;
    } else {
      // With no dash, substr(0, npos) gives the whole base. "-5" has an empty first part and is
      // rejected.
      size_t dash = base.find('-');
      std::string_view first = base.substr(0, dash);
      auto a = value(first);
      if (!a.ok()) return a.error();
      lo = hi = *a;
      single = dash == std::string_view::npos;
      if (!single) {
        std::string_view second = base.substr(dash + 1);
        auto b = value(second);
        if (!b.ok()) return b.error();
        hi = *b;
        // Example: "fri-mon" in the weekday field gives 6 > 2 and the named-range message.
        if (lo > hi) {
          bool named = all_of(first, is_alpha) && all_of(second, is_alpha);
          return wrap(std::string(named ? "Invalid named range for " : "Invalid range for ") +
                      field.name + ": " + std::string(first) + "-" + std::string(second));
        }
      }
    }
    uint32_t step = 1;
    if (step_text) {
      step = to_number(*step_text);
      if (step == 0) return wrap("range step cannot be zero");
      // Example: minutes "5/15" gives 5, 20, 35, 50. "10-30/7" keeps its upper bound and gives 10,
      // 17, 24.
      if (single) hi = field.max;  // "a/n": a, a+n, ... to the largest value
    }
    // The counter is 64-bit, so even a saturated step ends the loop instead of overflowing.
    for (int64_t v = lo; v <= hi; v += step) bits->set(static_cast<int>(v) - bias);
    return {};
  }

  Result<Bits, std::string> parse(std::string_view text) const {
    Bits bits;
    size_t start = 0;
    while (true) {
      size_t comma = text.find(',', start);
      std::string_view one = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
      // A leading, doubled or trailing comma produces an empty item and is rejected.
      if (one.empty()) return std::string(kInvalidExpression);
      auto r = item(one, &bits);
      if (!r.ok()) return r.error();
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    return bits;
  }
};

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int next_bit(uint64_t bits, int from) {
  // Shifting a 64-bit value by 64 or more is undefined, so any start past the last bit returns -1
  // first. Example: bits 0b1010 from 2 gives 3.
  if (from > 63) return -1;
  uint64_t rest = bits & (~uint64_t{0} << from);
  return rest ? std::countr_zero(rest) : -1;
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int month_days(int64_t y, int m) {
  // Index 0 is padding, so m runs from 1 to 12.
  static constexpr int kDays[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m];
}

// 1 = Sunday .. 7 = Saturday.
int weekday(int64_t y, int m, int d) {
  // Days since 1970-01-01 (a Thursday), proleptic Gregorian.
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t days = era * 146097 + doe - 719468;
  // Example: 1970-01-01 gives y=1969, era 4, yoe 369, doy 306, doe 135080 and days 0, so w is 4
  // and the result is 5, Thursday.
  int64_t w = (days + 4) % 7;  // 0 = Sunday
  if (w < 0) w += 7;
  return static_cast<int>(w) + 1;
}

}  // namespace

Result<CronExpr, std::string> CronExpr::parse(std::string_view text) {
  std::string_view parts[8];
  size_t count = 0;
  // parts has room for eight, but the eighth token returns the error before it is stored.
  size_t i = 0;
  while (true) {
    while (i < text.size() && is_space(text[i])) ++i;
    if (i == text.size()) break;
    size_t j = i;
    while (j < text.size() && !is_space(text[j])) ++j;
    if (count == 7) return std::string(kInvalidExpression);
    parts[count++] = text.substr(i, j - i);
    i = j;
  }
  // Six fields leave the year out, and the loop below then fills it with every year.
  if (count < 6) return std::string(kInvalidExpression);

  CronExpr expr;
  for (size_t f = 0; f < 7; ++f) {
    Bits bits;
    if (f < count) {
      // Only the year field is biased, so in every other field the bit number is the value itself.
      FieldParser parser{kFields[f], f == 6 ? kMinYear : 0};
      auto r = parser.parse(parts[f]);
      if (!r.ok()) return r.error();
      bits = *r;
    } else {
      for (int y = kMinYear; y <= kMaxYear; ++y) bits.set(y - kMinYear);
    }
    // Apart from the year, every field's values are at most 59, so w[0] holds them all and the
    // casts keep every set bit.
    switch (f) {
      case 0: expr.seconds_ = bits.w[0]; break;
      case 1: expr.minutes_ = bits.w[0]; break;
      case 2: expr.hours_ = static_cast<uint32_t>(bits.w[0]); break;
      case 3: expr.mdays_ = static_cast<uint32_t>(bits.w[0]); break;
      case 4: expr.months_ = static_cast<uint16_t>(bits.w[0]); break;
      case 5: expr.wdays_ = static_cast<uint8_t>(bits.w[0]); break;
      case 6: for (int k = 0; k < 3; ++k) expr.years_[k] = bits.w[k]; break;
    }
  }
  return expr;
}

Result<CronExpr, std::string> CronExpr::parse_user(std::string_view expr) {
  std::string text;
  text.reserve(expr.size() + 4);
  text.append("0 ").append(expr).append(" *");
  return parse(text);
}

bool CronExpr::day_matches(int64_t year, int month, int day) const {
  // Both masks must accept the day. A "*" or "?" in one of them leaves that mask full, so the
  // other decides.
  return (mdays_ >> day & 1) && (wdays_ >> weekday(year, month, day) & 1);
}

bool CronExpr::matches(const cctz::civil_second& t) const {
  int64_t y = t.year();
  // Years outside the bitset never match.
  if (y < kMinYear || y > kMaxYear) return false;
  int yi = static_cast<int>(y - kMinYear);
  return (years_[yi >> 6] >> (yi & 63) & 1) && (months_ >> t.month() & 1) &&
         day_matches(y, t.month(), t.day()) && (hours_ >> t.hour() & 1) &&
         (minutes_ >> t.minute() & 1) && (seconds_ >> t.second() & 1);
}

std::optional<cctz::civil_second> CronExpr::next_match(const cctz::civil_second& from) const {
  int64_t y = from.year();
  int mo = from.month(), d = from.day(), h = from.hour(), mi = from.minute(), s = from.second();
  // The search includes `from` itself: each field starts at its current value, so a matching
  // `from` is returned unchanged.
  if (y < kMinYear) {
    y = kMinYear;
    mo = d = 1;
    h = mi = s = 0;
  }
  // Each step either accepts a field or moves to the next value of a larger
  // field with every smaller field at its start; at most a few steps per
  // day, month or year that cannot match.
  auto next_year = [&] {
    ++y;
    mo = d = 1;
    h = mi = s = 0;
  };
  auto next_month = [&] {
    if (++mo > 12) {
      ++y;
      mo = 1;
    }
    d = 1;
    h = mi = s = 0;
  };
  auto next_day = [&](int dim) {
    if (++d > dim) {
      next_month();
    } else {
      h = mi = s = 0;
    }
  };
  auto next_hour = [&](int dim) {
    if (++h > 23) {
      next_day(dim);
    } else {
      mi = s = 0;
    }
  };
  while (y <= kMaxYear) {
    int yi = static_cast<int>(y - kMinYear);
    if (!(years_[yi >> 6] >> (yi & 63) & 1)) {
      next_year();
      continue;
    }
    // When the month is unchanged, the day and time of `from` still hold as the lower bound.
    int m2 = next_bit(months_, mo);
    if (m2 < 0) {
      next_year();
      continue;
    }
    if (m2 != mo) {
      mo = m2;
      d = 1;
      h = mi = s = 0;
    }
    int dim = month_days(y, mo);
    // Keeps only days from d to the month's length. Example: February 2023 has dim 28, so
    // (2<<28)-1 clears bits 29 to 31 even when mdays_ has them.
    uint32_t cand = mdays_ & (~uint32_t{0} << d) & static_cast<uint32_t>((uint64_t{2} << dim) - 1);
    int first_wd = weekday(y, mo, 1);  // of day 1
    int d2 = -1;
    while (cand) {
      int c = std::countr_zero(cand);
      // Example: day 1 on Thursday (5) and c=3 give (4+2)%7+1 = 7, Saturday.
      int wd = (first_wd - 1 + c - 1) % 7 + 1;
      if (wdays_ >> wd & 1) {
        d2 = c;
        break;
      }
      cand &= cand - 1;
    }
    if (d2 < 0) {
      next_month();
      continue;
    }
    if (d2 != d) {
      d = d2;
      h = mi = s = 0;
    }
    int h2 = next_bit(hours_, h);
    if (h2 < 0) {
      next_day(dim);
      continue;
    }
    if (h2 != h) {
      h = h2;
      mi = s = 0;
    }
    int mi2 = next_bit(minutes_, mi);
    if (mi2 < 0) {
      next_hour(dim);
      continue;
    }
    if (mi2 != mi) {
      mi = mi2;
      s = 0;
    }
    int s2 = next_bit(seconds_, s);
    // No second is left in this minute. The code moves to the next minute at second 0, and the
    // loop then checks the minutes again.
    if (s2 < 0) {
      if (++mi > 59) {
        next_hour(dim);
      } else {
        s = 0;
      }
      continue;
    }
    return cctz::civil_second(y, mo, d, h, mi, s2);
  }
  // Reached only once the search passes kMaxYear without a match.
  return std::nullopt;
}

}  // namespace quor
