/*
 * Serves the embedded web UI: a request is cut down to its path, matched to a Brotli-compressed
 * asset, unpacked and returned with a media type. HTML pages also get fresh nonces and a
 * Content-Security-Policy header that lists those nonces and the known script hashes, so body and
 * header belong together and must come from the same call. The data is installed once through a
 * shared atomic pointer, and the lookup table is built from it on first use, so install_embedded
 * has to run before the first request. Failures to find a page or to draw a nonce become
 * plain-text 500 responses.
 */
#include "shell/assets.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <brotli/decode.h>
#include <fmt/format.h>
#include <sys/random.h>

#include "core/text.hpp"

namespace shell::assets {

namespace {

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text::ascii_iequals(text.substr(0, prefix.size()), prefix);
}

// Returns -1 for a character that is not a hex digit; percent_decode tests for this before it
// combines two digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The number must be formatted exactly as replace_tokens writes it into the page: 42 becomes 42 in
// the markup and 'nonce-42' in the policy.
std::string nonce_source(std::uint64_t n) { return fmt::format("'nonce-{}'", n); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Whether the attributes of a start tag (the text after the tag name) include `name`.
bool has_attribute(std::string_view attrs, std::string_view name) {
  // Walks over names and values in turn, so a word inside a quoted value is not taken for an
  // attribute. In title="a nonce" class=x the names seen are title and class, and a search for
  // nonce finds nothing.
  std::size_t i = 0;
  while (i < attrs.size()) {
    while (i < attrs.size() && (is_space(attrs[i]) || attrs[i] == '/')) ++i;
    std::size_t start = i;
    while (i < attrs.size() && !is_space(attrs[i]) && attrs[i] != '=' && attrs[i] != '/' && attrs[i] != '>') ++i;
    std::string_view attr = attrs.substr(start, i - start);
    // Equal length plus a matching prefix means the whole name matches, so nonce-x does not count
    // as nonce.
    if (attr.size() == name.size() && starts_with_nocase(attr, name)) return true;
    while (i < attrs.size() && is_space(attrs[i])) ++i;
    if (i < attrs.size() && attrs[i] == '=') {
      ++i;
      while (i < attrs.size() && is_space(attrs[i])) ++i;
      if (i < attrs.size() && (attrs[i] == '"' || attrs[i] == '\'')) {
        std::size_t close = attrs.find(attrs[i], i + 1);
        // An unclosed quote swallows the rest of the text, which ends the scan.
        i = close == std::string_view::npos ? attrs.size() : close + 1;
      } else {
        while (i < attrs.size() && !is_space(attrs[i])) ++i;
      }
    }
    // Without this step a character such as '>' would yield an empty name without advancing, and
    // the loop would never end.
    if (i == start) ++i;  // a stray character; move on
  }
  return false;
}

// Gives every <style> start tag that has no nonce attribute the style placeholder.
std::string nonce_style_tags(std::string_view page) {
  std::string out;
  out.reserve(page.size() + 64);
  std::size_t pos = 0;
  while (pos < page.size()) {
    std::size_t lt = page.find('<', pos);
    if (lt == std::string_view::npos) break;
    std::string_view rest = page.substr(lt);
    // The character after the name must end it, so <styles> is left alone, as is a page that stops
    // right after <style.
    bool is_style = starts_with_nocase(rest, "<style") && rest.size() > 6 &&
                    (rest[6] == '>' || rest[6] == '/' || is_space(rest[6]));
    if (!is_style) {
      out.append(page.substr(pos, lt + 1 - pos));
      pos = lt + 1;
      continue;
    }
    std::size_t gt = page.find('>', lt);
    if (gt == std::string_view::npos) gt = page.size();
    std::string_view tag = page.substr(lt, gt - lt);
    bool has_nonce = has_attribute(tag.substr(6), "nonce");
    out.append(page.substr(pos, lt - pos));
    out.append("<style");
    if (!has_nonce) fmt::format_to(std::back_inserter(out), " nonce=\"{}\"", kStyleNonceToken);
    // Only the six characters of the tag name are skipped; the original attributes are copied by a
    // later append. <STYLE media=print> thus comes out as <style, the nonce attribute, then
    // media=print>.
    pos = lt + 6;
  }
  if (pos < page.size()) out.append(page.substr(pos));
  return out;
}

// Replaces every occurrence of `token` with its own fresh nonce; returns the nonces' sources.
std::expected<std::vector<std::string>, std::string> replace_tokens(std::string& page, std::string_view token,
                                                                    const NonceSource& nonce) {
  std::vector<std::string> sources;
  std::size_t pos = 0;
  while ((pos = page.find(token, pos)) != std::string::npos) {
    auto n = nonce();
    // Occurrences before this one are already replaced, so on failure the page is half edited and
    // the caller must discard it, as serve does.
    if (!n) return std::unexpected(n.error());
    std::string text = fmt::format("{}", *n);
    page.replace(pos, token.size(), text);
    // Continues behind the inserted digits, so replaced text is not searched again.
    pos += text.size();
    sources.push_back(nonce_source(*n));
  }
  return sources;
}

Response plain(int status, std::string text) {
  Response r;
  r.status = status;
  r.content_type = "text/plain";
  r.body = std::move(text);
  r.headers.emplace_back("Access-Control-Allow-Origin", std::string(kOrigin));
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------

AssetTable::AssetTable(std::vector<Asset> assets, std::vector<std::string> global_script_hashes,
                       std::map<std::string, std::vector<std::string>, std::less<>> page_script_hashes)
    : assets_(std::move(assets)),
      global_hashes_(std::move(global_script_hashes)),
      page_hashes_(std::move(page_script_hashes)) {
  // contains and get use binary search, so assets_ must stay sorted by path. Paths should be
  // unique: among equal ones, it is not defined which would be found.
  std::sort(assets_.begin(), assets_.end(), [](const Asset& a, const Asset& b) { return a.path < b.path; });
}

// Looks at the path alone and unpacks nothing, so it can be true for an asset whose data get
// cannot decompress.
bool AssetTable::contains(std::string_view key) const {
  auto it = std::lower_bound(assets_.begin(), assets_.end(), key,
                             [](const Asset& a, std::string_view k) { return a.path < k; });
  return it != assets_.end() && it->path == key;
}

std::optional<std::string> AssetTable::get(std::string_view key) const {
  auto it = std::lower_bound(assets_.begin(), assets_.end(), key,
                             [](const Asset& a, std::string_view k) { return a.path < k; });
  if (it == assets_.end() || it->path != key) return std::nullopt;
  auto bytes = brotli_decompress(it->brotli);
  // A corrupt asset looks the same as a missing one, which lets resolve go on to its next
  // candidate.
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// The page is named by its table key, with the leading slash. One without hashes of its own gets
// just the global ones.
std::vector<std::string> AssetTable::script_hashes(std::string_view page) const {
  std::vector<std::string> out = global_hashes_;
  if (auto it = page_hashes_.find(page); it != page_hashes_.end()) {
    out.insert(out.end(), it->second.begin(), it->second.end());
  }
  return out;
}

namespace {
std::atomic<const EmbeddedData*> INSTALLED{nullptr};
const EmbeddedData NO_DATA{};
const EmbeddedData& installed() {
  const EmbeddedData* d = INSTALLED.load(std::memory_order_acquire);
  return d ? *d : NO_DATA;
}
}  // namespace

// Stores the address, not a copy, so the data must outlive all use. The release store pairs with
// the acquire load in installed(), so a thread that sees the pointer also sees the contents behind
// it.
void install_embedded(const EmbeddedData& data) { INSTALLED.store(&data, std::memory_order_release); }

const AssetTable& embedded() {
  // Built once, on the first call. Installing data later does not change this table, although
  // shell_scripts would return the new data's scripts.
  static const AssetTable table = [] {
    const auto& data = installed();
    std::vector<std::string> global(data.global_hashes.begin(), data.global_hashes.end());
    std::map<std::string, std::vector<std::string>, std::less<>> pages;
    for (const auto& p : data.page_hashes) {
      pages[std::string(p.page)] = std::vector<std::string>(p.hashes.begin(), p.hashes.end());
    }
    return AssetTable(std::vector<Asset>(data.assets.begin(), data.assets.end()), std::move(global), std::move(pages));
  }();
  return table;
}

std::span<const ShellScript> shell_scripts() { return installed().shell_scripts; }

// Names are compared with exact case and the first match wins. The pointer refers into headers and
// is invalid once that list changes. The media type is kept in content_type, so it is not found
// here.
const std::string* Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return &v;
  }
  return nullptr;
}

std::expected<std::uint64_t, std::string> system_random_u64() {
  std::array<unsigned char, 8> buf{};
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on until all eight are there. Other errors are returned; there is no weaker source to fall
  // back on.
  while (got < buf.size()) {
    ssize_t n = ::getrandom(buf.data() + got, buf.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("secure random source failed: {}", std::strerror(errno)));
    }
    got += static_cast<std::size_t>(n);
  }
  std::uint64_t v = 0;
  std::memcpy(&v, buf.data(), sizeof v);
  return v;
}

std::expected<std::string, std::string> brotli_decompress(std::string_view compressed) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::unexpected("out of memory for the Brotli decoder");
  std::string out;
  out.reserve(compressed.size());
  std::array<std::uint8_t, 4096> buf;
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
  std::size_t avail_in = compressed.size();
  BrotliDecoderResult res;
  // The whole input is offered at once and the output drained through the fixed buffer. An asset
  // of 10000 bytes takes three rounds: 4096, 4096 and 1808.
  do {
    std::uint8_t* next_out = buf.data();
    std::size_t avail_out = buf.size();
    res = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
  } while (res == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  std::string error;
  if (res == BROTLI_DECODER_RESULT_ERROR) {
    error = fmt::format("corrupt Brotli stream: {}", BrotliDecoderErrorString(BrotliDecoderGetErrorCode(st)));
  } else if (res == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
    error = "truncated Brotli stream";
  } else if (avail_in != 0) {
    error = "bytes after the end of the Brotli stream";
  }
  // The error text is built before this point because it is read from the decoder state. All
  // outcomes pass through here, so the state is freed on failure too.
  BrotliDecoderDestroyInstance(st);
  if (!error.empty()) return std::unexpected(std::move(error));
  return out;
}

std::string valid_utf8(std::string_view bytes) { return text::replace_invalid_per_subpart(bytes); }

std::string percent_decode(std::string_view path) {
  std::string raw;
  raw.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    // An incomplete or non-hex escape is kept as it stands, so "100%" stays unchanged, while "%41"
    // gives 4 * 16 + 1 = 65, the letter A. Decoding is a single pass: "%2541" becomes "%41" and no
    // more.
    if (path[i] == '%' && i + 2 < path.size() && hex_value(path[i + 1]) >= 0 && hex_value(path[i + 2]) >= 0) {
      raw.push_back(static_cast<char>(hex_value(path[i + 1]) * 16 + hex_value(path[i + 2])));
      i += 2;
    } else {
      raw.push_back(path[i]);
    }
  }
  // Checked after all escapes are decoded, since one character may span several of them, as in
  // "%C3%A9".
  return valid_utf8(raw);
}

