// The main window's saved state, .window-state.json, as the shell reads it at start: the entry of "main",
// then where it may be placed on a few monitors. A state that was read is within the reader's bounds,
// is placed only where it shows, and, saved back into the same file, reads back the same.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "shell/saved_state.hpp"

namespace ss = shell::saved_state;

namespace {

std::filesystem::path file() {
  static const auto path =
      std::filesystem::temp_directory_path() / ("zdv-state-fuzz-" + std::to_string(::getpid())) / ss::STATE_FILE;
  return path;
}

void remove_file() {
  std::error_code ec;
  std::filesystem::remove_all(file().parent_path(), ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::filesystem::create_directories(file().parent_path());
  std::atexit(remove_file);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::FILE* f = std::fopen(file().c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
  }
  auto state = ss::load(file(), ss::KEPT_LABEL);
  if (!state) return 0;
  if (state->width <= 0 || state->height <= 0) std::abort();
  for (int v : {state->x, state->y, state->width, state->height})
    if (v < -1000000 || v > 1000000) std::abort();

  static constexpr ss::Rect MONITORS[] = {{0, 0, 1920, 1080}, {1920, -200, 2560, 1440}, {-1280, 0, 1280, 1024}};
  if (auto at = ss::restorable_position(*state, MONITORS)) {
    if (at->first != state->x || at->second != state->y) std::abort();
    bool shows = false;
    for (const auto& m : MONITORS) {
      const long w = std::min<long>(long{state->x} + state->width, long{m.x} + m.width) - std::max(state->x, m.x);
      const long h = std::min<long>(long{state->y} + state->height, long{m.y} + m.height) - std::max(state->y, m.y);
      shows = shows || (w >= std::min(50, state->width) && h >= std::min(50, state->height));
    }
    if (!shows) std::abort();
  }
  if (!ss::save(file(), ss::KEPT_LABEL, *state)) std::abort();
  if (ss::load(file(), ss::KEPT_LABEL) != state) std::abort();
  return 0;
}
