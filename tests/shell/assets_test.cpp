/*
 * Takes compressed web files through path cleaning, lookup, decompression, type sniffing and
 * policy building, and checks the response that comes out. The fixture packs small files with the
 * real encoder into a table, and the serve tests pass that table a fixed policy and a predictable
 * nonce source so that whole headers and bodies can be compared. Free-standing tests cover the
 * helpers one at a time, so a failure there usually explains a failure in the serve tests. The
 * last two tests use the table built into the program, which has to be installed before it can be
 * read.
 */
#include "shell/assets.hpp"

#include <brotli/encode.h>

#include <algorithm>
#include <deque>
#include <expected>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace assets = shell::assets;
using app_manifest::CspDirective;

std::string compress(std::string_view bytes) {
  // The encoder gets the whole buffer at once, so the space has to cover the worst case, where
  // packed data is longer than its input. The 16 extra bytes are spare room.
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  // The size goes in as the buffer's capacity and comes back as the number of bytes written.
  // Without the later resize the stream would end in zero bytes, which the decompressor reports as
  // bytes after the end.
  std::size_t size = out.size();
  bool ok = BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                  reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                                  reinterpret_cast<std::uint8_t*>(out.data()));
  EXPECT_TRUE(ok);
  out.resize(size);
  return out;
}

// The nonce attribute holds a placeholder, which serve has to replace with a number before the
// page goes out.
const std::string kIndex =
    "<!DOCTYPE html>\n<html lang=\"en\"><head><title>Zandorvine</title>"
    "<style nonce=\"__ZDV_STYLE_NONCE__\">*{margin:0}</style></head><body><div id=\"root\"></div></body></html>";
const std::string kAbout = "<!doctype html><p>about</p>";
const std::string kDocs = "\n\t <div>docs</div>";
// The doctype sits inside a string and not at the start, so a sniffer that searched the whole text
// would wrongly call this script HTML.
const std::string kScript = "console.log('<!DOCTYPE html>')";
// The explicit length of 8 is needed because the signature contains NUL bytes. Built from the bare
// literal, the string would stop after "wOF2".
const std::string kWoff2 = std::string("wOF2\0\1\0\0", 8) + std::string(64, 'x');
const std::string kWoff = std::string("wOFF\0\1\0\0", 8) + std::string(64, 'y');
const std::string kIcon = std::string("\0\0\1\0\1\0", 6) + std::string(32, '\0');
const std::string kSvg = "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>";

// A small table with real Brotli streams, one corrupt entry and script hashes.
class AssetTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    add("/index.html", kIndex);
    add("/about.html", kAbout);
    add("/docs/index.html", kDocs);
    add("/assets/app-1a2b3c4d.js", kScript);
    add("/assets/font.woff2", kWoff2);
    add("/assets/font.woff", kWoff);
    add("/favicon.ico", kIcon);
    add("/logo.svg", kSvg);
    add("/café.txt", "coffee");
    // This entry bypasses add, which would compress it into a valid stream. The raw text gives the
    // table a path that exists but cannot be decompressed.
    store_.push_back("definitely not brotli");
    raw_.push_back({"/broken.js", store_.back()});
    std::vector<assets::Asset> entries(raw_.begin(), raw_.end());
    table_ = assets::AssetTable(entries, {"'sha256-global1'", "'sha256-global2'"},
                                {{"/index.html", {"'sha256-page'"}}});
  }

  void add(std::string_view path, const std::string& bytes) {
    store_.push_back(compress(bytes));
    raw_.push_back({path, store_.back()});
  }

  // A growing vector would move its strings, and a short string keeps its characters inside the
  // object, so views of it would dangle. A deque leaves existing elements in place on push_back.
  // It is also declared before table_, so it is destroyed after it.
  std::deque<std::string> store_;  // stable addresses for the views
  std::vector<assets::Asset> raw_;
  assets::AssetTable table_;
};

