/*
 * Parses JSON text, or converts nlohmann values, into a flat array of nodes plus one character
 * arena, and reads such documents back. A scanner walks the bytes and sends events to a builder,
 * which appends nodes in document order; a container's node is completed when it closes. During a
 * text parse the input itself serves as the arena, so the builder must be created before the text
 * is swapped in and finished after the scan. Nodes carry byte offsets, which turn into line and
 * column only when an error message is made. Conversions back to nlohmann values and error
 * descriptions walk the same nodes by index.
 */
#include "core/json_read.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

namespace json_read {

namespace detail {

// Builds a Doc from SAX events. Fed by our scanner below, and by nlohmann's own parser in
// parse_reference(). The feeder sets `at` (offset just past the current token) before each event.
class Builder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Empties the Doc but keeps the capacity of its vectors and arena, so parsing again into the
  // same Doc can reuse them. Since it clears the arena, it has to run before any text is put
  // there.
  explicit Builder(Doc& doc) : doc_(doc) {
    doc_.nodes_.clear();
    doc_.arena_.clear();
    doc_.line_starts_.clear();
    doc_.from_text_ = false;
    open_.reserve(16);
  }

  std::uint32_t at = 0;
  // Set whenever an event returns false, so a feeder that sees false may read it at once.
  std::optional<Error> failure;

  // The text being scanned is the Doc's own arena: strings found in it as they stand are kept where
  // they are, and only unescaped ones are copied (after the scan, by finish()).
  void in_place(std::string_view text) {
    // A non-null src_begin_ is what switches set_text() from appending to the arena to pointing
    // into it.
    src_begin_ = text.data();
    src_end_ = text.data() + text.size();
  }
  // Moves the unescaped strings behind the text. False when the arena would outgrow 32-bit offsets.
  bool finish() {
    // Until now the nodes listed in moved_ hold offsets into side_. Adding the text's length makes
    // them arena offsets: with 40 bytes of text, a string at 3 in side_ ends up at 43. The append
    // may reallocate the arena, so no view into the text may be used after this.
    if (side_.empty()) return true;
    if (doc_.arena_.size() + side_.size() >= no_offset) return false;
    const auto base = static_cast<std::uint32_t>(doc_.arena_.size());
    doc_.arena_.append(side_);
    for (std::uint32_t i : moved_) doc_.nodes_[i].a += base;
    return true;
  }

  // Cheaper entry points for our scanner: no std::string round trip.
  bool add_string(std::string_view s) {
    counted();
    push(Kind::string).v.u = 0;
    set_text(doc_.nodes_.back(), s);
    return true;
  }
  bool add_key(std::string_view s) {
    // The innermost open container must be an object here. Members are counted by key, so
    // {"a":1,"b":2} gives the object a count of 2 although four nodes follow it.
    ++doc_.nodes_[open_.back()].a;
    push(Kind::string).v.u = 0;
    set_text(doc_.nodes_.back(), s);
    return true;
  }

  bool null() override {
    counted();
    push(Kind::null).v.u = 0;
    return true;
  }
  bool boolean(bool value) override {
    counted();
    auto& n = push(Kind::boolean);
    // Zero goes in first so that the bytes of the union the bool does not cover hold a known
    // value.
    n.v.u = 0;
    n.v.boolean = value;
    return true;
  }
  bool number_integer(number_integer_t value) override {
    // Zero and above are stored as unsigned whatever the source, so a 5 read from text and a
    // signed 5 held by an nlohmann value give the same kind of node. Signed nodes are therefore
    // negative.
    if (value >= 0) return number_unsigned(static_cast<std::uint64_t>(value));
    counted();
    push(Kind::signed_integer).v.i = value;
    return true;
  }
  bool number_unsigned(number_unsigned_t value) override {
    counted();
    push(Kind::unsigned_integer).v.u = value;
    return true;
  }
  bool number_float(number_float_t value, const string_t&) override {
    counted();
    push(Kind::floating).v.d = value;
    return true;
  }
  bool string(string_t& value) override { return add_string(value); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) override { return open(Kind::object); }
  bool key(string_t& value) override { return add_key(value); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Kind::array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
    failure = Error{e.what(), static_cast<std::uint32_t>(position)};
    return false;
  }

