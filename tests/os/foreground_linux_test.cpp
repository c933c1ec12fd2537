// The foreground application on a real X server: Xvfb with openbox as the window manager, two client
// windows of two processes, activation through the manager and the active window read back.

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "dictation/clipboard.hpp"
#include "os/linux.hpp"
#include "support/eventually.hpp"

namespace {

using namespace std::chrono_literals;

pid_t spawn(std::vector<std::string> argv) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int devnull = ::open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

bool on_path(const char* name) {
  for (auto dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"})
    if (std::filesystem::exists(std::string(dir) + name)) return true;
  return false;
}

using testing_support::eventually;

class Foreground : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!on_path("Xvfb") || !on_path("openbox")) GTEST_SKIP() << "Xvfb and openbox are needed";
    auto file = std::filesystem::temp_directory_path() / ("zdv-fg-display-" + std::to_string(getpid()));
    xvfb_ = spawn({"sh", "-c", "exec Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>" + file.string()});
    std::string number;
    ASSERT_TRUE(eventually([&] {
      std::ifstream in(file);
      return bool(in >> number);
    }));
    std::filesystem::remove(file);
    display_ = ":" + number;
    setenv("DISPLAY", display_.c_str(), 1);
    dpy_ = XOpenDisplay(display_.c_str());
    ASSERT_TRUE(dpy_);
    openbox_ = spawn({"openbox", "--sm-disable"});
    // the manager is up once it has set _NET_SUPPORTING_WM_CHECK on the root window
    ASSERT_TRUE(eventually([&] { return root_property("_NET_SUPPORTING_WM_CHECK", XA_WINDOW) != 0; }));
    other_ = spawn({"sleep", "60"});
  }

  void TearDown() override {
    if (dpy_) XCloseDisplay(dpy_);
    for (pid_t p : {other_, openbox_, xvfb_}) {
      if (p > 0) {
        kill(p, SIGTERM);
        waitpid(p, nullptr, 0);
      }
    }
  }

  unsigned long root_property(const char* name, Atom type) {
    Atom actual;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    unsigned long value = 0;
    if (XGetWindowProperty(dpy_, DefaultRootWindow(dpy_), XInternAtom(dpy_, name, False), 0, 1, False, type, &actual,
                           &format, &n, &after, &data) == Success &&
        data) {
      if (n) value = *reinterpret_cast<unsigned long*>(data);
      XFree(data);
    }
    return value;
  }

  // A top-level window that claims to belong to `pid` (none when 0: a program that does not say, or one
  // on another host), with a window class.
  Window make_window(pid_t pid, const char* res_name, const char* res_class) {
    Window w = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 10, 10, 200, 100, 0, 0, 0xffffff);
    long p = pid;
    if (pid != 0)
      XChangeProperty(dpy_, w, XInternAtom(dpy_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&p), 1);
    XClassHint hint{const_cast<char*>(res_name), const_cast<char*>(res_class)};
    XSetClassHint(dpy_, w, &hint);
    XMapWindow(dpy_, w);
    XFlush(dpy_);
    return w;
  }

  // The manager sets its check property before it redirects map requests, so a window mapped in between
  // stays unmanaged: map again until the manager lists it.
  bool managed(Window w) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (eventually([&] { return listed(w); }, 500ms)) return true;
      XUnmapWindow(dpy_, w);
      XMapWindow(dpy_, w);
      XFlush(dpy_);
    }
    return false;
  }

  bool listed(Window w) {
    Atom actual;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty(dpy_, DefaultRootWindow(dpy_), XInternAtom(dpy_, "_NET_CLIENT_LIST", False), 0, 1024, False,
                           XA_WINDOW, &actual, &format, &n, &after, &data) == Success &&
        data) {
      auto* ws = reinterpret_cast<unsigned long*>(data);
      found = std::find(ws, ws + n, w) != ws + n;
      XFree(data);
    }
    return found;
  }

  pid_t xvfb_ = -1, openbox_ = -1, other_ = -1;
  std::string display_;
  Display* dpy_ = nullptr;
};

TEST_F(Foreground, ReadsTheActiveApplicationAndActivatesAnotherByItsProcess) {
  Window mine = make_window(getpid(), "notes", "Notes");
  Window theirs = make_window(other_, "term", "XTerm");
  ASSERT_TRUE(managed(mine));
  ASSERT_TRUE(managed(theirs));
  auto fg = os::make_x11_foreground();

  // the manager lists a window once it manages it; until then the process shows no window
  ASSERT_TRUE(eventually([&] { return fg->activate(getpid()).has_value(); }));
  // the manager may pass through "no window active" while it moves the focus: what it settles on counts
  std::optional<os::AppInfo> app;
  ASSERT_TRUE(eventually([&] { return (app = fg->frontmost()) && app->pid == getpid(); }));
  EXPECT_EQ(app->pid, getpid());
  EXPECT_EQ(app->name, "Notes");
  EXPECT_EQ(app->id, "Notes");

  ASSERT_TRUE(eventually([&] { return fg->activate(other_).has_value(); }));
  ASSERT_TRUE(eventually([&] { return root_property("_NET_ACTIVE_WINDOW", XA_WINDOW) == theirs; }));
  ASSERT_TRUE(eventually([&] { return (app = fg->frontmost()) && app->pid == other_; }));
  EXPECT_EQ(app->pid, other_);
  EXPECT_EQ(app->name, "XTerm");

  // a process that has ended, or one without a window, is refused
  kill(other_, SIGTERM);
  waitpid(other_, nullptr, 0);
  const pid_t gone = other_;
  other_ = -1;
  EXPECT_FALSE(fg->activate(gone));
  pid_t windowless = spawn({"sleep", "60"});
  auto r = fg->activate(windowless);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("shows no window"), std::string::npos);
  kill(windowless, SIGTERM);
  waitpid(windowless, nullptr, 0);

  // a window destroyed under the facility's feet does not end the process
  XDestroyWindow(dpy_, theirs);
  XFlush(dpy_);
  (void)fg->frontmost();
  (void)fg->activate(getpid());
}

