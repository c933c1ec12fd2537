// Monitors from RandR (its monitor list: outputs as the desktop arranges them) and pictures of them
// from the root window. Without RandR the whole screen counts as one monitor. When no monitor is marked
// primary the first one is, as the X server itself treats it. Pictures come through shared memory (the
// MIT-SHM extension: no copy of megabytes through the socket) where the server offers it and the segment
// can be attached (a server on another machine cannot), else through XGetImage. One segment, sized for
// the whole screen, stays attached to the connection from capture to capture: a fresh one each time made
// the server and the program fault in every page of it again (33 MB at 4K). It is made again when the
// screen's size changes, and removed when a capture through it fails and when the connection closes.

#include <sys/ipc.h>
#include <sys/shm.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>

#ifdef __SSSE3__
#include <tmmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <mutex>
#include <optional>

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

// Pixels of the usual layout (blue, green, red and a spare byte in memory) as RGBA: four at a time by a
// byte shuffle where the processor has one, the rest one by one.
void bgrx_to_rgba(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels) {
  std::size_t i = 0;
#ifdef __SSSE3__
  const __m128i order = _mm_setr_epi8(2, 1, 0, -1, 6, 5, 4, -1, 10, 9, 8, -1, 14, 13, 12, -1);
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xff000000u));
  for (; i + 4 <= pixels; i += 4) {
    const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * 4));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * 4), _mm_or_si128(_mm_shuffle_epi8(p, order), alpha));
  }
#endif
  for (; i < pixels; ++i) {
    dst[i * 4] = src[i * 4 + 2];
    dst[i * 4 + 1] = src[i * 4 + 1];
    dst[i * 4 + 2] = src[i * 4];
    dst[i * 4 + 3] = 255;
  }
}

// The X image as RGBA, converted in short runs of pixels into a buffer that stays in the nearest cache and
// added to the picture's reserved memory: sizing the picture first filled its megabytes with zeros only for
// them to be written again. The usual layout (32 bits per pixel, 8-bit red, green and blue masks, least
// significant byte first) is converted by bytes, anything else pixel by pixel through its masks.
Image to_rgba(XImage* img, std::uint32_t width, std::uint32_t height) {
  Image out;
  out.width = width;
  out.height = height;
  out.rgba.reserve(static_cast<std::size_t>(width) * height * 4);
  const bool usual = img->bits_per_pixel == 32 && img->byte_order == LSBFirst && img->red_mask == 0xff0000 &&
                     img->green_mask == 0xff00 && img->blue_mask == 0xff;
  const Channel r(img->red_mask), g(img->green_mask), b(img->blue_mask);
  constexpr std::uint32_t RUN = 512;  // pixels: 2 KB
  std::array<std::uint8_t, RUN * 4> run;
  for (std::uint32_t y = 0; y < height; ++y) {
    const auto* src = reinterpret_cast<const std::uint8_t*>(img->data) + std::size_t(y) * img->bytes_per_line;
    for (std::uint32_t x = 0; x < width; x += RUN) {
      const std::uint32_t n = std::min(RUN, width - x);
      if (usual) {
        bgrx_to_rgba(src + std::size_t(x) * 4, run.data(), n);
      } else {
        for (std::uint32_t i = 0; i < n; ++i) {
          const unsigned long p = XGetPixel(img, static_cast<int>(x + i), static_cast<int>(y));
          run[i * 4] = r.of(p);
          run[i * 4 + 1] = g.of(p);
          run[i * 4 + 2] = b.of(p);
          run[i * 4 + 3] = 255;
        }
      }
      out.rgba.insert(out.rgba.end(), run.begin(), run.begin() + std::ptrdiff_t(n) * 4);
    }
  }
  return out;
}

