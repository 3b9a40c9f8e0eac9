#include "core/http/response.h"

#include <cstdint>
#include <optional>

#include "core/text.h"

namespace quor::http {
namespace {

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

Result<json::Value, std::string> parse_json_response(std::string_view raw,
                                                     std::string_view address) {
  if (!is_valid_utf8(raw)) return std::string("stream did not contain valid UTF-8");

  const size_t blank = raw.find("\r\n\r\n");
  if (blank == std::string_view::npos) return std::string("invalid HTTP response");
  const std::string_view head = raw.substr(0, blank);
  const std::string_view body = raw.substr(blank + 4);

  std::string_view status_line = head.substr(0, head.find('\n'));
  if (!status_line.empty() && status_line.back() == '\r') status_line.remove_suffix(1);
  std::optional<uint16_t> status;
  if (auto word = second_word(status_line)) status = parse_port(*word);  // a 16-bit decimal, as a port
  if (!status) return std::string("invalid HTTP status line");

  auto parsed = json::parse(body);
  if (!parsed.ok()) return std::move(parsed).error().message;
  if (*status >= 200 && *status <= 299) return std::move(parsed).value();
  return "HTTP " + std::to_string(*status) + " from " + std::string(address) + ": " +
         error_reason(*parsed);
}

}  // namespace quor::http
