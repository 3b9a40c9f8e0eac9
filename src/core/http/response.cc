#include "core/http/response.h"

#include <cstdint>
#include <optional>

namespace quor::http {
namespace {

// Decodes the UTF-8 sequence at s[i] if it is valid; returns its length
// (0 when invalid) and stores the code point.
size_t decode_utf8(std::string_view s, size_t i, uint32_t* cp) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const size_t left = s.size() - i;
  const unsigned char c = b(0);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t len;
  uint32_t min;
  uint32_t v;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, min = 0x80, v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, min = 0x800, v = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, min = 0x10000, v = c & 0x07;
  } else {
    return 0;
  }
  if (left < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(k) & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return len;
}

bool is_unicode_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Length of the whitespace character starting at s[i], or 0.
size_t space_at(std::string_view s, size_t i) {
  uint32_t cp;
  const size_t n = decode_utf8(s, i, &cp);
  return (n != 0 && is_unicode_space(cp)) ? n : 0;
}

// The second whitespace-separated word of `line`, if any.
std::optional<std::string_view> second_word(std::string_view line) {
  int word = 0;
  size_t i = 0;
  while (i < line.size()) {
    size_t n;
    while (i < line.size() && (n = space_at(line, i)) != 0) i += n;
    if (i >= line.size()) break;
    const size_t begin = i;
    while (i < line.size() && space_at(line, i) == 0) ++i;
    if (++word == 2) return line.substr(begin, i - begin);
  }
  return std::nullopt;
}

// Unsigned 16-bit decimal with one optional leading "+".
std::optional<uint16_t> parse_status(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 0xFFFF) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

// The reason of an error response: "error" when present (if it is a
// string), else a string "message", else the default text.
std::string error_reason(const json::Value& v) {
  if (const json::Value* e = v.find("error")) {
    return e->is_string() ? e->as_string() : std::string(kDefaultHttpError);
  }
  if (const json::Value* m = v.find("message"); m != nullptr && m->is_string()) {
    return m->as_string();
  }
  return std::string(kDefaultHttpError);
}

}  // namespace

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    const size_t n = decode_utf8(s, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string_view trim_unicode_space(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    const size_t n = space_at(s, start);
    if (n == 0) break;
    start += n;
  }
  s.remove_prefix(start);
  // Scan forward, remembering where the last non-space character ends.
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    const size_t n = space_at(s, i);
    if (n != 0) {
      i += n;
      continue;
    }
    uint32_t cp;
    const size_t m = decode_utf8(s, i, &cp);
    i += (m == 0 ? 1 : m);
    end = i;
  }
  return s.substr(0, end);
}

Result<json::Value, std::string> parse_json_response(std::string_view raw,
                                                     std::string_view address) {
  if (!valid_utf8(raw)) return std::string("stream did not contain valid UTF-8");

  const size_t blank = raw.find("\r\n\r\n");
  if (blank == std::string_view::npos) return std::string("invalid HTTP response");
  const std::string_view head = raw.substr(0, blank);
  const std::string_view body = raw.substr(blank + 4);

  std::string_view status_line = head.substr(0, head.find('\n'));
  if (!status_line.empty() && status_line.back() == '\r') status_line.remove_suffix(1);
  std::optional<uint16_t> status;
  if (auto word = second_word(status_line)) status = parse_status(*word);
  if (!status) return std::string("invalid HTTP status line");

  auto parsed = json::parse(body);
  if (!parsed.ok()) return std::move(parsed).error().message;
  if (*status >= 200 && *status <= 299) return std::move(parsed).value();
  return "HTTP " + std::to_string(*status) + " from " + std::string(address) + ": " +
         error_reason(*parsed);
}

}  // namespace quor::http