 private:
  // The returned reference lasts only until the next push, which may reallocate the nodes. The
  // stored position lies just past the token; for an array or object that is just past its opening
  // bracket.
  Node& push(Kind kind) {
    auto& n = doc_.nodes_.emplace_back();
    n.kind = kind;
    n.pos = at;
    n.a = n.b = 0;
    return n;
  }
  // Acts on the last node pushed. With no source text the bytes are appended to the arena; a view
  // into the source is stored as an offset without copying; anything else is an unescaped string,
  // which waits in side_ because growing the arena mid-scan would move the text under the scanner.
  void set_text(Node& n, std::string_view s) {
    n.b = static_cast<std::uint32_t>(s.size());
    if (src_begin_ == nullptr) {
      n.a = static_cast<std::uint32_t>(doc_.arena_.size());
      doc_.arena_.append(s);
    } else if (s.data() >= src_begin_ && s.data() + s.size() <= src_end_) {
      n.a = static_cast<std::uint32_t>(s.data() - src_begin_);
    } else {
      n.a = static_cast<std::uint32_t>(side_.size());
      side_.append(s);
      moved_.push_back(static_cast<std::uint32_t>(doc_.nodes_.size() - 1));
    }
  }
  // A new value inside an array counts as one of its elements (object members count at their key).
  void counted() {
    if (!open_.empty() && doc_.nodes_[open_.back()].kind == Kind::array) ++doc_.nodes_[open_.back()].a;
  }
  bool open(Kind kind) {
    // Also bounds the recursion of add_json() and to_json_as(), which go one call deeper per
    // nested container.
    if (open_.size() >= max_depth) return fail("nesting too deep");
    // Comes before the push onto open_, or a nested array would count itself instead of being
    // counted by its parent. An index is kept rather than a pointer because the node vector moves
    // as it grows.
    counted();
    open_.push_back(static_cast<std::uint32_t>(doc_.nodes_.size()));
    push(kind).v.u = 0;
    return true;
  }
  bool close() {
    auto& n = doc_.nodes_[open_.back()];
    // Stores the index just past the last descendant, which lets a reader step over the whole
    // container. For [1,[2]] the nodes are array, 1, array, 2: both arrays end at 4, and the outer
    // one counts 2 elements.
    n.b = static_cast<std::uint32_t>(doc_.nodes_.size());
    n.v.close = at;
    open_.pop_back();
    return true;
  }
  bool fail(const char* message) {
    failure = Error{message, at};
    return false;
  }

  Doc& doc_;
  std::vector<std::uint32_t> open_;  // indices of the arrays and objects not yet closed
  const char* src_begin_ = nullptr;
  const char* src_end_ = nullptr;
  std::string side_;                  // unescaped strings while the arena holds the text
  std::vector<std::uint32_t> moved_;  // their nodes
};

}  // namespace detail

namespace {

std::string with_position(std::string message, std::size_t line, std::size_t column) {
  return fmt::format("{} at line {} column {}", message, line, column);
}

// Line and column of a byte offset, counted straight from the text.
std::string text_message(const Error& e, std::string_view text) {
  const std::size_t off = std::min<std::size_t>(e.offset, text.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < off; ++i)
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  return with_position(e.message, line, off - line_start);
}

// Bytes that may stand in a string as they are: printable ASCII but the quote and the backslash.
constexpr std::array<bool, 256> plain_bytes = [] {
  std::array<bool, 256> t{};
  // 0x7F is included, as JSON bars only control bytes below 0x20. Bytes from 0x80 up stay false
  // because they need the UTF-8 check.
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// Length of the well-formed UTF-8 sequence at p (first byte >= 0x80), or 0.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  const unsigned c = p[0];
  std::size_t n;
  unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // 0xC0 and 0xC1 are left out since they could only start overlong two-byte forms. They fall
  // through to the 0 at the end, as do stray continuation bytes and everything above 0xF4.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;         // no overlong forms
    else if (c == 0xED) hi = 0x9F;    // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;         // no overlong forms
    else if (c == 0xF4) hi = 0x8F;    // nothing above U+10FFFF
  } else {
    return 0;
  }
  // Must precede the reads of p[1] and beyond, which would otherwise run past the end on a
  // sequence cut short.
  if (static_cast<std::size_t>(end - p) < n) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return n;
}

