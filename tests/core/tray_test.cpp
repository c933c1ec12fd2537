// The tray: its menu texts, update statuses, the recording dot, and what its menu and setters ask of the
// shell (HeadlessShell stands in for the GTK tray).

#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <filesystem>

#include "app/lib.hpp"
#include "shell/icons.hpp"
#include "support/headless_shell.hpp"
#include "core/tray.hpp"

namespace {

using testing_support::HeadlessShell;

// Builds an image of a single colour: 4 bytes per pixel in RGBA order, row after row without
// padding.
os::Image solid(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> px) {
  os::Image img{w, h, {}};
  for (std::uint32_t i = 0; i < w * h; ++i) img.rgba.insert(img.rgba.end(), px.begin(), px.end());
  return img;
}

// Pixel (25, 25) of an image 32 wide starts at byte (25 * 32 + 25) * 4 = 3300. The coordinates are
// not checked, so they must lie inside the image.
std::array<std::uint8_t, 4> pixel(const os::Image& img, int x, int y) {
  const auto* p = &img.rgba[(static_cast<size_t>(y) * img.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

constexpr std::array<std::uint8_t, 4> OUTLINE{28, 29, 33, 255};
constexpr std::array<std::uint8_t, 4> FILL{239, 68, 68, 255};
// The background differs from both dot colours in its alpha as well as in its hue, so an untouched
// pixel cannot be taken for a painted one.
constexpr std::array<std::uint8_t, 4> BLUE{0, 0, 200, 128};

TEST(TrayMenu, ListsTheTenEntriesWithTheirTextsAndStates) {
  auto items = tray::menu_items("2.7.1");
  ASSERT_EQ(items.size(), 10u);
  const std::vector<std::tuple<std::string, std::string, bool>> expected = {
      {"tray-open", "Open Zandorvine", true},
      {"tray-ovik", "Dictation", true},
      {"tray-belvane", "Meetings", true},
      {"tray-settings", "Settings", true},
      {"", "", true},
      {"tray-version", "Zandorvine v2.7.1", false},
      {"tray-update-status", "Updates not checked yet", false},
      {"tray-check-updates", "Check for updates", true},
      {"", "", true},
      {"tray-quit", "Quit Zandorvine", true},
  };
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(items[i].id, std::get<0>(expected[i]));
    // A separator is known by its empty id, which the line above has already compared; its text
    // and state do not matter.
    if (items[i].separator()) continue;
    EXPECT_EQ(items[i].text, std::get<1>(expected[i]));
    EXPECT_EQ(items[i].enabled, std::get<2>(expected[i]));
  }
  // Entry 5 is the version line. A pre-release and build suffix must pass into it unchanged.
  EXPECT_EQ(tray::menu_items("1.0.0-rc.1+exp.7")[5].text, "Zandorvine v1.0.0-rc.1+exp.7");
}

TEST(TrayMenu, EachUpdateStatusHasItsText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"checking", "Checking for updates…"},
      {"available", "An update is available"},
      {"up_to_date", "Latest version (checked)"},
      {"unavailable", "No update published for this platform"},
      {"error", "Update check failed — try again"},
      {"downloading", "Downloading update…"},
      {"ready", "Update ready — restart from Zandorvine"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(tray::update_status_text(status), text) << status;
  // Names match exactly: another case, an empty name or a trailing space finds nothing, and the
  // result is then empty rather than some default text.
  for (auto bad : {"paused", "Ready", "", "ready "}) EXPECT_FALSE(tray::update_status_text(bad)) << bad;
}

TEST(RecordingDot, GeometryTouchesTheBottomRightCorner) {
  struct Case {
    int w, h, cx, cy, r;
  };
  // The centre is the side minus r minus 1, so the circle ends on the last column and row: 32 - 6
  // - 1 = 25, and 25 + 6 = 31. At 8 × 8 the radius is still 4, so the circle runs over the left
  // and top edges (3 - 4 = -1) and drawing has to clip it. At 40 × 24 the radius is less than at
  // 32 × 32, so the width alone does not set it.
  for (auto c : {Case{32, 32, 25, 25, 6}, Case{16, 16, 11, 11, 4}, Case{64, 64, 51, 51, 12}, Case{8, 8, 3, 3, 4},
                 Case{40, 24, 35, 19, 4}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    auto d = tray::dot_geometry(c.w, c.h);
    EXPECT_EQ(d.cx, c.cx);
    EXPECT_EQ(d.cy, c.cy);
    EXPECT_EQ(d.r, c.r);
  }
}

TEST(RecordingDot, PaintsOutlineAndFillWithoutBlendingAndLeavesTheRest) {
  auto img = solid(32, 32, BLUE);
  tray::draw_recording_dot(img);
  EXPECT_EQ(pixel(img, 25, 25), FILL);          // centre
  // The outline is the ring of pixels whose squared distance from the centre is over 25 and at
  // most 36.
  EXPECT_EQ(pixel(img, 25 + 6, 25), OUTLINE);   // on the radius
  EXPECT_EQ(pixel(img, 25, 25 - 6), OUTLINE);
  EXPECT_EQ(pixel(img, 25 + 5, 25), FILL);      // (r-1)^2 = 25 is still fill
  EXPECT_EQ(pixel(img, 25 + 5, 25 + 4), BLUE);  // 25 + 16 > 36: outside
  EXPECT_EQ(pixel(img, 0, 0), BLUE);
  // Seven pixels left of the centre, 49 > 36: the first pixel outside the dot on that row.
  EXPECT_EQ(pixel(img, 18, 25), BLUE);
  // Counting over the whole image also catches a stray pixel far from the dot. The number must
  // equal that of the grid points within distance 6 of the centre, and none of these is cut off,
  // since 25 + 6 = 31 is still inside.
  int changed = 0;
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) changed += pixel(img, x, y) != BLUE;
  int expected = 0;
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) expected += (x - 25) * (x - 25) + (y - 25) * (y - 25) <= 36;
  EXPECT_EQ(changed, expected);
}

TEST(RecordingDot, LeavesAnImageWithTooFewBytesAlone) {
  // 32 × 32 pixels need 4096 bytes and there are only 10. Drawing by the declared size would write
  // past the end of the vector.
  os::Image broken{32, 32, std::vector<std::uint8_t>(10, 7)};
  tray::draw_recording_dot(broken);
  EXPECT_EQ(broken.rgba, std::vector<std::uint8_t>(10, 7));
}

// The tray is built once per process (its image slots keep their first image), so one fixture builds it
// against a resource folder with a real 32 × 32 PNG and every test uses that tray.
class Tray : public ::testing::Test {
 protected:
  // Runs once before the first test of the fixture, so the PNG is in place when setup_tray() is
  // first given the folder.
  static void SetUpTestSuite() {
    resources_ = std::filesystem::temp_directory_path() / "zdv-tray-resources";
    std::filesystem::create_directories(resources_ / "icons");
    auto green = solid(32, 32, {10, 200, 10, 255});
    // The pixbuf uses the vector's bytes without copying them, so green must outlive pb; the null
    // destroy function leaves the memory to the vector. The row stride is 32 * 4 = 128 bytes.
    GdkPixbuf* pb = gdk_pixbuf_new_from_data(green.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 128, nullptr,
                                             nullptr);
    // The first null declines error details, the second ends the list of save options.
    ASSERT_TRUE(gdk_pixbuf_save(pb, (resources_ / "icons/32x32.png").c_str(), "png", nullptr, nullptr));
    g_object_unref(pb);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(resources_); }

  // Each test has its own shell with a hidden main window, and setup_tray() is called again for
  // that shell.
  void SetUp() override {
    shell.add_window({.label = "main", .width = 1240, .height = 800, .visible = false});
    ASSERT_TRUE(tray::setup_tray(resources_.string(), shell::default_window_icon()));
  }

  static inline std::filesystem::path resources_;
  HeadlessShell shell;
};

TEST_F(Tray, IsBuiltIdleWithTheMenuAndTheFallbackIconWhenNoIcoExists) {
  auto t = shell.tray("zdv-tray");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->tooltip, "Zandorvine");
  EXPECT_EQ(t->icon, shell::default_window_icon());  // no icons/icon.ico: the default window icon
  EXPECT_EQ(t->spec.menu.size(), 10u);
  EXPECT_EQ(t->item_texts.at("tray-update-status"), "Updates not checked yet");
  // the recording image is the PNG with the dot
  auto rec = tray::recording_icon();
  ASSERT_TRUE(rec);
  EXPECT_EQ(pixel(*rec, 25, 25), FILL);
  // (2, 2) is far outside the dot, so it shows that the green of the PNG was kept.
  EXPECT_EQ(pixel(*rec, 2, 2), (std::array<std::uint8_t, 4>{10, 200, 10, 255}));
}

TEST_F(Tray, RecordingStateSwitchesImageAndTooltipAndBack) {
  tray::set_recording_state(true);
  auto t = shell.tray("zdv-tray");
  EXPECT_EQ(t->tooltip, "Zandorvine — recording…");
  EXPECT_EQ(t->icon, *tray::recording_icon());
  tray::set_recording_state(false);
  // Looked up again after the change, so the check does not depend on whether the earlier t
  // follows the tray.
  t = shell.tray("zdv-tray");
  EXPECT_EQ(t->tooltip, "Zandorvine");
  EXPECT_EQ(t->icon, *tray::idle_icon());
}

TEST_F(Tray, UpdateStatusChangesOnlyItsLineAndRefusesUnknownNames) {
  ASSERT_TRUE(tray::set_tray_update_status("ready"));
  EXPECT_EQ(shell.tray("zdv-tray")->item_texts.at("tray-update-status"), "Update ready — restart from Zandorvine");
  // An unknown name gives an error that quotes it, and the line keeps the text it had.
  auto r = tray::set_tray_update_status("paused");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("\"paused\""), std::string::npos);
  EXPECT_EQ(shell.tray("zdv-tray")->item_texts.at("tray-update-status"), "Update ready — restart from Zandorvine");
  // through the command: main only
  EXPECT_TRUE(lib::call("set_tray_update_status", {{"status", "checking"}}, {"main"}));
  EXPECT_EQ(shell.tray("zdv-tray")->item_texts.at("tray-update-status"), "Checking for updates…");
  // The last argument names the calling window. The refused call uses a valid status, so only the
  // window can be the reason, and the text set by the accepted call must stay.
  auto refused = lib::call("set_tray_update_status", {{"status", "error"}}, {"copilot"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), lib::WINDOW_REFUSED);
  EXPECT_EQ(shell.tray("zdv-tray")->item_texts.at("tray-update-status"), "Checking for updates…");
}

