#include "core/events.hpp"

namespace events {

const std::vector<Event>& table() {
  static const std::vector<Event> all = {
      // dictation: the hotkey, the recorder and the overlay
      {RECORDING_STARTED, {}},
      {RECORDING_STOPPED, {}},
      {OVERLAY_STATE, {}},
      {OVERLAY_VOLUME, {}},
      {MEETING_VOLUME, {}},
      {CAPTURE_ERROR, {}},
      // the live transcript of a meeting (the Meetings screen and the copilot follow them)
      {MEETING_TRANSCRIPT_CHUNK, {}},
      {MEETING_SPEAKERS, {}},
      // the tray menu and the updater (progress goes to the window that asked, with emit_to)
      {TRAY_NAVIGATE, {}},
      {TRAY_CHECK_UPDATES, {}},
      {UPDATER_DOWNLOAD_PROGRESS, {}},
      // interview answers, the meeting copilot's answers, copilot questions and concept cards (every
      // copilot window shows them)
      {INTERVIEW_STATUS, {}},
      {INTERVIEW_QUESTION_DETECTED, {}},
      {INTERVIEW_ANSWER_START, {}},
      {INTERVIEW_ANSWER_CHUNK, {}},
      {INTERVIEW_ANSWER_DONE, {}},
      {MEETING_COPILOT_ANSWER_START, {}},
      {MEETING_COPILOT_ANSWER_CHUNK, {}},
      {MEETING_COPILOT_ANSWER_ERROR, {}},
      {MEETING_COPILOT_ANSWER_DONE, {}},
      {INTERVIEW_ASK_START, {}},
      {INTERVIEW_ASK_CHUNK, {}},
      {INTERVIEW_ASK_ERROR, {}},
      {INTERVIEW_ASK_DONE, {}},
      {INTERVIEW_CONCEPTS_UPDATE, {}},
      // sent by the pages to each other through the shell
      {THEME_CHANGED, {}},
      {INTERVIEW_SESSION_EXPIRED, {}},
      {COPILOT_MODE_SYNC, {}},
      // the copilot opened in meeting mode: the meeting's context and the live transcript so far
      {MEETING_COPILOT_INIT, {}},
      // Google sign-in: the callback reaches every window; its failures, sent to every window, reach
      // only the main page, which shows them
      {OAUTH_CALLBACK, {}},
      {OAUTH_ERROR, {"main"}},
      {OAUTH_TIMEOUT, {"main"}},
      {OAUTH_CANCELLED, {"main"}},
      // the settings file could not be read: defaults are in use, its bytes kept aside ({keptAs})
      {SETTINGS_UNREADABLE, {"main"}},
      // interview coaching and the copilot windows (the copilot page and the Interviews screen follow them)
      {INTERVIEW_SESSION_STARTED, {}},
      {INTERVIEW_TRANSCRIPT_CHUNK, {}},
      {INTERVIEW_CLARIFICATION_DETECTED, {}},
      // sent by the copilot windows and the Interviews screen to each other
      {COPILOT_LANGUAGE_SYNC, {}},
      {COPILOT_SCROLL_SYNC, {}},
      {COPILOT_PROJECT_SYNC, {}},
  };
  return all;
}

const Event* find(std::string_view name) {
  for (const auto& e : table()) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

}  // namespace events
