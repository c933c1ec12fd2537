// Meetings: the capture and its microphone track, and the meeting records: transcription, the library,
// speaker names and clips.

#include "commands/handlers.hpp"

#include <fmt/format.h>

#include "core/config.hpp"
#include "meetings/config_meetings.hpp"
#include "meetings/meeting_capture.hpp"
#include "meetings/meeting_transcription.hpp"
#include "meetings/session_mic.hpp"

namespace commands::handlers {

using namespace keys;

// Answers with the id of the new capture, which verify_capture_ready and stop_meeting_capture take
// as captureId. An absent device index is passed on as absent, leaving the choice of device to the
// capture module.
Result start_meeting_capture(const Args& a, const Caller&) {
  auto id = meeting_capture::start_capture(a.opt_whole(DEVICE_INDEX), a.text(EMAIL), a.text(TOKEN));
  if (!id) return std::unexpected(id.error());
  return json(*id);
}

Result stop_meeting_capture(const Args& a, const Caller&) {
  // With an id, the request names the capture it means; without one, the absence is passed on and
  // the module decides what matches.
  auto r = meeting_capture::stop_capture_matching(a.opt_text(CAPTURE_ID));
  if (!r) return std::unexpected(r.error());
  return answer(meeting_capture::to_json(*r));
}

Result verify_capture_ready(const Args& a, const Caller&) {
  return unit(meeting_capture::verify_capture_ready(a.text(CAPTURE_ID)));
}

Result list_output_devices(const Args&, const Caller&) {
  // There is no error branch, because the listing returns its devices directly and not as an
  // expected value.
  return answer(meeting_capture::to_json(meeting_capture::list_output_devices()));
}

namespace mt = meeting_transcription;

Result is_meeting_capturing_cmd(const Args&, const Caller&) {
  return json(meeting_capture::is_meeting_capturing());
}

Result start_session_mic_recording(const Args&, const Caller&) {
  // The microphone track has its own start and stop, separate from the meeting capture. Starting
  // answers with a path, stopping with a converted result.
  auto path = session_mic::start_session_mic_recording();
  if (!path) return std::unexpected(path.error());
  return json(*path);
}

Result stop_session_mic_recording(const Args&, const Caller&) {
  auto r = session_mic::stop_session_mic_recording();
  if (!r) return std::unexpected(r.error());
  return answer(session_mic::to_json(*r));
}

Result transcribe_meeting(const Args& a, const Caller&) {
  // The candidate track is the one optional input: a meeting without it passes an absent path, not
  // an empty string.
  auto r = mt::transcribe_meeting({.meeting_id = a.text(MEETING_ID),
                                   .wav_path = a.text(WAV_PATH),
                                   .duration_secs = a.number(DURATION_SECS),
                                   .candidate_wav_path = a.opt_text(CANDIDATE_WAV_PATH),
                                   .email = a.text(EMAIL),
                                   .token = a.text(TOKEN)});
  if (!r) return std::unexpected(r.error());
  return mt::to_ordered(*r);
}

Result cleanup_meeting_wav(const Args& a, const Caller&) { return unit(mt::cleanup_meeting_wav(a.text(WAV_PATH))); }

Result extract_speaker_clips(const Args& a, const Caller&) {
  // The list arrives as raw JSON, so each item is decoded here before the module sees it.
  const json& list = a.raw(UTTERANCES);
  std::vector<mt::Utterance> utterances;
  utterances.reserve(list.size());
  // Counts by index because the error names the position, from zero: a bad third item is reported
  // as "key utterances item 2".
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto u = mt::utterance_record().read_value(list[i]);
    if (!u) {
      // One bad item refuses the whole request. As this happens before extract_speaker_clips is
      // called, no clips are made from a partly read list.
      return std::unexpected(
          fmt::format("invalid arguments for command extract_speaker_clips: key utterances item {}: {}", i, u.error()));
    }
    // Moved, since u is not used again in this round.
    utterances.push_back(std::move(*u));
  }
  auto clips = mt::extract_speaker_clips(a.text(WAV_PATH), utterances);
  if (!clips) return std::unexpected(clips.error());
  // Started as an array so that no clips answers [] and not null.
  json out = json::array();
  for (const auto& c : *clips) out.push_back(mt::to_ordered(c));
  return out;
}

Result rename_speaker(const Args& a, const Caller&) {
  // Three texts by position; meeting and speaker ids swapped would still compile.
  return unit(mt::rename_speaker(a.text(MEETING_ID), a.text(SPEAKER_ID), a.text(NEW_NAME)));
}

// The two reads return the module's value directly. The changes below go through unit() and answer
// null.
Result get_meetings(const Args&, const Caller&) { return config::get_meetings(); }
Result get_meeting(const Args& a, const Caller&) { return config::get_meeting(a.text(MEETING_ID)); }
Result rename_meeting(const Args& a, const Caller&) {
  return unit(config::rename_meeting(a.text(MEETING_ID), a.text(NEW_TITLE)));
}
Result delete_meeting(const Args& a, const Caller&) { return unit(config::delete_meeting(a.text(MEETING_ID))); }
Result open_meeting_file(const Args& a, const Caller&) { return unit(config::open_meeting_file(a.text(MEETING_ID))); }

}  // namespace commands::handlers