std::vector<CspDirective> policy() {
  return {{"default-src", {"'self'"}},
          {"script-src", {"'self'"}},
          {"style-src", {"'self'", "'unsafe-inline'"}},
          {"connect-src", {"'self'", "http://127.0.0.1:9"}},
          {"object-src", {"'none'"}}};
}

// Hands out start, start + 1 and so on, so counting(41) gives 41 and then 42. The count lives in
// the returned function, and each call to counting begins a separate sequence. The lambda must be
// mutable to change its captured n.
assets::NonceSource counting(std::uint64_t start) {
  return [n = start]() mutable -> std::expected<std::uint64_t, std::string> { return n++; };
}

TEST_F(AssetTableTest, LooksUpAndDecompresses) {
  EXPECT_EQ(table_.get("/index.html"), kIndex);
  EXPECT_EQ(table_.get("/assets/font.woff2"), kWoff2);
  EXPECT_FALSE(table_.get("/missing.js"));
  EXPECT_FALSE(table_.get("/broken.js")) << "a corrupt stream counts as missing";
  EXPECT_FALSE(table_.get("/INDEX.HTML")) << "keys are case-sensitive";
  // Here contains reports that the path is listed, while get above also needs the bytes to
  // decompress. Code that wants the content must therefore check the result of get.
  EXPECT_TRUE(table_.contains("/broken.js"));
  // The hashes for every page come first, followed by those of the page itself. A page without an
  // entry of its own, such as /about.html, still gets the two global ones.
  EXPECT_EQ(table_.script_hashes("/index.html"),
            (std::vector<std::string>{"'sha256-global1'", "'sha256-global2'", "'sha256-page'"}));
  EXPECT_EQ(table_.script_hashes("/about.html"), (std::vector<std::string>{"'sha256-global1'", "'sha256-global2'"}));
  auto entries = table_.entries();
  // Nine files come from add and the tenth is the corrupt one, which stays listed.
  ASSERT_EQ(entries.size(), 10u);
  // SetUp adds the paths out of order, so the table has to do the sorting itself.
  EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(),
                             [](const auto& a, const auto& b) { return a.path < b.path; }));
}

TEST_F(AssetTableTest, ResolvesWithFallbacks) {
  struct Case {
    const char* request;
    const char* key;
  };
  // A request can match exactly, after percent decoding, with .html added or as a folder's
  // index.html. "/docs" has no docs.html and so ends at /docs/index.html. What matches nothing,
  // such as the screen route "/settings", falls back to the main page, and so does /broken.js,
  // because an entry that cannot be decompressed counts as absent.
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index", "/index.html"},
      {"/index.html", "/index.html"},
      {"/%69ndex.html", "/index.html"},
      {"/about", "/about.html"},
      {"/about/", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"docs", "/docs/index.html"},
      {"/settings", "/index.html"},
      {"/assets/missing-00000000.js", "/index.html"},
      {"/broken.js", "/index.html"},
      {"/caf%C3%A9.txt", "/café.txt"},
      {"/assets/app-1a2b3c4d.js", "/assets/app-1a2b3c4d.js"},
      {"//", "/index.html"},
      {"/../index.html", "/index.html"},
  };
  for (const auto& c : cases) {
    auto r = assets::resolve(table_, c.request);
    // The fallback makes every case succeed as long as the main page can be read. The assertion
    // stops the test before an empty result is dereferenced.
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->key, c.key) << c.request;
  }
}

TEST(RequestPath, DropsSchemeHostQueryAndFragment) {
  EXPECT_EQ(assets::request_path("zandorvine://localhost/index.html?oauth-hint=1"), "/index.html");
  EXPECT_EQ(assets::request_path("zandorvine://localhost/copilot.html?theme=light#x"), "/copilot.html");
  // An address with a host but no path gives an empty string, which resolve turns into
  // /index.html.
  EXPECT_EQ(assets::request_path("zandorvine://localhost"), "");
  EXPECT_EQ(assets::request_path("zandorvine://localhost?x=1"), "");
  EXPECT_EQ(assets::request_path("/assets/a.js?v=1"), "/assets/a.js");
  // Escapes stay encoded at this stage. If %3F were decoded first, its question mark would look
  // like the start of a query and the path would be cut to "/a".
  EXPECT_EQ(assets::request_path("/a%3Fb"), "/a%3Fb");
  // The scheme separator inside the query must not count. Looking for "://" across the whole text
  // would take "y" for the host and lose the path "/x".
  EXPECT_EQ(assets::request_path("/x?next=zandorvine://y"), "/x");
}

