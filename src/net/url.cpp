/*
 * Parses absolute URLs into normalised parts and writes them back as text. parse_url() strips
 * stray whitespace, reads the scheme, then cuts off the fragment and the query, and for schemes
 * with a default port splits the rest into user info, host, port and path. Other schemes keep
 * everything after the colon as an encoded path, with no host. The helpers hold no shared state;
 * errors travel up as short strings, and the first one ends the parse. Hosts are decoded before
 * they are checked, while paths and queries keep the escapes they came with.
 */
#include "net/url.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"

namespace net {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a character that is_hex() accepted; 'F' gives 'f' - 'a' + 10 = 15.
int hex_value(char c) { return is_digit(c) ? c - '0' : text::ascii_lower(c) - 'a' + 10; }

// Doubles as the test for special schemes: parse_url() treats a scheme as special exactly when it
// has a port here.
std::optional<int> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Which bytes each part writes as %XX (bytes of 0x80 and up, and controls, always).
enum class Set { fragment, query, special_query, path, userinfo };
bool must_encode(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7E) return true;
  std::string_view extra;
  switch (set) {
    case Set::fragment: extra = " \"<>`"; break;
    case Set::query: extra = " \"#<>"; break;
    case Set::special_query: extra = " \"#<>'"; break;
    case Set::path: extra = " \"#<>?`{}"; break;
    case Set::userinfo: extra = " \"#<>?`{}/:;=@[\\]^|"; break;
  }
  return extra.find(static_cast<char>(c)) != std::string_view::npos;
}
// '%' is in none of the sets, so escapes already present pass through and encoding twice changes
// nothing: "a b%20c" gives "a%20b%20c".
std::string encode(std::string_view s, Set set) {
  std::string out;
  for (unsigned char c : s) {
    if (must_encode(c, set)) out += fmt::format("%{:02X}", c);
    else out += static_cast<char>(c);
  }
  return out;
}
// Decodes in one pass and leaves a malformed escape as it stands: "%2541" becomes "%41", not "A".
// read_host() relies on this, since a '%' still present afterwards makes it refuse the host.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// One IPv4 part: decimal, 0x hex or 0-led octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  // An empty part, as in "1..2", is not a number, which makes ipv4() refuse the whole host.
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && text::ascii_lower(part[1]) == 'x') {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t n = 0;
  for (char c : part) {
    // A digit outside the radix fails the part rather than falling back to decimal: "010" is 8,
    // but "08" is refused.
    int d = radix == 16 ? (is_hex(c) ? hex_value(c) : -1) : (is_digit(c) ? c - '0' : -1);
    if (d < 0 || d >= radix) return std::nullopt;
    n = n * radix + d;
    if (n > 0xFFFFFFFFull) n = 0x100000000ull;  // too big either way; keep it from overflowing
  }
  return n;
}

// Keeps empty pieces and always returns at least one, so callers may use back() unchecked; "a//b"
// on '/' gives "a", "" and "b". The views point into the caller's text, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

// A host whose last label is a number is an IPv4 address (and must read as one).
std::expected<std::optional<std::string>, std::string> ipv4(std::string_view host) {
  auto parts = split(host, '.');
  // One trailing dot is allowed, so "127.0.0.1." is still read as an address.
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  std::string_view last = parts.back();
  bool numeric = !last.empty() && (std::all_of(last.begin(), last.end(), is_digit) ||
                                   (last.size() >= 2 && last[0] == '0' && text::ascii_lower(last[1]) == 'x' &&
                                    std::all_of(last.begin() + 2, last.end(), is_hex)));
  // Three outcomes: an empty optional means an ordinary name, a value is the dotted address, and
  // an error means the host looks numeric but is not valid.
  if (!numeric) return std::nullopt;
  if (parts.size() > 4) return std::unexpected(std::string("invalid IPv4 address"));
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::unexpected(std::string("invalid IPv4 address"));
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::unexpected(std::string("invalid IPv4 address"));
  // The last number fills all bytes the earlier ones leave: 4 parts give it 1 byte (limit 256), 1
  // part gives it 4 (limit 2^32). "127.1" has limit 2^24 and becomes 127 << 24 plus 1, so
  // 127.0.0.1. The value ipv4_number() caps at 2^32 fails even the widest limit.
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::unexpected(std::string("invalid IPv4 address"));
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 255, (address >> 8) & 255, address & 255);
}

// Returns the host in lower case, with numeric forms rewritten as dotted IPv4, so different
// spellings of one host compare equal.
std::expected<std::string, std::string> read_host(std::string_view raw) {
  if (raw.empty()) return std::unexpected(std::string("empty host"));
  if (raw.front() == '[') {
    // The shortest bracketed form is "[::]", four characters.
    if (raw.back() != ']' || raw.size() < 4) return std::unexpected(std::string("invalid IPv6 address"));
    std::string inner;
    for (char c : raw.substr(1, raw.size() - 2)) {
      if (!is_hex(c) && c != ':' && c != '.') return std::unexpected(std::string("invalid IPv6 address"));
      inner += text::ascii_lower(c);
    }
    return "[" + inner + "]";
  }
  // Decoding comes before the checks, so an escaped delimiter cannot slip through: "a%2Fb" turns
  // into "a/b" and is refused, while "ex%61mple.com" becomes "example.com".
  std::string host = percent_decode(raw);
  constexpr std::string_view forbidden = " #%/:<>?@[\\]^|";
  for (char& c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) return std::unexpected(std::string("invalid international domain name"));
    if (u < 0x20 || u == 0x7F || forbidden.find(c) != std::string_view::npos)
      return std::unexpected(std::string("invalid domain character"));
    c = text::ascii_lower(c);
  }
  if (host.empty()) return std::unexpected(std::string("empty host"));
  auto v4 = ipv4(host);
  if (!v4) return std::unexpected(v4.error());
  return *v4 ? **v4 : host;
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
  // Only these lengths can match: two dots written plainly, with one escaped, or with both
  // escaped.
  if (s.size() != 2 && s.size() != 4 && s.size() != 6) return false;
  std::string l;
  for (char c : s) l += text::ascii_lower(c);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// The path of a special URL: "/" at least, "\" read as "/", dot segments resolved.