// Expects a valid code point; escape() has already refused lone surrogates, and a surrogate pair
// cannot exceed U+10FFFF. As an example, U+20AC takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Strict RFC 8259 scanner feeding the Builder. nlohmann's own parser does the same job at about a third
// of the speed, which a large history file notices; parse_reference() keeps the two comparable.
class Scanner {
 public:
  // Keeps raw pointers into the text, so the text must neither move nor change until run()
  // returns.
  Scanner(std::string_view text, detail::Builder& builder, std::vector<std::uint32_t>& line_starts)
      : begin_(reinterpret_cast<const unsigned char*>(text.data())),
        p_(begin_),
        end_(begin_ + text.size()),
        b_(builder),
        lines_(line_starts) {}

  // The text must hold exactly one value with nothing but whitespace around it; an empty text
  // fails with the EOF message. The error is moved out, so a scanner serves for one run.
  std::optional<Error> run() {
    skip_ws();
    if (!value()) return std::move(error_);
    skip_ws();
    if (p_ != end_) {
      fail_at("trailing characters", p_);
      return std::move(error_);
    }
    return std::nullopt;
  }

 private:
  // Fits in 32 bits because reparse() turns away longer texts before a scanner is made.
  std::uint32_t off(const unsigned char* q) const { return static_cast<std::uint32_t>(q - begin_); }

  // The byte at q is the one that cannot be read: reading stopped after it.
  bool fail_at(const char* message, const unsigned char* q) {
    error_ = Error{message, off(q) + 1};
    return false;
  }
  bool fail_eof(const char* message) {
    error_ = Error{message, off(end_)};
    return false;
  }
  bool builder_failed() {
    // Only opening a container can fail in the builder calls made here, when the nesting limit is
    // reached. That is why the results of the other events are not checked.
    error_ = std::move(*b_.failure);
    return false;
  }

  void skip_ws() {
    // Line starts are recorded nowhere else. That is enough because a raw newline inside a string
    // is refused as a control character, and it leaves the list in ascending order, which the
    // binary search in Doc::message() needs.
    while (p_ < end_) {
      const unsigned char c = *p_;
      // The eight bytes are copied with memcpy because p_ may be unaligned. The pattern is the
      // same byte repeated, so byte order does not matter.
      if (c == ' ') {
        // indentation of a pretty-printed file: eight spaces at a time
        std::uint64_t w;
        while (end_ - p_ >= 8 && (std::memcpy(&w, p_, 8), w == 0x2020202020202020ull)) p_ += 8;
        while (p_ < end_ && *p_ == ' ') ++p_;
      } else if (c == '\t' || c == '\r') {
        ++p_;
      } else if (c == '\n') {
        ++p_;
        lines_.push_back(off(p_));
      } else {
        break;
      }
    }
  }

