#pragma once
// A stopped meeting capture becomes a stored meeting: its two tracks mixed into one two-channel upload,
// transcribed and summarised by the service, kept as a JSON record, a Markdown view and an entry of the
// meetings index; speakers renamed later, voice clips cut per speaker, tracks cleaned up.
//
//   meeting_transcription.cpp   the command bodies, the mix, the two service calls, the clips
//   meeting_records.*           the record and index formats, the index update, the Markdown, speaker
//                               renames, the library's commands
//
// Every file of the meetings folder is reached through the checks of config (meeting ids, recording paths)
// and every read-change-write of it holds config::lock_meetings().

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "meetings/meeting_records.hpp"

namespace meeting_transcription {

// Meeting transcriptions in flight (PROCESSING); an update is not installed while it is above 0.
std::uint64_t processing();

// ---- the mix and the service ---------------------------------------------------------------------------

// Joins two 16 kHz mono 16-bit tracks into one two-channel WAV at `out`: the microphone on channel 0, the
// system audio on channel 1, as long as the longer track (the shorter one padded with 0). Streams through
// small buffers: memory does not grow with the meeting.
Status mix_tracks(const std::filesystem::path& system_track, const std::filesystem::path& mic_track,
                  const std::filesystem::path& out);

// How long the requests to the service API (service_client's origin) may take.
struct Settings {
  std::chrono::milliseconds upload_timeout{600000};
  std::chrono::milliseconds summary_timeout{120000};
};
Settings settings();
void configure(std::optional<Settings> settings);  // nothing: back to the defaults

struct Transcription {
  std::string text;
  std::vector<Utterance> utterances;
  Languages language;
};
// Uploads the file (streamed from disk) to /api/meeting/transcribe and reads the reply.
std::expected<Transcription, std::string> upload_and_transcribe(const std::filesystem::path& upload,
                                                                std::string_view email, std::string_view token,
                                                                std::string_view meeting_id);

// A successful (2xx) reply's body as the transcription: "Failed to parse transcription response: {e}",
// the reply's error or "Transcription failed" when success is false.
std::expected<Transcription, std::string> read_transcription_reply(std::string_view body);

struct Summary {
  std::string title;
  std::string summary;
  std::vector<std::string> key_decisions;
  std::vector<std::string> action_items;
  Names suggested_speaker_names;
  std::optional<std::string> summary_error;  // set only by summary_or_transcript_only
  bool operator==(const Summary&) const = default;
};
std::expected<Summary, std::string> summarize_transcript(std::string_view transcript, std::string_view meeting_id,
                                                         std::string_view email, std::string_view token);
// A successful (2xx) reply's body as the summary, read key by key with fallbacks.
std::expected<Summary, std::string> read_summary_reply(std::string_view body);
// A failed summary becomes the transcript-only outcome carrying the failure in summary_error.
Summary summary_or_transcript_only(std::expected<Summary, std::string> result);
// Strings as they are; an object's first string member by name; other values as compact JSON.
std::vector<std::string> json_array_to_strings(const nlohmann::json& value);

struct TranscribeRequest {
  std::string meeting_id;
  std::string wav_path;
  double duration_secs = 0;
  std::optional<std::string> candidate_wav_path;
  std::string email;
  std::string token;
};
// The command body: gate, checks, mix, upload, summary, files. Answers the stored record.
std::expected<MeetingSummary, std::string> transcribe_meeting(const TranscribeRequest& request);

// ---- clips and clean-up --------------------------------------------------------------------------------

inline constexpr std::uint32_t CLIP_RATE = 16000;
inline constexpr std::size_t CLIP_CAP = 960000;  // 60 s per speaker
inline constexpr std::size_t CLIP_MIN = 40000;   // under 2.5 s: no clip

struct SpeakerClip {
  std::uint32_t speaker_id = 0;
  std::string audio_b64;  // a whole 16 kHz mono WAV, standard Base64
};
nlohmann::ordered_json to_ordered(const SpeakerClip& clip);

// One span [first, end) of samples a speaker's clip takes from the recording, in clip order.
struct ClipSpan {
  std::uint64_t first = 0;
  std::uint64_t end = 0;
};
// The spans of one speaker's utterances (sorted by start, stable) in a recording of `samples` samples,
// cut to CLIP_CAP samples in all.
std::vector<ClipSpan> clip_spans(std::vector<Utterance> utterances, std::uint64_t samples);
// Seconds to a sample index: fraction dropped, negative and NaN to 0, too large to the top.
std::uint64_t sample_index(double seconds);

std::expected<std::vector<SpeakerClip>, std::string> extract_speaker_clips(std::string_view wav_path,
                                                                           std::span<const Utterance> utterances);
Status cleanup_meeting_wav(std::string_view wav_path);

// A track nobody removed (the program ended before its meeting was processed, an interview's tracks, a
// stopped capture never transcribed) is kept this long after its last write, so it can still be
// recovered by hand, then removed at the next start.
inline constexpr std::chrono::hours LEFTOVER_TRACK_AGE{7 * 24};
// Removes the tracks of the meetings folder (<uuid>.wav, mix-<uuid>.wav, candidate-<uuid>.wav; regular
// files only) last written more than LEFTOVER_TRACK_AGE ago, stored meeting or not. Holds the capture gate
// meanwhile and removes nothing while any capture, recording or transcription runs. Answers how many went.
int remove_leftover_tracks();

std::string base64(std::span<const std::uint8_t> bytes);

}  // namespace meeting_transcription
