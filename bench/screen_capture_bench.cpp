// The screenshot of a 3840 × 2160 screen for the screen analysis: captured from a private Xvfb of that
// size showing a page of text-like strokes, then fitted into the JPEG budget (the whole ladder as it
// runs). The capture (the pixels as RGBA) against the least a shared-memory capture costs: one segment
// made and attached once, the server copying the screen into it each time, on a connection of its own.
// And the Lanczos-3 shrink of that picture to 1280 × 720 against libjpeg-turbo's own encode of the
// shrunk picture (quality 70, the first rung), measured in the same run.

#include <benchmark/benchmark.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>

#include "interviews/lanczos.hpp"
#include "os/linux.hpp"
#include "interviews/screen_capture.hpp"
#include "support/x_server.hpp"

namespace {

constexpr std::uint32_t W = 3840, H = 2160;

std::unique_ptr<os::Screens> SCREENS;
std::uint32_t MONITOR = 0;

// Dark strokes in lines on a light page, with a coloured band: what a screen with a document shows.
void paint_screen() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return;
  const int s = DefaultScreen(dpy);
  XImage* img = XCreateImage(dpy, DefaultVisual(dpy, s), DefaultDepth(dpy, s), ZPixmap, 0, nullptr, W, H, 32, 0);
  img->data = static_cast<char*>(std::malloc(std::size_t(img->bytes_per_line) * H));
  std::mt19937 rng(11);
  for (std::uint32_t y = 0; y < H; ++y) {
    const bool line = (y / 14) % 3 != 2 && y > 200;
    for (std::uint32_t x = 0; x < W; ++x) {
      unsigned long p = 0xf4f4f0;
      if (y < 200) p = 0x2d5b9a + ((x / 8) & 0xf);
      else if (line && rng() % 6 == 0) p = 0x202020;
      XPutPixel(img, int(x), int(y), p);
    }
  }
  GC gc = XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr);
  XPutImage(dpy, DefaultRootWindow(dpy), gc, img, 0, 0, 0, 0, W, H);
  XFreeGC(dpy, gc);
  XDestroyImage(img);
  XSync(dpy, False);
  XCloseDisplay(dpy);
}

void BM_CaptureAndEncode(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto picture = SCREENS->capture(MONITOR);
    if (!picture) return state.SkipWithError(picture.error().c_str());
    auto shot = screen_capture::encode_screen_jpeg(*picture);
    if (!shot) return state.SkipWithError(shot.error().c_str());
    bytes = shot->jpeg.size();
    state.counters["width"] = shot->width;
    state.counters["quality"] = shot->quality;
  }
  state.counters["jpeg_bytes"] = double(bytes);
}

void BM_Capture(benchmark::State& state) {
  for (auto _ : state) {
    auto picture = SCREENS->capture(MONITOR);
    if (!picture) return state.SkipWithError(picture.error().c_str());
    benchmark::DoNotOptimize(picture->rgba.data());
  }
}

// The reference: XShmGetImage into a segment kept attached from one capture to the next.
void BM_KeptSegmentReference(benchmark::State& state) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy || !XShmQueryExtension(dpy)) return state.SkipWithError("no MIT-SHM");
  const int s = DefaultScreen(dpy);
  XShmSegmentInfo info{};
  XImage* img = XShmCreateImage(dpy, DefaultVisual(dpy, s), DefaultDepth(dpy, s), ZPixmap, nullptr, &info, W, H);
  info.shmid = shmget(IPC_PRIVATE, std::size_t(img->bytes_per_line) * img->height, IPC_CREAT | 0600);
  info.shmaddr = img->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
  shmctl(info.shmid, IPC_RMID, nullptr);
  info.readOnly = False;
  XShmAttach(dpy, &info);
  XSync(dpy, False);
  for (auto _ : state) {
    if (!XShmGetImage(dpy, DefaultRootWindow(dpy), img, 0, 0, AllPlanes)) return state.SkipWithError("XShmGetImage");
    benchmark::DoNotOptimize(img->data);
  }
  XShmDetach(dpy, &info);
  XSync(dpy, False);
  shmdt(info.shmaddr);
  img->data = nullptr;
  XDestroyImage(img);
  XCloseDisplay(dpy);
}

os::Image& captured() {
  static os::Image img = [] {
    auto p = SCREENS->capture(MONITOR);
    return p ? std::move(*p) : os::Image{};
  }();
  return img;
}

void BM_Resize(benchmark::State& state) {
  const auto& src = captured();
  for (auto _ : state) {
    auto small = lanczos::resize(src, 1280, 720);
    benchmark::DoNotOptimize(small.rgba.data());
  }
}

void BM_JpegOfResized(benchmark::State& state) {
  const auto small = lanczos::resize(captured(), 1280, 720);
  for (auto _ : state) {
    auto jpeg = screen_capture::encode_jpeg(small, 70);
    benchmark::DoNotOptimize(jpeg->data());
  }
}

#define REPEATED ->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true)
BENCHMARK(BM_CaptureAndEncode) REPEATED;
BENCHMARK(BM_Capture) REPEATED;
BENCHMARK(BM_KeptSegmentReference) REPEATED;
BENCHMARK(BM_Resize) REPEATED;
BENCHMARK(BM_JpegOfResized) REPEATED;

class Reporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Aggregate || r.aggregate_name != "median") continue;
      std::string name = r.run_name.str();
      if (auto at = name.find("/repeats:"); at != std::string::npos) name.erase(at);
      ms[name] = r.GetAdjustedRealTime();
    }
  }
  std::map<std::string, double> ms;
};

}  // namespace

int main(int argc, char** argv) {
  auto x = testing_support::XServer::start({.screen = "3840x2160x24"});
  if (!x) {
    std::fprintf(stderr, "screen_capture_bench: %s\n", x.error().c_str());
    return 0;
  }
  paint_screen();
  SCREENS = os::make_x11_screens();
  auto monitors = SCREENS->monitors();
  if (!monitors || monitors->empty() || monitors->front().width != W) {
    std::fprintf(stderr, "screen_capture_bench: no %u-wide monitor\n", W);
    return 1;
  }
  MONITOR = monitors->front().id;

  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  SCREENS.reset();

  auto& m = reporter.ms;
  const double total = m["BM_CaptureAndEncode"], capture = m["BM_Capture"], kept = m["BM_KeptSegmentReference"];
  const double resize = m["BM_Resize"], jpeg = m["BM_JpegOfResized"];
  if (total > 0)
    std::printf("capture and encode of a %u×%u screen: %.1f ms in total (capture %.1f ms); target at most 300 ms\n", W, H,
                total, capture);
  if (capture > 0 && kept > 0)
    std::printf("capture of a %u×%u screen: %.2f ms = %.2f× a bare read into a kept shared segment (%.2f ms); "
                "target at most 2×\n",
                W, H, capture, capture / kept, kept);
  if (resize > 0 && jpeg > 0)
    std::printf("Lanczos-3 resize to 1280×720: %.2f ms = %.2f× libjpeg-turbo's encode of the resized picture "
                "(%.2f ms); target at most 2×\n",
                resize, resize / jpeg, jpeg);
  return 0;
}
