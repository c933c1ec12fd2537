#pragma once
// The web UI compiled into the program, and how a web view's request under zandorvine://localhost/ is
// answered from it.
//
// The GTK shell registers the scheme "zandorvine" as secure and CORS-enabled and, for each request,
// hands the request's URI (or its path) to serve() and copies the Response into WebKit:
//
//   shell::assets::Response r = shell::assets::serve(webkit_uri_scheme_request_get_uri(request));
//   // body -> a GMemoryInputStream; r.content_type -> webkit_uri_scheme_response_set_content_type;
//   // r.status -> webkit_uri_scheme_response_set_status; every entry of r.headers -> a SoupMessageHeaders
//   // given to webkit_uri_scheme_response_set_http_headers (it takes ownership).
//
// serve() never fails outright: a missing file falls back to the main page, and the rare faults (no
// index.html in the table, no random source for the nonces) come back as status 500, plain text.
// It is safe to call from any thread; the table is read-only and nothing is cached between requests.
//
// The table is produced at build time by app/embed_assets.mjs from the Vite output (see app/app.cmake):
// every file of ui/dist, Brotli-compressed, keyed by its absolute path ("/index.html",
// "/assets/main-1a2b3c4d.js"), plus the SHA-256 hashes that script-src must list.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app_manifest.hpp"

namespace shell::assets {

inline constexpr std::string_view kScheme = "zandorvine";
// The pages' origin: 'self' of the content policy, and the Access-Control-Allow-Origin of every response.
inline constexpr std::string_view kOrigin = "zandorvine://localhost";

// Placeholders the built pages carry in nonce attributes (ui/*.html); each occurrence is replaced by
// its own fresh nonce when the page is served. A <style> start tag without a nonce attribute gets
// the style placeholder first, so every style block of a page is admitted by style-src.
inline constexpr std::string_view kStyleNonceToken = "__ZDV_STYLE_NONCE__";
inline constexpr std::string_view kScriptNonceToken = "__ZDV_SCRIPT_NONCE__";

struct Asset {
  std::string_view path;    // "/index.html"
  std::string_view brotli;  // one Brotli stream (RFC 7932)
};

// An inline script that the shell puts into pages itself (src/shell/page_scripts/*.js at build time);
// script-src lists its hash. Scripts injected as WebKit user scripts need none: page policies do not
// apply to them.
struct ShellScript {
  std::string_view name;
  std::string_view source;
};

// Read-only map of embedded files. It views the bytes it is given; the caller keeps them alive (the
// compiled-in table is static).
class AssetTable {
 public:
  AssetTable() = default;
  AssetTable(std::vector<Asset> assets, std::vector<std::string> global_script_hashes,
             std::map<std::string, std::vector<std::string>, std::less<>> page_script_hashes);

  // Decompressed bytes of `key`; nullopt when the key is absent or its stream does not decompress.
  std::optional<std::string> get(std::string_view key) const;
  bool contains(std::string_view key) const;
  // Every entry, ascending by path.
  std::span<const Asset> entries() const { return assets_; }
  // The hashes script-src lists for a page: the global ones, then the page's own.
  // Each is a source expression "'sha256-<base64>'".
  std::vector<std::string> script_hashes(std::string_view page) const;

 private:
  std::vector<Asset> assets_;
  std::vector<std::string> global_hashes_;
  std::map<std::string, std::vector<std::string>, std::less<>> page_hashes_;
};

// The generated data of the web UI (app/embed_assets.mjs). It lives in a library of its own,
// zandorvine_web_assets, because the web UI's build needs a program that links the core first (the page
// contract, app/page_contract.cpp): the program and the tests that serve pages link it and install it.
struct PageHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};
struct EmbeddedData {
  std::span<const Asset> assets;  // ascending by path
  std::span<const std::string_view> global_hashes;
  std::span<const PageHashes> page_hashes;
  std::span<const ShellScript> shell_scripts;
};
// Defined by the generated source (zandorvine_web_assets only).
const EmbeddedData& web_ui();

// Makes `data` the compiled-in table. Call it before the first embedded() (main does it first thing);
// without it the table is empty and every request answers 500.
void install_embedded(const EmbeddedData& data);
// The web UI compiled into the program (built on first use).
const AssetTable& embedded();
// The shell's own inline scripts, whose hashes are the table's global hashes.
std::span<const ShellScript> shell_scripts();

struct Response {
  int status = 200;
  std::string content_type;  // media type only, e.g. "text/html"
  // Every header besides Content-Type: Access-Control-Allow-Origin always, Content-Security-Policy for pages.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of a header (exact name), or nullptr.
  const std::string* header(std::string_view name) const;
};

// Source of the per-response nonces; the default reads the operating system's secure random source.
using NonceSource = std::function<std::expected<std::uint64_t, std::string>()>;
std::expected<std::uint64_t, std::string> system_random_u64();

// Answers one request. `request` is the request URI ("zandorvine://localhost/index.html?oauth-hint=1")
// or its path ("/index.html"); query and fragment are ignored.
Response serve(const AssetTable& table, std::span<const app_manifest::CspDirective> policy,
               std::string_view request, const NonceSource& nonce = system_random_u64);
// The same against the compiled-in table and the application description's policy.
Response serve(std::string_view request);

// --- the steps of serve(), exposed for tests -------------------------------------------------------

// The path part of a request: the URI's path without query and fragment; a bare path passes through.
std::string_view request_path(std::string_view request);
// Percent-decodes; invalid UTF-8 in the result becomes U+FFFD.
std::string percent_decode(std::string_view path);
// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string valid_utf8(std::string_view bytes);

struct Resolved {
  std::string key;    // the table key served, e.g. "/index.html"
  std::string bytes;  // decompressed
};
// Looks the path up with the fallbacks (name, name.html, name/index.html, index.html); nullopt only when
// none of them, the main page included, is in the table.
std::optional<Resolved> resolve(const AssetTable& table, std::string_view path);

// Media type from the served bytes (signatures, an HTML test) and the requested path (extension).
std::string media_type(std::string_view path, std::string_view bytes);

// What a served page adds to the policy.
struct PageSources {
  std::vector<std::string> style;   // "'nonce-123'" ...
  std::vector<std::string> script;  // nonces, then the hashes
};
// The policy as a header value. A directive that receives sources and lacks 'self' gets 'self' first;
// one that receives none is left as written; a missing directive that receives sources is appended.
std::string csp_header(std::span<const app_manifest::CspDirective> policy, const PageSources& additions);

// Decompresses one Brotli stream; trailing bytes after the stream's end count as corruption.
std::expected<std::string, std::string> brotli_decompress(std::string_view compressed);

}  // namespace shell::assets
