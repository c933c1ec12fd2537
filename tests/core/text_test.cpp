// UTF-8 and white space: both decoders, both ways of replacing bad bytes, the trims, and the white-space
// table checked against ICU's White_Space over every code point.

#include "core/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <unicode/uchar.h>

namespace {

using text::CodePoint;

std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += "0123456789ABCDEF"[c >> 4], out += "0123456789ABCDEF"[c & 15], out += ' ';
  return out;
}

TEST(Text, DecodeStrictAndLax) {
  struct Case {
    std::string bytes;
    CodePoint strict, lax;
  };
  const CodePoint bad{text::REPLACEMENT, 1};
  const std::vector<Case> cases = {
      {"A", {'A', 1}, {'A', 1}},
      {"\xC3\xA9", {0xE9, 2}, {0xE9, 2}},
      {"\xE2\x82\xAC", {0x20AC, 3}, {0x20AC, 3}},
      {"\xF0\x9F\x98\x80", {0x1F600, 4}, {0x1F600, 4}},
      {"\xEF\xBF\xBD", {0xFFFD, 3}, {0xFFFD, 3}},  // U+FFFD itself
      {"\xE2\x82", bad, bad},                      // cut short
      {"\xE2\x82" "A", bad, bad},                  // a continuation byte missing
      {"\x80", bad, bad},                          // a stray continuation byte
      {"\xF8\x88\x80\x80\x80", bad, bad},          // no such lead byte
      {"\xFF", bad, bad},
      // only the lax one takes these
      {"\xC0\xA0", bad, {0x20, 2}},              // overlong space
      {"\xE0\x80\xA0", bad, {0x20, 3}},          // overlong space
      {"\xED\xA0\x80", bad, {0xD800, 3}},        // a surrogate
      {"\xF4\x90\x80\x80", bad, {0x110000, 4}},  // past U+10FFFF
      {"\xF7\xBF\xBF\xBF", bad, {0x1FFFFF, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.bytes));
    EXPECT_EQ(text::decode(c.bytes, 0), c.strict);
    EXPECT_EQ(text::decode_lax(c.bytes, 0), c.lax);
    EXPECT_EQ(text::valid_utf8(c.bytes), c.strict != bad);
  }
  EXPECT_EQ(text::decode("a\xC3\xA9", 1), (CodePoint{0xE9, 2}));
  EXPECT_TRUE(text::valid_utf8(""));
  EXPECT_FALSE(text::valid_utf8("ok\xC3"));
}

TEST(Text, EncodeIsTheInverseOfDecode) {
  for (char32_t c : {0x0u, 0x41u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    char buf[4];
    const std::size_t n = text::encode(c, buf);
    EXPECT_EQ(text::decode(std::string_view(buf, n), 0), (CodePoint{c, n})) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(Text, PreviousStart) {
  struct Case {
    std::string bytes;
    std::size_t end, start;
  };
  const std::vector<Case> cases = {
      {"ab", 2, 1},
      {"a\xC3\xA9", 3, 1},
      {"\xF0\x9F\x98\x80", 4, 0},
      {"a\x80", 2, 1},                  // a stray continuation byte stands alone
      {"\xE2\x82", 2, 1},               // so does the end of a cut sequence
      {"\xC3\xA9\x80", 3, 2},           // a valid character followed by a stray byte
      {"\x80\x80\x80\x80\x80", 5, 4},   // never more than three bytes back
      {"\xE0\x80\xA0", 3, 2},           // an overlong form is not a character
  };
  for (const auto& c : cases) EXPECT_EQ(text::previous_start(c.bytes, c.end), c.start) << hex(c.bytes);
}

// One U+FFFD per bad byte, or per maximal ill-formed part (a start of a well-formed sequence counts whole).
TEST(Text, ReplacingInvalidBytes) {
  struct Case {
    std::string in, per_byte, per_subpart;
  };
  const std::string R = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"plain caf\xC3\xA9", "plain caf\xC3\xA9", "plain caf\xC3\xA9"},
      {"", "", ""},
      {"\xEF\xBF\xBD", R, R},
      {"\xFF" "a", R + "a", R + "a"},
      {"\xE2\x82" "A", R + R + "A", R + "A"},
      {"\xF0\x9F\x98", R + R + R, R},
      {"\xF0\x9F\x98\xF0\x9F\x98\x80", R + R + R + "\xF0\x9F\x98\x80", R + "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", R + R, R + R},
      {"\xED\xA0\x80", R + R + R, R + R + R},  // a surrogate: its lead byte starts nothing well-formed
      {"\xF4\x90\x80\x80", R + R + R + R, R + R + R + R},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.in));
    EXPECT_EQ(text::replace_invalid_per_byte(c.in), c.per_byte);
    EXPECT_EQ(text::replace_invalid_per_subpart(c.in), c.per_subpart);
  }
}

