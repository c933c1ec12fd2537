// Monitors from RandR (its monitor list: outputs as the desktop arranges them) and pictures of them
// from the root window. Without RandR the whole screen counts as one monitor. When no monitor is marked
// primary the first one is, as the X server itself treats it.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <bit>
#include <mutex>

#include <fmt/format.h>

#include "os/linux.hpp"
#include "os/x11_errors.hpp"

namespace os {
namespace {

// The position of a colour mask's lowest bit and its width, to read 8 bits out of a pixel.
struct Channel {
  int shift = 0;
  int bits = 0;
  explicit Channel(unsigned long mask) {
    if (!mask) return;
    shift = std::countr_zero(mask);
    bits = std::popcount(mask);
  }
  std::uint8_t of(unsigned long pixel) const {
    if (!bits) return 0;
    const unsigned long v = (pixel >> shift) & ((1ul << bits) - 1);
    return static_cast<std::uint8_t>(bits >= 8 ? v >> (bits - 8) : (v * 255) / ((1ul << bits) - 1));
  }
};

class X11Screens final : public Screens {
 public:
  ~X11Screens() override {
    if (dpy_) {
      x11::unwatch_errors(dpy_);
      XCloseDisplay(dpy_);
    }
  }

  std::expected<std::vector<Monitor>, std::string> monitors() override {
    std::lock_guard lock(mu_);
    if (auto ok = open(); !ok) return std::unexpected(ok.error());
    return list();
  }

  std::expected<Image, std::string> capture(std::uint32_t monitor_id) override {
    std::lock_guard lock(mu_);
    if (auto ok = open(); !ok) return std::unexpected(ok.error());
    auto all = list();
    auto it = std::find_if(all.begin(), all.end(), [&](const Monitor& m) { return m.id == monitor_id; });
    if (it == all.end()) return std::unexpected(fmt::format("no monitor with the id {}", monitor_id));
    (void)x11::take_error(dpy_);
    XImage* img = XGetImage(dpy_, DefaultRootWindow(dpy_), it->x, it->y, it->width, it->height, AllPlanes, ZPixmap);
    XSync(dpy_, False);
    const int err = x11::take_error(dpy_);
    if (!img) return std::unexpected(fmt::format("the screen could not be read (X error {})", err));
    Image out;
    out.width = it->width;
    out.height = it->height;
    out.rgba.resize(static_cast<std::size_t>(out.width) * out.height * 4);
    const Channel r(img->red_mask), g(img->green_mask), b(img->blue_mask);
    std::size_t i = 0;
    for (std::uint32_t y = 0; y < out.height; ++y) {
      for (std::uint32_t x = 0; x < out.width; ++x) {
        const unsigned long p = XGetPixel(img, static_cast<int>(x), static_cast<int>(y));
        out.rgba[i++] = r.of(p);
        out.rgba[i++] = g.of(p);
        out.rgba[i++] = b.of(p);
        out.rgba[i++] = 255;
      }
    }
    XDestroyImage(img);
    return out;
  }

 private:
  std::expected<void, std::string> open() {
    if (dpy_) return {};
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) return std::unexpected(std::string("the X display cannot be opened"));
    x11::watch_errors(dpy_);
    int event = 0, error = 0;
    randr_ = XRRQueryExtension(dpy_, &event, &error);
    return {};
  }

  std::vector<Monitor> list() {
    std::vector<Monitor> out;
    if (randr_) {
      int n = 0;
      XRRMonitorInfo* info = XRRGetMonitors(dpy_, DefaultRootWindow(dpy_), True, &n);
      for (int i = 0; info && i < n; ++i) {
        Monitor m;
        m.id = static_cast<std::uint32_t>(i + 1);
        if (char* name = info[i].name ? XGetAtomName(dpy_, info[i].name) : nullptr) {
          m.name = name;
          XFree(name);
        }
        m.x = info[i].x;
        m.y = info[i].y;
        m.width = static_cast<std::uint32_t>(info[i].width);
        m.height = static_cast<std::uint32_t>(info[i].height);
        m.primary = info[i].primary;
        out.push_back(std::move(m));
      }
      if (info) XRRFreeMonitors(info);
    }
    if (out.empty()) {
      const int s = DefaultScreen(dpy_);
      out.push_back({.id = 1,
                     .name = "screen",
                     .width = static_cast<std::uint32_t>(DisplayWidth(dpy_, s)),
                     .height = static_cast<std::uint32_t>(DisplayHeight(dpy_, s)),
                     .primary = true});
    }
    if (std::none_of(out.begin(), out.end(), [](const Monitor& m) { return m.primary; })) out.front().primary = true;
    return out;
  }

  std::mutex mu_;
  Display* dpy_ = nullptr;
  bool randr_ = false;
};

}  // namespace

std::unique_ptr<Screens> make_x11_screens() { return std::make_unique<X11Screens>(); }

}  // namespace os
