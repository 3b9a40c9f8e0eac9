/*
 * Parses JSON from the byte range between begin_ and end_ through the cursor p_, one token at a
 * time: the caller opens a container with enter_object or enter_array, loops over next_member or
 * next_element, reads each value with read_value, skip_value, read_string, read_number or
 * read_literal, and ends with finish. The first failure is recorded once by fail_at or fail_eof,
 * and every later call returns false, so a caller may check only the last result; error() turns
 * the recorded byte offset into a line and column. Strings without escapes come back as views into
 * the input, found eight bytes at a time; strings with escapes are decoded into scratch_, which
 * the next escaped string overwrites.
 */
#include "core/json/reader.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "core/text.h"

namespace quor::json {

namespace {

// Multiplying kOnes by a byte repeats that byte in all eight lanes of a word; kHighs keeps the top
// bit of each lane.
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Non-zero when some byte of the word needs a closer look inside a string:
// a quotation mark, a backslash, a control character or a non-ASCII byte.
inline uint64_t string_special(uint64_t w) {
  // XOR makes a lane zero exactly where the byte matches, and (x - kOnes) & ~x then sets that
  // lane's high bit. Borrows can also flag a neighbouring lane, but a flagged word only makes the
  // caller check bytes one by one, so a false positive costs time and never a wrong answer. A lane
  // below 0x20 always wraps to 0xDF..0xFF, and OR-ing in w itself flags bytes of 0x80 or more.
  const uint64_t quote = w ^ (kOnes * '"');
  const uint64_t slash = w ^ (kOnes * '\\');
  const uint64_t has_quote = (quote - kOnes) & ~quote;
  const uint64_t has_slash = (slash - kOnes) & ~slash;
  const uint64_t below_space = w - kOnes * 0x20;  // borrows into the high bit
  return (has_quote | has_slash | below_space | w) & kHighs;
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// -1 marks a byte that is not a hex digit, which read_hex4 reports as an invalid escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the UTF-8 sequence at s: 2 to 4, 0 when it is invalid, -1 when
// the text ends before a so far valid sequence is complete.
int utf8_sequence(const unsigned char* s, const unsigned char* end) {
  const std::string_view rest(reinterpret_cast<const char*>(s), static_cast<size_t>(end - s));
  uint32_t cp;
  const size_t n = decode_utf8(rest, 0, &cp);
  if (n != 0) return static_cast<int>(n);
  // A failed decode is taken as a cut-off sequence only when fewer than four bytes remain and they
  // form a valid start, so a well-formed prefix at the very end of the input reports EOF rather
  // than bad data.
  return rest.size() < 4 && is_utf8_cut_short(rest) ? -1 : 0;
}

// Encodes a code point in one to four bytes; for example 0xE9 gives 0xC3 (0xC0 | 3) and then 0xA9
// (0x80 | 0x29).
void append_utf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr const char* kControlMessage =
    "control character (\\u0000-\\u001F) found while parsing a string";

}  // namespace

// Only the first failure is kept; the offset is the end of the input, so the position reported is
// just after the last byte.
bool Reader::fail_eof(const char* what) {
  if (failed_) return false;
  failed_ = true;
  eof_ = true;
  error_offset_ = static_cast<size_t>(end_ - begin_);
  error_message_ = std::string("EOF while parsing ") + what;
  return false;
}

bool Reader::fail_at(size_t offset, std::string message) {
  if (failed_) return false;
  failed_ = true;
  eof_ = false;
  error_offset_ = offset;
  error_message_ = std::move(message);
  return false;
}

ParseError Reader::error() const {
  ParseError e;
  e.error_class = eof_ ? ParseError::Class::kEof : ParseError::Class::kData;
  uint64_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < error_offset_; ++i) {
    if (begin_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  e.line = line;
  e.column = error_offset_ - line_start + 1;
  e.message = error_message_ + " at line " + std::to_string(e.line) + " column " +
              std::to_string(e.column);
  return e;
}

// Expects p_ on the '{' that peek_value found and steps over it without checking; depth_ rises
// before the check and falls again in next_item when the closing brace is consumed.
bool Reader::enter_object() {
  if (failed_) return false;
  if (++depth_ > kMaxDepth) return fail_at(offset(), "recursion limit exceeded");
  ++p_;
  return true;
}

bool Reader::enter_array() {
  if (failed_) return false;
  if (++depth_ > kMaxDepth) return fail_at(offset(), "recursion limit exceeded");
  ++p_;
  return true;
}

// Shared by objects and arrays. On the first item no comma is expected and the end of input is
// left to the caller. After a comma the closing bracket is refused, so "[1,]" fails with "trailing
// comma" at the ']'.
bool Reader::next_item(bool first, char close, const char* what, int* c, bool* done) {
  if (failed_) return false;
  *c = peek();
  if (*c == close) {
    ++p_;
    --depth_;
    *done = true;
    return true;
  }
  *done = false;
  if (first) return true;
  if (*c < 0) return fail_eof(what);
  if (*c != ',') return fail_at(offset(), std::string("expected `,` or `") + close + "`");
  ++p_;
  *c = peek();
  if (*c == close) return fail_at(offset(), "trailing comma");
  return true;
}

bool Reader::next_member(bool first, std::string_view* key, bool* done) {
  int c;
  if (!next_item(first, '}', "an object", &c, done)) return false;
  if (*done) return true;
  if (c != '"') {
    if (c < 0) return fail_eof("an object");
    return fail_at(offset(), "key must be a string");
  }
  // Remembers where the key's opening quote sits.
  key_offset_ = offset();
  // The key view may point into scratch_, so it is valid only until the next escaped string is
  // read.
  if (!read_string_view(key)) return false;
  c = peek();
  if (c != ':') {
    if (c < 0) return fail_eof("an object");
    return fail_at(offset(), "expected `:`");
  }
  ++p_;
  return true;
}

bool Reader::next_element(bool first, bool* done) {
  int c;
  if (!next_item(first, ']', "a list", &c, done)) return false;
  // next_item does not test for the end of input on the first item, so "[" with nothing after it
  // is caught here.
  if (!*done && first && c < 0) return fail_eof("a list");
  return true;
}

// Expects p_ on the opening quote. The word scan stops at the first word holding a flagged byte,
// and the byte checks below then decide, one byte at a time, until the next pass of the outer loop
// resumes the word scan.
bool Reader::read_string_view(std::string_view* out) {
  if (failed_) return false;
  const char* start = p_ + 1;
  const char* s = start;
  for (;;) {
    while (end_ - s >= 8) {
      uint64_t w;
      std::memcpy(&w, s, 8);
      if (string_special(w) != 0) break;
      s += 8;
    }
    if (s >= end_) return fail_eof("a string");
    const unsigned char c = static_cast<unsigned char>(*s);
    if (c == '"') {
      *out = std::string_view(start, static_cast<size_t>(s - start));
      p_ = s + 1;
      return true;
    }
    // The prefix scanned so far holds no escapes, so the slow path copies it as it is and carries
    // on from the backslash.
    if (c == '\\') return read_string_slow(start, s, out);
    if (c < 0x20) return fail_at(static_cast<size_t>(s - begin_), kControlMessage);
    if (c >= 0x80) {
      const int n = utf8_sequence(reinterpret_cast<const unsigned char*>(s),
                                  reinterpret_cast<const unsigned char*>(end_));
      if (n < 0) return fail_eof("a string");
      // Multi-byte sequences are validated and stepped over whole, so a continuation byte is never
      // mistaken for a quote or a backslash.
      if (n == 0) return fail_at(static_cast<size_t>(s - begin_), "invalid UTF-8 in string");
      s += n;
      continue;
    }
    ++s;
  }
}

// The string has escapes: decode it into scratch_, starting at the first
// backslash `s`.
bool Reader::read_string_slow(const char* start, const char* s, std::string_view* out) {
  scratch_.assign(start, s);
  while (true) {
    if (s >= end_) return fail_eof("a string");
    const unsigned char c = static_cast<unsigned char>(*s);
    if (c == '"') {
      p_ = s + 1;
      *out = scratch_;
      return true;
    }
    if (c < 0x20) return fail_at(static_cast<size_t>(s - begin_), kControlMessage);
    if (c >= 0x80) {
      const int n = utf8_sequence(reinterpret_cast<const unsigned char*>(s),
                                  reinterpret_cast<const unsigned char*>(end_));
      if (n < 0) return fail_eof("a string");
      if (n == 0) return fail_at(static_cast<size_t>(s - begin_), "invalid UTF-8 in string");
      scratch_.append(s, static_cast<size_t>(n));
      s += n;
      continue;
    }
    if (c != '\\') {
      scratch_.push_back(static_cast<char>(c));
      ++s;
      continue;
    }
    // An escape.
    const size_t escape_at = static_cast<size_t>(s - begin_);
    if (s + 1 >= end_) return fail_eof("a string");
    const char e = s[1];
    s += 2;
    switch (e) {
      case '"': scratch_.push_back('"'); continue;
      case '\\': scratch_.push_back('\\'); continue;
      case '/': scratch_.push_back('/'); continue;
      case 'b': scratch_.push_back('\b'); continue;
      case 'f': scratch_.push_back('\f'); continue;
      case 'n': scratch_.push_back('\n'); continue;
      case 'r': scratch_.push_back('\r'); continue;
      case 't': scratch_.push_back('\t'); continue;
      case 'u': break;
      default: return fail_at(escape_at, "invalid escape");
    }
    // \uXXXX, possibly the first half of a surrogate pair.
    auto read_hex4 = [&](uint32_t* unit) -> bool {
      uint32_t v = 0;
      for (int i = 0; i < 4; ++i) {
        if (s >= end_) return fail_eof("a string");
        const int h = hex_value(*s);
        if (h < 0) return fail_at(escape_at, "invalid escape");
        v = v * 16 + static_cast<uint32_t>(h);
        ++s;
      }
      *unit = v;
      return true;
    };
    uint32_t unit = 0;
    if (!read_hex4(&unit)) return false;
    // A low surrogate may appear only as the second half of a pair.
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return fail_at(escape_at, "lone surrogate in unicode escape");
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // The low half must follow at once.
      if (s >= end_) return fail_eof("a string");
      if (*s != '\\') return fail_at(escape_at, "lone surrogate in unicode escape");
      if (s + 1 >= end_) return fail_eof("a string");
      if (s[1] != 'u') return fail_at(escape_at, "lone surrogate in unicode escape");
      s += 2;
      uint32_t low = 0;
      if (!read_hex4(&low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) {
        return fail_at(escape_at, "lone surrogate in unicode escape");
      }
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(unit, &scratch_);
  }
}

// Copies the view, so the result does not depend on the input buffer or on scratch_.
bool Reader::read_string(std::string* out) {
  std::string_view v;
  if (!read_string_view(&v)) return false;
  out->assign(v.data(), v.size());
  return true;
}

// An integer with no fraction or exponent that fits becomes kUint (non-negative values, "-0"
// included) or kInt; anything else is parsed again from the same text as a double.
bool Reader::read_number(Number* out) {
  if (failed_) return false;
  const char* start = p_;
  const char* s = p_;
  const bool negative = *s == '-';
  if (negative) {
    ++s;
    if (s >= end_) return fail_eof("a value");
  }
  uint64_t mantissa = 0;
  bool overflow = false;
  if (*s == '0') {
    ++s;
    if (s < end_ && is_digit(*s)) {
      return fail_at(static_cast<size_t>(s - 1 - begin_), "leading zeros are not allowed");
    }
  } else if (*s >= '1' && *s <= '9') {
    while (s < end_ && is_digit(*s)) {
      const uint64_t d = static_cast<uint64_t>(*s - '0');
      // Notes overflow before multiplying: 18446744073709551615 still fits, while one more digit
      // sets overflow and the number is read as a double. After that the wrapped mantissa is no
      // longer used.
      if (mantissa > (UINT64_MAX - d) / 10) overflow = true;
      mantissa = mantissa * 10 + d;
      ++s;
    }
  } else {
    return fail_at(static_cast<size_t>(start - begin_), "invalid number");
  }
  bool is_float = false;
  if (s < end_ && *s == '.') {
    ++s;
    if (s >= end_) return fail_eof("a value");
    if (!is_digit(*s)) return fail_at(static_cast<size_t>(s - begin_), "invalid number");
    while (s < end_ && is_digit(*s)) ++s;
    is_float = true;
  }
  int64_t exponent = 0;
  if (s < end_ && (*s == 'e' || *s == 'E')) {
    ++s;
    bool exp_negative = false;
    if (s < end_ && (*s == '+' || *s == '-')) {
      exp_negative = *s == '-';
      ++s;
    }
    if (s >= end_) return fail_eof("a value");
    if (!is_digit(*s)) return fail_at(static_cast<size_t>(s - begin_), "invalid number");
    while (s < end_ && is_digit(*s)) {
      // Stops growing once it reaches 100000, so a long run of exponent digits cannot overflow
      // int64 and still lies beyond any double's range.
      if (exponent < 100000) exponent = exponent * 10 + (*s - '0');
      ++s;
    }
    if (exp_negative) exponent = -exponent;
    is_float = true;
  }
  p_ = s;
  out->integer_text = !is_float;
  if (!is_float && !overflow) {
    if (!negative || mantissa == 0) {
      out->kind = Number::Kind::kUint;
      out->u = mantissa;
      return true;
    }
    // Allows one past INT64_MAX so that -9223372036854775808 becomes INT64_MIN through unsigned
    // negation.
    if (mantissa <= static_cast<uint64_t>(INT64_MAX) + 1) {
      out->kind = Number::Kind::kInt;
      out->i = static_cast<int64_t>(0 - mantissa);
      return true;
    }
  }
  double d = 0;
  const auto r = std::from_chars(start, s, d);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow is an error; underflow reads as zero. Tell them apart by the
    // decimal magnitude: the position of the first non-zero digit plus the
    // exponent.
    int64_t magnitude = 0;
    bool seen_point = false, found = false;
    int64_t int_digits = 0, frac_zeros = 0;
    for (const char* q = start + (negative ? 1 : 0); q < s && *q != 'e' && *q != 'E'; ++q) {
      if (*q == '.') {
        seen_point = true;
        continue;
      }
      if (!seen_point) {
        if (found || *q != '0') {
          found = true;
          ++int_digits;
        }
      } else if (!found) {
        if (*q != '0') found = true;
        else ++frac_zeros;
      }
    }
    // For "1e400" one integer digit gives magnitude 0, and 0 + 400 > 0 is an error; for
    // "0.001e-400" two leading fraction zeros give -3, and -3 - 400 <= 0 reads as zero.
    magnitude = int_digits > 0 ? int_digits - 1 : -(frac_zeros + 1);
    if (magnitude + exponent > 0) {
      return fail_at(static_cast<size_t>(start - begin_), "number out of range");
    }
    // The sign is kept, so an underflowing negative number reads as -0.0.
    d = negative ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || !std::isfinite(d)) {
    return fail_at(static_cast<size_t>(start - begin_), "number out of range");
  }
  out->kind = Number::Kind::kDouble;
  out->d = d;
  return true;
}

// Picks the word from the first byte, and any byte other than 't' or 'f' is matched against
// "null". Bytes after the word are not examined here, so whatever follows is left to the next call
// or to finish.
bool Reader::read_literal(Value* out) {
  if (failed_) return false;
  const char c = *p_;
  const char* word = c == 't' ? "true" : c == 'f' ? "false" : "null";
  const size_t n = std::strlen(word);
  const size_t at = offset();
  for (size_t i = 0; i < n; ++i) {
    if (p_ + i >= end_) return fail_eof("a value");
    if (p_[i] != word[i]) {
      return fail_at(at, c == 't'   ? "expected `true`"
                         : c == 'f' ? "expected `false`"
                                    : "expected `null`");
    }
  }
  p_ += n;
  if (c == 'n') *out = Value();
  else *out = Value(c == 't');
  return true;
}

// Validates a value with the same grammar and depth limit as read_value but builds nothing.
bool Reader::skip_value() {
  const int c = peek_value();
  switch (c) {
    case -1:
      return false;
    case '{': {
      if (!enter_object()) return false;
      std::string_view key;
      bool done = false;
      for (bool first = true;; first = false) {
        if (!next_member(first, &key, &done)) return false;
        if (done) return true;
        if (!skip_value()) return false;
      }
    }
    case '[': {
      if (!enter_array()) return false;
      bool done = false;
      for (bool first = true;; first = false) {
        if (!next_element(first, &done)) return false;
        if (done) return true;
        if (!skip_value()) return false;
      }
    }
    case '"': {
      std::string_view s;
      return read_string_view(&s);
    }
    case 't':
    case 'f':
    case 'n': {
      Value v;
      return read_literal(&v);
    }
    default:
      if (c == '-' || is_digit(static_cast<char>(c))) {
        Number n;
        return read_number(&n);
      }
      return fail_at(offset(), "expected value");
  }
}

bool Reader::read_value(Value* out) {
  const int c = peek_value();
  switch (c) {
    case -1:
      return false;
    case '{': {
      if (!enter_object()) return false;
      Object obj;
      std::string_view key;
      bool done = false;
      for (bool first = true;; first = false) {
        if (!next_member(first, &key, &done)) return false;
        if (done) break;
        // The key is copied before the value is read, because reading a value with escapes would
        // overwrite a key view into scratch_. Members are appended in input order.
        obj.emplace_back(std::string(key), Value());
        if (!read_value(&obj.back().second)) return false;
      }
      *out = Value(std::move(obj));
      return true;
    }
    case '[': {
      if (!enter_array()) return false;
      Array arr;
      bool done = false;
      for (bool first = true;; first = false) {
        if (!next_element(first, &done)) return false;
        if (done) break;
        arr.emplace_back();
        if (!read_value(&arr.back())) return false;
      }
      *out = Value(std::move(arr));
      return true;
    }
    case '"': {
      std::string_view s;
      if (!read_string_view(&s)) return false;
      *out = Value(s);
      return true;
    }
    case 't':
    case 'f':
    case 'n':
      return read_literal(out);
    default:
      if (c == '-' || is_digit(static_cast<char>(c))) {
        Number n;
        if (!read_number(&n)) return false;
        switch (n.kind) {
          case Number::Kind::kUint: *out = Value(n.u); break;
          case Number::Kind::kInt: *out = Value(n.i); break;
          case Number::Kind::kDouble: *out = Value(n.d); break;
        }
        return true;
      }
      return fail_at(offset(), "expected value");
  }
}

// Called after the top-level value; any byte that peek still returns is an error.
bool Reader::finish() {
  if (failed_) return false;
  if (peek() >= 0) return fail_at(offset(), "trailing characters");
  return true;
}

}  // namespace quor::json