TEST(PercentDecode, DecodesEscapesAndReplacesInvalidUtf8) {
  EXPECT_EQ(assets::percent_decode("/%69ndex.html"), "/index.html");
  EXPECT_EQ(assets::percent_decode("/a%20b%2Fc"), "/a b/c");
  EXPECT_EQ(assets::percent_decode("/caf%c3%a9"), "/café");
  EXPECT_EQ(assets::percent_decode("/100%"), "/100%");
  // An escape needs two hex digits. "%zz" has none and "%4" ends too early, so both are kept as
  // they stand and nothing is rejected.
  EXPECT_EQ(assets::percent_decode("/%zz%4"), "/%zz%4");
  // The byte FF cannot occur in UTF-8, so after decoding it becomes the three-byte replacement
  // character U+FFFD.
  EXPECT_EQ(assets::percent_decode("/%FF.js"), "/\xEF\xBF\xBD.js");
  // A decoded NUL stays in the path. The expected string needs its length of 2, or it would end
  // before the NUL.
  EXPECT_EQ(assets::percent_decode("/%00"), std::string("/\0", 2));
}

TEST(ValidUtf8, ReplacesEachMaximalInvalidPart) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  // One replacement stands for the longest run that could still begin a valid character. E2 82 is
  // a proper start that lacks its third byte, so it gives one. ED must be followed by 80 to 9F, so
  // in ED A0 80 the first byte fails alone and each of the other two is replaced as well, giving
  // three. The literal "a\x80" "b" is split because a hex escape would otherwise swallow the b.
  const Case cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", R + R},                  // overlong
      {"\xED\xA0\x80", R + R + R},          // surrogate
      {"\xE2\x82", R},                      // truncated at the end
      {"\xE2\x82x", R + "x"},               // truncated before ASCII
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"a\x80" "b", "a" + R + "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(assets::valid_utf8(c.in), c.out) << c.in;
}

TEST(MediaType, SniffsThenFollowsTheExtension) {
  struct Case {
    const char* path;
    std::string bytes;
    const char* type;
  };
  // Markup is recognised after leading white space and in either letter case, but the tag must be
  // followed by a character that ends it. "<abbr>" is therefore not taken for "<a", and a doctype
  // cut off before ">" leaves the choice to the extension. Sniffed HTML and font signatures beat
  // the extension, except for .svg, and an unknown or absent extension gives text/html.
  const Case cases[] = {
      {"/index.html", "<!DOCTYPE html><html>", "text/html"},
      {"/settings", "<!DOCTYPE html>", "text/html"},
      {"/assets/x.js", "  \n<!doctype HTML>", "text/html"},
      {"/a.js", "<p>x", "text/html"},
      {"/a.js", "<A href=x>", "text/html"},
      {"/a.js", "<!-- note -->", "text/html"},
      {"/a.js", "<abbr>", "text/javascript"},  // not one of the tags
      {"/a.js", "<!DOCTYPE html", "text/javascript"},  // nothing after the tag
      {"/a.js", "console.log(1)", "text/javascript"},
      {"/a.mjs", "export {}", "text/javascript"},
      {"/a.css", "body{}", "text/css"},
      {"/a.less", "x", "text/css"},
      {"/a.json", "{}", "application/json"},
      {"/a.jsonld", "{}", "application/ld+json"},
      {"/a.csv", "a,b", "text/csv"},
      {"/a.txt", "text", "text/plain"},
      {"/a.bin", "\x01\x02", "application/octet-stream"},
      {"/a.rtf", "{\\rtf", "application/rtf"},
      {"/a.mp4", "....", "video/mp4"},
      {"/favicon.ico", kIcon, "image/vnd.microsoft.icon"},
      {"/f.woff2", kWoff2, "application/font-woff"},
      {"/f.woff", kWoff, "application/font-woff"},
      {"/f.anything", kWoff2, "application/font-woff"},
      {"/p.png", "\x89PNG\r\n\x1a\n....", "image/png"},
      {"/logo.svg", kSvg, "image/svg+xml"},
      {"/logo.svg", "<html>", "image/svg+xml"},  // the extension wins for svg
      {"/a.JS", "x", "text/html"},               // extensions compare case-sensitively
      {"/noextension", "x", "text/html"},
      {"/a.unknown", "x", "text/html"},
  };
  for (const auto& c : cases) EXPECT_EQ(assets::media_type(c.path, c.bytes), c.type) << c.path << " " << c.bytes;
}

