/*
 * Checks the path from a display to an answer: choosing a monitor, shrinking and encoding its
 * picture within a byte budget, building the request and reading the reply. The first tests call
 * these steps directly on synthetic pictures and texts, with a second copy of the ladder's search
 * as the reference. The later ones put a memory backend in place of the operating system and a
 * local HTTP server in place of the service, then run the whole capture. The backend and the
 * service and capture settings outlive a single call, so they are set before a capture runs, and
 * the fixture clears the settings afterwards.
 */
#include "interviews/screen_capture.hpp"
#include "core/service_client.hpp"

#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "interviews/lanczos.hpp"
#include "app/lib.hpp"
#include "core/macos.hpp"
#include "support/headless_shell.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/os_memory.hpp"
#include "support/service_standin.hpp"

namespace {

using nlohmann::json;
using testing_support::LogCapture;

// ---- synthetic screens ------------------------------------------------------------------------------------

os::Image filled(std::uint32_t w, std::uint32_t h, auto pixel) {
  os::Image img{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
  // Pixels are asked for row by row, left to right. noise() draws from its generator inside the
  // callback, so this order is part of what a seed means: another order gives a different picture
  // and could move the golden widths and qualities below.
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &img.rgba[(std::size_t(y) * w + x) * 4];
      const std::array<std::uint8_t, 3> c = pixel(x, y);
      p[0] = c[0], p[1] = c[1], p[2] = c[2], p[3] = 255;
    }
  }
  return img;
}

// One colour throughout leaves the encoder almost nothing to store, so the first rung at the best
// quality already fits.
os::Image flat(std::uint32_t w, std::uint32_t h) {
  return filled(w, h, [](auto, auto) { return std::array<std::uint8_t, 3>{40, 44, 52}; });
}
os::Image gradient(std::uint32_t w, std::uint32_t h) {
  // The multiplication comes before the integer division, so each channel climbs in steps along
  // its axis: for a width of 1920, column 960 gives 127 and the last column 254.
  return filled(w, h, [&](std::uint32_t x, std::uint32_t y) {
    return std::array<std::uint8_t, 3>{std::uint8_t(x * 255 / w), std::uint8_t(y * 255 / h), 90};
  });
}
os::Image noise(std::uint32_t w, std::uint32_t h, unsigned seed) {
  std::mt19937 rng(seed);
  return filled(w, h, [&](auto, auto) {
    // One draw serves all three channels, from its lowest three bytes. Noise barely compresses,
    // which is what pushes the ladder down to narrow widths and low qualities.
    const auto v = rng();
    return std::array<std::uint8_t, 3>{std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16)};
  });
}
// Text-like: dark strokes on a light page, which is what a screen mostly shows.
os::Image page_of_text(std::uint32_t w, std::uint32_t h, unsigned seed) {
  std::mt19937 rng(seed);
  // The ink is drawn for the whole page up front, blank rows included, so where a stroke falls
  // depends on the seed and the size alone and not on the row pattern applied below.
  std::vector<std::uint8_t> ink(std::size_t(w) * h);
  for (auto& v : ink) v = (rng() % 5 == 0);
  return filled(w, h, [&](std::uint32_t x, std::uint32_t y) {
    // Rows come in groups of 27: 18 that may carry ink, then 9 blank ones. Rows 0 to 17 have y / 9
    // equal to 0 or 1, rows 18 to 26 have 2.
    const bool line = (y / 9) % 3 != 2;
    const std::uint8_t v = line && ink[std::size_t(y) * w + x] ? 30 : 235;
    return std::array<std::uint8_t, 3>{v, v, std::uint8_t(v + 10 > 255 ? 255 : v + 10)};
  });
}

