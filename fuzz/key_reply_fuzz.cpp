// The service's answer to the live stream's credential request.
#include <cstdint>
#include <string_view>

#include "meetings/deepgram_ws.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)deepgram_ws::read_key_reply(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
