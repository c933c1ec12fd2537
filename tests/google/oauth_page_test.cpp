// The loopback result page: escaping, the placeholders and their order, the embedded fonts, and the
// pages rendered by headless Chromium in the light and the dark appearance, offline (screenshots in
// <build>/oauth-pages/).

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "google/oauth_page.hpp"

namespace {

namespace fs = std::filesystem;

// Counts matches that don't overlap, since the search resumes after the end of each one: "aa" is
// found twice in "aaaa". The text to find must not be empty, or the search would stay at the same
// position forever.
std::size_t count(const std::string& s, const std::string& what) {
  std::size_t n = 0;
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size())) ++n;
  return n;
}

// If the ampersand were replaced after the others, the entities just written would be escaped
// again, and "<" would end up as "&amp;lt;".
TEST(OauthPage, EscapesTheFiveCharactersAmpersandFirst) {
  EXPECT_EQ(oauth_page::escape(R"(<a href="x">Tom & Jerry's</a>)"),
            "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;");
  // Input that already looks like an entity gets no special treatment, so the reader sees the
  // literal text "&lt;".
  EXPECT_EQ(oauth_page::escape("&lt;"), "&amp;lt;");
  // The dash takes several bytes in UTF-8, and they must pass through unchanged.
  EXPECT_EQ(oauth_page::escape("plain — text"), "plain — text");
}

TEST(OauthPage, FillsEveryPlaceholder) {
  const std::string page = oauth_page::render("It's done", "A <tag>", "&lt; stays text");
  // No opening braces may remain, which catches a placeholder that render doesn't fill.
  EXPECT_EQ(page.find("{{"), std::string::npos);
  EXPECT_TRUE(page.starts_with("<!doctype html>\n<html lang=\"en\">"));
  EXPECT_NE(page.find("<title>Zandorvine — It&#39;s done</title>"), std::string::npos);
  EXPECT_NE(page.find("<h1 id=\"title\">It&#39;s done</h1>"), std::string::npos);
  EXPECT_NE(page.find("<p class=\"tag\" id=\"tag\">A &lt;tag&gt;</p>"), std::string::npos);
  EXPECT_NE(page.find("<p id=\"msg\">&amp;lt; stays text</p>"), std::string::npos);
  EXPECT_NE(page.find("aria-label=\"Zandorvine symbol\""), std::string::npos);
  EXPECT_NE(page.find("role=\"status\""), std::string::npos);
  EXPECT_EQ(page.find("<script>"), std::string::npos) << "no script: nothing where it stood";
  // The bounds follow from the fonts: base64 turns 22588 and 19580 bytes into 30120 and 26108
  // characters, 56228 together. A page missing either font falls below the lower bound, and the
  // upper one leaves under 9000 characters for everything else.
  EXPECT_GT(page.size(), 55000u);
  EXPECT_LT(page.size(), 65000u);
}

// Browsers don't decode entities inside a script element, so escaping the "<" would break the
// code. An empty script differs from none: the three-argument call leaves no element at all.
TEST(OauthPage, AScriptGoesInAsItIsAndAnEmptyOneGivesAnEmptyElement) {
  EXPECT_NE(oauth_page::render("t", "g", "m", "if (a < b) go();").find("<script>if (a < b) go();</script>"),
            std::string::npos);
  const std::string empty = oauth_page::render("t", "g", "m", "");
  EXPECT_EQ(count(empty, "<script></script>"), 1u);
}

TEST(OauthPage, CarriesBothFontsAsData) {
  // The exact sizes pin the embedded files, so replacing a font means updating these numbers and
  // perhaps the page size bounds above.
  EXPECT_EQ(oauth_page::sans_font().size(), 22588u);
  EXPECT_EQ(oauth_page::serif_font().size(), 19580u);
  EXPECT_TRUE(oauth_page::sans_font().starts_with("wOF2"));
  EXPECT_TRUE(oauth_page::serif_font().starts_with("wOF2"));
  const std::string page = oauth_page::render("t", "g", "m");
  EXPECT_EQ(count(page, "src:url(data:font/woff2;base64,d09GMg"), 2u);
  EXPECT_NE(page.find("font-family:'IBM Plex Serif'"), std::string::npos);
  EXPECT_NE(page.find("@media (prefers-color-scheme: light)"), std::string::npos);
}

// The three pages the servers send, in Chromium, light and dark, with the network cut off.
TEST(OauthPage, RendersInChromiumLightAndDarkWithItsOwnFonts) {
  // The path is made absolute because it is handed to another process. Clearing the directory
  // first keeps screenshots of an earlier run from satisfying the size check below.
  const fs::path dir = fs::absolute("oauth-pages");
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::pair<const char*, std::string> pages[] = {
      {"sign-in-landing.html",
       oauth_page::render("Connecting to Zandorvine…", "Google sign-in", "This tab will update in a moment.")},
      {"calendar-connected.html",
       oauth_page::render("Return to Zandorvine", "Google Calendar",
                          "You can close this tab. Zandorvine is finishing your calendar connection.")},
      {"calendar-failed.html", oauth_page::render("Calendar connection failed", "Google Calendar",
                                                  "Return to Zandorvine and try connecting your calendar again.")},
  };
  // Each stream is a temporary that closes at the end of its statement, so the pages are fully on
  // disk before node starts.
  for (const auto& [name, html] : pages) std::ofstream(dir / name) << html;

  const char* src = std::getenv("ZDV_SOURCE_DIR");
  // Error output is merged into the same pipe, so a message from node or the script turns up in
  // the failure text.
  const std::string command =
      "node '" + std::string(src ? src : ".") + "/tests/oauth_pages.mjs' render '" + dir.string() + "' 2>&1";
  std::string out;
  // If the pipe can't be opened, the output stays empty and the final count fails the test.
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  std::istringstream lines(out);
  int seen = 0;
  for (std::string line; std::getline(lines, line);) {
    // The script reports one JSON object per line. With exceptions turned off, a line that isn't
    // JSON gives a discarded value, and the assertion then prints the whole output.
    auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << out;
    const bool light = j["scheme"] == "light";
    const std::string what = j["page"].get<std::string>() + " " + j["scheme"].get<std::string>();
    EXPECT_TRUE(j["sans"].get<bool>()) << what;
    EXPECT_TRUE(j["serif"].get<bool>()) << what;
    EXPECT_EQ(j["background"], light ? "rgb(250, 250, 246)" : "rgb(42, 42, 40)") << what;
    EXPECT_EQ(j["ink"], light ? "rgb(30, 31, 26)" : "rgb(239, 239, 234)") << what;
    EXPECT_EQ(j["headingFont"], "\"IBM Plex Serif\", Georgia, serif") << what;
    // The screenshot is named after the page without its five-character ".html":
    // calendar-failed.html in light gives calendar-failed-light.png. The size limit rules out an
    // empty or barely started file.
    EXPECT_TRUE(fs::file_size(dir / (j["page"].get<std::string>().substr(0, j["page"].get<std::string>().size() - 5) +
                                     "-" + j["scheme"].get<std::string>() + ".png")) > 1000)
        << what;
    ++seen;
  }
  // Three pages in two appearances make six reports. Without this count, a run that printed
  // nothing would pass.
  EXPECT_EQ(seen, 6) << out;
}

}  // namespace
