#pragma once
// The live transcript of a meeting and its speakers, from the streaming service's result messages.
//
// The live stream (deepgram_ws) hands each "Results" message to process_results, which
//   - appends a chunk to the process-wide transcript for every final result with text (at most 500
//     chunks and TEXT_LIMIT bytes in all, the oldest goes; a result longer than TEXT_LIMIT is dropped)
//     and sends it to every window as "meeting-transcript-chunk";
//   - keeps the connection's speaker picture (heard so far; heard within the last second of audio) and
//     sends it as "meeting-speakers" after every result whose words carry speakers and end times.
// No threads here: tests call it directly with messages and a SpeakerState of their own.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"

namespace live_transcript {

inline constexpr std::size_t MAX_CHUNKS = 500;
// The most text one speech result may bring, and the most the transcript keeps in all: minutes of speech
// are a few kilobytes. The interview's live engine holds one utterance to the same.
inline constexpr std::size_t TEXT_LIMIT = 256u << 10;

struct TranscriptChunk {
  std::uint32_t speaker = 0;
  std::string text;
  bool operator==(const TranscriptChunk&) const = default;
};
// {"speaker": n, "text": "…"}: the event's payload, and what the copilot gets in its list.
nlohmann::json to_json(const TranscriptChunk& chunk);

// A result message, read strictly: a key given twice makes it unreadable; keys not listed are skipped;
// null counts as absent.
struct DgWord {
  std::optional<std::string> word;
  std::optional<std::uint32_t> speaker;
  std::optional<double> start;  // read, not used
  std::optional<double> end;
};
struct DgAlternative {
  std::optional<std::string> transcript;
  std::optional<std::vector<DgWord>> words;
};
struct DgChannel {
  std::vector<DgAlternative> alternatives;  // required; only the first is used
};
struct DgResponse {
  std::optional<std::string> type;
  std::optional<bool> is_final;
  // The channel is kept as it came and read as a DgChannel only when the message is processed, so a
  // channel that does not fit makes the message count for nothing without making it unreadable.
  std::shared_ptr<const json_read::Doc> doc;
  std::optional<json_read::Value> channel;
};

std::expected<DgResponse, std::string> read_response(std::string_view text);
std::expected<DgChannel, std::string> read_channel(const DgResponse& response);

// The speaker picture of one connection: made empty when the connection opens.
struct SpeakerState {
  std::mutex detected_mu;
  std::set<std::uint32_t> detected_speakers;  // only grows
  std::mutex hits_mu;
  std::map<std::uint32_t, std::uint32_t> interim_speaker_hits;
  std::mutex recent_mu;
  std::vector<std::pair<std::uint32_t, double>> recent_speaker_words;  // (speaker, end), about a second's worth
};

struct SpeakerEvent {
  std::vector<std::uint32_t> detected;  // ascending
  std::vector<std::uint32_t> active;    // ascending: a word ending within 1 s of the latest end seen
};

// The text of a final result: the transcript when it is not blank (taken whole), else the words' texts
// joined by single blanks.
std::optional<std::string> final_transcript(const DgAlternative& alternative);

// One message whose type is "Results" (the caller checks the type).
void process_results(const DgResponse& response, SpeakerState& speakers);

// Emptied when a meeting capture starts.
void clear_transcript();
// A copy, oldest first.
std::vector<TranscriptChunk> transcript_snapshot();

}  // namespace live_transcript
