// Global shortcuts on X11: a passive key grab on the root window for each chord, in four variants so
// that NumLock and CapsLock being on do not hide it. The facility keeps its own display connection and
// one thread that owns it: every Xlib call (grabs included) runs there, so the connection needs no
// locking, and the thread delivers the shortcut events.
//
// Key repeats: with detectable auto-repeat the server sends a held key's repeats as presses only; a
// press of a chord already down is dropped. Servers without it send release + press pairs with the same
// time stamp, which are recognised and dropped too. The release of a chord is the release of its key,
// whatever modifiers are still down by then (people let go of Control before Space as often as after).
//
// A grab made while its key is already down (registered again during a press, as the recovery after wake
// or unlock does) counts the key as held: its auto-repeat would otherwise start a press of its own. No
// release may come for it (the grab was not active when the key went down), so while such a key is held
// the loop asks the keymap every KEYMAP_EVERY_MS until it is up.
//
// Grabs are checked requests on the connection's XCB side: their errors come back to the request itself,
// not through Xlib's process-wide error handler, which GDK replaces while one of its error traps is pushed.

#include <poll.h>
#include <unistd.h>

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "os/linux.hpp"

namespace os {
namespace {

constexpr auto REQUEST_LIMIT = std::chrono::seconds(5);
constexpr int KEYMAP_EVERY_MS = 20;

bool key_down(const char (&keys)[32], KeyCode code) { return (keys[code / 8] >> (code % 8)) & 1; }

// The first error the server answered to these checked requests (0: none).
int first_error(xcb_connection_t* c, const std::vector<xcb_void_cookie_t>& asked) {
  int err = 0;
  for (auto cookie : asked) {
    if (xcb_generic_error_t* e = xcb_request_check(c, cookie)) {
      if (err == 0) err = e->error_code;
      std::free(e);
    }
  }
  return err;
}

struct Grab {
  std::uint32_t id = 0;
  KeyCode code = 0;
  unsigned mods = 0;
  std::string text;
};

class X11Shortcuts final : public Shortcuts {
 public:
  ~X11Shortcuts() override {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mu_);
        stopping_ = true;
      }
      wake();
      thread_.join();
    }
    if (dpy_) XCloseDisplay(dpy_);
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }

  std::expected<void, std::string> open() override {
    std::lock_guard lock(open_mu_);
    if (dpy_) return {};
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return std::unexpected(std::string("cannot register hotkeys: the X display cannot be opened"));
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
      XCloseDisplay(dpy);
      return std::unexpected(fmt::format("cannot register hotkeys: {}", std::strerror(errno)));
    }
    Bool supported = False;
    XkbSetDetectableAutoRepeat(dpy, True, &supported);
    detectable_repeat_ = supported;
    read_masks(dpy);
    dpy_ = dpy;
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error& e) {
      XCloseDisplay(dpy_);
      dpy_ = nullptr;
      return std::unexpected(fmt::format("cannot register hotkeys: {}", e.what()));
    }
    return {};
  }

  void set_handler(ShortcutHandler handler) override {
    std::lock_guard lock(mu_);
    handler_ = std::make_shared<ShortcutHandler>(std::move(handler));
  }

  std::expected<void, std::string> register_chord(const Chord& chord) override {
    return on_loop([this, chord] { return grab(chord); });
  }

  std::expected<void, std::string> unregister_chord(const Chord& chord) override {
    return on_loop([this, chord] { return ungrab(chord); });
  }

  std::expected<bool, std::string> is_down(std::uint32_t id) override {
    auto down = std::make_shared<bool>(false);
    auto asked = on_loop([this, id, down]() -> Result {
      auto it = std::find_if(grabs_.begin(), grabs_.end(), [id](const Grab& g) { return g.id == id; });
      if (it == grabs_.end()) return std::unexpected(std::string("no such shortcut is registered"));
      char keys[32] = {};
      XQueryKeymap(dpy_, keys);
      *down = key_down(keys, it->code);
      return {};
    });
    if (!asked) return std::unexpected(asked.error());
    return *down;
  }

  std::expected<bool, std::string> any_down() override {
    auto down = std::make_shared<bool>(false);
    auto asked = on_loop([this, down]() -> Result {
      char keys[32] = {};
      XQueryKeymap(dpy_, keys);
      *down = std::any_of(grabs_.begin(), grabs_.end(), [&](const Grab& g) { return key_down(keys, g.code); });
      return {};
    });
    if (!asked) return std::unexpected(asked.error());
    return *down;
  }

 private:
  using Result = std::expected<void, std::string>;

  // ---- requests handed to the loop ---------------------------------------------------------------

  Result on_loop(std::function<Result()> work) {
    if (!dpy_) return std::unexpected(fmt::format("cannot register hotkeys: not connected to the display"));
    auto task = std::make_shared<std::packaged_task<Result()>>(std::move(work));
    auto answer = task->get_future();
    {
      std::lock_guard lock(mu_);
      if (stopping_) return std::unexpected(std::string("cannot register hotkeys: the facility is closing"));
      requests_.push_back([task] { (*task)(); });
    }
    wake();
    if (answer.wait_for(REQUEST_LIMIT) != std::future_status::ready)
      return std::unexpected(std::string("cannot register hotkeys: the display does not answer"));
    return answer.get();
  }

  void wake() {
    const char b = 1;
    (void)!::write(wake_[1], &b, 1);
  }

  // ---- the loop (owns dpy_) -------------------------------------------------------------------------

  void loop() {
    for (;;) {
      while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        on_event(ev);
      }
      std::deque<std::function<void()>> work;
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        work.swap(requests_);
      }
      for (auto& w : work) w();
      if (!work.empty()) continue;  // a request may have queued events while it waited for the server
      if (!unseen_release_.empty()) {
        look_for_releases();
        if (XPending(dpy_) > 0) continue;
      }

      pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, unseen_release_.empty() ? -1 : KEYMAP_EVERY_MS) < 0 && errno != EINTR) return;
      if (fds[1].revents & POLLIN) {
        char buf[64];
        while (::read(wake_[0], buf, sizeof buf) > 0) {
        }
      }
      if (fds[0].revents & (POLLHUP | POLLERR)) return;  // the display went away
    }
  }

  unsigned relevant(unsigned state) const {
    return state & (ShiftMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask) &
           ~(LockMask | numlock_);
  }

  void deliver(std::uint32_t id, KeyState state) {
    std::shared_ptr<ShortcutHandler> h;
    {
      std::lock_guard lock(mu_);
      h = handler_;
    }
    if (h && *h) (*h)(id, state);
  }

  void on_event(XEvent& ev) {
    if (ev.type == KeyPress) {
      const KeyCode code = static_cast<KeyCode>(ev.xkey.keycode);
      if (held_.contains(code)) return;  // a repeat of a held chord
      const unsigned mods = relevant(ev.xkey.state);
      for (const auto& g : grabs_) {
        if (g.code == code && g.mods == mods) {
          held_[code] = g.id;
          deliver(g.id, KeyState::pressed);
          return;
        }
      }
    } else if (ev.type == KeyRelease) {
      const KeyCode code = static_cast<KeyCode>(ev.xkey.keycode);
      auto it = held_.find(code);
      if (it == held_.end()) return;
      if (!detectable_repeat_ && XEventsQueued(dpy_, QueuedAfterReading) > 0) {
        XEvent next;
        XPeekEvent(dpy_, &next);
        if (next.type == KeyPress && next.xkey.keycode == ev.xkey.keycode && next.xkey.time == ev.xkey.time) {
          XNextEvent(dpy_, &next);  // release + press of one instant: a repeat
          return;
        }
      }
      const auto id = it->second;
      held_.erase(it);
      unseen_release_.erase(code);
      deliver(id, KeyState::released);
    }
  }

  // Keys held since their grab was made whose release may never come as an event: up in the keymap is
  // their release.
  void look_for_releases() {
    char keys[32] = {};
    XQueryKeymap(dpy_, keys);
    for (auto it = unseen_release_.begin(); it != unseen_release_.end();) {
      const KeyCode code = *it;
      if (key_down(keys, code)) {
        ++it;
        continue;
      }
      it = unseen_release_.erase(it);
      if (auto h = held_.find(code); h != held_.end()) {
        const auto id = h->second;
        held_.erase(h);
        deliver(id, KeyState::released);
      }
    }
  }

  void read_masks(Display* dpy) {
    numlock_ = 0;
    XModifierKeymap* map = XGetModifierMapping(dpy);
    if (!map) return;
    const KeyCode numlock = XKeysymToKeycode(dpy, XK_Num_Lock);
    const KeyCode super_l = XKeysymToKeycode(dpy, XK_Super_L);
    const KeyCode alt_l = XKeysymToKeycode(dpy, XK_Alt_L);
    for (int mod = 0; mod < 8; ++mod) {
      for (int k = 0; k < map->max_keypermod; ++k) {
        const KeyCode code = map->modifiermap[mod * map->max_keypermod + k];
        if (code == 0) continue;
        if (code == numlock) numlock_ = 1u << mod;
        if (code == super_l && mod >= 3) super_ = 1u << mod;
        if (code == alt_l && mod >= 3) alt_ = 1u << mod;
      }
    }
    XFreeModifiermap(map);
  }

  unsigned mask_of(const Chord& chord) const {
    unsigned m = 0;
    if (chord.modifiers & kControl) m |= ControlMask;
    if (chord.modifiers & kShift) m |= ShiftMask;
    if (chord.modifiers & kAlt) m |= alt_;
    if (chord.modifiers & kSuper) m |= super_;
    return m;
  }

  std::vector<unsigned> variants() const {
    std::vector<unsigned> v{0, LockMask};
    if (numlock_) {
      v.push_back(numlock_);
      v.push_back(numlock_ | LockMask);
    }
    return v;
  }

  Result grab(const Chord& chord) {
    const std::string text = chord.text();
    for (const auto& g : grabs_) {
      if (g.id == chord.id()) return {};
    }
    const KeySym sym = XStringToKeysym(chord.keysym.c_str());
    if (sym == NoSymbol) return std::unexpected(fmt::format("cannot register hotkey {}: unknown key", text));
    const KeyCode code = XKeysymToKeycode(dpy_, sym);
    if (code == 0)
      return std::unexpected(fmt::format("cannot register hotkey {}: the keyboard has no such key", text));
    const unsigned mods = mask_of(chord);
    xcb_connection_t* c = XGetXCBConnection(dpy_);
    const xcb_window_t root = static_cast<xcb_window_t>(DefaultRootWindow(dpy_));
    std::vector<xcb_void_cookie_t> asked;
    for (unsigned v : variants())
      asked.push_back(xcb_grab_key_checked(c, 0, root, static_cast<std::uint16_t>(mods | v), code,
                                           XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    if (int err = first_error(c, asked)) {
      (void)ungrab_variants(code, mods);
      if (err == BadAccess)
        return std::unexpected(fmt::format("cannot register hotkey {}: another application holds it", text));
      return std::unexpected(fmt::format("cannot register hotkey {}: X error {}", text, err));
    }
    grabs_.push_back({chord.id(), code, mods, text});
    char keys[32] = {};
    XQueryKeymap(dpy_, keys);
    if (key_down(keys, code) && !held_.contains(code)) {
      held_[code] = chord.id();
      unseen_release_.insert(code);
    }
    return {};
  }

  int ungrab_variants(KeyCode code, unsigned mods) {
    xcb_connection_t* c = XGetXCBConnection(dpy_);
    const xcb_window_t root = static_cast<xcb_window_t>(DefaultRootWindow(dpy_));
    std::vector<xcb_void_cookie_t> asked;
    for (unsigned v : variants())
      asked.push_back(xcb_ungrab_key_checked(c, code, root, static_cast<std::uint16_t>(mods | v)));
    return first_error(c, asked);
  }

  Result ungrab(const Chord& chord) {
    auto it = std::find_if(grabs_.begin(), grabs_.end(), [&](const Grab& g) { return g.id == chord.id(); });
    if (it == grabs_.end()) return {};
    const int err = ungrab_variants(it->code, it->mods);
    // a chord held while it is unregistered gets no release any more
    held_.erase(it->code);
    unseen_release_.erase(it->code);
    const auto text = it->text;
    grabs_.erase(it);
    if (err) return std::unexpected(fmt::format("cannot unregister hotkey {}: X error {}", text, err));
    return {};
  }

  std::mutex open_mu_;
  Display* dpy_ = nullptr;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  bool detectable_repeat_ = false;
  unsigned numlock_ = 0, super_ = Mod4Mask, alt_ = Mod1Mask;

  std::mutex mu_;  // handler_, requests_, stopping_
  std::shared_ptr<ShortcutHandler> handler_;
  std::deque<std::function<void()>> requests_;
  bool stopping_ = false;

  // the loop's own
  std::vector<Grab> grabs_;
  std::map<KeyCode, std::uint32_t> held_;
  std::set<KeyCode> unseen_release_;  // held since their grab was made: the keymap tells their release
};

}  // namespace

std::unique_ptr<Shortcuts> make_x11_shortcuts() { return std::make_unique<X11Shortcuts>(); }

}  // namespace os