std::string_view request_path(std::string_view request) {
  if (auto scheme_end = request.find("://"); scheme_end != std::string_view::npos &&
                                             request.find_first_of("/?#") > scheme_end) {
    std::string_view rest = request.substr(scheme_end + 3);
    std::size_t path_start = rest.find_first_of("/?#");
    request = path_start == std::string_view::npos ? std::string_view{} : rest.substr(path_start);
  }
  return request.substr(0, request.find_first_of("?#"));
}

std::optional<Resolved> resolve(const AssetTable& table, std::string_view path) {
  // Makes "/docs/" look up the same names as "/docs", and turns "/" into the empty path.
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = percent_decode(path);
  std::string name;
  if (decoded.empty()) {
    name = "index.html";
  } else {
    name = decoded.front() == '/' ? decoded.substr(1) : decoded;
  }
  // The order decides which asset wins. "/settings" tries /settings, /settings.html,
  // /settings/index.html and finally /index.html, so an unknown path gets the start page. The key
  // returned is the one that matched, not the one requested, and serve relies on that.
  const std::string candidates[] = {name, name + ".html", name + "/index.html", "index.html"};
  for (const std::string& c : candidates) {
    std::string key = c.starts_with('/') ? c : "/" + c;
    if (auto bytes = table.get(key)) return Resolved{std::move(key), std::move(*bytes)};
  }
  return std::nullopt;
}