// A window whose program gives no process id is still the window in front, known by its id; activating it
// by that id brings it back, and once it is closed its id activates nothing.
TEST_F(Foreground, AWindowWithoutAProcessIdIsKnownAndActivatedByItsWindow) {
  Window plain = make_window(0, "xev", "Xev");
  Window mine = make_window(getpid(), "notes", "Notes");
  ASSERT_TRUE(managed(plain));
  ASSERT_TRUE(managed(mine));
  auto fg = os::make_x11_foreground();

  ASSERT_TRUE(fg->activate_window(plain));
  std::optional<os::AppInfo> app;
  ASSERT_TRUE(eventually([&] { return (app = fg->frontmost()) && app->window == plain; }));
  EXPECT_EQ(app->pid, 0);
  EXPECT_EQ(app->id, "Xev");

  ASSERT_TRUE(fg->activate(getpid()));
  ASSERT_TRUE(eventually([&] { return (app = fg->frontmost()) && app->window == mine; }));
  EXPECT_EQ(app->pid, getpid());
  ASSERT_TRUE(fg->activate_window(plain));
  ASSERT_TRUE(eventually([&] { return root_property("_NET_ACTIVE_WINDOW", XA_WINDOW) == plain; }));

  XDestroyWindow(dpy_, plain);
  XFlush(dpy_);
  ASSERT_TRUE(eventually([&] { return !listed(plain); }));
  auto r = fg->activate_window(plain);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("no longer shown"), std::string::npos);
  EXPECT_FALSE(fg->activate_window(0));
}

// A terminal embedded in a tabbing container (xterm inside `tabbed`): the window in front is the
// container's, of its class, while the keys go to the terminal's window inside it, which has the focus.
// The paste chord is the one of the program that takes the keys.
TEST_F(Foreground, TheProgramWithTheFocusInsideTheWindowInFrontChoosesThePasteChord) {
  Window container = make_window(getpid(), "tabbed", "tabbed");
  ASSERT_TRUE(managed(container));
  // another program's windows inside it, as XEmbed puts them there; a terminal's own window within its
  // top one carries no class
  std::unique_ptr<Display, int (*)(Display*)> other_display(XOpenDisplay(display_.c_str()), XCloseDisplay);
  Display* other = other_display.get();
  ASSERT_TRUE(other);
  auto inside = [&](Window parent, const char* res_name, const char* res_class) {
    Window w = XCreateSimpleWindow(other, parent, 0, 0, 100, 50, 0, 0, 0);
    if (res_class) {
      XClassHint hint{const_cast<char*>(res_name), const_cast<char*>(res_class)};
      XSetClassHint(other, w, &hint);
    }
    XMapWindow(other, w);
    return w;
  };
  XSync(dpy_, False);
  Window terminal = inside(container, "xterm", "XTerm");
  Window terminal_text = inside(terminal, nullptr, nullptr);
  Window browser = inside(container, "surf", "Surf");
  XSync(other, False);
  auto fg = os::make_x11_foreground();
  ASSERT_TRUE(fg->activate_window(container));
  ASSERT_TRUE(eventually([&] { return root_property("_NET_ACTIVE_WINDOW", XA_WINDOW) == container; }));
  // the manager gives the container the focus as it activates it: the cases move it on only after that
  auto focus = [&] {
    Window w = None;
    int revert = 0;
    XGetInputFocus(dpy_, &w, &revert);
    return w;
  };
  ASSERT_TRUE(eventually([&] { return focus() == container; }));
  struct Case {
    std::string what;
    Window focus;
    std::string chord;
  };
  const std::vector<Case> cases = {
      {"the terminal's window", terminal, "Shift+Insert"},
      {"a window within the terminal's", terminal_text, "Shift+Insert"},
      {"another program inside the container", browser, "Control+V"},
      {"the container itself", container, "Control+V"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // On a busy machine the manager may still be giving the container the focus it activated it with:
    // the focus is set again until a reading falls between two looks that find it where it was put.
    std::optional<os::AppInfo> app;
    ASSERT_TRUE(eventually([&] {
      if (focus() != c.focus) {
        XSetInputFocus(other, c.focus, RevertToParent, CurrentTime);
        XSync(other, False);
        return false;
      }
      app = fg->frontmost();
      return focus() == c.focus && app && app->window == container;
    })) << "the focus did not stay where it was put";
    EXPECT_EQ(app->id, "tabbed");
    EXPECT_EQ(clipboard::chord_for('v', app), c.chord);
    EXPECT_EQ(clipboard::paste_selection(app),
              c.chord == "Shift+Insert" ? os::Selection::primary : os::Selection::clipboard);
  }
}

}  // namespace