  // One value with everything inside it; p_ is at its first byte.
  bool value() {
    // Nesting is kept in this string instead of by recursion, so deep input does not use up the
    // call stack. Each pass of the outer loop reads one value; the inner loop then closes the
    // containers that end with it.
    std::string open;  // 'a' or 'o' per open array or object
    for (;;) {
      // A value starts here.
      if (p_ == end_) return fail_eof("EOF while parsing a value");
      // Turns false when a container has been opened and is not empty: its first element or member
      // value must be read before anything can be closed.
      bool complete = true;
      switch (*p_) {
        case '{':
          ++p_;
          b_.at = off(p_);
          if (!b_.start_object(std::size_t(-1))) return builder_failed();
          skip_ws();
          // An empty object is closed on the spot, since key() would refuse the brace. If the text
          // ends here, key() reports it.
          if (p_ < end_ && *p_ == '}') {
            ++p_;
            b_.at = off(p_);
            b_.end_object();
          } else {
            if (!key()) return false;
            open.push_back('o');
            complete = false;
          }
          break;
        case '[':
          ++p_;
          b_.at = off(p_);
          if (!b_.start_array(std::size_t(-1))) return builder_failed();
          skip_ws();
          // Unlike the object case, nothing further on checks for the end before the byte is read.
          if (p_ == end_) return fail_eof("EOF while parsing a list");
          if (*p_ == ']') {
            ++p_;
            b_.at = off(p_);
            b_.end_array();
          } else {
            open.push_back('a');
            complete = false;
          }
          break;
        case '"': {
          std::string_view s;
          if (!string(s)) return false;
          b_.at = off(p_);
          // The view may point into buf_, which the next string with an escape overwrites, so it
          // is handed over before scanning goes on.
          b_.add_string(s);
          break;
        }
        case 't':
          if (!literal("true")) return false;
          b_.boolean(true);
          break;
        case 'f':
          if (!literal("false")) return false;
          b_.boolean(false);
          break;
        case 'n':
          if (!literal("null")) return false;
          b_.null();
          break;
        default:
          if (*p_ == '-' || is_digit(*p_)) {
            if (!number()) return false;
          } else {
            return fail_at("expected value", p_);
          }
      }
      if (!complete) {
        skip_ws();
        continue;
      }
      // After a complete value: close what ends here, up to the next value to read.
      for (;;) {
        // An empty stack means the outermost value is done; run() then deals with whatever follows
        // it.
        if (open.empty()) return true;
        skip_ws();
        if (open.back() == 'a') {
          if (p_ == end_) return fail_eof("EOF while parsing a list");
          if (*p_ == ',') {
            ++p_;
            skip_ws();
            // Checked here so that "[1,]" is reported as a trailing comma and not as a missing
            // value. A text that ends after the comma is caught at the top of the outer loop.
            if (p_ < end_ && *p_ == ']') return fail_at("trailing comma", p_);
            break;
          }
          if (*p_ != ']') return fail_at("expected `,` or `]`", p_);
          ++p_;
          b_.at = off(p_);
          b_.end_array();
          open.pop_back();
        } else {
          if (p_ == end_) return fail_eof("EOF while parsing an object");
          if (*p_ == ',') {
            ++p_;
            skip_ws();
            if (p_ < end_ && *p_ == '}') return fail_at("trailing comma", p_);
            // Reads the next key and its colon, so that the outer loop again starts at a value,
            // just as it does for an array.
            if (!key()) return false;
            skip_ws();
            break;
          }
          if (*p_ != '}') return fail_at("expected `,` or `}`", p_);
          ++p_;
          b_.at = off(p_);
          b_.end_object();
          open.pop_back();
        }
      }
    }
  }

  // A member's key and its colon; p_ is at the key's first byte, or at whitespace before it.
  bool key() {
    skip_ws();
    if (p_ == end_) return fail_eof("EOF while parsing an object");
    if (*p_ != '"') return fail_at("key must be a string", p_);
    std::string_view k;
    if (!string(k)) return false;
    b_.at = off(p_);
    // The key's node goes in before the value is scanned, so a member is always a key node
    // directly followed by its value's node.
    b_.add_key(k);
    skip_ws();
    if (p_ == end_) return fail_eof("EOF while parsing an object");
    if (*p_ != ':') return fail_at("expected `:`", p_);
    ++p_;
    skip_ws();
    return true;
  }

  bool literal(std::string_view word) {
    // Compares from the first letter again, as the caller has only peeked at it. The error points
    // at the first byte that differs: for "nulx" that is the x. Extra letters, as in "truex", are
    // left for the caller to refuse.
    for (char c : word) {
      if (p_ == end_) return fail_eof("EOF while parsing a value");
      if (*p_ != static_cast<unsigned char>(c)) return fail_at("invalid literal", p_);
      ++p_;
    }
    b_.at = off(p_);
    return true;
  }

  // Past the bytes a string holds as they are; a long text goes by 16 bytes at a time.
  void skip_plain() {
#if defined(__SSE2__)
    // Loads a block only while 16 bytes remain, so it never reads past the end; the table loop
    // below takes the rest.
    while (end_ - p_ >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      // the quote, the backslash, and (signed) everything below 0x20: control bytes and 0x80 up
      const __m128i stop = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
          _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
      const auto m = static_cast<unsigned>(_mm_movemask_epi8(stop));
      if (m != 0) {
        // Bit i of the mask stands for byte i, so the count of trailing zeros is the distance to
        // the first stop byte: a mask of 0x0040 moves p_ on by 6.
        p_ += std::countr_zero(m);
        return;
      }
      p_ += 16;
    }
#endif
    while (p_ < end_ && plain_bytes[*p_]) ++p_;
  }