// The ladder's rule, written out here on its own: widths in order, all qualities at a width before the
// next, the first JPEG within the budget, else the smallest (the earliest of equals).
screen_capture::EncodedScreenshot by_the_rule(const os::Image& img) {
  std::optional<screen_capture::EncodedScreenshot> best;
  for (std::uint32_t w : {1280u, 1120u, 960u, 840u, 720u, 640u}) {
    // A picture no wider than the rung is never enlarged but encoded at its own size. One 1000
    // pixels wide is therefore tried unchanged at 1280 and again at 1120, and first shrinks at
    // 960. The height keeps the proportions, rounded to the nearest pixel and held at 1 or more.
    const os::Image pic =
        img.width > w ? lanczos::resize(img, w, std::max<std::uint32_t>(1, std::uint32_t(std::lround(double(w) * img.height / img.width))))
                      : img;
    for (int q : {70, 60, 50, 40, 32, 25, 20}) {
      auto jpeg = screen_capture::encode_jpeg(pic, q);
      EXPECT_TRUE(jpeg);
      // The width reported is that of the picture encoded, not of the rung: an 800-pixel picture
      // that fits on the 1280 rung gives 800.
      if (jpeg->size() <= 45000) return {*jpeg, pic.width, q};
      // The strict comparison keeps the earliest of equal sizes, which matters when several rungs
      // encode the same unshrunk picture.
      if (!best || jpeg->size() < best->jpeg.size()) best = screen_capture::EncodedScreenshot{*jpeg, pic.width, q};
    }
  }
  return *best;
}

// ---- the ladder ---------------------------------------------------------------------------------------------

TEST(ScreenJpeg, TheLadderPicksTheWidestWidthThenTheBestQualityWithinTheBudget) {
  struct Case {
    std::string name;
    os::Image img;
    std::uint32_t width;  // golden: what the ladder settles on
    int quality;
  };
  // The noise strip and the taller noise are equally wide and differ in height. At 90 rows,
  // lowering the quality to 50 is enough; at 700 rows every quality at 1000, 960, 840 and 720 is
  // over the budget, and so are the first five at 640.
  const std::vector<Case> cases = {
      {"a flat screen smaller than every rung", flat(800, 600), 800, 70},
      {"a gradient wider than every rung", gradient(1920, 1080), 1280, 70},
      {"a page of text", page_of_text(1600, 1000, 7), 720, 20},
      {"a strip of noise 1000 wide, fitted at its own size", noise(1000, 90, 8), 1000, 50},
      {"noise 1000 wide, shrunk in the end", noise(1000, 700, 8), 640, 25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = screen_capture::encode_screen_jpeg(c.img);
    ASSERT_TRUE(got) << got.error();
    // Two separate checks: the rule pins the exact bytes, and the goldens pin the outcome, so a
    // change in the shared encoder or resizer that moves both sides alike still shows.
    const auto rule = by_the_rule(c.img);
    EXPECT_EQ(got->width, rule.width);
    EXPECT_EQ(got->quality, rule.quality);
    EXPECT_EQ(got->jpeg, rule.jpeg);
    EXPECT_EQ(got->width, c.width);
    EXPECT_EQ(got->quality, c.quality);
    EXPECT_LE(got->jpeg.size(), 45000u);
    // FF D8 is the marker that opens a JPEG stream.
    EXPECT_EQ(got->jpeg.substr(0, 2), "\xFF\xD8");
  }
}

// Nothing fits: the smallest of all 42 is sent.
TEST(ScreenJpeg, OverTheBudgetEverywhereGivesTheSmallest) {
  // At the last rung this is still 640 x 1280 pixels of noise, too much for 45000 bytes even at
  // quality 20. That combination has the fewest pixels and the coarsest quantisation, so it is the
  // smallest of the 42.
  const auto img = noise(1400, 2800, 9);
  auto got = screen_capture::encode_screen_jpeg(img);
  ASSERT_TRUE(got) << got.error();
  const auto rule = by_the_rule(img);
  EXPECT_GT(got->jpeg.size(), 45000u);
  EXPECT_EQ(got->width, rule.width);
  EXPECT_EQ(got->quality, rule.quality);
  EXPECT_EQ(got->jpeg.size(), rule.jpeg.size());
  EXPECT_EQ(got->width, 640u);
  EXPECT_EQ(got->quality, 20);
}

// Heights are rounded to the nearest pixel rather than cut, and never reach 0, since a picture
// without rows cannot be encoded. Encoder failures come back as error values with a common prefix,
// and the ladder passes them on instead of trying further rungs.
TEST(ScreenJpeg, HeightsAndEncoderFailures) {
  EXPECT_EQ(screen_capture::scaled_height(3840, 2160, 1280), 720u);
  EXPECT_EQ(screen_capture::scaled_height(1366, 768, 1280), 720u);  // 719.6
  EXPECT_EQ(screen_capture::scaled_height(2560, 1, 640), 1u);       // 0.25, held at 1
  EXPECT_EQ(screen_capture::scaled_height(1300, 13, 1280), 13u);    // 12.8
  auto empty = screen_capture::encode_jpeg(os::Image{}, 70);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().starts_with("JPEG encoding failed: ")) << empty.error();
  // A 2 x 2 picture needs 16 bytes of RGBA and this one has 3, so the size has to be compared with
  // the buffer before any pixel is read.
  auto failed = screen_capture::encode_screen_jpeg(os::Image{2, 2, {1, 2, 3}});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("JPEG encoding failed: ")) << failed.error();
  // a picture taller than the encoder takes: the library's own complaint comes through
  auto tall = screen_capture::encode_jpeg(os::Image{1, 70000, std::vector<std::uint8_t>(70000 * 4)}, 70);
  ASSERT_FALSE(tall);
  EXPECT_TRUE(tall.error().starts_with("JPEG encoding failed: ")) << tall.error();
  // Longer than the prefix alone, so some reason follows it.
  EXPECT_GT(tall.error().size(), std::string("JPEG encoding failed: ").size());
}

