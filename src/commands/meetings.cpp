// Meetings: the capture, its microphone track and (when their modules land) the meeting records.

#include "commands/handlers.hpp"

#include "meeting_capture.hpp"
#include "session_mic.hpp"

namespace commands::handlers {

using namespace keys;

Result start_meeting_capture(const Args& a, const Caller&) {
  auto id = meeting_capture::start_capture(a.opt_whole(DEVICE_INDEX), a.text(EMAIL), a.text(TOKEN));
  if (!id) return std::unexpected(id.error());
  return json(*id);
}

Result stop_meeting_capture(const Args& a, const Caller&) {
  auto r = meeting_capture::stop_capture_matching(a.opt_text(CAPTURE_ID));
  if (!r) return std::unexpected(r.error());
  return answer(meeting_capture::to_json(*r));
}

Result verify_capture_ready(const Args& a, const Caller&) {
  return unit(meeting_capture::verify_capture_ready(a.text(CAPTURE_ID)));
}

Result list_output_devices(const Args&, const Caller&) {
  return answer(meeting_capture::to_json(meeting_capture::list_output_devices()));
}

Result is_meeting_capturing_cmd(const Args&, const Caller&) {
  return json(meeting_capture::IS_MEETING_CAPTURING.load(std::memory_order_acquire));
}

Result start_session_mic_recording(const Args&, const Caller&) {
  auto path = session_mic::start_session_mic_recording();
  if (!path) return std::unexpected(path.error());
  return json(*path);
}

Result stop_session_mic_recording(const Args&, const Caller&) {
  auto r = session_mic::stop_session_mic_recording();
  if (!r) return std::unexpected(r.error());
  return answer(session_mic::to_json(*r));
}

}  // namespace commands::handlers