TEST_F(Tray, NavigationItemsBringMainBackThenTellThePages) {
  shell.minimize("main");
  shell.click_tray_item("zdv-tray", "tray-settings");
  auto main = shell.window("main");
  EXPECT_TRUE(main->visible);
  EXPECT_TRUE(main->focused);
  EXPECT_FALSE(main->minimized);
  auto calls = shell.calls();
  // Gives the place of the first matching call, or the end when there is none. The order checks
  // alone therefore do not prove that a call took place; the window state checked above does that.
  auto at = [&](const std::string& c) { return std::find(calls.begin(), calls.end(), c) - calls.begin(); };
  EXPECT_LT(at("show main"), at("focus main"));
  EXPECT_LT(at("focus main"), at("unminimize main"));
  auto nav = shell.events_named("tray-navigate");
  ASSERT_EQ(nav.size(), 1u);
  EXPECT_EQ(nav[0].target, "*");
  EXPECT_EQ(nav[0].payload, "settings");

  shell.click_tray_item("zdv-tray", "tray-ovik");
  shell.click_tray_item("zdv-tray", "tray-belvane");
  shell.click_tray_item("zdv-tray", "tray-check-updates");
  // events_named() returns all events since the start of the test, so the one from the settings
  // click is still at index 0. The update check is not among them: it has an event name of its own
  // and a null payload.
  nav = shell.events_named("tray-navigate");
  ASSERT_EQ(nav.size(), 3u);
  EXPECT_EQ(nav[1].payload, "ovik");
  EXPECT_EQ(nav[2].payload, "belvane");
  auto check = shell.events_named("tray-check-updates");
  ASSERT_EQ(check.size(), 1u);
  EXPECT_TRUE(check[0].payload.is_null());
  EXPECT_FALSE(shell.exit_code());
}

TEST_F(Tray, DisabledItemsDoNothingAndQuitEndsWithZero) {
  // Counted after SetUp(), so calls made while the tray was built do not matter.
  const auto before = shell.calls().size();
  shell.click_tray_item("zdv-tray", "tray-version");
  shell.click_tray_item("zdv-tray", "tray-update-status");
  EXPECT_EQ(shell.calls().size(), before);
  EXPECT_TRUE(shell.events().empty());
  shell.click_tray_item("zdv-tray", "tray-quit");
  // The exit code is empty until something quits, as the navigation test checks, so a 0 here also
  // proves that the quit took place.
  EXPECT_EQ(shell.exit_code(), 0);
}

TEST(TrayWithoutMain, NavigationEmitsNothing) {
  // This shell has no main window, and handle_menu() is called directly instead of through a
  // click. With no window to bring back, neither the navigation nor the update check may emit its
  // event.
  HeadlessShell shell;
  tray::handle_menu("tray-settings");
  tray::handle_menu("tray-check-updates");
  EXPECT_TRUE(shell.events().empty());
}

}  // namespace
