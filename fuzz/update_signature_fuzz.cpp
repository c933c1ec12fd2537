// The signature text the feed carries (the four-line file, or Base64 of it), then the check of a
// package against it with the program's own key: in memory, and from a file read in pieces (the legacy
// form through its streamed check), which must judge alike.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "core/app_manifest.hpp"
#include "shell/updater.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace up = shell::updater;
  static const auto key = up::read_public_key(app_manifest::manifest().updater.pubkey);
  static const std::filesystem::path package = [] {
    auto p = std::filesystem::path(std::getenv("HOME")) / "package";  // the harness's private home
    std::ofstream(p, std::ios::binary) << "package";
    return p;
  }();
  auto sig = up::read_signature(std::string_view(reinterpret_cast<const char*>(data), size));
  if (sig && key && up::verify(*key, *sig, "package") != up::verify_file(*key, *sig, package)) std::abort();
  return 0;
}
