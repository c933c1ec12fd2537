// Keystrokes through XTest on a connection of the facility's own: the keys reach whichever window has
// the keyboard focus, as if typed. Modifiers go down in the order Control, Alt, Shift, Super, the key is
// clicked, and the modifiers come up in reverse order even when the click failed.

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "os/linux.hpp"

namespace os {
namespace {

// One mutex covers the lazily opened connection and the whole chord, so two threads calling send()
// cannot mix their key events.
class XTestKeys final : public Keys {
 public:
  ~XTestKeys() override {
    if (dpy_) XCloseDisplay(dpy_);
  }

  std::expected<void, std::string> send(std::string_view text) override {
    auto chord = parse_chord(text);
    if (!chord) return std::unexpected(chord.error());
    std::lock_guard lock(mu_);
    if (auto ok = open(); !ok) return ok;

    std::vector<KeyCode> mods;
    // Every keycode is looked up before the first press, so a missing key returns early with
    // nothing held down. Control with Shift gives mods = {Control_L, Shift_L}, in table order.
    for (auto [bit, sym] : {std::pair{kControl, XK_Control_L}, std::pair{kAlt, XK_Alt_L},
                            std::pair{kShift, XK_Shift_L}, std::pair{kSuper, XK_Super_L}}) {
      if (!(chord->modifiers & bit)) continue;
      const KeyCode code = XKeysymToKeycode(dpy_, sym);
      if (code == 0) return std::unexpected(fmt::format("the keyboard has no key for {}", XKeysymToString(sym)));
      mods.push_back(code);
    }
    const KeySym sym = XStringToKeysym(chord->keysym.c_str());
    const KeyCode key = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy_, sym);
    if (key == 0) return std::unexpected(fmt::format("the keyboard has no key for {}", chord->key));

    std::expected<void, std::string> result;
    // Counts the modifiers that really went down: if the second of three fails, down stays 1 and
    // the release loop lifts just the first.
    std::size_t down = 0;
    for (; down < mods.size(); ++down) {
      if (!XTestFakeKeyEvent(dpy_, mods[down], True, CurrentTime)) {
        result = std::unexpected(std::string("the modifier key could not be pressed"));
        break;
      }
    }
    if (result) {
      if (!XTestFakeKeyEvent(dpy_, key, True, CurrentTime) || !XTestFakeKeyEvent(dpy_, key, False, CurrentTime))
        result = std::unexpected(fmt::format("the key {} could not be pressed", chord->key));
    }
    // Runs after a failure too, since a modifier left down would alter the user's next keys. An
    // earlier error is kept over a release error.
    while (down > 0) {
      if (!XTestFakeKeyEvent(dpy_, mods[--down], False, CurrentTime) && result)
        result = std::unexpected(std::string("the modifier key could not be released"));
    }
    // Sends the buffered events and waits until the server has processed them; without it they
    // could sit in Xlib's buffer after the return.
    XSync(dpy_, False);
    return result;
  }

 private:
  // Called with mu_ held. dpy_ is set only once XTest is confirmed, so a failed attempt leaves it
  // null and the next send() tries again.
  std::expected<void, std::string> open() {
    if (dpy_) return {};
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return std::unexpected(std::string("Keyboard access failed: the X display cannot be opened"));
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(dpy, &event, &error, &major, &minor)) {
      XCloseDisplay(dpy);
      return std::unexpected(std::string("Keyboard access failed: the X server has no XTest extension"));
    }
    dpy_ = dpy;
    return {};
  }

  std::mutex mu_;
  Display* dpy_ = nullptr;
};

}  // namespace

std::unique_ptr<Keys> make_xtest_keys() { return std::make_unique<XTestKeys>(); }

}  // namespace os
