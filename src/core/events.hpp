#pragma once
// Every event the back end emits or passes on between pages, and the windows it goes to. The shell asks
// this table (handed to it at start-up) where an event sent to every window goes; the UI's typed event
// list is made from it. An event the table does not know still reaches every window.

#include <string_view>
#include <vector>

namespace events {

struct Event {
  std::string_view name;
  std::vector<std::string_view> windows;  // empty: every window
  std::string_view payload = "null";       // its type, in page_types' language
};

const std::vector<Event>& table();
const Event* find(std::string_view name);

// The names, for module code that emits them.
inline constexpr std::string_view RECORDING_STARTED = "recording-started";
inline constexpr std::string_view RECORDING_STOPPED = "recording-stopped";
inline constexpr std::string_view OVERLAY_STATE = "overlay-state";
inline constexpr std::string_view OVERLAY_VOLUME = "overlay-volume";
inline constexpr std::string_view MEETING_VOLUME = "meeting-volume";
inline constexpr std::string_view CAPTURE_ERROR = "capture-error";
inline constexpr std::string_view MEETING_TRANSCRIPT_CHUNK = "meeting-transcript-chunk";
inline constexpr std::string_view MEETING_SPEAKERS = "meeting-speakers";
inline constexpr std::string_view TRAY_NAVIGATE = "tray-navigate";
inline constexpr std::string_view TRAY_CHECK_UPDATES = "tray-check-updates";
inline constexpr std::string_view UPDATER_DOWNLOAD_PROGRESS = "updater-download-progress";
inline constexpr std::string_view THEME_CHANGED = "theme-changed";
inline constexpr std::string_view INTERVIEW_SESSION_EXPIRED = "interview-session-expired";
inline constexpr std::string_view INTERVIEW_CLARIFICATION_DETECTED = "interview-clarification-detected";
// interview answers, the meeting copilot's answers, copilot questions and concept cards
inline constexpr std::string_view INTERVIEW_STATUS = "interview-status";
inline constexpr std::string_view INTERVIEW_QUESTION_DETECTED = "interview-question-detected";
inline constexpr std::string_view INTERVIEW_ANSWER_START = "interview-answer-start";
inline constexpr std::string_view INTERVIEW_ANSWER_CHUNK = "interview-answer-chunk";
inline constexpr std::string_view INTERVIEW_ANSWER_DONE = "interview-answer-done";
inline constexpr std::string_view MEETING_COPILOT_ANSWER_START = "meeting-copilot-answer-start";
inline constexpr std::string_view MEETING_COPILOT_ANSWER_CHUNK = "meeting-copilot-answer-chunk";
inline constexpr std::string_view MEETING_COPILOT_ANSWER_ERROR = "meeting-copilot-answer-error";
inline constexpr std::string_view MEETING_COPILOT_ANSWER_DONE = "meeting-copilot-answer-done";
inline constexpr std::string_view INTERVIEW_ASK_START = "interview-ask-start";
inline constexpr std::string_view INTERVIEW_ASK_CHUNK = "interview-ask-chunk";
inline constexpr std::string_view INTERVIEW_ASK_ERROR = "interview-ask-error";
inline constexpr std::string_view INTERVIEW_ASK_DONE = "interview-ask-done";
inline constexpr std::string_view INTERVIEW_CONCEPTS_UPDATE = "interview-concepts-update";
inline constexpr std::string_view COPILOT_MODE_SYNC = "copilot-mode-sync";
inline constexpr std::string_view MEETING_COPILOT_INIT = "meeting-copilot-init";
inline constexpr std::string_view OAUTH_CALLBACK = "oauth-callback";
inline constexpr std::string_view OAUTH_ERROR = "oauth-error";
inline constexpr std::string_view OAUTH_TIMEOUT = "oauth-timeout";
inline constexpr std::string_view OAUTH_CANCELLED = "oauth-cancelled";
inline constexpr std::string_view SETTINGS_UNREADABLE = "settings-unreadable";
inline constexpr std::string_view INTERVIEW_SESSION_STARTED = "interview-session-started";
inline constexpr std::string_view INTERVIEW_TRANSCRIPT_CHUNK = "interview-transcript-chunk";
inline constexpr std::string_view COPILOT_LANGUAGE_SYNC = "copilot-language-sync";
inline constexpr std::string_view COPILOT_SCROLL_SYNC = "copilot-scroll-sync";
inline constexpr std::string_view COPILOT_PROJECT_SYNC = "copilot-project-sync";

}  // namespace events