  // p_ at the opening quote. `out` views the input when there are no escapes, else buf_.
  bool string(std::string_view& out) {
    // `run` marks the start of the bytes not yet copied to buf_. For "a\nb" the a is appended at
    // the backslash, then the newline, and the b at the closing quote, which gives three bytes.
    // Without an escape nothing is copied. The result is good only until the next call.
    const unsigned char* run = ++p_;
    bool escaped = false;
    for (;;) {
      skip_plain();
      if (p_ == end_) return fail_eof("EOF while parsing a string");
      const unsigned char c = *p_;
      if (c == '"') {
        if (escaped) {
          buf_.append(reinterpret_cast<const char*>(run), p_ - run);
          out = buf_;
        } else {
          out = std::string_view(reinterpret_cast<const char*>(run), p_ - run);
        }
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!escaped) {
          buf_.clear();
          escaped = true;
        }
        buf_.append(reinterpret_cast<const char*>(run), p_ - run);
        ++p_;
        if (!escape()) return false;
        run = p_;
        continue;
      }
      if (c < 0x20) return fail_at("control character (\\u0000-\\u001F) found while parsing a string", p_);
      // The quote, the backslash and control bytes have been dealt with, so the byte is 0x80 or
      // above, as utf8_sequence() requires. A good sequence stays part of the current run.
      const std::size_t n = utf8_sequence(p_, end_);
      if (n == 0) return fail_at("invalid UTF-8", p_);
      p_ += n;
    }
  }

  // p_ just after a backslash.
  bool escape() {
    if (p_ == end_) return fail_eof("EOF while parsing a string");
    switch (*p_++) {
      case '"': buf_ += '"'; return true;
      case '\\': buf_ += '\\'; return true;
      case '/': buf_ += '/'; return true;
      case 'b': buf_ += '\b'; return true;
      case 'f': buf_ += '\f'; return true;
      case 'n': buf_ += '\n'; return true;
      case 'r': buf_ += '\r'; return true;
      case 't': buf_ += '\t'; return true;
      case 'u': break;
      default: return fail_at("invalid escape", p_ - 1);
    }
    std::uint32_t cp;
    if (!hex4(cp)) return false;
    // A low surrogate cannot come first. The error points at the last of the four digits just
    // read.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at("invalid unicode code point", p_ - 1);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
        if (p_ == end_) return fail_eof("EOF while parsing a string");
        return fail_at("invalid unicode code point", p_);
      }
      p_ += 2;
      std::uint32_t low;
      if (!hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail_at("invalid unicode code point", p_ - 1);
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(buf_, cp);
    return true;
  }

  bool hex4(std::uint32_t& cp) {
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) return fail_eof("EOF while parsing a string");
      const int d = hex_digit(*p_);
      if (d < 0) return fail_at("invalid escape", p_);
      cp = cp * 16 + static_cast<std::uint32_t>(d);
      ++p_;
    }
    return true;
  }

  // Finds the extent of the number by the JSON grammar first and converts afterwards, because
  // from_chars is more lenient about form. It stops at the first byte that cannot continue the
  // number, which the caller then judges.
  bool number() {
    const unsigned char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) return fail_eof("invalid number");
    // A leading zero stands alone: in "01" the number ends after the 0 and the 1 is refused by the
    // caller.
    if (*p_ == '0') {
      ++p_;
    } else if (is_digit(*p_)) {
      while (p_ < end_ && is_digit(*p_)) ++p_;
    } else {
      return fail_at("invalid number", p_);
    }
    bool is_float = false;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_) return fail_eof("invalid number");
      if (!is_digit(*p_)) return fail_at("invalid number", p_);
      while (p_ < end_ && is_digit(*p_)) ++p_;
      // A fraction or an exponent makes it floating even when the value is whole, as in 1.0 or
      // 1e2.
      is_float = true;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) return fail_eof("invalid number");
      if (!is_digit(*p_)) return fail_at("invalid number", p_);
      while (p_ < end_ && is_digit(*p_)) ++p_;
      is_float = true;
    }
    b_.at = off(p_);
    const char* first = reinterpret_cast<const char*>(start);
    const char* last = reinterpret_cast<const char*>(p_);
    // When the conversion overflows, neither branch returns and the digits are read again below as
    // a double: 18446744073709551616, one more than 64 unsigned bits hold, takes that way.
    if (!is_float) {
      // An integer beyond 64 bits is read as a float, as JSON readers commonly do.
      if (negative) {
        std::int64_t i;
        if (auto r = std::from_chars(first, last, i); r.ec == std::errc{}) return b_.number_integer(i);
      } else {
        std::uint64_t u;
        if (auto r = std::from_chars(first, last, u); r.ec == std::errc{}) return b_.number_unsigned(u);
      }
    }
    double d;
    auto r = std::from_chars(first, last, d);
    // from_chars gives the same error for too small and too large and leaves d unset, so strtod_l
    // decides: 1e-400 becomes 0.0 while 1e400 becomes infinity and fails. It needs a terminated
    // string, hence the copy, and a fixed locale so that the decimal point does not depend on the
    // process's settings.
    if (r.ec == std::errc::result_out_of_range) {
      // Too small reads as zero (or a denormal); too large fails.
      static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
      const std::string copy(first, last);
      d = strtod_l(copy.c_str(), nullptr, c_locale);
      if (std::isinf(d)) return fail_at("number out of range", p_ - 1);
    }
    return b_.number_float(d, empty_);
  }

  const unsigned char* begin_;
  const unsigned char* p_;
  const unsigned char* end_;
  detail::Builder& b_;
  std::vector<std::uint32_t>& lines_;
  std::string buf_;
  // Stands in for the source text that number_float() takes by reference and the builder ignores.
  const std::string empty_;
  Error error_;
};

