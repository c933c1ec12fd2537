// The service's reply to one chunk of an interview track: the segments the analysis merges.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "interviews/interview_analysis.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = interview_assist::read_track_reply(std::string_view(reinterpret_cast<const char*>(data), size));
  if (r && r->size() > size) std::abort();  // every segment takes bytes of its own
  return 0;
}
