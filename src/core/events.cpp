#include "core/events.hpp"

namespace events {

const std::vector<Event>& table() {
  static const std::vector<Event> all = {
      // dictation: the hotkey, the recorder and the overlay
      // the number of the press, by which the pages name it to the commands that act for it
      {RECORDING_STARTED, {}, "Press"},
      // says when the time limit, not the release, ended the recording
      {RECORDING_STOPPED, {}, "PressStop"},
      {OVERLAY_STATE, {}, "string"},
      {OVERLAY_VOLUME, {}, "number"},
      {MEETING_VOLUME, {}, "number"},
      {CAPTURE_ERROR, {}, "CaptureError"},
      // the live transcript of a meeting (the Meetings screen and the copilot follow them)
      {MEETING_TRANSCRIPT_CHUNK, {}, "TranscriptChunk"},
      {MEETING_SPEAKERS, {}, "MeetingSpeakers"},
      // the tray menu and the updater (progress goes to the window that asked, with emit_to)
      {TRAY_NAVIGATE, {}, "string"},
      {TRAY_CHECK_UPDATES, {}},
      {UPDATER_DOWNLOAD_PROGRESS, {}, "DownloadProgress"},
      // interview answers, the meeting copilot's answers, copilot questions and concept cards (every
      // copilot window shows them)
      {INTERVIEW_STATUS, {}, "string"},
      {INTERVIEW_QUESTION_DETECTED, {}, "string"},
      {INTERVIEW_ANSWER_START, {}},
      {INTERVIEW_ANSWER_CHUNK, {}, "string"},
      {INTERVIEW_ANSWER_DONE, {}},
      {MEETING_COPILOT_ANSWER_START, {}},
      {MEETING_COPILOT_ANSWER_CHUNK, {}, "string"},
      {MEETING_COPILOT_ANSWER_ERROR, {}, "string"},
      {MEETING_COPILOT_ANSWER_DONE, {}},
      {INTERVIEW_ASK_START, {}, "AskStart"},
      {INTERVIEW_ASK_CHUNK, {}, "string"},
      {INTERVIEW_ASK_ERROR, {}, "string"},
      {INTERVIEW_ASK_DONE, {}},
      {INTERVIEW_CONCEPTS_UPDATE, {}, "ConceptsUpdate"},
      // sent by the pages to each other through the shell
      {THEME_CHANGED, {}, "string"},
      {INTERVIEW_SESSION_EXPIRED, {}},
      {COPILOT_MODE_SYNC, {}, "ModeSync"},
      // the copilot opened in meeting mode: the meeting's context and the live transcript so far
      {MEETING_COPILOT_INIT, {}, "MeetingCopilotInit"},
      // Google sign-in: the callback reaches every window; its failures, sent to every window, reach
      // only the main page, which shows them
      {OAUTH_CALLBACK, {}, "OauthCallback"},
      {OAUTH_ERROR, {"main"}, "OauthError"},
      {OAUTH_TIMEOUT, {"main"}},
      {OAUTH_CANCELLED, {"main"}},
      // the settings file could not be read: defaults are in use, its bytes kept aside ({keptAs})
      {SETTINGS_UNREADABLE, {"main"}, "SettingsUnreadable"},
      // interview coaching and the copilot windows (the copilot page and the Interviews screen follow them)
      {INTERVIEW_SESSION_STARTED, {}},
      {INTERVIEW_TRANSCRIPT_CHUNK, {}, "string"},
      {INTERVIEW_CLARIFICATION_DETECTED, {}, "string"},
      // sent by the copilot windows and the Interviews screen to each other
      {COPILOT_LANGUAGE_SYNC, {}, "LanguageSync"},
      {COPILOT_SCROLL_SYNC, {}, "ScrollSync"},
      {COPILOT_PROJECT_SYNC, {}, "ProjectSync"},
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
