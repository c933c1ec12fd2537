// A message from the streaming speech service, as the live stream's reader takes it: read strictly, then
// (when it reads) turned into transcript chunks and speaker events against one connection's state.
#include <cstdint>
#include <string_view>

#include "meetings/live_transcript.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static live_transcript::SpeakerState speakers;
  auto response = live_transcript::read_response(std::string_view(reinterpret_cast<const char*>(data), size));
  if (response && response->type == "Results") live_transcript::process_results(*response, speakers);
  return 0;
}