std::string float_text(double d) {
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";  // 7 reads "7.0"; inf and nan stay
  return s;
}

// Replays an nlohmann value as the events a scanner would send. It returns false only when a
// container goes past the nesting limit, and that stops the whole walk.
template <class J>
bool add_json(detail::Builder& b, const J& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return b.null();
    case nlohmann::json::value_t::boolean:
      return b.boolean(j.template get<bool>());
    case nlohmann::json::value_t::number_integer:
      return b.number_integer(j.template get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return b.number_unsigned(j.template get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: {
      const double d = j.template get<double>();
      if (!std::isfinite(d)) return b.null();  // as nlohmann writes them
      static const std::string none;
      return b.number_float(d, none);
    }
    case nlohmann::json::value_t::string:
      return b.add_string(j.template get_ref<const std::string&>());
    // JSON has no binary type, so the bytes become an array of numbers from 0 to 255.
    case nlohmann::json::value_t::binary: {
      if (!b.start_array(std::size_t(-1))) return false;
      for (auto byte : j.get_binary())
        if (!b.number_unsigned(byte)) return false;
      return b.end_array();
    }
    case nlohmann::json::value_t::array:
      if (!b.start_array(std::size_t(-1))) return false;
      for (const auto& e : j)
        if (!add_json(b, e)) return false;
      return b.end_array();
    case nlohmann::json::value_t::object:
      if (!b.start_object(std::size_t(-1))) return false;
      for (auto it = j.begin(); it != j.end(); ++it) {
        b.add_key(it.key());
        if (!add_json(b, it.value())) return false;
      }
      return b.end_object();
  }
  return b.null();
}

template <class J>
std::expected<Doc, std::string> doc_from_json(const J& value) {
  Doc doc;
  detail::Builder b(doc);
  // There is no text to point into, so the nodes get the offset that Doc::message() takes as "no
  // position".
  b.at = no_offset;
  if (!add_json(b, value)) return std::unexpected(std::move(b.failure->message));
  return doc;
}

template <class J>
J to_json_as(const detail::Node* nodes, const char* arena, std::uint32_t i);

// Builds a deep copy of the subtree at node i. The child loops step by index: past a scalar by
// one, past a container to its stored end.
template <class J>
J to_json_as(const detail::Node* nodes, const char* arena, std::uint32_t i) {
  const auto& n = nodes[i];
  switch (n.kind) {
    case Kind::null: return J(nullptr);
    case Kind::boolean: return J(n.v.boolean);
    case Kind::signed_integer: return J(n.v.i);
    case Kind::unsigned_integer: return J(n.v.u);
    case Kind::floating: return J(n.v.d);
    case Kind::string: return J(std::string(arena + n.a, n.b));
    case Kind::array: {
      J out = J::array();
      out.template get_ref<typename J::array_t&>().reserve(n.a);
      for (std::uint32_t c = i + 1; c < n.b;) {
        out.push_back(to_json_as<J>(nodes, arena, c));
        c = nodes[c].kind == Kind::array || nodes[c].kind == Kind::object ? nodes[c].b : c + 1;
      }
      return out;
    }
    case Kind::object: {
      J out = J::object();
      for (std::uint32_t k = i + 1; k < n.b;) {
        const auto& key = nodes[k];
        // The value sits right behind its key. Assigning through operator[] means that a repeated
        // key keeps its last value.
        out[std::string(arena + key.a, key.b)] = to_json_as<J>(nodes, arena, k + 1);
        const std::uint32_t v = k + 1;
        k = nodes[v].kind == Kind::array || nodes[v].kind == Kind::object ? nodes[v].b : v + 1;
      }
      return out;
    }
  }
  return J();
}

}  // namespace

