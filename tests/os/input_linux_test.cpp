// The X11 input facilities against a private Xvfb: global shortcuts (grabs with their NumLock and
// CapsLock variants, key repeats, release order, a chord another client holds), XTest keystrokes, the
// GTK clipboard on its own main loop, and the RandR monitor list.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gtk/gtk.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "dictation/clipboard.hpp"
#include "os/linux.hpp"
#include "support/headless_shell.hpp"
#include "support/log_capture.hpp"
#include "support/os_memory.hpp"
#include "support/x_server.hpp"

// Xlib must be told about threads before its first call: the facilities and the test use it from
// several threads.
static const bool threads_ready = XInitThreads() != 0;

// GTK keeps what it builds for the life of the process on purpose.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libfontconfig.so\n"
         "leak:libX11.so\n";
}

namespace {

using namespace std::chrono_literals;
using testing_support::XServer;

struct Seen {
  std::uint32_t id;
  os::KeyState state;
  bool operator==(const Seen&) const = default;
};

class Events {
 public:
  void add(std::uint32_t id, os::KeyState s) {
    std::lock_guard lock(mu_);
    seen_.push_back({id, s});
    cv_.notify_all();
  }
  // Waits (with a guard against hanging) until n events arrived; answers them.
  std::vector<Seen> wait(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return seen_.size() >= n; });
    return seen_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
};

class X11Input : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(threads_ready);
    auto x = XServer::start();
    if (!x) GTEST_SKIP() << x.error();
    server = x.value().release();
    dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
  }
  static void TearDownTestSuite() {
    if (dpy) XCloseDisplay(dpy);
    dpy = nullptr;
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    if (!server) GTEST_SKIP();
    shortcuts = os::make_x11_shortcuts();
    ASSERT_TRUE(shortcuts->open());
    shortcuts->set_handler([this](std::uint32_t id, os::KeyState s) { events.add(id, s); });
  }

  static os::Chord chord(std::string_view text) { return *os::parse_chord(text); }

  // Raw XTest key events on the test's own connection, by keysym; "+" presses, "-" releases.
  static void keys(std::initializer_list<std::pair<char, KeySym>> steps) {
    for (auto [dir, sym] : steps) XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, sym), dir == '+', CurrentTime);
    XSync(dpy, False);
  }

  // A chord that is registered afterwards and typed: once its events arrive, everything typed before
  // has been delivered (or dropped) as well.
  std::vector<Seen> settle(std::size_t before) {
    const auto marker = chord("Control+Shift+F8");
    EXPECT_TRUE(shortcuts->register_chord(marker));
    keys({{'+', XK_Control_L}, {'+', XK_Shift_L}, {'+', XK_F8}, {'-', XK_F8}, {'-', XK_Shift_L}, {'-', XK_Control_L}});
    auto seen = events.wait(before + 2);
    EXPECT_TRUE(shortcuts->unregister_chord(marker));
    EXPECT_GE(seen.size(), 2u);
    if (seen.size() < 2) return seen;
    EXPECT_EQ(seen.back(), (Seen{marker.id(), os::KeyState::released}));
    seen.resize(seen.size() - 2);
    return seen;
  }

  static inline XServer* server = nullptr;
  static inline Display* dpy = nullptr;
  std::unique_ptr<os::Shortcuts> shortcuts;
  Events events;
};

TEST_F(X11Input, AGrabbedChordTypedThroughXTestGivesOnePressAndOneRelease) {
  const auto c = chord("Control+Shift+Space");
  ASSERT_TRUE(shortcuts->register_chord(c));
  auto keys_facility = os::make_xtest_keys();
  ASSERT_TRUE(keys_facility->send("Control+Shift+Space"));
  EXPECT_EQ(events.wait(2), (std::vector<Seen>{{c.id(), os::KeyState::pressed}, {c.id(), os::KeyState::released}}));
  ASSERT_TRUE(shortcuts->register_chord(c)) << "registering again is harmless";
}

