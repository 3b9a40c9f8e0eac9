// Small text helpers shared by the core and the extension: UTF-8 checking
// and decoding, Unicode whitespace trimming, path joining and port numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quor {

// Decodes the UTF-8 sequence starting at s[i] (i < s.size()). Returns its
// length (1 to 4) and stores the code point in *cp; 0 when the bytes there
// are not a complete, well-formed sequence (overlong forms, surrogates and
// code points above U+10FFFF included).
size_t decode_utf8(std::string_view s, size_t i, uint32_t* cp);

// Whether `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// Whether `s` is well-formed UTF-8 except that it ends inside a character:
// its last 1 to 3 bytes start a sequence that more bytes could complete.
bool is_utf8_cut_short(std::string_view s);

// `s` with every byte that does not belong to a well-formed sequence
// replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);

// White space as Unicode defines it (White_Space property).
bool is_unicode_space(uint32_t cp);

// `s` without the Unicode white space at both ends. Bytes that are not
// valid UTF-8 count as non-space.
std::string_view trim_unicode_space(std::string_view s);

// "dir/name"; `name` alone when `dir` is empty; no doubled "/".
std::string join_path(const std::string& dir, const std::string& name);

// "a/b/c" -> "a/b"; "a/b/" -> "a"; "c" -> ""; "/c" -> "/"; "/" -> "/";
// "" -> "".
std::string parent_dir(const std::string& path);

// A port number: decimal 0..65535 with at most one leading "+"; nothing for
// anything else (empty, signs, spaces, other characters, too large).
std::optional<uint16_t> parse_port(std::string_view s);

}  // namespace quor