// ---- texts, bodies and replies ------------------------------------------------------------------------------

TEST(ScreenRequest, TextsAreCutByCharacters) {
  struct Case {
    std::string in;
    std::size_t n;
    std::string out;
  };
  // A character is a UTF-8 code point: two accented letters count as 2 and keep 4 bytes, and the
  // four-byte emoji counts as 1. The literal holding the emoji is split before the b because b is
  // a hex digit and would otherwise be read as part of the escape.
  for (const auto& c : std::vector<Case>{{"hello", 3, "hel"},
                                         {"hello", 5, "hello"},
                                         {"hello", 9, "hello"},
                                         {"", 4, ""},
                                         {"\xC3\xA9\xC3\xA8x", 2, "\xC3\xA9\xC3\xA8"},
                                         {"a\xF0\x9F\x98\x80" "b", 2, "a\xF0\x9F\x98\x80"},
                                         {"abc", 0, ""}}) {
    EXPECT_EQ(screen_capture::truncate_chars(c.in, c.n), c.out) << c.in;
  }
  std::string resume;
  for (int i = 0; i < 3000; ++i) resume += "\xC3\xA9";
  EXPECT_EQ(screen_capture::truncate_chars(resume, 2400).size(), 4800u);
}

TEST(ScreenRequest, TheBodyCarriesThePictureAndTheCutProfile) {
  std::string resume;
  for (int i = 0; i < 3000; ++i) resume += "\xC3\xA9";
  // Each text is longer than its limit, so every cut shows: 1300 to 1200, 3000 to 2400 and 1500 to
  // 1400, with the prompt going from 600 to 500. The résumé is made of two-byte letters, so its
  // 2400 characters take 4800 bytes. The mode keeps its spaces and capital.
  const screen_capture::Profile p{std::string(1300, 'a'), resume, std::string(1500, 'j'), " Technical "};
  const std::string body = screen_capture::request_body("\xFF\xD8jpeg", std::string(600, 'p'), p);
  auto j = json::parse(body);
  // A parsed json object iterates in sorted key order whatever the text had, so this list proves
  // which keys exist, not how they were written; the start of the raw body is compared separately.
  std::vector<std::string> keys;
  for (auto& [k, _] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"about_me", "image_base64", "job_description", "mode", "prompt", "resume"}));
  EXPECT_EQ(body.substr(0, 12), R"({"about_me":)");  // written in that order, compactly
  EXPECT_EQ(j["image_base64"], "/9hqcGVn");
  EXPECT_EQ(j["about_me"].get<std::string>().size(), 1200u);
  EXPECT_EQ(j["resume"].get<std::string>().size(), 4800u);
  EXPECT_EQ(j["job_description"].get<std::string>().size(), 1400u);
  EXPECT_EQ(j["prompt"].get<std::string>().size(), 500u);
  EXPECT_EQ(j["mode"], " Technical ");
  // characters, not bytes, in the estimate: 500 + 4 × ceil(6 / 3) + 1200 + 2400 + 1400 + 2048
  EXPECT_EQ(screen_capture::estimated_body(6, std::string(600, 'p'), p), 500u + 8 + 1200 + 2400 + 1400 + 2048);
  // Base64 turns each started group of three bytes into four characters: 7 bytes make 3 groups,
  // hence 12. The 2048 is added even when all the texts are empty.
  EXPECT_EQ(screen_capture::estimated_body(7, "", {}), 12u + 2048);
}

