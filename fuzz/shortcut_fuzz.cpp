// Accelerator text, as the settings and the pages hand it over: the rewrite of the other platforms' words,
// then the parse; a parsed chord's own text parses back to the same chord.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dictation/hotkey.hpp"
#include "os/os.hpp"

namespace {

void parse_and_back(std::string_view text) {
  auto chord = os::parse_chord(text);
  if (!chord) return;
  auto again = os::parse_chord(chord->text());
  if (!again || again->id() != chord->id() || again->text() != chord->text()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  parse_and_back(text);
  parse_and_back(hotkey::rewrite(text));
  return 0;
}
