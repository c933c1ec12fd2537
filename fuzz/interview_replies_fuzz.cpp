// The interview and copilot replies read whole: the screen analysis (any status), a transcribed
// utterance's `text`, an answer or copilot question's `answer` when not streamed, and the finished
// interview's analysis. The first byte picks the reader and the status; the rest is the body. A text that
// is read is trimmed UTF-8; the analysis only of a 2xx reply, handed to the page as JSON.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/service_client.hpp"
#include "interviews/interview_analysis.hpp"
#include "interviews/screen_capture.hpp"
#include "core/text.hpp"

namespace {

void check_text(const std::expected<std::string, std::string>& r) {
  if (!r) return;
  if (!text::valid_utf8(*r)) std::abort();
  if (text::trim(*r) != *r) std::abort();  // every reader hands the text on trimmed
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr long STATUSES[] = {200, 204, 400, 401, 403, 413, 429, 500};
  const long status = STATUSES[(data[0] >> 2) % std::size(STATUSES)];
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: check_text(screen_capture::read_reply(status, body)); break;
    case 1: check_text(service_client::read_reply_text(body, "text")); break;
    case 2: check_text(service_client::read_reply_text(body, "answer")); break;
    default:
      if (auto r = interview_assist::read_analysis_reply(status, body)) {
        if (status < 200 || status > 299) std::abort();
        (void)r->dump();  // throws on a text that is not UTF-8
      }
      break;
  }
  return 0;
}