// An error text wins over an answer beside it, and an answer is trimmed but may be empty. A field
// of another type counts as absent, so a numeric error does not become an error message, and a
// JSON array has no fields at all.
TEST(ScreenRequest, RepliesAreReadWhateverTheirStatus) {
  struct Case {
    long status;
    std::string body;
    std::expected<std::string, std::string> want;
  };
  // The two-byte letter occupies bytes 200 and 201. A plain cut at 200 bytes would leave half of
  // it in the message, so the excerpt stops at 199.
  const std::string long_text = std::string(199, 'x') + "\xC3\xA9" + std::string(50, 'y');
  const std::vector<Case> cases = {
      {200, R"({"answer":"  use a hash map \n"})", "use a hash map"},
      {200, R"({"answer":""})", ""},
      {401, R"({"answer":"still answered"})", "still answered"},
      {500, R"({"error":"model busy","answer":"x"})", std::unexpected("VPS error: model busy")},
      {200, R"({"answer":42})", std::unexpected("No answer field in VPS response")},
      {200, R"({"error":7})", std::unexpected("No answer field in VPS response")},
      {200, R"(["answer"])", std::unexpected("No answer field in VPS response")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(screen_capture::read_reply(c.status, c.body), c.want) << c.body;
  }
  for (const auto& [status, body, shown] : std::vector<std::tuple<long, std::string, std::string>>{
           {502, "Bad gateway", "Bad gateway"},
           {200, long_text, std::string(199, 'x')},  // byte 200 falls inside the accented letter
           {200, std::string(300, 'z'), std::string(200, 'z')}}) {
    auto r = screen_capture::read_reply(status, body);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(fmt::format("VPS returned non-JSON (status {}): ", status))) << r.error();
    EXPECT_TRUE(r.error().ends_with(" — body: " + shown)) << r.error();
  }
}

// ---- displays -----------------------------------------------------------------------------------------------

TEST(ScreenMonitors, ListedForThePageAndChosenForACapture) {
  auto& mem = os::install_memory_backend();
  mem.screens.set_monitors({{.id = 3, .name = "DP-1", .x = 0, .y = 0, .width = 2560, .height = 1440, .primary = false},
                            {.id = 7, .name = "HDMI-1", .x = 2560, .y = 0, .width = 1920, .height = 1080, .primary = true}});
  auto list = screen_capture::list_monitors();
  ASSERT_TRUE(list) << list.error();
  // Parsing again sorts the keys, so this compares the contents only; the check on the first
  // monitor below covers the order in which they are written. The displayed name is built from the
  // id, not taken from the system's own name such as DP-1.
  json all = json::array();
  for (const auto& m : *list) all.push_back(json::parse(screen_capture::to_json(m).dump()));
  EXPECT_EQ(all.dump(), json::parse(R"([{"height":1440,"id":3,"is_primary":false,"name":"Display 3","width":2560},
                                        {"height":1080,"id":7,"is_primary":true,"name":"Display 7","width":1920}])")
                            .dump());
  EXPECT_EQ(screen_capture::to_json(list->front()).dump(),
            R"({"id":3,"name":"Display 3","width":2560,"height":1440,"is_primary":false})");

  // The fallbacks in turn: the id asked for, then the primary, then the first in the list, and
  // nothing only for an empty list.
  const std::vector<os::Monitor> two = {{.id = 3}, {.id = 7, .primary = true}};
  EXPECT_EQ(screen_capture::choose_monitor(two, 3)->id, 3u);
  EXPECT_EQ(screen_capture::choose_monitor(two, 9)->id, 7u);  // no such id: the primary
  EXPECT_EQ(screen_capture::choose_monitor({{.id = 4}, {.id = 5}}, 9)->id, 4u);  // no primary: the first
  EXPECT_FALSE(screen_capture::choose_monitor({}, 1));

  mem.screens.fail_monitors("no display");
  auto failed = screen_capture::list_monitors();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to enumerate monitors: no display");
}