TEST_F(X11Input, KeyRepeatsOfAHeldChordAreDropped) {
  const auto c = chord("Control+Shift+Space");
  ASSERT_TRUE(shortcuts->register_chord(c));
  keys({{'+', XK_Control_L}, {'+', XK_Shift_L}, {'+', XK_space}, {'+', XK_space}, {'+', XK_space}, {'+', XK_space},
        {'-', XK_space}, {'-', XK_Shift_L}, {'-', XK_Control_L}});
  EXPECT_EQ(settle(2), (std::vector<Seen>{{c.id(), os::KeyState::pressed}, {c.id(), os::KeyState::released}}));
}

TEST_F(X11Input, TheReleaseCountsWhateverModifiersAreUpAlready) {
  const auto c = chord("Control+Shift+Space");
  ASSERT_TRUE(shortcuts->register_chord(c));
  keys({{'+', XK_Control_L}, {'+', XK_Shift_L}, {'+', XK_space}, {'-', XK_Control_L}, {'-', XK_Shift_L},
        {'-', XK_space}});
  EXPECT_EQ(settle(2), (std::vector<Seen>{{c.id(), os::KeyState::pressed}, {c.id(), os::KeyState::released}}));
}

TEST_F(X11Input, NumLockAndCapsLockDoNotHideTheChord) {
  const auto c = chord("Control+Shift+Space");
  ASSERT_TRUE(shortcuts->register_chord(c));
  auto keys_facility = os::make_xtest_keys();
  for (KeySym lock : {XK_Num_Lock, XK_Caps_Lock}) {
    SCOPED_TRACE(XKeysymToString(lock));
    events.clear();
    keys({{'+', lock}, {'-', lock}});  // on
    ASSERT_TRUE(keys_facility->send("Control+Shift+Space"));
    EXPECT_EQ(events.wait(2), (std::vector<Seen>{{c.id(), os::KeyState::pressed}, {c.id(), os::KeyState::released}}));
    keys({{'+', lock}, {'-', lock}});  // off again
  }
}

TEST_F(X11Input, OtherChordsAndExtraModifiersAreNotTaken) {
  const auto c = chord("Control+Shift+Space");
  ASSERT_TRUE(shortcuts->register_chord(c));
  keys({{'+', XK_Control_L}, {'+', XK_space}, {'-', XK_space}, {'-', XK_Control_L}});  // Control+Space
  keys({{'+', XK_Control_L}, {'+', XK_Alt_L}, {'+', XK_Shift_L}, {'+', XK_space}, {'-', XK_space}, {'-', XK_Shift_L},
        {'-', XK_Alt_L}, {'-', XK_Control_L}});  // Control+Alt+Shift+Space
  EXPECT_TRUE(settle(0).empty());
}

TEST_F(X11Input, AChordAnotherClientHoldsCannotBeRegisteredUntilItLetsGo) {
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  const KeyCode f9 = XKeysymToKeycode(other, XK_F9);
  XGrabKey(other, f9, Mod1Mask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  const auto c = chord("Alt+F9");
  auto r = shortcuts->register_chord(c);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("register"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("Alt+F9"), std::string::npos) << r.error();
  XCloseDisplay(other);  // its grabs go with it
  XSync(dpy, False);
  EXPECT_TRUE(shortcuts->register_chord(c));
}

TEST_F(X11Input, AnUnregisteredChordIsNoLongerDelivered) {
  const auto c = chord("Super+K");
  ASSERT_TRUE(shortcuts->register_chord(c));
  ASSERT_TRUE(shortcuts->unregister_chord(c));
  ASSERT_TRUE(shortcuts->unregister_chord(c)) << "unregistering again is harmless";
  ASSERT_TRUE(os::make_xtest_keys()->send("Super+K"));
  EXPECT_TRUE(settle(0).empty());
}

TEST_F(X11Input, KeystrokesOfUnknownKeysFailWithADescription) {
  auto keys_facility = os::make_xtest_keys();
  auto r = keys_facility->send("Control+Nope");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("Nope"), std::string::npos);
}