std::string media_type(std::string_view path, std::string_view bytes) {
  // SVG files skip the content checks, because one that opens with a comment would otherwise be
  // reported as HTML. For other paths the content takes precedence over the extension.
  if (!path.ends_with(".svg")) {
    // The offset is clamped because substr throws when it starts beyond the end, as it would for a
    // four-byte "RIFF" file checked at offset 8.
    auto sig = [&](std::string_view s, std::size_t at = 0) { return bytes.substr(std::min(at, bytes.size())).starts_with(s); };
    if (sig("wOFF") || sig("wOF2")) return "application/font-woff";
    if (sig("\x89PNG\r\n\x1a\n")) return "image/png";
    if (sig("\xFF\xD8\xFF")) return "image/jpeg";
    if (sig("GIF87a") || sig("GIF89a")) return "image/gif";
    if (sig("RIFF") && sig("WEBP", 8)) return "image/webp";

    std::size_t i = 0;
    while (i < bytes.size() && is_space(bytes[i])) ++i;
    std::string_view text = bytes.substr(i);
    static constexpr std::string_view kHtmlStarts[] = {
        "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
        "<A",             "<STYLE", "<TITLE", "<B",    "<BODY",   "<BR", "<P",  "<!--"};
    for (std::string_view start : kHtmlStarts) {
      // The character after the name must be '>' or a space, so "<A" does not match "<ARTICLE".
      // The size test keeps the index in range.
      if (starts_with_nocase(text, start) && text.size() > start.size() &&
          (text[start.size()] == '>' || text[start.size()] == ' ')) {
        return "text/html";
      }
    }
  }
  std::size_t dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
  static constexpr std::pair<std::string_view, std::string_view> kByExtension[] = {
      {"css", "text/css"},         {"less", "text/css"},
      {"sass", "text/css"},        {"styl", "text/css"},
      {"csv", "text/csv"},         {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"},   {"mjs", "text/javascript"},
      {"json", "application/json"}, {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},        {"bin", "application/octet-stream"},
      {"rtf", "application/rtf"},  {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
  };
  if (dot != std::string_view::npos) {
    for (const auto& [e, type] : kByExtension) {
      if (e == ext) return std::string(type);
    }
  }
  // Reached without an extension or with an unlisted one. Extension case matters, so "JS" ends up
  // here too.
  return "text/html";
}

std::string csp_header(std::span<const app_manifest::CspDirective> policy, const PageSources& additions) {
  auto added_to = [&](std::string_view name) -> const std::vector<std::string>* {
    if (name == "style-src") return &additions.style;
    if (name == "script-src") return &additions.script;
    return nullptr;
  };
  std::string out;
  auto write = [&](std::string_view name, const std::vector<std::string>& sources,
                   const std::vector<std::string>* extra) {
    if (!out.empty()) out += "; ";
    out += name;
    bool grow = extra && !extra->empty();
    // A script-src or style-src directive replaces default-src for its kind, so adding sources
    // must not shut out the application's own files. With no sources and one nonce 7 the result is
    // "script-src 'self' 'nonce-7'".
    if (grow && std::find(sources.begin(), sources.end(), "'self'") == sources.end()) out += " 'self'";
    for (const auto& s : sources) {
      out += ' ';
      out += s;
    }
    if (grow) {
      for (const auto& s : *extra) {
        out += ' ';
        out += s;
      }
    }
  };
  bool has_style = false, has_script = false;
  for (const auto& d : policy) {
    has_style |= d.name == "style-src";
    has_script |= d.name == "script-src";
    write(d.name, d.sources, added_to(d.name));
  }
  // A policy that lacks the directive still needs it when there are additions, or the nonces would
  // be listed nowhere and default-src would apply.
  if (!has_script && !additions.script.empty()) write("script-src", {}, &additions.script);
  if (!has_style && !additions.style.empty()) write("style-src", {}, &additions.style);
  return out;
}

Response serve(const AssetTable& table, std::span<const app_manifest::CspDirective> policy,
               std::string_view request, const NonceSource& nonce) {
  std::string_view path = request_path(request);
  auto found = resolve(table, path);
  if (!found) return plain(500, fmt::format("Nothing to serve for {}: the web UI has no index.html", path));

  Response r;
  r.headers.emplace_back("Access-Control-Allow-Origin", std::string(kOrigin));
  r.content_type = media_type(percent_decode(path), found->bytes);

  // Tests the matched key, so "/settings" answered from /settings.html is treated as a page. Other
  // assets go out byte for byte, with no policy.
  if (!found->key.ends_with(".html")) {
    r.body = std::move(found->bytes);
    return r;
  }

  // The style placeholders must be inserted before replace_tokens runs, or they would reach the
  // browser unreplaced.
  std::string page = nonce_style_tags(valid_utf8(found->bytes));
  PageSources added;
  auto style = replace_tokens(page, kStyleNonceToken, nonce);
  if (!style) return plain(500, fmt::format("Cannot serve {}: {}", found->key, style.error()));
  auto script = replace_tokens(page, kScriptNonceToken, nonce);
  if (!script) return plain(500, fmt::format("Cannot serve {}: {}", found->key, script.error()));
  added.style = std::move(*style);
  added.script = std::move(*script);
  // The hashes must be added before csp_header is called, since it writes the policy from what is
  // in added at that moment.
  for (auto& h : table.script_hashes(found->key)) added.script.push_back(std::move(h));

  r.headers.emplace_back("Content-Security-Policy", csp_header(policy, added));
  r.body = std::move(page);
  return r;
}

Response serve(std::string_view request) {
  return serve(embedded(), app_manifest::manifest().csp, request, system_random_u64);
}

}  // namespace shell::assets