// ---- the whole analysis against the stand-in -----------------------------------------------------------------

class ScreenAnalysis : public ::testing::Test {
 protected:
  void SetUp() override {
    mem = &os::install_memory_backend();
    service_client::configure(standin.origin());
    screen_capture::configure(screen_capture::Settings{std::chrono::milliseconds(5000)});
    token = standin.sign_in("ann@example.org", "ann-secret");
    ASSERT_FALSE(token.empty());
  }
  void TearDown() override {
    // Clears both settings, so a later test does not inherit the address of a server that is about
    // to stop.
    service_client::configure(std::nullopt);
    screen_capture::configure(std::nullopt);
  }
  json analyses() {
    httplib::Client client(standin.origin());
    auto r = client.Get("/_standin/screen-analyses");
    return r ? json::parse(r->body) : json();
  }
  testing_support::HeadlessShell shell;
  testing_support::StandInServer standin;
  os::MemoryBackend* mem = nullptr;
  std::string token;
};

TEST_F(ScreenAnalysis, TheChosenDisplayIsShrunkSentAndAnswered) {
  // The display asked for is not the primary, so a capture that ignored the id would show up in
  // the list of captures and in the picture's size.
  mem->screens.set_monitors({{.id = 1, .width = 640, .height = 480, .primary = true},
                             {.id = 2, .x = 640, .width = 1920, .height = 1200}});
  mem->screens.set_image(2, filled(1920, 1200, [](auto, auto) { return std::array<std::uint8_t, 3>{200, 200, 200}; }));
  ASSERT_TRUE(config::update([](config::Config& c) {
    c.interview_profile.about_me = "backend engineer";
    c.interview_answer_mode = "technical";
    return std::expected<void, std::string>{};
  }));
  LogCapture log;
  auto answer = lib::call("capture_and_analyze_screen",
                          {{"monitorId", 2}, {"email", "ann@example.org"}, {"token", token}, {"prompt", "what is this?"}},
                          {"copilot-3"});
  ASSERT_TRUE(answer) << answer.error();
  // a flat grey of 200 comes back within a step of it from the JPEG
  EXPECT_TRUE(answer->get<std::string>().starts_with("The stand-in received a 1280 x 800 picture with a mean brightness of 20"))
      << *answer;
  EXPECT_TRUE(answer->get<std::string>().ends_with(" out of 255. It is a stand-in: nothing more was read from the picture."));
  EXPECT_EQ(mem->screens.captures(), std::vector<std::uint32_t>{2});
  auto seen = analyses();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["prompt"], "what is this?");
  EXPECT_EQ(seen[0]["mode"], "technical");
  EXPECT_EQ(seen[0]["interview_session"], "");
  EXPECT_LE(seen[0]["bytes"].get<std::size_t>(), 45000u);
  const auto lines = log.lines_with("[screen]");
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "[screen] capturing monitor id=2 primary=false (1920x1200)");
  EXPECT_TRUE(lines[1].starts_with("[screen] encoded ")) << lines[1];
  EXPECT_NE(lines[1].find("(q70, width=1280)"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("budget=85000 bytes"), std::string::npos) << lines[1];
  // The reply is the answer wrapped as {"answer":…}: ten characters before the value and one after
  // it make the 11, and dump() already counts the quotes and escapes of the value itself.
  EXPECT_EQ(lines[2], "[screen] VPS status=200 body_len=" + std::to_string(answer->dump().size() + 11));
  EXPECT_EQ(lines[3], "[screen] received answer from VPS");

  // an id that matches nothing analyses the primary
  ASSERT_TRUE(lib::call("capture_and_analyze_screen", {{"monitorId", 99}, {"email", "ann@example.org"}, {"token", token}},
                        {"copilot"}));
  // The backend keeps adding to its list, so the first capture is still there. The prompt left out
  // of this call reaches the service as an empty text.
  EXPECT_EQ(mem->screens.captures(), (std::vector<std::uint32_t>{2, 1}));
  EXPECT_EQ(analyses()[1]["width"], 640);
  EXPECT_EQ(analyses()[1]["prompt"], "");
}

