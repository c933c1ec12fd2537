// The X11 monitors and screenshots on a real X server: Xvfb split into two RandR monitors (the request
// `xrandr --setmonitor` makes), with a known pattern painted on the root window.

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "os/linux.hpp"
#include "support/x_server.hpp"

// after the test headers: Xlib's macros (None, Bool, Status) would rename what they declare
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

namespace {

struct Rgb {
  std::uint8_t r, g, b;
  bool operator==(const Rgb&) const = default;
};

Rgb at(const os::Image& img, std::uint32_t x, std::uint32_t y) {
  const auto* p = &img.rgba[(std::size_t(y) * img.width + x) * 4];
  return {p[0], p[1], p[2]};
}

// The shared-memory segments this process made that still exist (/proc/sysvipc/shm: key, shmid, perms,
// size, cpid, ...), removed ones still attached somewhere among them.
std::vector<long> segments_of_this_process() {
  std::ifstream in("/proc/sysvipc/shm");
  std::string line;
  std::getline(in, line);  // the heading
  std::vector<long> ids;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    long key = 0, id = 0, size = 0, cpid = 0;
    std::string perms;
    if (fields >> key >> id >> perms >> size >> cpid && cpid == getpid()) ids.push_back(id);
  }
  return ids;
}

class X11Screens : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = testing_support::XServer::start();
    if (!x) GTEST_SKIP() << x.error();
    server = std::move(*x);
    dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
  }
  void TearDown() override {
    if (dpy) XCloseDisplay(dpy);
  }

  // A monitor of the whole screen's left or right part. The one given Xvfb's single output takes the place
  // of the monitor the server makes for that output by itself; the other has no output behind it.
  void set_monitor(const char* name, int x, int width, bool primary, bool with_output, int y = 0, int height = 1024) {
    XRRMonitorInfo* m = XRRAllocateMonitor(dpy, with_output ? 1 : 0);
    if (with_output) {
      XRRScreenResources* res = XRRGetScreenResources(dpy, DefaultRootWindow(dpy));
      ASSERT_TRUE(res && res->noutput > 0);
      m->outputs[0] = res->outputs[0];
      XRRFreeScreenResources(res);
    }
    m->name = XInternAtom(dpy, name, False);
    m->primary = primary;
    m->automatic = False;
    m->x = x;
    m->y = y;
    m->width = width;
    m->height = height;
    m->mwidth = width / 4;
    m->mheight = 256;
    XRRSetMonitor(dpy, DefaultRootWindow(dpy), m);
    XRRFreeMonitors(m);
    XSync(dpy, False);
  }

  void fill(unsigned long pixel, int x, int y, int w, int h) {
    GC gc = XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr);
    XSetForeground(dpy, gc, pixel);
    XSetSubwindowMode(dpy, gc, IncludeInferiors);
    XFillRectangle(dpy, DefaultRootWindow(dpy), gc, x, y, w, h);
    XFreeGC(dpy, gc);
    XSync(dpy, False);
  }

  std::unique_ptr<testing_support::XServer> server;
  Display* dpy = nullptr;
};

