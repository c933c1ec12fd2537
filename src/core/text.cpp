/*
 * Works on UTF-8 text held as raw bytes: decoding, checking and repairing it, trimming and cutting
 * it, and encoding it as base64 or quoted text. Most loops share one pattern: decode the character
 * at an offset, then advance by the length it reports, so that length must never be 0. A malformed
 * byte shows up as REPLACEMENT with length 1, which a real U+FFFD cannot match because it takes
 * three bytes. The trimming functions and first_chars return views into their argument, so the
 * caller's bytes must outlive the result.
 */
#include "core/text.hpp"

namespace text {

namespace {

using u8 = unsigned char;

constexpr bool continuation(u8 b) { return (b & 0xC0) == 0x80; }

// Trims white space from both ends, reading characters with `decode_at`. From the end: back over at most
// three continuation bytes to a start, which must decode to exactly the bytes up to the end.
template <CodePoint (*decode_at)(std::string_view, std::size_t)>
std::string_view trim_with(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const CodePoint c = decode_at(s, begin);
    if (!is_white_space(c.value)) break;
    begin += c.length;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    // Three steps are enough because the longest sequence is one lead byte plus three continuation
    // bytes. Stopping at begin keeps the scan out of what was already trimmed.
    for (int k = 0; k < 3 && start > begin && continuation(static_cast<u8>(s[start])); ++k) --start;
    const CodePoint c = decode_at(s, start);
    // A length that misses end means stray bytes follow the character, so they count as content
    // and trimming stops.
    if (start + c.length != end || !is_white_space(c.value)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// Length of the well-formed sequence at the start of `s`, or 0 when it is not one. `*consumed` is how
// many bytes form the longest start of a well-formed sequence (at least 1): they become one U+FFFD.
std::size_t sequence_or_subpart(std::string_view s, std::size_t* consumed) {
  const auto b = [&](std::size_t i) { return static_cast<u8>(s[i]); };
  const u8 c = b(0);
  *consumed = 1;
  if (c < 0x80) return 1;
  std::size_t len;
  u8 lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    // Bounds on the second byte: F0 needs at least 90, or the value would fit in three bytes, and
    // F4 at most 8F, or it would pass U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < len; ++i) {
    if (i >= s.size()) return 0;
    const u8 cc = b(i);
    const u8 l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    // *consumed still holds the bytes accepted so far: E2 82 41 fails at 41 with 2 consumed, so 41
    // is read afresh as a letter.
    if (cc < l || cc > h) return 0;
    *consumed = i + 1;
  }
  return len;
}

}  // namespace

CodePoint decode_lax(std::string_view s, std::size_t i) {
  const u8 b = static_cast<u8>(s[i]);
  // Only the lead byte's bit pattern is checked, so overlong forms and surrogates decode here: C0
  // 80 gives 0 with length 2.
  const std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return {REPLACEMENT, 1};
  // The shift leaves just the lead byte's payload bits: masks 1F, 0F and 07 for lengths 2, 3 and
  // 4.
  char32_t cp = n == 1 ? b : b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const u8 c = static_cast<u8>(s[i + k]);
    if (!continuation(c)) return {REPLACEMENT, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, n};
}

// Needs end > 0, since it reads the byte before end.
std::size_t previous_start(std::string_view s, std::size_t end) {
  std::size_t i = end - 1;
  for (int k = 0; k < 3 && i > 0 && continuation(static_cast<u8>(s[i])); ++k) --i;
  // If the sequence found does not finish exactly at end, the last byte stands alone as one
  // character.
  return i + decode(s, i).length == end ? i : end - 1;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const CodePoint c = decode(s, i);
    if (c.value == REPLACEMENT && c.length == 1) return false;  // U+FFFD itself takes three bytes
    i += c.length;
  }
  return true;
}

std::string replace_invalid_per_byte(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const CodePoint c = decode(s, i);
    if (c.value == REPLACEMENT && c.length == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, c.length));
    }
    i += c.length;
  }
  return out;
}

std::string replace_invalid_per_subpart(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t consumed = 1;
    // A length of 0 means malformed; consumed is then at least 1, so the loop still advances. E2
    // 82 41 becomes one U+FFFD and then 41.
    if (const std::size_t len = sequence_or_subpart(s.substr(i), &consumed)) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += consumed;
    }
  }
  return out;
}

// The caller provides room for up to four bytes; no terminator is written. U+20AC takes the
// three-byte branch and gives E2 82 AC.
std::size_t encode(char32_t c, char* out) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

std::string_view trim(std::string_view s) { return trim_with<decode>(s); }
std::string_view trim_lax(std::string_view s) { return trim_with<decode_lax>(s); }

std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(ws);
  return s.substr(first, last - first + 1);
}

void append_base64(std::string& out, std::string_view bytes) {
  static constexpr char ABC[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  // sized once and written in place: a character at a time costs a capacity check each
  const std::size_t at = out.size();
  // The division rounds up to whole groups: 4 bytes give 6 / 3 * 4 = 8 characters. Resizing can
  // move the storage, so d is taken afterwards and bytes must not view out itself.
  out.resize(at + (bytes.size() + 2) / 3 * 4);
  char* d = out.data() + at;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, d += 4) {
    const unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    d[0] = ABC[v >> 18];
    d[1] = ABC[(v >> 12) & 63];
    d[2] = ABC[(v >> 6) & 63];
    d[3] = ABC[v & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    // Missing bytes count as zero bits and padding fills the group: the single byte 4D gives
    // indexes 19 and 16, hence "TQ==".
    const unsigned v = (p[i] << 16) | (rest == 2 ? p[i + 1] << 8 : 0);
    d[0] = ABC[v >> 18];
    d[1] = ABC[(v >> 12) & 63];
    d[2] = rest == 2 ? ABC[(v >> 6) & 63] : '=';
    d[3] = '=';
  }
}

std::string_view first_chars(std::string_view s, std::size_t count) {
  std::size_t i = 0;
  // A malformed byte counts as one character, and the cut never splits a sequence that decode_lax
  // accepts.
  for (std::size_t k = 0; k < count && i < s.size(); ++k) i += decode_lax(s, i).length;
  return s.substr(0, i);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string debug_quoted(std::string_view s) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    // Where char is signed, bytes from 80 up would be negative and pass the c < 0x20 test; as
    // unsigned they reach the output unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out += HEX[c >> 4];
          out += HEX[c & 0xF];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

}  // namespace text
