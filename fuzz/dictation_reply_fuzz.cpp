// The service's reply to a dictation (/api/transcribe): the first byte picks the status (401, a failure,
// or a success), the rest is the body. A success only for a 2xx status; what it reads goes to the page as
// JSON, so its texts are UTF-8 (the JSON reader's strings are).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/text.hpp"
#include "dictation/transcription.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr long STATUSES[] = {200, 201, 204, 299, 401, 400, 403, 404, 413, 429, 500, 502, 503, 0, 199, 300};
  const long status = STATUSES[data[0] % std::size(STATUSES)];
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto result = transcription::read_reply(status, body);
  const bool success = status >= 200 && status <= 299;
  if (result.has_value() && !success) std::abort();
  if (!result) {
    if (status == 401 && result.error() != transcription::SESSION_EXPIRED) std::abort();
    return 0;
  }
  if (!text::valid_utf8(result->text) || (result->language && !text::valid_utf8(*result->language))) std::abort();
  (void)transcription::to_json(*result).dump();  // throws on a text that is not UTF-8
  return 0;
}
