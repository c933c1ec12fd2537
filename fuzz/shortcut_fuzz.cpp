// Accelerator text, as the settings and the pages hand it over: a parsed chord's own text parses back to
// the same chord.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "os/os.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto chord = os::parse_chord(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!chord) return 0;
  auto again = os::parse_chord(chord->text());
  if (!again || again->id() != chord->id() || again->text() != chord->text()) std::abort();
  return 0;
}