// ---- Doc ------------------------------------------------------------------------------------------

Doc::Doc() {
  // A fresh Doc holds a single null node instead of none, so it has a root to read.
  detail::Builder b(*this);
  b.null();
}

std::expected<Doc, std::string> Doc::parse(std::string_view text) { return parse_owned(std::string(text)); }

std::expected<Doc, std::string> Doc::parse_owned(std::string&& text) {
  Doc doc;
  // The swap in reparse() takes over the caller's buffer; parse() pays for one copy to get here.
  if (auto r = doc.reparse(text); !r) return std::unexpected(std::move(r.error()));
  return doc;
}

// On return `text` holds the Doc's former arena, emptied but with its capacity, ready for the next
// read. On failure the Doc becomes null and the input is gone. Either way, Values taken from this
// Doc earlier must not be used again, since they point into its old nodes and arena.
std::expected<void, std::string> Doc::reparse(std::string& text) {
  if (text.size() >= no_offset) return std::unexpected(std::string("input too large"));
  // Must stand before the swap: its constructor clears the arena, which would wipe the text.
  detail::Builder b(*this);
  // The text becomes the arena: strings without escapes are not copied a second time.
  std::swap(arena_, text);
  const std::string_view source = arena_;
  b.in_place(source);
  // A guess of one node per 16 bytes, to save regrowth: 1600 bytes reserve 104 nodes. Denser input
  // still works.
  nodes_.reserve(source.size() / 16 + 4);
  std::expected<void, std::string> result;
  Scanner scanner(source, b, line_starts_);
  if (auto e = scanner.run()) {
    // The message is made while the arena still holds the text, since resetting the Doc below
    // discards it.
    result = std::unexpected(text_message(*e, source));
  } else if (!b.finish()) {
    result = std::unexpected(std::string("input too large"));
  } else {
    // Set only after success, when the offsets and line starts belong together; the builder had
    // turned it off.
    from_text_ = true;
    return result;
  }
  *this = Doc();
  return result;
}

std::string Doc::release_storage() {
  // Hands out the arena's buffer, emptied but with its capacity, so that it can be filled for a
  // later parse. The Doc is left as a valid null, and views into its strings end here.
  std::string storage = std::move(arena_);
  storage.clear();
  detail::Builder b(*this);
  b.null();
  return storage;
}

std::expected<Doc, std::string> Doc::from_json(const nlohmann::json& value) { return doc_from_json(value); }
std::expected<Doc, std::string> Doc::from_json(const nlohmann::ordered_json& value) {
  return doc_from_json(value);
}

std::string Doc::message(const Error& error) const {
  if (!from_text_ || error.offset == no_offset) return error.message;
  // line_starts_ holds the start of every line after the first, in order.
  const auto it = std::upper_bound(line_starts_.begin(), line_starts_.end(), error.offset);
  const std::size_t line = 1 + static_cast<std::size_t>(it - line_starts_.begin());
  const std::uint32_t start = it == line_starts_.begin() ? 0 : *(it - 1);
  return with_position(error.message, line, error.offset - start);
}

