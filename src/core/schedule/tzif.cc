/*
 * Turns a version-2 or later TZif file whose footer holds a POSIX TZ rule with daylight saving
 * into one that also lists that rule's transitions through 2037. read_header finds the two
 * headers, and Reader with parse_dst_rule decodes the footer rule into a PosixTz. rule_day and
 * days_from_civil then turn each year's start and end dates into UTC instants. expand_slim_tzif
 * appends those instants after the last listed transition, adds any missing local-time types and
 * abbreviations, and rewrites the 64-bit header's counts, leaving the version-1 section and the
 * footer untouched.
 */
#include "core/schedule/tzif.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace quor {

namespace {

// A header is the 4-byte magic, a version byte, 15 reserved bytes and six 32-bit counts: 4 + 1 +
// 15 + 24 = 44.
constexpr size_t kHeaderSize = 44;
constexpr int kLastFatYear = 2037;  // fat files list transitions this far

// The counts in header order. isut and isstd entries take one byte each; a leap record takes 8
// bytes in version-1 data and 12 in 64-bit data.
struct Counts {
  uint32_t isut, isstd, leap, time, type, chars;
};

// Big-endian read; going through unsigned char keeps any byte from sign-extending.
uint32_t get32(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

// The 64-bit big-endian value, reinterpreted as the signed seconds TZif stores.
int64_t get64(const char* p) {
  return static_cast<int64_t>((uint64_t{get32(p)} << 32) | get32(p + 4));
}

void put32(std::string* out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>(v >> shift));
}

void put64(std::string* out, int64_t v) {
  put32(out, static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32));
  put32(out, static_cast<uint32_t>(v));
}

// The counts start 20 bytes into the header. Returns false when the header would run past the end
// or lacks the magic.
bool read_header(std::string_view s, size_t at, Counts* c) {
  if (s.size() < at + kHeaderSize || s.compare(at, 4, "TZif") != 0) return false;
  const char* p = s.data() + at + 20;
  *c = {get32(p), get32(p + 4), get32(p + 8), get32(p + 12), get32(p + 16), get32(p + 20)};
  return true;
}

// ---- the POSIX TZ rule of the footer ----

struct DateRule {
  // 'N' is the plain-number form, which has no leading letter.
  char kind = 'M';  // 'J' (Julian day 1-365, no Feb 29), 'N' (day 0-365), 'M'
  int month = 0, week = 0, weekday = 0, day = 0;
  // Defaults to 02:00 local, the POSIX default when a date has no "/time".
  int64_t time = 7200;  // local seconds after midnight
};

struct PosixTz {
  std::string std_abbr, dst_abbr;
  // The POSIX string gives offsets west-positive, so these are its negation: "EST5" stores -18000.
  int64_t std_off = 0, dst_off = 0;  // seconds east of UTC
  DateRule start, end;
};