class X11Screens final : public Screens {
 public:
  ~X11Screens() override {
    if (dpy_) {
      drop_segment();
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
    if (shm_) {
      std::uint32_t screen_w = 0, screen_h = 0;  // the screen: what the monitors span together
      for (const auto& m : all) {
        screen_w = std::max(screen_w, static_cast<std::uint32_t>(std::max(m.x, 0)) + m.width);
        screen_h = std::max(screen_h, static_cast<std::uint32_t>(std::max(m.y, 0)) + m.height);
      }
      if (auto img = capture_shm(*it, screen_w, screen_h)) return std::move(*img);
      drop_segment();
      shm_ = false;  // not again on this connection: the next captures go the plain way
    }
    (void)x11::take_error(dpy_);
    XImage* img = XGetImage(dpy_, DefaultRootWindow(dpy_), it->x, it->y, it->width, it->height, AllPlanes, ZPixmap);
    XSync(dpy_, False);
    const int err = x11::take_error(dpy_);
    if (!img) return std::unexpected(fmt::format("the screen could not be read (X error {})", err));
    Image out = to_rgba(img, it->width, it->height);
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
    shm_ = XShmQueryExtension(dpy_);
    return {};
  }

  // The monitor's rectangle through the kept segment (made first when there is none for a screen of this
  // size); none when the server will not attach it or the read fails (the caller falls back).
  std::optional<Image> capture_shm(const Monitor& m, std::uint32_t screen_w, std::uint32_t screen_h) {
    if (seg_ && (seg_->width != screen_w || seg_->height != screen_h)) drop_segment();
    if (!seg_ && !make_segment(screen_w, screen_h)) return std::nullopt;
    const int s = DefaultScreen(dpy_);
    XImage* img = XShmCreateImage(dpy_, DefaultVisual(dpy_, s), DefaultDepth(dpy_, s), ZPixmap, seg_->info.shmaddr,
                                  &seg_->info, m.width, m.height);
    if (!img) return std::nullopt;
    std::optional<Image> out;
    (void)x11::take_error(dpy_);
    // XShmGetImage waits for its reply: an error of its own has come by the time it returns
    if (std::size_t(img->bytes_per_line) * img->height <= seg_->bytes &&
        XShmGetImage(dpy_, DefaultRootWindow(dpy_), img, m.x, m.y, AllPlanes) && x11::take_error(dpy_) == 0) {
      out = to_rgba(img, m.width, m.height);
    }
    img->data = nullptr;  // the segment's, not the image's
    XDestroyImage(img);
    return out;
  }

  // A segment for a picture of the whole screen, attached to the server; false when it cannot be.
  bool make_segment(std::uint32_t width, std::uint32_t height) {
    const int s = DefaultScreen(dpy_);
    Segment seg{.width = width, .height = height};
    XImage* probe =
        XShmCreateImage(dpy_, DefaultVisual(dpy_, s), DefaultDepth(dpy_, s), ZPixmap, nullptr, &seg.info, width, height);
    if (!probe) return false;
    seg.bytes = std::size_t(probe->bytes_per_line) * probe->height;
    XDestroyImage(probe);
    seg.info.shmid = shmget(IPC_PRIVATE, seg.bytes, IPC_CREAT | 0600);
    if (seg.info.shmid < 0) return false;
    seg.info.shmaddr = static_cast<char*>(shmat(seg.info.shmid, nullptr, 0));
    // removed now, so the segment goes away with the last detach whatever happens, a killed process too
    shmctl(seg.info.shmid, IPC_RMID, nullptr);
    if (seg.info.shmaddr == reinterpret_cast<char*>(-1)) return false;
    seg.info.readOnly = False;
    (void)x11::take_error(dpy_);
    bool attached = XShmAttach(dpy_, &seg.info);
    XSync(dpy_, False);
    attached = x11::take_error(dpy_) == 0 && attached;
    if (!attached) {
      shmdt(seg.info.shmaddr);
      return false;
    }
    seg_ = seg;
    return true;
  }

  void drop_segment() {
    if (!seg_) return;
    XShmDetach(dpy_, &seg_->info);
    XSync(dpy_, False);
    (void)x11::take_error(dpy_);
    shmdt(seg_->info.shmaddr);
    seg_.reset();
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
  bool shm_ = false;
  struct Segment {
    std::uint32_t width = 0, height = 0;  // of the screen it was made for
    XShmSegmentInfo info{};
    std::size_t bytes = 0;
  };
  std::optional<Segment> seg_;  // attached to the server while it is here
};

}  // namespace

std::unique_ptr<Screens> make_x11_screens() { return std::make_unique<X11Screens>(); }

}  // namespace os