TEST_F(X11Screens, TwoRandRMonitorsAreListedAndEachIsCapturedAsItShows) {
  set_monitor("LEFT", 0, 512, false, false);
  set_monitor("RIGHT", 512, 768, true, true);
  // the 24-bit TrueColor visual of Xvfb: 0xRRGGBB
  fill(0x204080, 0, 0, 1280, 1024);      // a dark blue desktop
  fill(0xff0000, 500, 100, 24, 10);      // a red bar across the seam: 12 pixels on each monitor
  fill(0x00ff00, 1270, 1014, 10, 10);    // a green square in the far corner
  fill(0xffffff, 0, 0, 1, 1);            // and a white pixel at the origin

  auto screens = os::make_x11_screens();
  auto list = screens->monitors();
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  // in the server's order (it lists the primary first), numbered from 1 in that order
  EXPECT_EQ((*list)[0],
            (os::Monitor{.id = 1, .name = "RIGHT", .x = 512, .y = 0, .width = 768, .height = 1024, .primary = true}));
  EXPECT_EQ((*list)[1], (os::Monitor{.id = 2, .name = "LEFT", .x = 0, .y = 0, .width = 512, .height = 1024}));

  auto left = screens->capture(2);
  ASSERT_TRUE(left) << left.error();
  ASSERT_EQ(std::pair(left->width, left->height), std::pair(512u, 1024u));
  ASSERT_EQ(left->rgba.size(), 512u * 1024 * 4);
  EXPECT_EQ(at(*left, 0, 0), (Rgb{255, 255, 255}));
  EXPECT_EQ(at(*left, 1, 0), (Rgb{0x20, 0x40, 0x80}));
  EXPECT_EQ(at(*left, 499, 105), (Rgb{0x20, 0x40, 0x80}));
  EXPECT_EQ(at(*left, 500, 105), (Rgb{255, 0, 0}));
  EXPECT_EQ(at(*left, 511, 109), (Rgb{255, 0, 0}));
  EXPECT_EQ(at(*left, 511, 110), (Rgb{0x20, 0x40, 0x80}));
  EXPECT_EQ(left->rgba[3], 255);

  auto right = screens->capture(1);
  ASSERT_TRUE(right) << right.error();
  ASSERT_EQ(std::pair(right->width, right->height), std::pair(768u, 1024u));
  EXPECT_EQ(at(*right, 0, 100), (Rgb{255, 0, 0}));      // the bar goes on across the seam
  EXPECT_EQ(at(*right, 11, 109), (Rgb{255, 0, 0}));
  EXPECT_EQ(at(*right, 12, 105), (Rgb{0x20, 0x40, 0x80}));
  EXPECT_EQ(at(*right, 757, 1013), (Rgb{0x20, 0x40, 0x80}));
  EXPECT_EQ(at(*right, 758, 1014), (Rgb{0, 255, 0}));
  EXPECT_EQ(at(*right, 767, 1023), (Rgb{0, 255, 0}));

  // what is painted next shows in the next capture
  fill(0xffff00, 512, 0, 768, 1024);
  auto again = screens->capture(1);
  ASSERT_TRUE(again);
  EXPECT_EQ(at(*again, 400, 500), (Rgb{255, 255, 0}));

  auto missing = screens->capture(3);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no monitor with the id 3");
}

// Captures of monitors of different sizes, in either order, each read right through the one segment kept
// on the connection; the segment goes with the screens' owner.
TEST_F(X11Screens, OneSegmentServesCapturesOfEverySizeAndGoesWithItsOwner) {
  set_monitor("LEFT", 0, 512, false, false);
  set_monitor("RIGHT", 512, 768, true, true);
  fill(0x204080, 0, 0, 1280, 1024);
  fill(0xff0000, 511, 0, 1, 1024);       // the left monitor's last column
  fill(0x00ff00, 1279, 1023, 1, 1);      // the right monitor's last pixel
  fill(0xffffff, 512, 0, 1, 1);          // and its first
  ASSERT_TRUE(segments_of_this_process().empty());

  auto screens = os::make_x11_screens();
  auto check_left = [](const os::Image& img) {
    ASSERT_EQ(std::pair(img.width, img.height), std::pair(512u, 1024u));
    ASSERT_EQ(img.rgba.size(), 512u * 1024 * 4);
    EXPECT_EQ(at(img, 0, 0), (Rgb{0x20, 0x40, 0x80}));
    EXPECT_EQ(at(img, 510, 1023), (Rgb{0x20, 0x40, 0x80}));
    EXPECT_EQ(at(img, 511, 0), (Rgb{255, 0, 0}));
    EXPECT_EQ(at(img, 511, 1023), (Rgb{255, 0, 0}));
  };
  auto check_right = [](const os::Image& img) {
    ASSERT_EQ(std::pair(img.width, img.height), std::pair(768u, 1024u));
    ASSERT_EQ(img.rgba.size(), 768u * 1024 * 4);
    EXPECT_EQ(at(img, 0, 0), (Rgb{255, 255, 255}));
    EXPECT_EQ(at(img, 1, 0), (Rgb{0x20, 0x40, 0x80}));
    EXPECT_EQ(at(img, 766, 1023), (Rgb{0x20, 0x40, 0x80}));
    EXPECT_EQ(at(img, 767, 1023), (Rgb{0, 255, 0}));
  };
  auto left = screens->capture(2);
  ASSERT_TRUE(left) << left.error();
  check_left(*left);
  const auto kept = segments_of_this_process();
  ASSERT_EQ(kept.size(), 1u);
  auto right = screens->capture(1);
  ASSERT_TRUE(right) << right.error();
  check_right(*right);
  fill(0x00ff00, 0, 0, 1, 1);  // what changes shows in the next capture through the same segment
  left = screens->capture(2);
  ASSERT_TRUE(left) << left.error();
  EXPECT_EQ(at(*left, 0, 0), (Rgb{0, 255, 0}));
  EXPECT_EQ(at(*left, 511, 1023), (Rgb{255, 0, 0}));
  EXPECT_EQ(segments_of_this_process(), kept);

  screens.reset();
  EXPECT_TRUE(segments_of_this_process().empty());
}