TEST(CspHeader, AddsSourcesWhereTheyBelong) {
  auto p = policy();
  EXPECT_EQ(assets::csp_header(p, {}),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "connect-src 'self' http://127.0.0.1:9; object-src 'none'");
  // The first list of added sources goes to style-src and the second to script-src. Each is
  // appended after the sources already configured, and the order of directives is kept.
  EXPECT_EQ(assets::csp_header(p, {{"'nonce-7'"}, {"'sha256-a'"}}),
            "default-src 'self'; script-src 'self' 'sha256-a'; style-src 'self' 'unsafe-inline' 'nonce-7'; "
            "connect-src 'self' http://127.0.0.1:9; object-src 'none'");

  // A directive that receives a source also gains 'self' in front if it lacked it. Nothing is
  // added for scripts here, so script-src keeps its single host and gains no 'self'.
  std::vector<CspDirective> no_self{{"script-src", {"https://cdn.example"}}, {"style-src", {"'unsafe-inline'"}}};
  EXPECT_EQ(assets::csp_header(no_self, {{"'nonce-1'"}, {}}),
            "script-src https://cdn.example; style-src 'self' 'unsafe-inline' 'nonce-1'");

  // A browser uses default-src for scripts and styles only while the specific directive is absent.
  // The directives created here therefore start with 'self', since a bare hash or nonce would shut
  // out the program's own files.
  std::vector<CspDirective> bare{{"default-src", {"'self'"}}};
  EXPECT_EQ(assets::csp_header(bare, {{"'nonce-1'"}, {"'sha256-a'"}}),
            "default-src 'self'; script-src 'self' 'sha256-a'; style-src 'self' 'nonce-1'");
}

