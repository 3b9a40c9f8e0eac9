// The shared text helpers: UTF-8, white space, paths, port numbers.
#include "core/text.h"

#include <gtest/gtest.h>

namespace quor {
namespace {

TEST(Utf8, ValidityAndDecoding) {
  struct Case {
    std::string_view text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii, long enough for the fast path", true},
      {"\xc3\xa9t\xc3\xa9", true},            // é
      {"\xe2\x82\xac", true},                 // €
      {"\xf0\x9f\x98\x80", true},             // U+1F600
      {"\xf4\x8f\xbf\xbf", true},             // U+10FFFF
      {"\xc0\xaf", false},                    // overlong "/"
      {"\xe0\x80\xaf", false},                // overlong, three bytes
      {"\xed\xa0\x80", false},                // a surrogate
      {"\xf4\x90\x80\x80", false},            // above U+10FFFF
      {"\xff", false},
      {"abc\x80", false},                     // a lone continuation byte
      {"\xe2\x82", false},                    // cut short
      {"0123456789abcdef\xe2\x28\xa1", false},  // bad second byte after the fast path
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);

  uint32_t cp = 0;
  EXPECT_EQ(decode_utf8("\xe2\x82\xac", 0, &cp), 3u);
  EXPECT_EQ(cp, 0x20ACu);
  EXPECT_EQ(decode_utf8("x\xf0\x9f\x98\x80", 1, &cp), 4u);
  EXPECT_EQ(cp, 0x1F600u);
  EXPECT_EQ(decode_utf8("\xf0\x9f\x98", 0, &cp), 0u);
}

TEST(Utf8, CutShortOnlyAtTheEnd) {
  struct Case {
    std::string_view text;
    bool cut;
  } cases[] = {
      {"abc\xe2\x82", true},        // € without its last byte
      {"abc\xe2", true},
      {"\xf0\x9f\x98", true},       // three of four bytes
      {"\xc3", true},
      {"abc", false},               // complete
      {"\xe2\x82\xac", false},
      {"\xe2\x82x", false},         // broken, not cut short
      {"\x80", false},              // a continuation byte cannot start one
      {"\xc0", false},              // no completion is valid
      {"\xed\xa0", false},          // only a surrogate could follow
      {"\xf4\x90", false},          // only code points above U+10FFFF could follow
      {"\xff\xe2\x82", false},      // invalid before the tail
  };
  for (const Case& c : cases) EXPECT_EQ(is_utf8_cut_short(c.text), c.cut) << testing::PrintToString(c.text);
}

TEST(Utf8, LossyReplacesEachBadByte) {
  EXPECT_EQ(lossy_utf8("ok \xc3\xa9"), "ok \xc3\xa9");
  EXPECT_EQ(lossy_utf8("a\xff" "b"), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(lossy_utf8("\xe2\x82"), "\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(TrimUnicodeSpace, BothEndsOnly) {
  EXPECT_EQ(trim_unicode_space(" a b "), "a b");
  EXPECT_EQ(trim_unicode_space("\t\r\n x\xc2\xa0\xe3\x80\x80"), "x");  // NBSP, U+3000
  EXPECT_EQ(trim_unicode_space("\xe2\x80\x80 \xc2\x85"), "");
  EXPECT_EQ(trim_unicode_space("\xc2 5s"), "\xc2 5s");      // a truncated sequence is not space
  EXPECT_EQ(trim_unicode_space("5s\xa0"), "5s\xa0");        // a lone continuation byte
  EXPECT_EQ(trim_unicode_space("\xe3\x80"), "\xe3\x80");    // U+3000 cut short
  EXPECT_EQ(trim_unicode_space("\u200b5s"), "\u200b5s");    // zero-width space is not white space
}

TEST(Paths, JoinAndParent) {
  EXPECT_EQ(join_path("a", "b"), "a/b");
  EXPECT_EQ(join_path("a/", "b"), "a/b");
  EXPECT_EQ(join_path("", "b"), "b");
  EXPECT_EQ(join_path("/", "b"), "/b");
  struct Case {
    const char* path;
    const char* parent;
  } cases[] = {
      {"a/b/c", "a/b"}, {"c", ""}, {"/c", "/"}, {"/", "/"}, {"a/b/", "a"},
      {"a//b", "a"},    {"", ""},  {"/x/y", "/x"}, {"//", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(parent_dir(c.path), c.parent) << c.path;
}

TEST(Ports, DecimalWithOptionalPlus) {
  struct Case {
    std::string_view text;
    std::optional<uint16_t> port;
  } cases[] = {
      {"0", 0},           {"8080", 8080},        {"+8080", 8080}, {"65535", 65535},
      {"0080", 80},       {"", std::nullopt},    {"+", std::nullopt}, {"++80", std::nullopt},
      {"65536", std::nullopt}, {"-1", std::nullopt}, {" 80", std::nullopt},
      {"80 ", std::nullopt},   {"8\xd9\xa0", std::nullopt},  // an Arabic-Indic digit
      {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_port(c.text), c.port) << c.text;
}

}  // namespace
}  // namespace quor
