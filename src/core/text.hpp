#pragma once
// UTF-8 and white space: the one decoder, the one table of white space and the trimming every module
// uses. Two places read text differently on purpose, and those get two named forms:
//   - decode / decode_lax: the strict one takes only well-formed UTF-8; the lax one checks only the shape
//     (a lead byte and its continuation bytes), so an overlong form decodes to the character it spells;
//   - replace_invalid_per_byte / replace_invalid_per_subpart: one U+FFFD for each bad byte, or one for
//     each maximal ill-formed part (the rule of web browsers, used for URLs).

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

inline constexpr char32_t REPLACEMENT = 0xFFFD;

struct CodePoint {
  char32_t value = 0;
  std::size_t length = 0;  // bytes read
  bool operator==(const CodePoint&) const = default;
};

// The code point at s[i] (i < s.size()). Only well-formed UTF-8: a stray or missing continuation byte, an
// overlong form, a surrogate or a value past U+10FFFF reads as U+FFFD of length 1.
// (Inline: the speech metrics decode every character of megabytes of text that is not ASCII.)
inline CodePoint decode(std::string_view s, std::size_t i) {
  const unsigned char b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  const std::size_t len = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 && b < 0xF0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) return {REPLACEMENT, 1};
  char32_t c = b & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return {REPLACEMENT, 1};
    c = (c << 6) | (cb & 0x3F);
  }
  // overlong forms, surrogates and values past U+10FFFF (a lead of C2 or more cannot be overlong in two)
  if ((len == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) || (len == 4 && (c < 0x10000 || c > 0x10FFFF))) {
    return {REPLACEMENT, 1};
  }
  return {c, len};
}

// The same, checking only the shape: an overlong form, a surrogate or a value up to U+1FFFFF in four
// bytes decodes to its value. A bad lead byte or a missing continuation byte reads as U+FFFD of length 1.
CodePoint decode_lax(std::string_view s, std::size_t i);
// Start of the code point (by decode) that ends just before s[end], 0 < end <= s.size(); a stray
// continuation byte stands alone.
std::size_t previous_start(std::string_view s, std::size_t end);

bool valid_utf8(std::string_view s);
std::string replace_invalid_per_byte(std::string_view s);
std::string replace_invalid_per_subpart(std::string_view s);

// Writes the UTF-8 form of c (at most U+10FFFF) to out; answers its length (1 to 4).
std::size_t encode(char32_t c, char* out);

// Unicode White_Space: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000.
constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}
constexpr bool is_ascii_white_space(char c) { return (c >= 0x09 && c <= 0x0D) || c == ' '; }

// The length of the white-space character (well-formed) at s[i], or 0: what decode and is_white_space
// say, read straight from the bytes (counting words over megabytes of text asks this of every byte).
inline std::size_t white_space_length(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const std::size_t n = s.size();
  switch (at(i)) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
      return 1;
    case 0xC2:
      return i + 1 < n && (at(i + 1) == 0x85 || at(i + 1) == 0xA0) ? 2 : 0;
    case 0xE1:
      return i + 2 < n && at(i + 1) == 0x9A && at(i + 2) == 0x80 ? 3 : 0;
    case 0xE2:
      if (i + 2 >= n) return 0;
      if (at(i + 1) == 0x80) {
        const unsigned char c = at(i + 2);
        return (c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF ? 3 : 0;
      }
      return at(i + 1) == 0x81 && at(i + 2) == 0x9F ? 3 : 0;
    case 0xE3:
      return i + 2 < n && at(i + 1) == 0x80 && at(i + 2) == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

// Without Unicode white space at either end, read by decode (an ill-formed byte is not white space).
std::string_view trim(std::string_view s);
// The same read by decode_lax: an overlong form of a white-space character is trimmed too.
std::string_view trim_lax(std::string_view s);
// Without ASCII white space (tab, line feed, vertical tab, form feed, carriage return, space) at either end.
std::string_view trim_ascii(std::string_view s);

// The first `count` characters (code points, read by decode_lax) of a text: excerpts for messages and logs.
std::string_view first_chars(std::string_view s, std::size_t count);
// A text in double quotes with its quotes, backslashes and control characters escaped: user text in a
// log line stays on its line.
std::string debug_quoted(std::string_view s);

// ASCII letters lower-cased and every other byte as it is, never by the locale's rules: for names,
// schemes, hosts and settings words, which are compared as ASCII.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view s);
// Equal once both are put through ascii_lower.
bool ascii_iequals(std::string_view a, std::string_view b);

// Standard base64 (with padding) of the bytes, appended to `out`.
void append_base64(std::string& out, std::string_view bytes);

}  // namespace text
