// A message from the streaming speech service, as the live stream's reader takes it: read strictly, then
// (when it reads) turned into transcript chunks and speaker events against one connection's state. The
// transcript, kept across inputs, never passes its limits.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "meetings/live_transcript.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static live_transcript::SpeakerState speakers;
  auto response = live_transcript::read_response(std::string_view(reinterpret_cast<const char*>(data), size));
  if (response && response->type == "Results") live_transcript::process_results(*response, speakers);
  const auto transcript = live_transcript::transcript_snapshot();
  std::size_t bytes = 0;
  for (const auto& chunk : transcript) bytes += chunk.text.size();
  if (transcript.size() > live_transcript::MAX_CHUNKS || bytes > live_transcript::TEXT_LIMIT) std::abort();
  return 0;
}