std::string read_path(std::string_view raw) {
  std::string unified(raw);
  for (char& c : unified)
    if (c == '\\') c = '/';
  // The leading slash goes so that split() yields no empty first segment; further empty segments
  // are kept.
  std::string_view rest = unified;
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  std::vector<std::string> out;
  const auto segments = split(rest, '/');
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const bool last = i + 1 == segments.size();
    std::string_view seg = segments[i];
    if (double_dot(seg)) {
      // Going above the root is ignored, so "/../a" gives "/a".
      if (!out.empty()) out.pop_back();
      // A dot segment at the end names a directory, so an empty segment keeps the trailing slash:
      // "/a/b/.." gives "/a/".
      if (last) out.emplace_back();
    } else if (single_dot(seg)) {
      if (last) out.emplace_back();
    } else {
      out.push_back(encode(seg, Set::path));
    }
  }
  std::string path;
  for (const auto& s : out) path += "/" + s;
  return path.empty() ? "/" : path;
}

}  // namespace

std::string Url::serialize() const {
  std::string out = scheme + ":";
  // Without a host, a non-special URL gets no "//" added here; any slashes it had are already in
  // its path.
  if (special || !host.empty()) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host;
    if (port) out += fmt::format(":{}", *port);
  }
  out += path;
  if (query) out += "?" + *query;
  // The parts were encoded when parsed and are joined as they are. An empty but present query or
  // fragment still writes its '?' or '#'.
  if (fragment) out += "#" + *fragment;
  return out;
}

std::expected<Url, std::string> parse_url(std::string_view input) {
  // leading and trailing controls and spaces go; tabs and line breaks anywhere are ignored
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') text += c;

  Url url;
  std::size_t i = 0;
  // A scheme must start with a letter, which also turns away input that was only whitespace.
  if (text.empty() || !is_alpha(text[0])) return std::unexpected(std::string("relative URL without a base"));
  while (i < text.size() && (is_alpha(text[i]) || is_digit(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.'))
    url.scheme += text::ascii_lower(text[i++]);
  if (i >= text.size() || text[i] != ':') return std::unexpected(std::string("relative URL without a base"));
  ++i;
  std::string_view rest = std::string_view(text).substr(i);

  // fragment and query first: they end what comes before them
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    // Cutting at the first '#' before looking for '?' leaves a '?' inside the fragment alone:
    // "a#b?c" has no query.
    url.fragment = encode(rest.substr(hash + 1), Set::fragment);
    rest = rest.substr(0, hash);
  }
  // file: has no authority worth reading here: like any other non-web scheme its rest is kept as it is
  url.special = default_port(url.scheme).has_value();
  if (!url.special) {
    // nothing here but the scheme matters to the sign-in check; the rest is kept as it is
    if (auto q = rest.find('?'); q != std::string_view::npos) {
      url.query = encode(rest.substr(q + 1), Set::query);
      rest = rest.substr(0, q);
    }
    // Dot segments and backslashes are not resolved here, unlike in read_path().
    url.path = encode(rest, Set::path);
    return url;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.query = encode(rest.substr(q + 1), Set::special_query);
    rest = rest.substr(0, q);
  }
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  const std::size_t end = rest.find_first_of("/\\");
  std::string_view authority = rest.substr(0, end);
  std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);

  // The last '@' separates user info from host, so "a@b@c" has host "c" and username "a%40b".
  // Within the user info the first ':' starts the password, and later ones are encoded into it.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    auto colon = info.find(':');
    url.username = encode(info.substr(0, colon), Set::userinfo);
    if (colon != std::string_view::npos) url.password = encode(info.substr(colon + 1), Set::userinfo);
    if (authority.empty()) return std::unexpected(std::string("empty host"));
  }
  std::string_view host = authority;
  std::optional<std::string_view> port_text;
  // A colon counts as the port separator only after the closing bracket: "[::1]" has no port,
  // "[::1]:8080" has 8080.
  const std::size_t bracket = authority.rfind(']');
  if (auto colon = authority.rfind(':');
      colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }
  auto h = read_host(host);
  if (!h) return std::unexpected(h.error());
  url.host = std::move(*h);
  if (port_text && !port_text->empty()) {
    long port = 0;
    for (char c : *port_text) {
      if (!is_digit(c)) return std::unexpected(std::string("invalid port number"));
      port = port * 10 + (c - '0');
      // Checked after each digit, so a long run of digits cannot overflow; leading zeros are
      // harmless.
      if (port > 65535) return std::unexpected(std::string("invalid port number"));
    }
    if (port != default_port(url.scheme)) url.port = static_cast<int>(port);
  }
  url.path = read_path(path);
  return url;
}

}  // namespace net
