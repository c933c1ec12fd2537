// The settings file (config.json) as read from disk: the strict record read of its text, and the file form
// of what it read, which the pretty writer writes in pieces: it must be what the JSON library writes of
// the whole record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto c = config::parse_config(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!c) return 0;
  if (config::to_pretty(*c) !=
      config::to_ordered(*c).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace)) {
    std::abort();
  }
  return 0;
}
