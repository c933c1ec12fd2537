// The X11 input facilities against a private Xvfb: global shortcuts (grabs with their NumLock and
// CapsLock variants, key repeats, release order, a chord another client holds), XTest keystrokes, the
// GTK clipboard on its own main loop with other programs as raw X clients (owners, readers, a clipboard
// manager), the paste through it, and the RandR monitor list.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/Xatom.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "dictation/clipboard.hpp"
#include "os/linux.hpp"
#include "support/eventually.hpp"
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
    // One server for the process, however many rounds run: GTK, once started, stays on the display it
    // opened first, and ends the process when that display goes away.
    static auto x = XServer::start();
    if (!x) GTEST_SKIP() << x.error();
    server = x->get();
    dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
  }
  static void TearDownTestSuite() {
    if (dpy) XCloseDisplay(dpy);
    dpy = nullptr;
  }
  void SetUp() override {
    if (!server) GTEST_SKIP();
    shortcuts = os::make_x11_shortcuts();
    ASSERT_TRUE(shortcuts->open());
    shortcuts->set_handler([this](std::uint32_t id, os::KeyState s) { events.add(id, s); });
  }
  // The server outlives the test: what this program's GTK still holds on the selections (contents brought
  // back are held until the next copy) is given up, so every test, in every round, starts without owners.
  void TearDown() override {
    if (!server) return;
    for (const char* selection : {"CLIPBOARD", "PRIMARY"})
      XSetSelectionOwner(dpy, XInternAtom(dpy, selection, False), None, CurrentTime);
    XSync(dpy, False);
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

// Whether the chord's key is down, as the display knows it, whatever was delivered: a release can be lost.
TEST_F(X11Input, TheDisplayTellsWhetherARegisteredChordsKeyIsDown) {
  const auto c = chord("Control+Shift+F7");
  EXPECT_FALSE(shortcuts->is_down(c.id())) << "not registered";
  ASSERT_TRUE(shortcuts->register_chord(c));
  EXPECT_EQ(shortcuts->is_down(c.id()), false);
  keys({{'+', XK_Control_L}, {'+', XK_Shift_L}, {'+', XK_F7}});
  EXPECT_EQ(shortcuts->is_down(c.id()), true);
  keys({{'-', XK_Shift_L}, {'-', XK_Control_L}});
  EXPECT_EQ(shortcuts->is_down(c.id()), true) << "the chord's own key is what counts";
  keys({{'-', XK_F7}});
  EXPECT_EQ(shortcuts->is_down(c.id()), false);
  EXPECT_TRUE(shortcuts->unregister_chord(c));
}

// Registered again while its key is held (the recovery after wake or unlock, which ends the press first):
// the key's repeats start no press of their own, and its release still comes, once.
TEST_F(X11Input, AChordRegisteredAgainWhileHeldStartsNoPressOfItsOwn) {
  const auto c = chord("Control+Shift+Space");
  ASSERT_TRUE(shortcuts->register_chord(c));
  keys({{'+', XK_Control_L}, {'+', XK_Shift_L}, {'+', XK_space}});
  ASSERT_EQ(events.wait(1), (std::vector<Seen>{{c.id(), os::KeyState::pressed}}));
  ASSERT_TRUE(shortcuts->unregister_chord(c));
  ASSERT_TRUE(shortcuts->register_chord(c));
  // the key's auto-repeat, made quick: a repeat makes the grab active, as a press does (another client's
  // attempt to take the keyboard then finds it taken)
  unsigned delay = 0, interval = 0;
  ASSERT_TRUE(XkbGetAutoRepeatRate(dpy, XkbUseCoreKbd, &delay, &interval));
  XkbSetAutoRepeatRate(dpy, XkbUseCoreKbd, 50, 20);
  XSync(dpy, False);
  EXPECT_TRUE(testing_support::eventually([&] {
    const int got = XGrabKeyboard(dpy, DefaultRootWindow(dpy), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (got == GrabSuccess) XUngrabKeyboard(dpy, CurrentTime);
    XSync(dpy, False);
    return got == AlreadyGrabbed;
  }));
  keys({{'-', XK_space}, {'-', XK_Shift_L}, {'-', XK_Control_L}});
  XkbSetAutoRepeatRate(dpy, XkbUseCoreKbd, delay, interval);
  XSync(dpy, False);
  const Seen released{c.id(), os::KeyState::released};
  EXPECT_TRUE(testing_support::eventually([&] {
    auto seen = events.wait(0);
    return std::find(seen.begin(), seen.end(), released) != seen.end();
  }));
  EXPECT_EQ(settle(events.wait(0).size()), (std::vector<Seen>{{c.id(), os::KeyState::pressed}, released}));
  EXPECT_EQ(shortcuts->any_down(), false);
}

TEST_F(X11Input, TheDisplayTellsWhetherAnyRegisteredChordsKeyIsDown) {
  EXPECT_EQ(shortcuts->any_down(), false) << "nothing registered";
  const auto a = chord("Control+Shift+F6"), b = chord("Alt+F5");
  ASSERT_TRUE(shortcuts->register_chord(a));
  ASSERT_TRUE(shortcuts->register_chord(b));
  EXPECT_EQ(shortcuts->any_down(), false);
  keys({{'+', XK_F5}});
  EXPECT_EQ(shortcuts->any_down(), true) << "the key alone is down: its grab is one press away";
  keys({{'-', XK_F5}, {'+', XK_Control_L}, {'+', XK_Shift_L}, {'+', XK_F6}});
  EXPECT_EQ(shortcuts->any_down(), true);
  keys({{'-', XK_F6}, {'-', XK_Shift_L}, {'-', XK_Control_L}});
  EXPECT_EQ(shortcuts->any_down(), false);
  EXPECT_TRUE(shortcuts->unregister_chord(a));
  EXPECT_TRUE(shortcuts->unregister_chord(b));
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

// What an X client got for a selection in one target: the type and format the owner answered with and
// the bytes as Xlib hands them over (format 32 items as longs).
struct Got {
  std::string type;
  int format = 0;
  std::string bytes;
  bool operator==(const Got&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Got& g) {
  return os << g.type << "/" << g.format << " " << g.bytes.size() << " bytes "
            << ::testing::PrintToString(g.bytes.substr(0, 24));
}

// One X client: a connection of its own with a window on it, as a program has.
class XClient {
 public:
  XClient() : XClient(None) {}
  // with its window inside another client's (`parent`), as a program embedded in another's window is
  explicit XClient(Window parent) : d_(XOpenDisplay(nullptr)) {
    if (!d_) return;
    w_ = XCreateSimpleWindow(d_, parent != None ? parent : DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    XSync(d_, False);  // there before another client puts a window inside it
  }
  ~XClient() {
    if (!d_) return;
    XDestroyWindow(d_, w_);
    XCloseDisplay(d_);
  }
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  Display* display() const { return d_; }
  Window window() const { return w_; }
  Atom atom(const char* name) const { return XInternAtom(d_, name, False); }

  // The selection converted to the target; nothing when the owner refused it (or there is none).
  std::optional<Got> fetch(const char* selection, const char* target) {
    if (!d_) return std::nullopt;
    const Atom prop = atom("ZDV_FETCHED");
    XConvertSelection(d_, atom(selection), atom(target), prop, w_, CurrentTime);
    XFlush(d_);
    for (int i = 0; i < 1000; ++i) {  // a guard against hanging
      while (XPending(d_) > 0) {
        XEvent e;
        XNextEvent(d_, &e);
        if (e.type != SelectionNotify) continue;
        if (e.xselection.property == None) return std::nullopt;
        Atom type = None;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(d_, w_, prop, 0, 1 << 24, True, AnyPropertyType, &type, &format, &n, &after, &data);
        Got got;
        if (type != None) {
          char* name = XGetAtomName(d_, type);
          got.type = name;
          XFree(name);
        }
        got.format = format;
        const std::size_t item = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
        if (data) got.bytes.assign(reinterpret_cast<const char*>(data), n * item);
        if (data) XFree(data);
        return got;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
  // Its text as a reader pastes it: the UTF-8 form, "<refused>" when there is none.
  std::string text(const char* selection, const char* target = "UTF8_STRING") {
    auto got = fetch(selection, target);
    return got ? got->bytes : "<refused>";
  }

 private:
  Display* d_;
  Window w_ = None;
};

// Another program that copied: it owns a selection and serves the forms given (TARGETS too), from a
// thread of its own, until another owner takes the selection. Format 32 bytes are longs, as Xlib takes them.
class XOwner {
 public:
  XOwner(const char* selection, std::vector<os::ClipboardForm> forms) : forms_(std::move(forms)) {
    selection_ = client_.atom(selection);
    XSetSelectionOwner(client_.display(), selection_, client_.window(), CurrentTime);
    XSync(client_.display(), False);
    owns_ = XGetSelectionOwner(client_.display(), selection_) == client_.window();
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  bool owns() const { return owns_; }
  std::vector<std::string> asked() {  // the targets asked for, in order
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  void serve(std::stop_token stop) {
    Display* d = client_.display();
    while (!stop.stop_requested()) {
      while (XPending(d) > 0) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == SelectionClear) owns_ = false;
        if (e.type == SelectionRequest) answer(e.xselectionrequest);
      }
      std::this_thread::sleep_for(2ms);
    }
  }
  void answer(const XSelectionRequestEvent& r) {
    Display* d = client_.display();
    char* name = XGetAtomName(d, r.target);
    const std::string target = name;
    XFree(name);
    {
      std::lock_guard lock(mu_);
      asked_.push_back(target);
    }
    XSelectionEvent ev{};
    ev.type = SelectionNotify;
    ev.display = d;
    ev.requestor = r.requestor;
    ev.selection = r.selection;
    ev.target = r.target;
    ev.time = r.time;
    ev.property = r.property != None ? r.property : r.target;
    if (target == "TARGETS") {
      std::vector<Atom> atoms{client_.atom("TARGETS")};
      for (const auto& f : forms_) atoms.push_back(client_.atom(f.target.c_str()));
      XChangeProperty(d, r.requestor, ev.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
    } else if (auto it = std::find_if(forms_.begin(), forms_.end(), [&](auto& f) { return f.target == target; });
               it != forms_.end()) {
      const std::size_t item = it->format == 32 ? sizeof(long) : static_cast<std::size_t>(it->format / 8);
      XChangeProperty(d, r.requestor, ev.property, client_.atom(it->type.c_str()), it->format, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(it->bytes.data()), static_cast<int>(it->bytes.size() / item));
    } else {
      ev.property = None;
    }
    XSendEvent(d, r.requestor, False, 0, reinterpret_cast<XEvent*>(&ev));
    XFlush(d);
  }

  XClient client_;
  Atom selection_ = None;
  std::vector<os::ClipboardForm> forms_;
  std::atomic<bool> owns_{false};
  std::mutex mu_;
  std::vector<std::string> asked_;
  std::jthread thread_;
};

// Format 32 items as an X client sends them.
std::string longs(std::initializer_list<long> items) {
  return std::string(reinterpret_cast<const char*>(std::data(items)), items.size() * sizeof(long));
}

// A picture copied with its HTML and no text at all, and a form of 32-bit items.
const std::vector<os::ClipboardForm> PICTURE = {
    {"image/png", "image/png", 8, [] {
       std::string png("\x89PNG\r\n\x1a\n", 8);
       for (int i = 0; i < 3000; ++i) png += static_cast<char>(i * 7);
       return png;
     }()},
    {"text/html", "text/html", 8, "<img src=\"data:image/png;base64,iVBORw0\">"},
    {"x-zdv-numbers", "INTEGER", 32, longs({1, -2, 70000})},
};

TEST_F(X11Input, TheClipboardSetsAsideWritesAndBringsBackThroughTheMainLoop) {
  GtkLoop gtk;
  auto board = os::make_gtk_clipboard();
  XClient reader;

  auto empty = board->save(os::Selection::clipboard, 1000);
  ASSERT_TRUE(empty) << empty.error().detail;
  EXPECT_EQ(*empty, os::ClipboardContents{}) << "a fresh display has no clipboard owner";

  // another program's picture: every form, as it gave them
  {
    XOwner copier("CLIPBOARD", PICTURE);
    ASSERT_TRUE(copier.owns());
    auto saved = board->save(os::Selection::clipboard, 1 << 20);
    ASSERT_TRUE(saved) << saved.error().detail;
    std::vector<std::string> targets;
    for (const auto& f : saved->forms) targets.push_back(f.target);
    EXPECT_EQ(targets, (std::vector<std::string>{"image/png", "text/html", "x-zdv-numbers"})) << "TARGETS left out";
    EXPECT_EQ(saved->forms[0], PICTURE[0]);
    EXPECT_EQ(saved->forms[1], PICTURE[1]);
    EXPECT_EQ(saved->forms[2].type, "INTEGER");
    EXPECT_EQ(saved->forms[2].format, 32);
    auto small = board->save(os::Selection::clipboard, 3000);
    ASSERT_FALSE(small);
    EXPECT_TRUE(small.error().too_large) << small.error().detail;

    // written over, then brought back: a reader gets the very bytes the copier served
    ASSERT_TRUE(board->write_text("zwölf Boxkämpfer", os::Selection::clipboard, os::Keeping::passing));
    EXPECT_TRUE(testing_support::eventually([&] { return !copier.owns(); }));
    EXPECT_EQ(reader.text("CLIPBOARD"), "zwölf Boxkämpfer");
    EXPECT_EQ(reader.text("CLIPBOARD", "x-kde-passwordManagerHint"), "secret");
    EXPECT_EQ(reader.text("CLIPBOARD", "application/x-copyq-hidden"), "1");
    EXPECT_EQ(board->fetches(reader.window())->by_window, 1u) << "the text's fetch, not the hint's";
    EXPECT_EQ(board->restore(os::Selection::clipboard, *saved), os::Restored::done);
    for (const auto& f : PICTURE)
      EXPECT_EQ(reader.fetch("CLIPBOARD", f.target.c_str()), (Got{f.type, f.format, f.bytes})) << f.target;
    EXPECT_EQ(reader.text("CLIPBOARD"), "<refused>") << "no text was there, none is made up";
  }

  // once another owner has the selection, a restore leaves it alone
  ASSERT_TRUE(board->write_text("dictated", os::Selection::clipboard, os::Keeping::passing));
  {
    XOwner later("CLIPBOARD", {{"UTF8_STRING", "UTF8_STRING", 8, "copied meanwhile"}});
    ASSERT_TRUE(later.owns());
    EXPECT_EQ(board->restore(os::Selection::clipboard, {}), os::Restored::left_to_new_owner);
    EXPECT_EQ(reader.text("CLIPBOARD"), "copied meanwhile");
  }
  // contents without forms give the selection up
  ASSERT_TRUE(board->write_text("dictated", os::Selection::clipboard, os::Keeping::passing));
  EXPECT_EQ(board->restore(os::Selection::clipboard, {}), os::Restored::done);
  EXPECT_EQ(XGetSelectionOwner(reader.display(), reader.atom("CLIPBOARD")), static_cast<Window>(None));

  // from the main thread itself it refuses instead of waiting for itself
  std::promise<std::string> refused;
  g_idle_add(
      [](gpointer p) -> gboolean {
        auto* pr = static_cast<std::promise<std::string>*>(p);
        auto board = os::make_gtk_clipboard();
        auto r = board->save(os::Selection::clipboard, 10);
        pr->set_value(r ? "answered" : r.error().detail);
        return G_SOURCE_REMOVE;
      },
      &refused);
  EXPECT_EQ(refused.get_future().get(), "the clipboard cannot be read from the main thread");
}

// GDK swaps its own error handler in for the whole process while one of its error traps is pushed (the
// clipboard pushes one around every selection request it serves), and that handler drops the errors of
// connections GDK did not open: the shortcuts' own errors must still reach them.
TEST_F(X11Input, AChordAnotherClientHoldsIsRefusedWhileAGdkErrorTrapIsPushed) {
  GtkLoop gtk;
  auto on_gtk = [](void (*fn)()) {
    std::promise<void> done;
    auto* task = new std::pair<void (*)(), std::promise<void>*>(fn, &done);
    g_idle_add(
        [](gpointer p) -> gboolean {
          auto* t = static_cast<std::pair<void (*)(), std::promise<void>*>*>(p);
          t->first();
          t->second->set_value();
          delete t;
          return G_SOURCE_REMOVE;
        },
        task);
    done.get_future().wait();
  };
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  XGrabKey(other, XKeysymToKeycode(other, XK_F10), Mod1Mask, DefaultRootWindow(other), False, GrabModeAsync,
           GrabModeAsync);
  XSync(other, False);
  on_gtk([] { gdk_x11_display_error_trap_push(gdk_display_get_default()); });
  auto r = shortcuts->register_chord(chord("Alt+F10"));
  on_gtk([] { gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default()); });
  ASSERT_FALSE(r.has_value()) << "the grab passed for taken";
  EXPECT_NE(r.error().find("another application holds it"), std::string::npos) << r.error();
  XCloseDisplay(other);
  XSync(dpy, False);
  EXPECT_TRUE(shortcuts->register_chord(chord("Alt+F10")));
  EXPECT_TRUE(shortcuts->unregister_chord(chord("Alt+F10")));
}

// At this program's exit GTK hands what it owns to a clipboard manager (the owner of CLIPBOARD_MANAGER)
// where it may: what was brought back, never a passing text.
// A program embedded in another's window (a terminal inside a tabbing container) fetches through a window
// of its own inside the window in front: the paste counts as taken by the program in front.
TEST_F(X11Input, AFetchFromAProgramEmbeddedInTheWindowInFrontCountsForThatWindow) {
  GtkLoop gtk;
  auto board = os::make_gtk_clipboard();
  XClient container;                     // the window in front
  XClient embedded(container.window());  // another program, its window inside the container's
  XClient beside;                        // another program, on its own
  auto written = board->write_text("twelve boxers", os::Selection::clipboard, os::Keeping::passing);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(embedded.text("CLIPBOARD"), "twelve boxers");
  EXPECT_EQ(board->fetches(container.window())->by_window, 1u);
  EXPECT_EQ(board->fetches(embedded.window())->by_window, 1u);
  EXPECT_EQ(beside.text("CLIPBOARD"), "twelve boxers");
  EXPECT_EQ(board->fetches(container.window())->by_window, 1u) << "a program beside it does not count for it";
  EXPECT_EQ(board->fetches(beside.window())->by_window, 1u);
  EXPECT_EQ(board->restore(os::Selection::clipboard, {}), os::Restored::done);
}

TEST_F(X11Input, OnlyLastingContentsAreOfferedToAClipboardManagerAtExit) {
  GtkLoop gtk;
  auto board = os::make_gtk_clipboard();
  XOwner manager("CLIPBOARD_MANAGER", {});  // refuses what it is asked: GTK then stops waiting
  ASSERT_TRUE(manager.owns());
  auto store = [] {
    std::promise<void> done;
    g_idle_add(
        [](gpointer p) -> gboolean {
          gtk_clipboard_store(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
          static_cast<std::promise<void>*>(p)->set_value();
          return G_SOURCE_REMOVE;
        },
        &done);
    done.get_future().wait();
  };
  ASSERT_TRUE(board->write_text("dictated", os::Selection::clipboard, os::Keeping::passing));
  store();
  EXPECT_TRUE(manager.asked().empty());
  EXPECT_EQ(board->restore(os::Selection::clipboard, {{PICTURE}}), os::Restored::done);
  store();
  EXPECT_EQ(manager.asked(), std::vector<std::string>{"SAVE_TARGETS"});
  ASSERT_TRUE(board->write_text("copied", os::Selection::clipboard, os::Keeping::lasting));
  store();
  EXPECT_EQ(manager.asked(), (std::vector<std::string>{"SAVE_TARGETS", "SAVE_TARGETS"}));
}

// A program (one X client: its window, the one in front, and its reads on one connection) that acts at
// given times after the paste keystroke reaches it, or never: reads a selection, copies… What each step
// answered, joined by "|".
class Program final : public os::Keys {
 public:
  using Step = std::pair<std::chrono::milliseconds, std::function<std::string(XClient&)>>;
  explicit Program(std::vector<Step> steps, std::string chord = "Control+V")
      : steps_(std::move(steps)), chord_(std::move(chord)) {}
  std::expected<void, std::string> send(std::string_view chord) override {
    if (chord != chord_ || started_) return {};
    started_ = true;
    thread_ = std::jthread([this, start = std::chrono::steady_clock::now()] {
      std::string got;
      for (auto& [at, step] : steps_) {
        std::this_thread::sleep_until(start + at);
        got += (got.empty() ? "" : "|") + step(client_);
      }
      done_.set_value(got);
    });
    return {};
  }
  Window window() const { return client_.window(); }
  std::string answered() {
    auto f = done_.get_future();
    return f.wait_for(20s) == std::future_status::ready ? f.get() : "<still acting>";
  }

 private:
  std::vector<Step> steps_;
  std::string chord_;
  bool started_ = false;
  XClient client_;
  std::promise<std::string> done_;
  std::jthread thread_;
};

Program::Step read_at(std::chrono::milliseconds at, const char* selection = "CLIPBOARD",
                      const char* target = "UTF8_STRING") {
  return {at, [selection, target](XClient& c) { return c.text(selection, target); }};
}

// The keystroke reaches every program: the one in front and the others that watch the clipboard.
class Everyone final : public os::Keys {
 public:
  explicit Everyone(std::vector<os::Keys*> programs) : programs_(std::move(programs)) {}
  std::expected<void, std::string> send(std::string_view chord) override {
    for (auto* p : programs_) (void)p->send(chord);
    return {};
  }

 private:
  std::vector<os::Keys*> programs_;
};

// The former contents come back only once the program in front has finished fetching the dictated text,
// however late it starts and however many times it reads, and whole: every form another program had put
// there. A paste that program did not read is answered as a failure, with the former contents back after
// the longer limit, whoever else fetched the text meanwhile. A copy made during the paste is kept.
// Terminals that paste the primary selection get it there.
TEST_F(X11Input, APasteLeavesTheDictatedTextUntilTheTargetHasFinishedReadingIt) {
  GtkLoop gtk;
  testing_support::HeadlessShell shell;  // runs the keystroke as the main thread would
  auto& mem = os::install_memory_backend();
  auto board = os::make_gtk_clipboard();
  using Forms = std::vector<os::ClipboardForm>;
  const Forms former_text{{"UTF8_STRING", "UTF8_STRING", 8, "former clipboard text"}};
  const Forms former_primary{{"UTF8_STRING", "UTF8_STRING", 8, "former primary text"}};
  const Forms copied{{"UTF8_STRING", "UTF8_STRING", 8, "copied meanwhile"}};
  struct Case {
    std::string what;
    std::vector<Program::Step> target;                // after the keystroke; none: it never reads
    std::string pasted;                               // what the target's reads answered
    std::optional<Forms> before = std::nullopt;       // on the clipboard before the paste (nothing: no owner)
    std::vector<Program::Step> others = {};           // another program's steps (a clipboard manager…)
    std::optional<Forms> after = std::nullopt;        // on the clipboard after it, when not `before`
    bool xterm = false;
  };
  std::unique_ptr<XOwner> later;  // a copy made during the paste
  const std::vector<Case> cases = {
      {"read at once", {read_at(0ms)}, "dictated text", former_text},
      {"read twice, 60 ms apart, as a browser does", {read_at(0ms), read_at(60ms)}, "dictated text|dictated text",
       former_text},
      {"read once, 300 ms late", {read_at(300ms)}, "dictated text", former_text},
      {"never read", {}, "", former_text},
      {"a terminal pasting the primary selection", {read_at(0ms, "PRIMARY"), read_at(60ms, "PRIMARY")},
       "dictated text|dictated text", former_text, {}, std::nullopt, true},
      {"a picture with its HTML and no text comes back whole", {read_at(0ms)}, "dictated text", PICTURE},
      {"an empty clipboard is given up again", {read_at(0ms)}, "dictated text", std::nullopt, {}, Forms{}},
      {"the dictated text asks clipboard managers to keep it out of their history",
       {read_at(0ms), read_at(0ms, "CLIPBOARD", "x-kde-passwordManagerHint"),
        read_at(0ms, "CLIPBOARD", "application/x-copyq-hidden")},
       "dictated text|secret|1",
       former_text},
      // made as soon as the target has read, well inside the wait that follows a read
      {"a copy made during the wait is kept",
       {read_at(0ms),
        {0ms,
         [&](XClient&) {
           later = std::make_unique<XOwner>("CLIPBOARD", copied);
           return std::string("copied");
         }}},
       "dictated text|copied",
       former_text,
       {},
       copied},
      {"a clipboard manager's fetch is not the target's", {}, "", former_text, {read_at(0ms), read_at(100ms)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    later.reset();
    Program target(c.target, c.xterm ? "Shift+Insert" : "Control+V");
    Program other(c.others, c.xterm ? "Shift+Insert" : "Control+V");
    Everyone keys({&target, &other});
    os::Backend backend{mem.mic,     mem.system_audio, *board,          keys,        mem.shortcuts, mem.foreground,
                        mem.secrets, mem.opener,       mem.permissions, mem.screens, mem.session,   mem.autostart};
    os::install(backend);
    mem.foreground.set_frontmost(os::AppInfo{.pid = 9,
                                             .name = c.xterm ? "XTerm" : "Gedit",
                                             .id = c.xterm ? "XTerm" : "Gedit",
                                             .window = target.window()});
    std::optional<XOwner> clipboard_owner, primary_owner;
    if (c.before) clipboard_owner.emplace("CLIPBOARD", *c.before);
    else XSetSelectionOwner(dpy, XInternAtom(dpy, "CLIPBOARD", False), None, CurrentTime), XSync(dpy, False);
    primary_owner.emplace("PRIMARY", former_primary);
    testing_support::LogCapture log;
    auto r = clipboard::paste_blocking("dictated text");
    if (c.target.empty()) {
      EXPECT_EQ(r, std::unexpected(std::string(clipboard::NOT_READ)));
    } else {
      EXPECT_TRUE(r) << r.error();
      EXPECT_EQ(target.answered(), c.pasted);
    }
    if (!c.others.empty()) (void)other.answered();
    EXPECT_EQ(log.lines_with("[paste] the window in front did not fetch").size(), c.target.empty() ? 1u : 0u);
    XClient reader;
    const Forms expected = c.after ? *c.after : c.before.value_or(Forms{});
    if (expected.empty()) {
      EXPECT_EQ(XGetSelectionOwner(reader.display(), reader.atom("CLIPBOARD")), static_cast<Window>(None));
    }
    for (const auto& f : expected)
      EXPECT_EQ(reader.fetch("CLIPBOARD", f.target.c_str()), (Got{f.type, f.format, f.bytes})) << f.target;
    EXPECT_EQ(reader.text("PRIMARY"), "former primary text");
    if (later) {
      EXPECT_EQ(log.lines_with("[paste] something else was copied to the clipboard during the paste").size(), 1u);
    }
    os::install_memory_backend();
  }
}

// A second paste sets aside what the first brought back, which this program itself now serves (GTK
// answers it without the X server), and brings it back whole again.
TEST_F(X11Input, APasteAfterAPasteBringsBackWhatTheFirstBroughtBack) {
  GtkLoop gtk;
  testing_support::HeadlessShell shell;
  auto& mem = os::install_memory_backend();
  auto board = os::make_gtk_clipboard();
  XOwner copier("CLIPBOARD", PICTURE);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    Program target({read_at(0ms)});
    os::Backend backend{mem.mic,     mem.system_audio, *board,          target,      mem.shortcuts, mem.foreground,
                        mem.secrets, mem.opener,       mem.permissions, mem.screens, mem.session,   mem.autostart};
    os::install(backend);
    mem.foreground.set_frontmost(os::AppInfo{.pid = 9, .name = "Gedit", .id = "Gedit", .window = target.window()});
    auto r = clipboard::paste_blocking("dictated text");
    EXPECT_TRUE(r) << r.error();
    EXPECT_EQ(target.answered(), "dictated text");
    XClient reader;
    for (const auto& f : PICTURE)
      EXPECT_EQ(reader.fetch("CLIPBOARD", f.target.c_str()), (Got{f.type, f.format, f.bytes})) << f.target;
    os::install_memory_backend();
  }
}

}  // namespace