TEST_F(AssetTableTest, ServesPagesWithFreshNoncesInBodyAndPolicy) {
  // The page has one style block, so the source is asked once and 41 must appear both in the tag
  // and in the header. If the two differed, the browser would refuse the style.
  auto r = assets::serve(table_, policy(), "zandorvine://localhost/", counting(41));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/html");
  ASSERT_NE(r.header("Content-Security-Policy"), nullptr);
  EXPECT_EQ(*r.header("Content-Security-Policy"),
            "default-src 'self'; script-src 'self' 'sha256-global1' 'sha256-global2' 'sha256-page'; "
            "style-src 'self' 'unsafe-inline' 'nonce-41'; connect-src 'self' http://127.0.0.1:9; object-src 'none'");
  EXPECT_NE(r.body.find("<style nonce=\"41\">"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("__ZDV_"), std::string::npos);
  ASSERT_NE(r.header("Access-Control-Allow-Origin"), nullptr);
  EXPECT_EQ(*r.header("Access-Control-Allow-Origin"), "zandorvine://localhost");
}

TEST_F(AssetTableTest, TwoLoadsGetDifferentNoncesFromTheSystemSource) {
  std::regex nonce_in_body(R"re(<style nonce="(\d+)">)re");
  std::regex nonce_in_header(R"re('nonce-(\d+)')re");
  std::set<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    // Without a fourth argument serve draws its nonces from the system's random source, so the
    // test can compare values but not predict them.
    auto r = assets::serve(table_, policy(), "/index.html");
    std::smatch body, header;
    ASSERT_TRUE(std::regex_search(r.body, body, nonce_in_body));
    const std::string& csp = *r.header("Content-Security-Policy");
    ASSERT_TRUE(std::regex_search(csp, header, nonce_in_header)) << csp;
    // The match results point into the strings held by r, so they are read while r is alive. The
    // set below keeps copies.
    EXPECT_EQ(body[1].str(), header[1].str());
    seen.insert(body[1].str());
  }
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(AssetTableTest, EveryStyleBlockGetsItsOwnNonce) {
  // Once style-src holds a nonce, browsers ignore 'unsafe-inline', so a style block left without
  // one would lose its styling. The page mixes upper case, other attributes, the placeholder and
  // an attribute whose value is merely the word nonce. The four blocks take 1 to 4 and the script
  // placeholder takes 5.
  std::string page =
      "<!DOCTYPE html><html><head><STYLE>a{}</STYLE><style media=\"x\" >b{}</style>"
      "<style nonce=\"__ZDV_STYLE_NONCE__\">c{}</style><style data-x='nonce'>d{}</style>"
      "<stylesheet></stylesheet><script nonce=\"__ZDV_SCRIPT_NONCE__\">e()</script></head></html>";
  // The packed bytes stay in a named string because the table entry is built from a view of them,
  // and t is used until the end of the test.
  std::string packed = compress(page);
  assets::AssetTable t({{"/index.html", packed}}, {}, {});
  auto r = assets::serve(t, policy(), "/", counting(1));
  EXPECT_NE(r.body.find("<style nonce=\"1\">a{}"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("<style nonce=\"2\" media=\"x\" >b{}"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("<style nonce=\"3\">c{}"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("<style nonce=\"4\" data-x='nonce'>d{}"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("<stylesheet>"), std::string::npos) << "not a style element";
  EXPECT_NE(r.body.find("<script nonce=\"5\">"), std::string::npos) << r.body;
  const std::string& csp = *r.header("Content-Security-Policy");
  // The semicolon is part of the search, so the list must end at nonce 4. A nonce wrongly given to
  // the stylesheet element would show up here.
  EXPECT_NE(csp.find("style-src 'self' 'unsafe-inline' 'nonce-1' 'nonce-2' 'nonce-3' 'nonce-4';"), std::string::npos)
      << csp;
  EXPECT_NE(csp.find("script-src 'self' 'nonce-5';"), std::string::npos) << csp;
}

TEST_F(AssetTableTest, ServesOtherFilesWithoutPolicy) {
  // The query has to be removed before the lookup, since the table key has no "?v=2".
  auto js = assets::serve(table_, policy(), "/assets/app-1a2b3c4d.js?v=2", counting(1));
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.content_type, "text/javascript");
  EXPECT_EQ(js.body, kScript);
  EXPECT_EQ(js.header("Content-Security-Policy"), nullptr);
  EXPECT_NE(js.header("Access-Control-Allow-Origin"), nullptr);

  auto font = assets::serve(table_, policy(), "/assets/font.woff2", counting(1));
  EXPECT_EQ(font.content_type, "application/font-woff");
  EXPECT_EQ(font.body, kWoff2);

  auto route = assets::serve(table_, policy(), "/settings", counting(1));
  EXPECT_EQ(route.content_type, "text/html");
  EXPECT_NE(route.header("Content-Security-Policy"), nullptr) << "a screen route is the main page";

  // A script that is gone is answered with the main page, so the caller sees HTML with a policy
  // and no error status to rely on.
  auto missing_script = assets::serve(table_, policy(), "/assets/gone-00000000.js", counting(1));
  EXPECT_EQ(missing_script.content_type, "text/html");
  EXPECT_NE(missing_script.header("Content-Security-Policy"), nullptr);
}

TEST_F(AssetTableTest, PagesAreServedAsValidUtf8) {
  std::string packed = compress("<!DOCTYPE html><p>\xFF</p>");
  assets::AssetTable t({{"/index.html", packed}}, {}, {});
  auto r = assets::serve(t, policy(), "/", counting(1));
  // The page has no style or script to rewrite, so the whole body can be compared. The single bad
  // byte grows to three.
  EXPECT_EQ(r.body, "<!DOCTYPE html><p>\xEF\xBF\xBD</p>");
}

TEST(Serve, AnswersFiveHundredWithoutAMainPage) {
  std::string packed = compress("body{}");
  assets::AssetTable t({{"/a.css", packed}}, {}, {});
  // The fallback itself is absent from this table, which leaves serve nothing to answer with. A
  // path that does exist is still served, as the last check shows.
  auto r = assets::serve(t, policy(), "/missing", counting(1));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.content_type, "text/plain");
  EXPECT_NE(r.header("Access-Control-Allow-Origin"), nullptr);
  EXPECT_EQ(r.header("Content-Security-Policy"), nullptr);
  EXPECT_EQ(assets::serve(t, policy(), "/a.css", counting(1)).status, 200);
}

TEST_F(AssetTableTest, AnswersFiveHundredWhenNoNonceCanBeMade) {
  // A page must not go out with missing or guessable nonces, so a failing source turns the whole
  // answer into an error that carries the source's message.
  assets::NonceSource broken = []() -> std::expected<std::uint64_t, std::string> {
    return std::unexpected("secure random source failed: test");
  };
  auto page = assets::serve(table_, policy(), "/", broken);
  EXPECT_EQ(page.status, 500);
  EXPECT_EQ(page.content_type, "text/plain");
  EXPECT_NE(page.body.find("secure random source failed"), std::string::npos);
  EXPECT_NE(page.header("Access-Control-Allow-Origin"), nullptr);
  // files that need no nonce are still served
  EXPECT_EQ(assets::serve(table_, policy(), "/favicon.ico", broken).status, 200);
}

TEST(Brotli, RoundTripsAndRefusesDamage) {
  std::string big;
  // The product peaks at 49,999 * 7919 = 395,942,081, which fits in an int. The remainders repeat
  // after 10,007 steps, so about 240 KB of text still compresses well.
  for (int i = 0; i < 50'000; ++i) big += std::to_string(i * 7919 % 10007) + ",";  // spans many output buffers
  std::string packed = compress(big);
  ASSERT_LT(packed.size(), big.size());
  EXPECT_EQ(assets::brotli_decompress(packed), big);
  EXPECT_EQ(assets::brotli_decompress(compress("")), "");

  auto truncated = assets::brotli_decompress(std::string_view(packed).substr(0, packed.size() / 2));
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error(), "truncated Brotli stream");
  // An empty text packs into a stream of at least one byte, so zero bytes are not a valid stream
  // and must be refused, unlike the packed empty text above.
  EXPECT_FALSE(assets::brotli_decompress(""));
  auto trailing = assets::brotli_decompress(packed + "junk");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error(), "bytes after the end of the Brotli stream");
  std::string flipped = packed;
  flipped[flipped.size() / 3] ^= 0x5A;
  auto damaged = assets::brotli_decompress(flipped);
  // Brotli carries no checksum, so a changed byte may still decode. The test accepts either an
  // error or a different text.
  EXPECT_TRUE(!damaged || *damaged != big);
}

TEST(SystemRandom, GivesEightFreshBytes) {
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 8; ++i) {
    auto n = assets::system_random_u64();
    ASSERT_TRUE(n) << n.error();
    seen.insert(*n);
  }
  // Eight random 64-bit values have 28 pairs, so a chance repeat is about 28 in 2^64. A repeat in
  // practice means a stuck source.
  EXPECT_EQ(seen.size(), 8u);
}

// --- the web UI compiled into this build -----------------------------------------------------------

// The program installs the generated table first thing; so do these tests (this program links it).
const assets::AssetTable& built_ui() {
  // Installing on each call lets either test run alone or in any order. It has to come before
  // embedded, which returns the table installed here.
  assets::install_embedded(assets::web_ui());
  return assets::embedded();
}

TEST(EmbeddedUi, HoldsThreePagesServedUnderThePolicy) {
  const auto& table = built_ui();
  const std::string base = app_manifest::manifest().csp_text();
  for (const char* page : {"/index.html", "/overlay.html", "/copilot.html"}) {
    ASSERT_TRUE(table.contains(page)) << page;
    // This form of serve takes no table or policy and works on the installed ones, so built_ui
    // must have run first.
    auto r = assets::serve(page);
    EXPECT_EQ(r.status, 200) << page;
    EXPECT_EQ(r.content_type, "text/html") << page;
    const std::string* csp = r.header("Content-Security-Policy");
    ASSERT_NE(csp, nullptr) << page;
    // the configured policy, with one style nonce (the one in the page) and the script hashes
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.body, m, std::regex(R"re(<style nonce="(\d+)">)re"))) << r.body;
    // The expected header is rebuilt from the nonce found in the body, which ties the policy to
    // the page actually sent.
    assets::PageSources added{{"'nonce-" + m[1].str() + "'"}, table.script_hashes(page)};
    EXPECT_EQ(*csp, assets::csp_header(app_manifest::manifest().csp, added)) << page;
    EXPECT_TRUE(std::regex_search(*csp, std::regex(R"re(style-src 'self' 'unsafe-inline' 'nonce-\d+'(;|$))re")))
        << *csp;
    // The comparison above trusts csp_header on both sides. Without script hashes the header can
    // also be checked independently, by inserting the nonce into the manifest's own policy text
    // right after the style sources.
    if (table.script_hashes(page).empty()) {
      std::string expected = base;
      std::string style = "style-src 'self' 'unsafe-inline'";
      expected.insert(expected.find(style) + style.size(), " " + added.style[0]);
      EXPECT_EQ(*csp, expected) << page;
    }
    EXPECT_EQ(r.body.find("__ZDV_"), std::string::npos) << page;
  }
}