// Cursor over a rule string. Each parser advances past what it matched and returns false on a
// mismatch, leaving the cursor where it stopped.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool done() const { return i_ == s_.size(); }
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) return ++i_, true;
    return false;
  }
  bool peek_sign_or_digit() const {
    return i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-' || (s_[i_] >= '0' && s_[i_] <= '9'));
  }
  // A quoted "<...>" abbreviation may hold digits and signs, while an unquoted one is letters
  // only. Either must be at least 3 characters long.
  bool abbr(std::string* out) {
    if (eat('<')) {
      size_t e = s_.find('>', i_);
      if (e == std::string_view::npos) return false;
      *out = std::string(s_.substr(i_, e - i_));
      i_ = e + 1;
    } else {
      size_t b = i_;
      auto alpha = [](char ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'); };
      while (i_ < s_.size() && alpha(s_[i_])) ++i_;
      *out = std::string(s_.substr(b, i_ - b));
    }
    return out->size() >= 3;
  }
  // Stops as soon as the value exceeds `max`, so `v` cannot overflow. At least one digit is
  // required.
  bool number(int max, int* out) {
    int v = 0, digits = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      v = v * 10 + (s_[i_++] - '0');
      if (v > max) return false;
      ++digits;
    }
    *out = v;
    return digits > 0;
  }
  // [+-]hh[:mm[:ss]] in seconds, hours up to `max_hours`.
  bool hms(int max_hours, int64_t* out) {
    // An optional '+' is consumed; the comma operator makes that branch yield 1.
    int sign = eat('-') ? -1 : (eat('+'), 1);
    int h = 0, m = 0, sec = 0;
    if (!number(max_hours, &h)) return false;
    // Minutes and seconds are optional, but each ':' must be followed by digits up to 59.
    if (eat(':') && (!number(59, &m) || (eat(':') && !number(59, &sec)))) return false;
    *out = sign * (int64_t{h} * 3600 + m * 60 + sec);
    return true;
  }
  bool date_rule(DateRule* r) {
    if (eat('J')) {
      r->kind = 'J';
      if (!number(365, &r->day) || r->day < 1) return false;
    } else if (eat('M')) {
      r->kind = 'M';
      if (!number(12, &r->month) || r->month < 1 || !eat('.') || !number(5, &r->week) ||
          r->week < 1 || !eat('.') || !number(6, &r->weekday)) {
        return false;
      }
    } else {
      r->kind = 'N';
      if (!number(365, &r->day)) return false;
    }
    // The "/time" part is optional and may run to 167 hours.
    return !eat('/') || hms(167, &r->time);
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// False when the rule has no daylight-saving part or does not parse.
bool parse_dst_rule(std::string_view spec, PosixTz* tz) {
  Reader r(spec);
  int64_t off = 0;
  if (!r.abbr(&tz->std_abbr) || !r.hms(24, &off)) return false;
  // Flips the parsed west-positive offset to east-positive.
  tz->std_off = -off;
  // A rule without a DST abbreviation, such as "EST5", ends here: there is nothing to expand.
  if (r.done() || !r.abbr(&tz->dst_abbr)) return false;
  // Without an explicit DST offset, daylight time is one hour ahead of standard time.
  tz->dst_off = tz->std_off + 3600;
  if (r.peek_sign_or_digit()) {
    if (!r.hms(24, &off)) return false;
    tz->dst_off = -off;
  }
  if (r.done()) {  // no dates: the customary US rule
    tz->start = {'M', 3, 2, 0, 0, 7200};
    tz->end = {'M', 11, 1, 0, 0, 7200};
    return true;
  }
  // Both dates must be present, and nothing may follow the end date.
  return r.eat(',') && r.date_rule(&tz->start) && r.eat(',') && r.date_rule(&tz->end) &&
         r.done();
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, int m, int d) {
  // Treats January and February as months 13 and 14 of the previous year so that the leap day
  // falls last. For 1970-01-01: y=1969, era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 -
  // 719468 = 0.
  y -= m <= 2;
  // Subtracting 399 turns truncating division into floor division for negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int64_t y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// The local midnight, in days since the epoch, on which `r` falls in `year`.
int64_t rule_day(const DateRule& r, int64_t year) {
  const int64_t jan1 = days_from_civil(year, 1, 1);
  // Day 60 is always March 1 in this form, so leap years skip February 29 by adding one.
  if (r.kind == 'J') return jan1 + r.day - 1 + (is_leap(year) && r.day >= 60 ? 1 : 0);
  // Counts from zero and includes February 29.
  if (r.kind == 'N') return jan1 + r.day;
  const int64_t first = days_from_civil(year, r.month, 1);
  // The double modulo keeps the weekday in 0..6 for dates before 1970.
  const int first_weekday = static_cast<int>(((first + 4) % 7 + 7) % 7);  // 1970-01-01: Thursday
  // Week 5 means the last such weekday; the loop steps back a week when the day runs past the
  // month's end. For M3.2.0 in 2021, March 1 is a Monday (1), so mday = 1 + 6 + 7 = 14, the second
  // Sunday.
  int mday = 1 + (r.weekday - first_weekday + 7) % 7 + (r.week - 1) * 7;
  while (mday > days_in_month(year, r.month)) mday -= 7;
  return first + mday - 1;
}

int64_t year_of(int64_t unix_seconds) {
  // Floors the day count for negative seconds. year_of then corrects its first guess up or down
  // until the day lies in year y.
  int64_t days = unix_seconds / 86400 - (unix_seconds % 86400 < 0 ? 1 : 0);
  int64_t y = 1970 + days / 366;
  while (days_from_civil(y + 1, 1, 1) <= days) ++y;
  while (days_from_civil(y, 1, 1) > days) --y;
  return y;
}

}  // namespace

std::optional<std::string> expand_slim_tzif(const std::string& tzif) {
  std::string_view s(tzif);
  Counts c1, c;
  // Only version 2 and later carry 64-bit data and a footer.
  if (!read_header(s, 0, &c1) || s[4] < '2') return std::nullopt;
  // The 64-bit header follows the version-1 data: 4-byte times, 1-byte indices, 6-byte types,
  // characters, 8-byte leap records, and one byte per isstd and isut entry.
  const size_t v2 = kHeaderSize + size_t{c1.time} * 5 + size_t{c1.type} * 6 + c1.chars +
                    size_t{c1.leap} * 8 + c1.isstd + c1.isut;
  if (!read_header(s, v2, &c) || c.type == 0) return std::nullopt;
  const size_t times_at = v2 + kHeaderSize;
  const size_t indices_at = times_at + size_t{c.time} * 8;
  const size_t types_at = indices_at + c.time;
  const size_t chars_at = types_at + size_t{c.type} * 6;
  const size_t rest_at = chars_at + c.chars;  // leap seconds, isstd, isut
  // 64-bit leap records take 12 bytes each.
  const size_t footer_at = rest_at + size_t{c.leap} * 12 + c.isstd + c.isut;
  // The footer is a line feed, the rule and another line feed, and both line feeds are required.
  if (s.size() < footer_at + 2 || s[footer_at] != '\n') return std::nullopt;
  const size_t footer_end = s.find('\n', footer_at + 1);
  if (footer_end == std::string_view::npos) return std::nullopt;

  PosixTz tz;
  const std::string_view rule = s.substr(footer_at + 1, footer_end - footer_at - 1);
  if (!parse_dst_rule(rule, &tz)) return std::nullopt;
  // With no listed transitions, last is INT64_MIN and the rule is applied from 1970. Otherwise it
  // starts with the year of the last transition, and a file already reaching past 2037 is left as
  // it is.
  const bool any = c.time > 0;
  const int64_t last = any ? get64(s.data() + times_at + (c.time - 1) * 8) : INT64_MIN;
  const int64_t first_year = any ? year_of(last) : 1970;
  if (first_year > kLastFatYear) return std::nullopt;

  // The types the rule switches to, added when the file has none alike.
  std::string chars(s.substr(chars_at, c.chars));
  std::string new_types;
  uint32_t type_count = c.type;
  // Finds a type with this offset, DST flag and abbreviation among the file's types, then among
  // the ones added here. If there is none, it appends a new 6-byte entry and returns its index.
  auto type_index = [&](int64_t off, bool dst, const std::string& abbr) -> uint8_t {
    for (uint32_t i = 0; i < type_count; ++i) {
      const char* t =
          i < c.type ? s.data() + types_at + i * 6 : new_types.data() + (i - c.type) * 6;
      const auto abbr_at = static_cast<unsigned char>(t[5]);
      if (static_cast<int32_t>(get32(t)) == off && (t[4] != 0) == dst && abbr_at < chars.size() &&
          std::strcmp(chars.c_str() + abbr_at, abbr.c_str()) == 0) {
        return static_cast<uint8_t>(i);
      }
    }
    // Reuses an abbreviation already in the table when one ends with the same text followed by its
    // NUL.
    size_t at = chars.find(abbr + '\0');
    if (at == std::string::npos) {
      at = chars.size();
      chars += abbr;
      chars.push_back('\0');
    }
    put32(&new_types, static_cast<uint32_t>(static_cast<int32_t>(off)));
    new_types.push_back(dst ? 1 : 0);
    new_types.push_back(static_cast<char>(at));
    return static_cast<uint8_t>(type_count++);
  };
  const uint8_t std_type = type_index(tz.std_off, false, tz.std_abbr);
  const uint8_t dst_type = type_index(tz.dst_off, true, tz.dst_abbr);
  // TZif stores type indices and abbreviation offsets in single bytes.
  if (type_count > 255 || chars.size() > 255) return std::nullopt;

  std::vector<std::pair<int64_t, uint8_t>> added;
  // The start date is in standard local time and the end date in daylight time, so each is
  // converted with its own offset. EST5EDT,M3.2.0 in 2021 gives day 18700, so 18700 * 86400 + 7200
  // + 18000 = 1615705200. Rules that end before they start, as south of the equator, are swapped
  // into order.
  for (int64_t y = first_year; y <= kLastFatYear; ++y) {
    std::pair<int64_t, uint8_t> year[] = {
        {rule_day(tz.start, y) * 86400 + tz.start.time - tz.std_off, dst_type},
        {rule_day(tz.end, y) * 86400 + tz.end.time - tz.dst_off, std_type},
    };
    if (year[1].first < year[0].first) std::swap(year[0], year[1]);
    for (const auto& t : year) {
      // Keeps only instants after the last listed one and after the previous one kept, so that
      // transitions already in the file are not repeated.
      if (t.first > last && (added.empty() || t.first > added.back().first)) added.push_back(t);
    }
  }
  if (added.empty()) return std::nullopt;

  // Copies the version-1 section and the magic, version and reserved bytes of the 64-bit header
  // unchanged.
  std::string out(s.substr(0, v2 + 20));
  const uint32_t new_count = type_count - c.type;
  // A present isut or isstd table has one entry per type, so it grows by one entry for each new
  // type; an absent table stays absent.
  put32(&out, c.isut ? c.isut + new_count : 0);
  put32(&out, c.isstd ? c.isstd + new_count : 0);
  put32(&out, c.leap);
  put32(&out, c.time + static_cast<uint32_t>(added.size()));
  put32(&out, type_count);
  put32(&out, static_cast<uint32_t>(chars.size()));
  // Old transitions come first, then new ones; every new instant exceeds the last old one, so the
  // times stay sorted.
  out.append(s.substr(times_at, size_t{c.time} * 8));
  for (const auto& t : added) put64(&out, t.first);
  out.append(s.substr(indices_at, c.time));
  for (const auto& t : added) out.push_back(static_cast<char>(t.second));
  out.append(s.substr(types_at, size_t{c.type} * 6));
  out.append(new_types);
  out.append(chars);
  out.append(s.substr(rest_at, size_t{c.leap} * 12));
  out.append(s.substr(rest_at + size_t{c.leap} * 12, c.isstd));
  // Zero entries mark the new types as local wall-clock times.
  if (c.isstd) out.append(new_count, '\0');
  out.append(s.substr(rest_at + size_t{c.leap} * 12 + c.isstd, c.isut));
  if (c.isut) out.append(new_count, '\0');
  // The footer is kept, so the rule still covers years after 2037.
  out.append(s.substr(footer_at));
  return out;
}

}  // namespace quor