TEST_F(X11Input, MonitorsComeFromRandR) {
  auto screens = os::make_x11_screens();
  auto list = screens->monitors();
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].width, 1280u);
  EXPECT_EQ((*list)[0].height, 1024u);
  EXPECT_TRUE((*list)[0].primary);
  auto picture = screens->capture((*list)[0].id);
  ASSERT_TRUE(picture) << picture.error();
  EXPECT_EQ(picture->rgba.size(), 1280u * 1024u * 4u);
  EXPECT_FALSE(screens->capture(99).has_value());
}

// The clipboard needs GTK's main loop: it runs on a thread of its own here, as the program's main thread.
class GtkLoop {
 public:
  GtkLoop() {
    std::promise<GMainLoop*> started;
    thread_ = std::thread([&started] {
      ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
      GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
      g_idle_add(
          [](gpointer p) -> gboolean {
            auto* s = static_cast<std::pair<std::promise<GMainLoop*>*, GMainLoop*>*>(p);
            s->first->set_value(s->second);
            delete s;
            return G_SOURCE_REMOVE;
          },
          new std::pair<std::promise<GMainLoop*>*, GMainLoop*>(&started, loop));
      g_main_loop_run(loop);
      g_main_loop_unref(loop);
    });
    loop_ = started.get_future().get();
  }
  ~GtkLoop() {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  GtkLoop(const GtkLoop&) = delete;
  GtkLoop& operator=(const GtkLoop&) = delete;

 private:
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
};

TEST_F(X11Input, TheClipboardRoundTripsTextThroughTheMainLoop) {
  GtkLoop gtk;
  auto board = os::make_gtk_clipboard();

  auto empty = board->read_text(os::Selection::clipboard);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_FALSE(empty->has_value()) << "a fresh display has no clipboard owner";
  ASSERT_TRUE(board->write_text("zwölf Boxkämpfer", os::Selection::clipboard));
  EXPECT_EQ(board->read_text(os::Selection::clipboard).value_or(std::nullopt), std::optional<std::string>("zwölf Boxkämpfer"));
  ASSERT_TRUE(board->write_text("second", os::Selection::clipboard));
  EXPECT_EQ(board->read_text(os::Selection::clipboard).value_or(std::nullopt), std::optional<std::string>("second"));

  // from the main thread itself it refuses instead of waiting for itself
  std::promise<std::string> refused;
  g_idle_add(
      [](gpointer p) -> gboolean {
        auto* pr = static_cast<std::promise<std::string>*>(p);
        auto board = os::make_gtk_clipboard();
        auto r = board->read_text(os::Selection::clipboard);
        pr->set_value(r ? "answered" : r.error());
        return G_SOURCE_REMOVE;
      },
      &refused);
  EXPECT_EQ(refused.get_future().get(), "the clipboard cannot be read from the main thread");
}

// What another X client fetches from a selection ("CLIPBOARD", "PRIMARY") as UTF-8 text, on a connection
// of its own.
std::string fetch_selection(const char* selection) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return "<no display>";
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  const Atom prop = XInternAtom(d, "ZDV_PASTED", False);
  XConvertSelection(d, XInternAtom(d, selection, False), XInternAtom(d, "UTF8_STRING", False), prop, w,
                    CurrentTime);
  XFlush(d);
  std::string out = "<no answer>";
  for (int i = 0; i < 500 && out == "<no answer>"; ++i) {  // a guard against hanging
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type != SelectionNotify) continue;
      out = "<refused>";
      if (e.xselection.property == None) break;
      Atom type = None;
      int format = 0;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      XGetWindowProperty(d, w, prop, 0, 1 << 20, True, AnyPropertyType, &type, &format, &n, &after, &data);
      if (data) {
        out.assign(reinterpret_cast<const char*>(data), n);
        XFree(data);
      }
      break;
    }
    if (out == "<no answer>") std::this_thread::sleep_for(10ms);
  }
  XDestroyWindow(d, w);
  XCloseDisplay(d);
  return out;
}

