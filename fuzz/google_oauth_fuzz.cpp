// What reaches the sign-in and calendar code from outside: Google's token and events replies, the
// browser's redirect query, the sign-in address the page hands over and Google's refusal of a token
// request. The first byte picks the reader.
#include <cstdint>
#include <string_view>

#include "google/calendar_oauth.hpp"
#include "net/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:  // the token endpoint answers a token or a refusal
      (void)calendar_oauth::read_token_response(text);
      (void)calendar_oauth::read_token_error(text);
      break;
    case 1: (void)calendar_oauth::read_events(text); break;
    case 2: {
      auto cb = calendar_oauth::read_callback(calendar_oauth::parse_query(text), "state");
      (void)calendar_oauth::callback_page(cb);
      break;
    }
    case 3:
      if (auto url = net::parse_url(text)) {
        // what was read writes out as something that reads back the same
        auto again = net::parse_url(url->serialize());
        if (!again || again->serialize() != url->serialize()) __builtin_trap();
      }
      break;
  }
  return 0;
}
