// A request to the asset scheme as a page (or anything it loads) can make it: path, percent-decoding,
// the fallbacks of the resolution, against the compiled-in web UI.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/app_manifest.hpp"
#include "shell/assets.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  shell::assets::install_embedded(shell::assets::web_ui());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace as = shell::assets;
  const std::string_view request(reinterpret_cast<const char*>(data), size);
  const auto& table = as::embedded();
  const std::string path = as::percent_decode(as::request_path(request));
  auto found = as::resolve(table, path);
  if (!found || !table.contains(found->key)) std::abort();  // the main page is always there to fall back on
  (void)as::serve(table, app_manifest::manifest().csp, request, [] { return std::uint64_t{42}; });
  return 0;
}