TEST_F(ScreenAnalysis, FailuresInTheOrderTheyCanHappen) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string email, token;
    std::string want;  // the error, or its start when it ends in "…"
  };
  const std::string t = token;
  // The rows follow the order of the checks. The first also lacks a token, yet reports the
  // permission, which shows that permission is tested before credentials.
  const std::vector<Case> cases = {
      {"no screen permission", [&] { mem->permissions.set(os::Permission::screen, os::Access::denied); }, "a@b.c", "",
       "the permission's own text"},
      {"not signed in", [] {}, "", t, "Missing credentials — not signed in"},
      {"no token", [] {}, "ann@example.org", "", "Missing credentials — not signed in"},
      {"enumeration fails", [&] { mem->screens.fail_monitors("gone"); }, "ann@example.org", t,
       "Monitor enumeration failed: gone"},
      {"no display", [&] { mem->screens.set_monitors({}); }, "ann@example.org", t, "No monitors available to capture"},
      {"capture fails", [&] { mem->screens.fail_capture("unreadable"); }, "ann@example.org", t,
       "Screen capture failed: unreadable"},
      {"nothing listens", [&] {
         service_client::configure(fmt::format("http://127.0.0.1:{}", testing_support::closed_port()));
         screen_capture::configure(screen_capture::Settings{std::chrono::milliseconds(2000)});
       },
       "ann@example.org", t, "VPS request failed: …"},
      {"a token of someone else", [] {}, "bob@example.org", t, "VPS error: Unauthorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new backend for each case, since a denied permission or a failing capture would otherwise
    // carry over to the next. It must be stored in mem before arrange() runs, because the lambdas
    // look mem up when they are called.
    mem = &os::install_memory_backend();
    service_client::configure(standin.origin());
    screen_capture::configure(screen_capture::Settings{std::chrono::milliseconds(5000)});
    c.arrange();
    auto r = screen_capture::capture_and_analyze_screen({1, c.email, c.token, std::nullopt});
    ASSERT_FALSE(r);
    if (c.want == "the permission's own text") {
      // Asked while the permission is still denied, so both sides give the text for the same
      // state.
      EXPECT_EQ(r.error(), macos::require_screen().error());
    } else if (c.want.ends_with("…")) {
      // The ellipsis takes three bytes in UTF-8, hence the 3 cut off the end.
      EXPECT_TRUE(r.error().starts_with(c.want.substr(0, c.want.size() - 3))) << r.error();
    } else {
      EXPECT_EQ(r.error(), c.want);
    }
  }
}

// The service's reply is judged by its body alone; an unauthorised status is no expiry here.
TEST_F(ScreenAnalysis, AnUnauthorisedStatusWithAnAnswerIsAnAnswer) {
  testing_support::LoopbackServer peer;
  json headers;
  peer.server().Post("/api/copilot/screen-analyze", [&](const httplib::Request& req, httplib::Response& res) {
    // Filled in while the request is being served, so it is complete once the capture has
    // returned. A missing header reads as an empty text, so the empty session below stands for
    // absent as well as blank.
    headers = {{"email", req.get_header_value("X-Email")},
               {"token", req.get_header_value("X-Token")},
               {"session", req.get_header_value("X-Interview-Session")},
               {"type", req.get_header_value("Content-Type")}};
    res.status = 401;
    res.set_content(R"({"answer":" fine "})", "application/json");
  });
  peer.start();
  service_client::configure(peer.url());
  screen_capture::configure(screen_capture::Settings{std::chrono::milliseconds(5000)});
  auto r = screen_capture::capture_and_analyze_screen({1, "ann@example.org", "tok", std::nullopt});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "fine");
  EXPECT_EQ(headers.dump(), json({{"email", "ann@example.org"},
                                  {"token", "tok"},
                                  {"session", ""},
                                  {"type", "application/json"}})
                                .dump());
  // The shell would have recorded the event, so an empty list shows that the 401 did not end the
  // session.
  EXPECT_TRUE(shell.events_named("interview-session-expired").empty());
}

}  // namespace
