// Meetings: capture and the meeting records. Only the capture flag is served so far; the capture, its
// transcription and the records join here when their modules land.

#include "commands/handlers.hpp"

#include "meeting_capture.hpp"

namespace commands::handlers {

Result is_meeting_capturing_cmd(const Args&, const Caller&) {
  return json(meeting_capture::IS_MEETING_CAPTURING.load(std::memory_order_acquire));
}

}  // namespace commands::handlers
