/*
 * Supplies icon pixels as tightly packed RGBA, four bytes a pixel, either drawn in code or decoded
 * from a file, and finds the directory of the running executable. The drawn icon needs no file and
 * cannot report an error, while loading returns a message on failure.
 */
#include "shell/icons.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unistd.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "shell/gtk_raii.hpp"

namespace shell {

os::Image default_window_icon() {
  // A rounded dark tile with a light "Z" stroke: readable at tray size on light and dark panels.
  constexpr int n = 32;
  os::Image img{n, n, std::vector<std::uint8_t>(n * n * 4, 0)};
  // Does no bounds check, so callers must keep x and y within 0 to 31.
  auto put = [&](int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    auto* p = &img.rgba[(static_cast<size_t>(y) * n + x) * 4];
    p[0] = r, p[1] = g, p[2] = b, p[3] = a;
  };
  constexpr double radius = 7.0;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      // Distance from the pixel's centre to the rounded corner's centre, zero along the straight
      // sides. Pixel (0,0) gives 6.5 each way, about 9.2 in all, beyond 7, so it stays
      // transparent; (2,2) gives about 6.4 and is filled.
      double dx = std::max({radius - x - 0.5, x + 0.5 - (n - radius), 0.0});
      double dy = std::max({radius - y - 0.5, y + 0.5 - (n - radius), 0.0});
      if (std::hypot(dx, dy) <= radius) put(x, y, 28, 29, 33, 255);
    }
  }
  auto light = [&](int x, int y) { put(x, y, 236, 238, 242, 255); };
  for (int x = 9; x <= 22; ++x) {
    for (int t = 0; t < 3; ++t) {
      light(x, 8 + t);
      light(x, 21 + t);
    }
  }
  for (int y = 11; y <= 20; ++y) {
    // Integer steps take the diagonal from x = 22 at y = 11 to x = 9 at y = 20; the clamp below
    // keeps its thickness within the bars' columns.
    int x = 22 - (y - 11) * 13 / 9;
    for (int t = -1; t <= 1; ++t) light(std::clamp(x + t, 9, 22), y);
  }
  return img;
}

std::expected<os::Image, std::string> load_image_file(const std::filesystem::path& file) {
  gtk::GErrorPtr err;
  auto pb = gtk::adopt(gdk_pixbuf_new_from_file(file.c_str(), err.out()));
  if (!pb) return std::unexpected(err.message("the image could not be read"));
  // Both branches yield a reference that rgba owns, so pb can be released next.
  auto rgba = gtk::adopt(gdk_pixbuf_get_has_alpha(pb.get()) ? GDK_PIXBUF(g_object_ref(pb.get()))
                                                             : gdk_pixbuf_add_alpha(pb.get(), FALSE, 0, 0, 0));
  pb.reset();
  if (!rgba || gdk_pixbuf_get_bits_per_sample(rgba.get()) != 8 || gdk_pixbuf_get_n_channels(rgba.get()) != 4)
    return std::unexpected(std::string("unsupported pixel format"));
  const int w = gdk_pixbuf_get_width(rgba.get()), h = gdk_pixbuf_get_height(rgba.get());
  const int stride = gdk_pixbuf_get_rowstride(rgba.get());
  const guchar* px = gdk_pixbuf_read_pixels(rgba.get());
  os::Image img{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                std::vector<std::uint8_t>(static_cast<size_t>(w) * h * 4)};
  // Source rows may be padded to the stride, so they are copied one by one.
  for (int y = 0; y < h; ++y) std::memcpy(&img.rgba[static_cast<size_t>(y) * w * 4], px + y * stride, w * 4);
  return img;
}

std::optional<std::filesystem::path> resource_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

}  // namespace shell
