// Monitors from RandR (its monitor list: outputs as the desktop arranges them) and pictures of them
// from the root window. Without RandR the whole screen counts as one monitor. When no monitor is marked
// primary the first one is, as the X server itself treats it. Pictures come through shared memory (the
// MIT-SHM extension: no copy of megabytes through the socket) where the server offers it and the segment
// can be attached (a server on another machine cannot), else through XGetImage. One segment, room for a
// few bands of rows as wide as the screen, stays attached to the connection from capture to capture: a
// fresh one each time made the server and the program fault in every page of it again. A capture asks
// for its bands ahead (through XCB, which Xlib cannot), so the server copies one while the one before is
// converted, from memory still in the cache. The segment is made again when the screen's width changes,
// and removed when a capture through it fails and when the connection closes.

#include <sys/ipc.h>
#include <sys/shm.h>

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <xcb/shm.h>

#ifdef __SSSE3__
#include <tmmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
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

// `rows` rows of the X image appended to `out` as RGBA, converted in short runs of pixels into a buffer that
// stays in the nearest cache: sizing the picture first filled its megabytes with zeros only for them to be
// written again. The usual layout (32 bits per pixel, 8-bit red, green and blue masks, least significant
// byte first) is converted by bytes, anything else pixel by pixel through its masks.
void append_rgba(XImage* img, std::uint32_t width, std::uint32_t rows, std::vector<std::uint8_t>& out) {
  const bool usual = img->bits_per_pixel == 32 && img->byte_order == LSBFirst && img->red_mask == 0xff0000 &&
                     img->green_mask == 0xff00 && img->blue_mask == 0xff;
  const Channel r(img->red_mask), g(img->green_mask), b(img->blue_mask);
  constexpr std::uint32_t RUN = 512;  // pixels: 2 KB
  std::array<std::uint8_t, RUN * 4> run;
  for (std::uint32_t y = 0; y < rows; ++y) {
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
      out.insert(out.end(), run.begin(), run.begin() + std::ptrdiff_t(n) * 4);
    }
  }
}

Image picture_of(std::uint32_t width, std::uint32_t height) {
  Image out;
  out.width = width;
  out.height = height;
  out.rgba.reserve(static_cast<std::size_t>(width) * height * 4);
  return out;
}

// A capture through shared memory reads the monitor in bands of this many rows, a few asked for ahead:
// the server copies the next band while this one is converted, into a slot of the segment that is still
// in the cache.
constexpr std::uint32_t BAND_ROWS = 64;
constexpr std::uint32_t SLOTS = 3;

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
      std::uint32_t screen_w = 0;  // the screen's width: what the monitors span together
      for (const auto& m : all) screen_w = std::max(screen_w, static_cast<std::uint32_t>(std::max(m.x, 0)) + m.width);
      if (auto img = capture_shm(*it, screen_w)) return std::move(*img);
      drop_segment();
      shm_ = false;  // not again on this connection: the next captures go the plain way
    }
    (void)x11::take_error(dpy_);
    XImage* img = XGetImage(dpy_, DefaultRootWindow(dpy_), it->x, it->y, it->width, it->height, AllPlanes, ZPixmap);
    XSync(dpy_, False);
    const int err = x11::take_error(dpy_);
    if (!img) return std::unexpected(fmt::format("the screen could not be read (X error {})", err));
    Image out = picture_of(it->width, it->height);
    append_rgba(img, it->width, it->height, out.rgba);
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
  // width), band by band: SLOTS bands asked for ahead, each next one asked for once its slot is converted.
  // None when the server will not attach the segment or a read fails (the caller falls back).
  std::optional<Image> capture_shm(const Monitor& m, std::uint32_t screen_w) {
    if (seg_ && seg_->width != screen_w) drop_segment();
    if (!seg_ && !make_segment(screen_w)) return std::nullopt;
    const int s = DefaultScreen(dpy_);
    XImage* band = XShmCreateImage(dpy_, DefaultVisual(dpy_, s), DefaultDepth(dpy_, s), ZPixmap, nullptr, &seg_->info,
                                   m.width, BAND_ROWS);
    if (!band) return std::nullopt;
    if (std::size_t(band->bytes_per_line) * BAND_ROWS > seg_->slot_bytes) {
      XDestroyImage(band);
      return std::nullopt;
    }
    xcb_connection_t* c = XGetXCBConnection(dpy_);
    const std::uint32_t bands = (m.height + BAND_ROWS - 1) / BAND_ROWS;
    std::array<xcb_shm_get_image_cookie_t, SLOTS> asked{};
    std::uint32_t next = 0;  // the first band not asked for yet
    auto ask = [&] {
      const std::uint32_t y = next * BAND_ROWS;
      asked[next % SLOTS] = xcb_shm_get_image(
          c, DefaultRootWindow(dpy_), static_cast<std::int16_t>(m.x), static_cast<std::int16_t>(m.y + int(y)),
          static_cast<std::uint16_t>(m.width), static_cast<std::uint16_t>(std::min(BAND_ROWS, m.height - y)),
          ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg_->info.shmseg, static_cast<std::uint32_t>((next % SLOTS) * seg_->slot_bytes));
      ++next;
    };
    while (next < std::min(SLOTS, bands)) ask();
    xcb_flush(c);
    Image out = picture_of(m.width, m.height);
    bool read = true;
    std::uint32_t i = 0;  // the band whose answer comes next
    for (; i < bands; ++i) {
      xcb_generic_error_t* error = nullptr;
      xcb_shm_get_image_reply_t* reply = xcb_shm_get_image_reply(c, asked[i % SLOTS], &error);
      read = reply && !error;
      std::free(reply);
      std::free(error);
      if (!read) break;  // its answer is taken; those asked for after it are not
      band->data = seg_->info.shmaddr + (i % SLOTS) * seg_->slot_bytes;
      append_rgba(band, m.width, std::min(BAND_ROWS, m.height - i * BAND_ROWS), out.rgba);
      if (next < bands) {
        ask();
        xcb_flush(c);
      }
    }
    band->data = nullptr;  // the segment's, not the image's
    XDestroyImage(band);
    if (read) return out;
    for (++i; i < next; ++i) xcb_discard_reply(c, asked[i % SLOTS].sequence);  // unwanted now
    return std::nullopt;
  }

  // A segment of SLOTS bands of the screen's width, attached to the server; false when it cannot be.
  bool make_segment(std::uint32_t width) {
    const int s = DefaultScreen(dpy_);
    Segment seg{.width = width};
    XImage* probe = XShmCreateImage(dpy_, DefaultVisual(dpy_, s), DefaultDepth(dpy_, s), ZPixmap, nullptr, &seg.info,
                                    width, BAND_ROWS);
    if (!probe) return false;
    seg.slot_bytes = std::size_t(probe->bytes_per_line) * BAND_ROWS;
    XDestroyImage(probe);
    seg.info.shmid = shmget(IPC_PRIVATE, seg.slot_bytes * SLOTS, IPC_CREAT | 0600);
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
    std::uint32_t width = 0;  // of the screen it was made for
    XShmSegmentInfo info{};
    std::size_t slot_bytes = 0;  // a band's room; the segment holds SLOTS of them
  };
  std::optional<Segment> seg_;  // attached to the server while it is here
};

}  // namespace

std::unique_ptr<Screens> make_x11_screens() { return std::make_unique<X11Screens>(); }

}  // namespace os