namespace detail {

std::expected<Doc, std::string> parse_reference(std::string_view text) {
  // in_place() is not called, so strings are copied into the arena one by one. from_text_ stays
  // false, so messages about this Doc carry no position.
  Doc doc;
  Builder b(doc);
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &b)) {
    if (b.failure) return std::unexpected(b.failure->message);
    return std::unexpected(std::string("parse failed"));
  }
  return doc;
}

std::string_view integer_name(bool is_signed, std::size_t bytes) {
  static constexpr std::string_view u[] = {"u8", "u16", "u32", "u64"};
  static constexpr std::string_view s[] = {"i8", "i16", "i32", "i64"};
  // Any size other than 1, 2 or 4 gets the 64-bit name; a signed type of 4 bytes gives "i32".
  const std::size_t i = bytes == 1 ? 0 : bytes == 2 ? 1 : bytes == 4 ? 2 : 3;
  return is_signed ? s[i] : u[i];
}

Error duplicate_field(Value key) { return key.error(fmt::format("duplicate field `{}`", key.string())); }

Error missing_field(Value object, std::string_view key) {
  // An absent member has no token of its own, so the error points at the object's closing brace,
  // where reading established that it was missing.
  return object.error_at_close(fmt::format("missing field `{}`", key));
}

Error invalid_length(Value array, std::size_t present, std::string_view expecting) {
  return array.error_at_close(fmt::format("invalid length {}, expected {}", present, expecting));
}

}  // namespace detail

// ---- Value ----------------------------------------------------------------------------------------

double Value::number() const {
  // Integers beyond 2^53 may lose their lowest digits in the conversion. A value that is not a
  // number gives 0.0, so a caller that must tell it from a real zero checks the kind first.
  switch (kind()) {
    case Kind::signed_integer: return static_cast<double>(node().v.i);
    case Kind::unsigned_integer: return static_cast<double>(node().v.u);
    case Kind::floating: return node().v.d;
    default: return 0.0;
  }
}

std::optional<Value> Value::find(std::string_view key) const {
  // A linear search that returns the first match, whereas to_json() keeps the last of repeated
  // keys.
  for (auto m : members())
    if (m.key.string() == key) return m.value;
  return std::nullopt;
}

nlohmann::json Value::to_json() const { return to_json_as<nlohmann::json>(nodes_, arena_, index_); }
nlohmann::ordered_json Value::to_ordered_json() const {
  return to_json_as<nlohmann::ordered_json>(nodes_, arena_, index_);
}

// Scalars other than strings are shown with their value, strings and containers only by type, so
// messages neither grow with the data nor repeat its text.
std::string Value::describe() const {
  switch (kind()) {
    case Kind::null: return "null";
    case Kind::boolean: return boolean() ? "boolean `true`" : "boolean `false`";
    case Kind::signed_integer: return fmt::format("integer `{}`", signed_integer());
    case Kind::unsigned_integer: return fmt::format("integer `{}`", unsigned_integer());
    case Kind::floating: return fmt::format("floating point `{}`", float_text(node().v.d));
    case Kind::string: return "string";
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return "value";
}

Error Value::error(std::string message) const { return Error{std::move(message), node().pos}; }

Error Value::error_at_close(std::string message) const {
  // Only containers store a closing offset; in other nodes the same union holds the value, so
  // their own position is used.
  const bool container = is_array() || is_object();
  return Error{std::move(message), container ? node().v.close : node().pos};
}

Error Value::invalid_type(std::string_view expected) const {
  // For a string where a u8 was wanted this reads "invalid type: string, expected u8", placed just
  // past the string.
  return error(fmt::format("invalid type: {}, expected {}", describe(), expected));
}

Error Value::invalid_value(std::string_view expected) const {
  return error(fmt::format("invalid value: {}, expected {}", describe(), expected));
}

// ---- Plain values ---------------------------------------------------------------------------------

std::expected<nlohmann::json, std::string> parse_json(std::string_view text) {
  // Goes through the Doc, so limits and error texts are the same as for the other parse calls. The
  // result is a deep copy and outlives the temporary Doc.
  auto doc = Doc::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return doc->root().to_json();
}

// Like parse_json(), but members keep the order they have in the text.
std::expected<nlohmann::ordered_json, std::string> parse_ordered_json(std::string_view text) {
  auto doc = Doc::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return doc->root().to_ordered_json();
}

}  // namespace json_read