// A target application that reads a selection at given times after its paste keystroke reaches it (or
// never), as browsers do twice for one paste; what it pastes is what every read got, joined by "|".
class ReadingTarget final : public os::Keys {
 public:
  ReadingTarget(std::string chord, const char* selection, std::vector<std::chrono::milliseconds> reads)
      : chord_(std::move(chord)), selection_(selection), reads_(std::move(reads)) {}
  std::expected<void, std::string> send(std::string_view chord) override {
    if (chord != chord_) return {};
    reader_ = std::jthread([this, start = std::chrono::steady_clock::now()] {
      std::string got;
      for (auto at : reads_) {
        std::this_thread::sleep_until(start + at);
        got += (got.empty() ? "" : "|") + fetch_selection(selection_);
      }
      pasted_.set_value(got);
    });
    return {};
  }
  std::string pasted() { return pasted_.get_future().get(); }

 private:
  std::string chord_;
  const char* selection_;
  std::vector<std::chrono::milliseconds> reads_;
  std::promise<std::string> pasted_;
  std::jthread reader_;
};

// The former text comes back only once the target has finished fetching the dictated text, however late
// it starts and however many times it reads; a paste nobody read is answered as a failure, with the
// former text back after the longer limit. Terminals that paste the primary selection get it there.
TEST_F(X11Input, APasteLeavesTheDictatedTextUntilTheTargetHasFinishedReadingIt) {
  GtkLoop gtk;
  testing_support::HeadlessShell shell;  // runs the keystroke as the main thread would
  auto& mem = os::install_memory_backend();
  auto board = os::make_gtk_clipboard();
  struct Case {
    std::string what;
    std::optional<os::AppInfo> front;
    std::vector<std::chrono::milliseconds> reads;  // after the keystroke; none: it never reads
  };
  const os::AppInfo xterm{.pid = 9, .name = "XTerm", .id = "XTerm"};
  const std::vector<Case> cases = {
      {"read at once", std::nullopt, {0ms}},
      {"read twice, 60 ms apart, as a browser does", std::nullopt, {0ms, 60ms}},
      {"read once, 300 ms late", std::nullopt, {300ms}},
      {"never read", std::nullopt, {}},
      {"a terminal pasting the primary selection", xterm, {0ms, 60ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool primary = c.front.has_value();
    ReadingTarget target(primary ? "Shift+Insert" : "Control+V", primary ? "PRIMARY" : "CLIPBOARD", c.reads);
    os::Backend backend{mem.mic,     mem.system_audio, *board,          target,      mem.shortcuts, mem.foreground,
                        mem.secrets, mem.opener,       mem.permissions, mem.screens, mem.session,   mem.autostart};
    os::install(backend);
    mem.foreground.set_frontmost(c.front);
    ASSERT_TRUE(board->write_text("former clipboard text", os::Selection::clipboard));
    ASSERT_TRUE(board->write_text("former primary text", os::Selection::primary));
    testing_support::LogCapture log;
    auto r = clipboard::paste_blocking("dictated text");
    if (c.reads.empty()) {
      EXPECT_EQ(r, std::unexpected(std::string(clipboard::NOT_READ)));
    } else {
      EXPECT_TRUE(r) << r.error();
      std::string all;
      for (std::size_t i = 0; i < c.reads.size(); ++i) all += (i ? "|" : "") + std::string("dictated text");
      EXPECT_EQ(target.pasted(), all);
    }
    EXPECT_EQ(board->read_text(os::Selection::clipboard).value_or(std::nullopt),
              std::optional<std::string>("former clipboard text"));
    EXPECT_EQ(board->read_text(os::Selection::primary).value_or(std::nullopt),
              std::optional<std::string>("former primary text"));
    EXPECT_EQ(log.lines_with("[paste] the dictated text was not fetched").size(), c.reads.empty() ? 1u : 0u);
    os::install_memory_backend();
  }
}

}  // namespace
