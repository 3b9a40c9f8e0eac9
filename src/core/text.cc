/*
 * Checks, decodes, repairs and trims UTF-8 text, and handles paths and port numbers. decode_utf8
 * is the single decoder: valid_prefix scans with it, skipping ASCII eight bytes at a time, and
 * is_valid_utf8, is_utf8_cut_short and lossy_utf8 all start where that scan stops. Trimming
 * decodes from the front, and at the back steps over continuation bytes to find a lead. The path
 * and port helpers work on bytes alone and share no state.
 */
#include "core/text.h"

#include <cstring>

namespace quor {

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
    // Leads 0xC0 and 0xC1 are excluded because they could only start overlong forms; for example,
    // C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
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
  // min rejects overlong forms such as E0 80 80 (value 0, below 0x800), and F4 90 80 80 gives
  // 0x110000, which is rejected.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return len;
}

namespace {

// Length of the valid prefix of `s`: where the first ill-formed sequence
// starts, or s.size().
size_t valid_prefix(std::string_view s) {
  const auto* begin = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0;
  while (i < s.size()) {
    // ASCII fast path, eight bytes at a time.
    while (s.size() - i >= 8) {
      uint64_t w;
      std::memcpy(&w, begin + i, 8);
      // A byte with its high bit set ends the fast path; that character is decoded, and the fast
      // path resumes after it.
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i == s.size()) break;
    uint32_t cp;
    const size_t n = decode_utf8(s, i, &cp);
    if (n == 0) return i;
    i += n;
  }
  return s.size();
}

}  // namespace

bool is_valid_utf8(std::string_view s) { return valid_prefix(s) == s.size(); }

bool is_utf8_cut_short(std::string_view s) {
  const size_t i = valid_prefix(s);
  const size_t rest = s.size() - i;
  if (rest == 0 || rest > 3) return false;
  // Completing the rest with continuation bytes must give a valid
  // character; the smallest completion that could is tried for each lead.
  for (unsigned char fill : {0x80, 0x90, 0xA0, 0xBF}) {
    std::string probe(s.substr(i));
    while (probe.size() < 4) {
      probe.push_back(static_cast<char>(fill));
      uint32_t cp;
      if (decode_utf8(probe, 0, &cp) == probe.size()) return true;
    }
  }
  return false;
}

std::string lossy_utf8(std::string_view s) {
  size_t i = valid_prefix(s);
  if (i == s.size()) return std::string(s);
  std::string out(s.substr(0, i));
  while (i < s.size()) {
    uint32_t cp;
    const size_t n = decode_utf8(s, i, &cp);
    if (n == 0) {
      // Each bad byte gets its own U+FFFD, so E2 82 followed by "A" becomes two replacements and
      // then "A".
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool is_unicode_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

namespace {

// Length of the white-space character starting at s[i], or 0.
size_t space_at(std::string_view s, size_t i) {
  uint32_t cp;
  const size_t n = decode_utf8(s, i, &cp);
  return (n != 0 && is_unicode_space(cp)) ? n : 0;
}

// Length of the white-space character ending s, or 0.
size_t space_at_back(std::string_view s) {
  for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    const unsigned char lead = static_cast<unsigned char>(s[s.size() - len]);
    // At most three bytes are checked, because U+3000, the longest space, is three bytes long.
    if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    return space_at(s, s.size() - len) == len ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
  while (!s.empty()) {
    const size_t n = space_at(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (size_t n = space_at_back(s)) s.remove_suffix(n);
  return s;
}

std::string join_path(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string parent_dir(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;  // "a/b/" names "a/b"
  if (end == 0) return "";
  if (end == 1 && path[0] == '/') return "/";
  const size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  size_t p = slash;
  while (p > 1 && path[p - 1] == '/') --p;
  return path.substr(0, p);
}

std::optional<uint16_t> parse_port(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Checking after each digit keeps v bounded. Leading zeros pass, and "70000" fails at its last
    // digit.
    if (v > 0xFFFF) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

}  // namespace quor