TEST(Text, Trims) {
  struct Case {
    std::string in, trim, trim_lax, trim_ascii;
  };
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {"word", "word", "word", "word"},
      {" \t\n\v\f\rtwo words \r\n", "two words", "two words", "two words"},
      {"   ", "", "", ""},
      {"\xC2\xA0x\xE3\x80\x80", "x", "x", "\xC2\xA0x\xE3\x80\x80"},
      {"\xE2\x80\x83" "a b\xE2\x80\xAF\xC2\x85", "a b", "a b", "\xE2\x80\x83" "a b\xE2\x80\xAF\xC2\x85"},
      {"\xE1\x9A\x80" "x\xE2\x81\x9F\xE2\x80\xA8\xE2\x80\xA9", "x", "x", "\xE1\x9A\x80" "x\xE2\x81\x9F\xE2\x80\xA8\xE2\x80\xA9"},
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},  // zero width space is not white space
      // ill-formed bytes are not white space, and stop the trim
      {" \xFF x \x80 ", "\xFF x \x80", "\xFF x \x80", "\xFF x \x80"},
      {" \xE2\x80\x80\x80", "\x80", "\x80", "\xE2\x80\x80\x80"},
      {"x\xE2\x80\x80\x80\x80 ", "x\xE2\x80\x80\x80\x80", "x\xE2\x80\x80\x80\x80", "x\xE2\x80\x80\x80\x80"},
      // an overlong space: only the lax trim takes it for one
      {"\xC0\xA0x\xE0\x80\xA0", "\xC0\xA0x\xE0\x80\xA0", "x", "\xC0\xA0x\xE0\x80\xA0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.in));
    EXPECT_EQ(text::trim(c.in), c.trim);
    EXPECT_EQ(text::trim_lax(c.in), c.trim_lax);
    EXPECT_EQ(text::trim_ascii(c.in), c.trim_ascii);
  }
}

// The table is Unicode's White_Space, and the byte reader says what decode and the table say.
TEST(Text, WhiteSpaceIsUnicodesWhiteSpaceEverywhere) {
  int spaces = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const bool space = text::is_white_space(c);
    ASSERT_EQ(space, static_cast<bool>(u_isUWhiteSpace(static_cast<UChar32>(c)))) << std::hex << static_cast<unsigned>(c);
    spaces += space;
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    char buf[5];
    const std::size_t n = text::encode(c, buf);
    buf[n] = 'x';
    ASSERT_EQ(text::white_space_length(std::string_view(buf, n + 1), 0), space ? n : 0) << std::hex << static_cast<unsigned>(c);
    if (n > 1) {
      ASSERT_EQ(text::white_space_length(std::string_view(buf, n - 1), 0), 0u);  // cut short
    }
    if (c < 0x80) {
      EXPECT_EQ(text::is_ascii_white_space(static_cast<char>(c)), space);
    }
  }
  EXPECT_EQ(spaces, 25);
}

TEST(Text, ExcerptsCountCharactersAndQuotedFormsStayOnOneLine) {
  EXPECT_EQ(text::first_chars("héllo wörld", 4), "héll");
  EXPECT_EQ(text::first_chars("ab", 5), "ab");
  EXPECT_EQ(text::first_chars("", 3), "");
  EXPECT_EQ(text::first_chars("a\xff\xfe" "b", 2), "a\xff");  // a bad byte is one character

  EXPECT_EQ(text::debug_quoted(""), "\"\"");
  EXPECT_EQ(text::debug_quoted("say \"hi\"\\ now"), "\"say \\\"hi\\\"\\\\ now\"");
  EXPECT_EQ(text::debug_quoted(std::string("a\nb\r\t\0c", 7)), "\"a\\nb\\r\\t\\0c\"");
  EXPECT_EQ(text::debug_quoted("\x01\x1f\x7f é"), "\"\\u{1}\\u{1f}\\u{7f} é\"");
}

}  // namespace
