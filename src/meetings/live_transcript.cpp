/*
 * Turns the speech service's result messages into transcript chunks and a picture of who is
 * speaking. A message is parsed by read_response and then given to process_results, which reads
 * the channel and works on its first alternative. Final text goes into one process-wide list
 * guarded by a mutex, while speaker data goes into the SpeakerState the caller passes in, under
 * that object's own mutexes. Both halves end in a shell event.
 */
#include "meetings/live_transcript.hpp"

#include <algorithm>
#include <deque>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/debug_log.hpp"
#include "core/events.hpp"
#include "shell/shell.hpp"
#include "core/text.hpp"

namespace live_transcript {

namespace {

// Guards the list and its byte count, which must change together: the eviction in process_results
// relies on the count being the exact sum of the stored texts and not above TEXT_LIMIT.
std::mutex TRANSCRIPT_MU;
std::deque<TranscriptChunk> TRANSCRIPT;
std::size_t TRANSCRIPT_BYTES = 0;  // of the chunks' texts; under TRANSCRIPT_MU

using json_read::field;

// Each record is a function-local static, so it is built on first use and the nested ones exist
// before the record that asks for them.
const json_read::Record<DgWord>& word_record() {
  static const json_read::Record<DgWord> r{"DgWord",
                                           {
                                               field("word", &DgWord::word),
                                               field("speaker", &DgWord::speaker),
                                               field("start", &DgWord::start),
                                               field("end", &DgWord::end),
                                           }};
  return r;
}

const json_read::Record<DgAlternative>& alternative_record() {
  static const json_read::Record<DgAlternative> r{
      "DgAlternative",
      {
          field("transcript", &DgAlternative::transcript),
          field("words", &DgAlternative::words, json_read::nullable(json_read::list(word_record()))),
      }};
  return r;
}

const json_read::Record<DgChannel>& channel_record() {
  static const json_read::Record<DgChannel> r{
      "DgChannel", {field("alternatives", &DgChannel::alternatives, json_read::list(alternative_record()))}};
  return r;
}

// The channel as it came (null: absent).
json_read::Status keep_value(json_read::Value v, std::optional<json_read::Value>& out) {
  // The shape is not checked here: a channel that is a string or a number passes, and read_channel
  // turns it down later.
  if (v.is_null()) out.reset();
  else out = v;
  return {};
}

const json_read::Record<DgResponse>& response_record() {
  static const json_read::Record<DgResponse> r{"DgResponse",
                                               {
                                                   field("type", &DgResponse::type),
                                                   field("channel", &DgResponse::channel, keep_value),
                                                   field("is_final", &DgResponse::is_final),
                                               }};
  return r;
}

bool blank(std::string_view s) { return text::trim(s).empty(); }

std::string bracketed(const std::vector<std::uint32_t>& list) { return fmt::format("[{}]", fmt::join(list, ", ")); }

}  // namespace

nlohmann::json to_json(const TranscriptChunk& chunk) {
  return nlohmann::json{{"speaker", chunk.speaker}, {"text", chunk.text}};
}

std::expected<DgResponse, std::string> read_response(std::string_view text) {
  auto doc = json_read::Doc::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  // The document moves to its shared home before root() is taken, so the kept channel value comes
  // from the document the response goes on holding.
  auto shared = std::make_shared<const json_read::Doc>(std::move(*doc));
  DgResponse out;
  if (auto s = response_record()(shared->root(), out); !s) return std::unexpected(shared->message(s.error()));
  out.doc = std::move(shared);
  return out;
}

std::expected<DgChannel, std::string> read_channel(const DgResponse& response) {
  if (!response.channel) return std::unexpected("no channel");
  DgChannel out;
  // The error text is made by the document, so a response with a channel must also carry its doc.
  if (auto s = channel_record()(*response.channel, out); !s) return std::unexpected(response.doc->message(s.error()));
  return out;
}

std::optional<std::string> final_transcript(const DgAlternative& alternative) {
  if (alternative.transcript && !blank(*alternative.transcript)) return *alternative.transcript;
  std::string joined;
  // A flag, not joined.empty(), marks the first word, so an empty word still counts as one. Words
  // without text are skipped and leave no double blank: "good", absent, "day" gives "good day".
  bool first = true;
  if (alternative.words) {
    for (const auto& w : *alternative.words) {
      if (!w.word) continue;
      if (!first) joined += ' ';
      joined += *w.word;
      first = false;
    }
  }
  return joined;
}

void process_results(const DgResponse& response, SpeakerState& speakers) {
  auto channel = read_channel(response);
  if (!channel || channel->alternatives.empty()) return;
  const DgAlternative& alt = channel->alternatives.front();
  const bool is_final = response.is_final.value_or(false);
  // Static, so the reference below can bind to it without copying a list.
  static const std::vector<DgWord> no_words;
  const std::vector<DgWord>& words = alt.words ? *alt.words : no_words;

  if (is_final) {
    std::string text = final_transcript(alt).value_or("");
    // The eviction below needs this bound too: a text within TEXT_LIMIT fits at the latest once
    // the list is empty. A dropped text still lets the speaker part run.
    if (text.size() > TEXT_LIMIT) {
      debug_log::log(fmt::format("[deepgram_ws] a final result of {} bytes passed {} KB; dropped", text.size(),
                                 TEXT_LIMIT >> 10));
    } else if (!blank(text)) {
      // The last word that names a speaker decides: speakers 0, 0, 1, absent give 1. Without any
      // the chunk goes to speaker 0.
      std::uint32_t speaker = 0;
      for (auto it = words.rbegin(); it != words.rend(); ++it) {
        if (it->speaker) {
          speaker = *it->speaker;
          break;
        }
      }
      TranscriptChunk chunk{speaker, std::move(text)};
      // The event goes out under the lock: a snapshot taken meanwhile holds the chunk or comes before it.
      std::lock_guard lock(TRANSCRIPT_MU);
      // Comparing with the room left cannot wrap, as the count never passes the limit. With 262000
      // of 262144 bytes stored, a text of 300 exceeds the 144 left, so the oldest chunks go until
      // it fits.
      while (!TRANSCRIPT.empty() &&
             (TRANSCRIPT.size() >= MAX_CHUNKS || chunk.text.size() > TEXT_LIMIT - TRANSCRIPT_BYTES)) {
        TRANSCRIPT_BYTES -= TRANSCRIPT.front().text.size();
        TRANSCRIPT.pop_front();
      }
      TRANSCRIPT_BYTES += chunk.text.size();
      TRANSCRIPT.push_back(chunk);
      shell::emit(events::MEETING_TRANSCRIPT_CHUNK, to_json(chunk));
    }
  }

  if (words.empty()) return;
  std::vector<std::pair<std::uint32_t, double>> entries;
  for (const auto& w : words) {
    if (w.speaker && w.end) entries.emplace_back(*w.speaker, *w.end);
  }
  if (entries.empty()) return;
  std::vector<std::uint32_t> in_order;
  // Keeps word order and repeats for the log; the set made from it below removes the repeats.
  for (const auto& e : entries) in_order.push_back(e.first);
  debug_log::log(fmt::format("[deepgram_ws] Words in result: {} | speakers in chunk: {}", words.size(), bracketed(in_order)));

  SpeakerEvent event;
  {
    // Lock order is detected_mu, then hits_mu; both are released before recent_mu is taken.
    std::lock_guard detected_lock(speakers.detected_mu);
    std::lock_guard hits_lock(speakers.hits_mu);
    const std::set<std::uint32_t> here(in_order.begin(), in_order.end());
    auto& detected = speakers.detected_speakers;
    auto& hits = speakers.interim_speaker_hits;
    // Forgets speakers already detected or missing from this result, so a count only builds up
    // over consecutive results.
    std::erase_if(hits, [&](const auto& h) { return detected.contains(h.first) || !here.contains(h.first); });
    if (is_final) {
      detected.insert(here.begin(), here.end());
    } else {
      // a new speaker counts from its first interim sighting
      constexpr std::uint32_t threshold = 1;
      for (std::uint32_t s : here) {
        if (detected.contains(s)) continue;
        // With a threshold of 1 the first sighting already passes; a higher one would ask for that
        // many interim results in a row.
        if (++hits[s] >= threshold) detected.insert(s);
      }
    }
    event.detected.assign(detected.begin(), detected.end());
  }
  {
    std::lock_guard lock(speakers.recent_mu);
    auto& recent = speakers.recent_speaker_words;
    recent.insert(recent.end(), entries.begin(), entries.end());
    // The window follows the latest end among the kept words, not the clock. Ends of 10.2, 10.9
    // and 11.5 put the cutoff at 10.5, so 10.2 goes; a word exactly one second back stays. Interim
    // results may add the same word again, which the set of speakers absorbs.
    double latest = 0.0;
    for (const auto& r : recent) latest = std::max(latest, r.second);
    std::erase_if(recent, [&](const auto& r) { return r.second < latest - 1.0; });
    std::set<std::uint32_t> active;
    for (const auto& r : recent) active.insert(r.first);
    event.active.assign(active.begin(), active.end());
  }
  debug_log::log(fmt::format("[deepgram_ws] Emitting: detected={} active={}", bracketed(event.detected), bracketed(event.active)));
  shell::emit(events::MEETING_SPEAKERS, nlohmann::json{{"detected", event.detected}, {"active", event.active}});
}

void clear_transcript() {
  std::lock_guard lock(TRANSCRIPT_MU);
  TRANSCRIPT.clear();
  TRANSCRIPT_BYTES = 0;
}

std::vector<TranscriptChunk> transcript_snapshot() {
  std::lock_guard lock(TRANSCRIPT_MU);
  return {TRANSCRIPT.begin(), TRANSCRIPT.end()};
}

}  // namespace live_transcript
