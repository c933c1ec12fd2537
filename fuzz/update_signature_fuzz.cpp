// The signature text the feed carries (the four-line file, or Base64 of it), then the check of a
// package against it with the program's own key.
#include <cstdint>
#include <string_view>

#include "core/app_manifest.hpp"
#include "shell/updater.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace up = shell::updater;
  static const auto key = up::read_public_key(app_manifest::manifest().updater.pubkey);
  auto sig = up::read_signature(std::string_view(reinterpret_cast<const char*>(data), size));
  if (sig && key) (void)up::verify(*key, *sig, "package");
  return 0;
}
