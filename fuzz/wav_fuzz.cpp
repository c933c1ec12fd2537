// WAV bytes: the header walk and the read of the samples.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/wav.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto info = wav::parse_header(bytes);
  auto audio = wav::read(bytes);
  if (info.has_value() != audio.has_value()) std::abort();
  // what is read is whole frames of the declared format
  if (audio && audio->samples.size() % audio->format.channels != 0) std::abort();
  return 0;
}