// Every byte of a capture is the pixel the server holds, as RGBA: checked against the server's own picture
// of the rectangle read pixel by pixel, on a screen of noise, for monitors whose widths end in every way a
// run of pixels can (a whole screen, one wider than a run and a few, narrower than two shuffles of four)
// and whose rows end a band of rows in every way (a whole number of bands, a short last band, one row).
TEST_F(X11Screens, ACaptureHoldsEveryPixelAsTheServerHasIt) {
  {
    XImage* noise = XCreateImage(dpy, DefaultVisual(dpy, DefaultScreen(dpy)), DefaultDepth(dpy, DefaultScreen(dpy)),
                                 ZPixmap, 0, nullptr, 1280, 1024, 32, 0);
    noise->data = static_cast<char*>(std::malloc(std::size_t(noise->bytes_per_line) * 1024));
    std::uint32_t seed = 12345;
    for (int y = 0; y < 1024; ++y) {
      for (int x = 0; x < 1280; ++x) {
        seed = seed * 1664525u + 1013904223u;
        XPutPixel(noise, x, y, seed >> 8);
      }
    }
    GC gc = XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr);
    XPutImage(dpy, DefaultRootWindow(dpy), gc, noise, 0, 0, 0, 0, 1280, 1024);
    XFreeGC(dpy, gc);
    XDestroyImage(noise);
    XSync(dpy, False);
  }
  auto screens = os::make_x11_screens();
  struct Case {
    int x, width, y = 0, height = 1024;
  };
  bool set = false;
  for (const Case c : {Case{0, 1280}, Case{3, 1027}, Case{1273, 7}, Case{640, 517}, Case{5, 700, 37, 130},
                       Case{0, 1280, 1, 1023}, Case{100, 300, 1023, 1}}) {
    SCOPED_TRACE(testing::Message() << "monitor at " << c.x << "," << c.y << ", " << c.width << "×" << c.height);
    if (set) XRRDeleteMonitor(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "PART", False));  // an output stands in one
    set = true;
    set_monitor("PART", c.x, c.width, true, true, c.y, c.height);
    auto shot = screens->capture(1);
    ASSERT_TRUE(shot) << shot.error();
    ASSERT_EQ(std::pair(shot->width, shot->height), std::pair(std::uint32_t(c.width), std::uint32_t(c.height)));

    XImage* held = XGetImage(dpy, DefaultRootWindow(dpy), c.x, c.y, c.width, c.height, AllPlanes, ZPixmap);
    ASSERT_NE(held, nullptr);
    std::vector<std::uint8_t> expected;
    expected.reserve(std::size_t(c.width) * c.height * 4);
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        const unsigned long p = XGetPixel(held, x, y);  // 0xRRGGBB
        expected.insert(expected.end(), {std::uint8_t(p >> 16), std::uint8_t(p >> 8), std::uint8_t(p), 255});
      }
    }
    XDestroyImage(held);
    EXPECT_TRUE(shot->rgba == expected);
  }
}

// A monitor reaching below the screen: its first band reads, a later one fails with bands still asked
// for behind it. The capture says the screen could not be read (the plain read fails too), the segment
// goes, and the connection stays sound for the next capture, which reads the plain way.
TEST_F(X11Screens, AReadThatFailsMidwayDropsTheSegmentAndTheNextCaptureStillWorks) {
  fill(0x204080, 0, 0, 1280, 1024);
  fill(0xff0000, 0, 1023, 1, 1);
  set_monitor("PART", 0, 1280, true, true, 900, 400);
  auto screens = os::make_x11_screens();
  auto broken = screens->capture(1);
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error(), testing::StartsWith("the screen could not be read (X error "));
  EXPECT_TRUE(segments_of_this_process().empty());

  XRRDeleteMonitor(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "PART", False));
  set_monitor("PART", 0, 1280, true, true, 0, 1024);
  auto shot = screens->capture(1);
  ASSERT_TRUE(shot) << shot.error();
  ASSERT_EQ(std::pair(shot->width, shot->height), std::pair(1280u, 1024u));
  EXPECT_EQ(at(*shot, 0, 1023), (Rgb{255, 0, 0}));
  EXPECT_EQ(at(*shot, 1279, 0), (Rgb{0x20, 0x40, 0x80}));
  EXPECT_TRUE(segments_of_this_process().empty());
}

}  // namespace