TEST(EmbeddedUi, EveryEntryDecompressesAndPagesReferenceOnlyEmbeddedFiles) {
  const auto& table = built_ui();
  std::set<std::string> types;
  for (const auto& e : table.entries()) {
    auto bytes = table.get(e.path);
    ASSERT_TRUE(bytes) << e.path;
    std::string type = assets::media_type(e.path, *bytes);
    // Starting from the actual type means that files with other extensions pass unchecked. The
    // kinds below are pinned, which catches a file whose first bytes mislead the sniffer.
    std::string want = type;
    if (e.path.ends_with(".js")) want = "text/javascript";
    if (e.path.ends_with(".css")) want = "text/css";
    if (e.path.ends_with(".woff") || e.path.ends_with(".woff2")) want = "application/font-woff";
    if (e.path.ends_with(".html")) want = "text/html";
    if (e.path == "/favicon.ico") want = "image/vnd.microsoft.icon";
    EXPECT_EQ(type, want) << e.path;
    types.insert(type);
  }
  EXPECT_TRUE(types.contains("application/font-woff"));
  // Captures quoted src and href values that begin with a slash, which have the same form as table
  // keys. Full addresses with a scheme are not matched.
  std::regex ref(R"re((?:src|href)="(/[^"]+)")re");
  for (const char* page : {"/index.html", "/overlay.html", "/copilot.html"}) {
    // The regex iterator keeps positions inside this string, so it needs a named copy that
    // outlives the loop.
    std::string html = *table.get(page);
    int refs = 0;
    for (auto it = std::sregex_iterator(html.begin(), html.end(), ref); it != std::sregex_iterator(); ++it) {
      EXPECT_TRUE(table.contains((*it)[1].str())) << page << " names " << (*it)[1].str();
      ++refs;
    }
    // With no references found, the loop would pass without checking anything.
    EXPECT_GT(refs, 0) << page;
  }
}

}  // namespace
