// The meeting files and service replies as read: a meeting record (<id>.json), the meetings index, the
// transcription reply and the summary reply. The first byte picks the reader; the rest is the text.
#include <cstdint>
#include <string_view>

#include "meetings/meeting_transcription.hpp"

namespace mt = meeting_transcription;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      if (auto m = mt::summary_record().read_text(text)) {
        (void)mt::format_markdown(*m);
        (void)mt::to_pretty(mt::to_ordered(*m));
      }
      break;
    case 1:
      (void)json_read::read_text<std::vector<mt::MeetingIndexEntry>>(text, json_read::list(mt::index_entry_record()));
      break;
    case 2:
      if (auto t = mt::read_transcription_reply(text)) {
        for (const auto& u : t->utterances) (void)mt::sample_index(u.start);
        (void)mt::clip_spans(t->utterances, 1000000);
      }
      break;
    default: (void)mt::read_summary_reply(text); break;
  }
  return 0;
}
