// The update feed's answer body, as check() reads it before anything is verified.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/app_manifest.hpp"
#include "shell/updater.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto current = app_manifest::parse_semver("2.7.1");
  if (!current) std::abort();
  (void)shell::updater::read_release(std::string_view(reinterpret_cast<const char*>(data), size), *current);
  return 0;
}
