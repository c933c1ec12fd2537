#pragma once
// What the command table (commands.cpp) and the handler bodies (commands/<area>.cpp) share: the argument
// keys, each written once here and used both in a row's argument list and in its body's reads, and the
// handlers by area. A body reads its keys and calls one module function; the row decides everything else.

#include <cstdint>
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/commands.hpp"
#include "meetings/config_meetings.hpp"
#include "meetings/meeting_records.hpp"

namespace commands {

// ---- argument keys --------------------------------------------------------------------------------------
// The page's camelCase key and its kind. A row makes one optional with opt(KEY); a body reads it with the
// matching accessor (args.text(EMAIL), args.opt_text(STYLE), …).
namespace keys {

inline constexpr std::uint64_t U32_MAX = 0xffffffffu;

// settings and sign-in
inline constexpr Arg CONFIG{"config", ArgType::config_record};
inline constexpr Arg ENABLED{"enabled", ArgType::boolean};
inline constexpr Arg ACCESS_TOKEN{"accessToken", ArgType::text};
inline constexpr Arg REFRESH_TOKEN{"refreshToken", ArgType::text};
inline constexpr Arg EMAIL{"email", ArgType::text};
inline constexpr Arg TOKEN{"token", ArgType::text};
inline constexpr Arg URL{"url", ArgType::text};
inline constexpr Arg MAX_RESULTS{"maxResults", ArgType::whole, false, U32_MAX};

// the app itself
inline constexpr Arg MESSAGE{"message", ArgType::text};
inline constexpr Arg STATUS{"status", ArgType::text};
inline constexpr Arg STATE{"state", ArgType::text};
inline constexpr Arg WIDTH{"width", ArgType::number};
inline constexpr Arg HEIGHT{"height", ArgType::number};
inline constexpr Arg KIND{"kind", ArgType::text};

// dictation, history and insights
inline constexpr Arg KEY{"key", ArgType::text};
inline constexpr Arg TEXT{"text", ArgType::text};
inline constexpr Arg LANGUAGE{"language", ArgType::text};
inline constexpr Arg STYLE{"style", ArgType::text};
inline constexpr Arg TRANSLATED{"translated", ArgType::boolean};
inline constexpr Arg APP{"app", ArgType::text};
inline constexpr Arg AUDIO_PATH{"audioPath", ArgType::text};
inline constexpr Arg DEVICE_INDEX{"deviceIndex", ArgType::whole};
// a press of the dictation shortcut, by the number "recording-started" gave it (a page's whole numbers are
// exact up to 2^53)
inline constexpr Arg PRESS{"press", ArgType::whole, false, (std::uint64_t{1} << 53) - 1};
inline constexpr Arg TRANSLATE_TO_EN{"translateToEn", ArgType::boolean};
inline constexpr Arg CUSTOM_VOCABULARY{"customVocabulary", ArgType::texts};
inline constexpr Arg VOICE_COMMANDS{"voiceCommands", ArgType::boolean};
inline constexpr Arg KEEP_AUDIO{"keepAudio", ArgType::boolean};
inline constexpr Arg WAV_BYTES{"wavBytes", ArgType::bytes};
inline constexpr Arg WEEKS{"weeks", ArgType::whole, false, U32_MAX};

// meetings
inline constexpr Arg CAPTURE_ID{"captureId", ArgType::text};
inline constexpr Arg MEETING_ID{"meetingId", ArgType::text};
inline constexpr Arg WAV_PATH{"wavPath", ArgType::text};
inline constexpr Arg DURATION_SECS{"durationSecs", ArgType::number};
inline constexpr Arg CANDIDATE_WAV_PATH{"candidateWavPath", ArgType::text};
inline constexpr Arg UTTERANCES{"utterances", ArgType::record_list};
inline constexpr Arg SPEAKER_ID{"speakerId", ArgType::text};
inline constexpr Arg NEW_NAME{"newName", ArgType::text};
inline constexpr Arg NEW_TITLE{"newTitle", ArgType::text};

// interviews and the copilot
inline constexpr Arg ENGINE{"engine", ArgType::text};
inline constexpr Arg MODE{"mode", ArgType::text};
inline constexpr Arg ABOUT_ME{"aboutMe", ArgType::text};
inline constexpr Arg RESUME{"resume", ArgType::text};
inline constexpr Arg JOB_DESCRIPTION{"jobDescription", ArgType::text};
inline constexpr Arg SESSION_ID{"sessionId", ArgType::text};
inline constexpr Arg QUESTION{"question", ArgType::text};
inline constexpr Arg MEETING_CONTEXT{"meetingContext", ArgType::text};
inline constexpr Arg ROLE{"role", ArgType::text};
inline constexpr Arg OBJECTIVE{"objective", ArgType::text};
inline constexpr Arg PROFESSION{"profession", ArgType::text};
inline constexpr Arg INTERVIEWER_WAV_PATH{"interviewerWavPath", ArgType::text};
inline constexpr Arg TRANSCRIPT_WINDOW{"transcriptWindow", ArgType::text};
inline constexpr Arg THEME{"theme", ArgType::text};
inline constexpr Arg LABEL{"label", ArgType::text};
inline constexpr Arg MONITOR_ID{"monitorId", ArgType::whole, false, U32_MAX};
inline constexpr Arg PROMPT{"prompt", ArgType::text};

}  // namespace keys

// ---- handlers by area -------------------------------------------------------------------------------------
namespace handlers {

// What most bodies answer: null, or the module's error.
inline Result nothing() { return json(nullptr); }
template <class T>
Result unit(const std::expected<T, std::string>& r) {
  if (!r) return std::unexpected(r.error());
  return json(nullptr);
}
inline Result answer(const nlohmann::ordered_json& v) { return json(v); }

// settings.cpp: the settings record and the stealth switch
Result load_config(const Args&, const Caller&);
Result save_config(const Args&, const Caller&);
Result load_startup_preferences(const Args&, const Caller&);
Result get_stealth_mode(const Args&, const Caller&);
std::optional<Result> peek_stealth_mode(const Args&, const Caller&);
Result set_stealth_mode(const Args&, const Caller&);

// dictation.cpp: shortcut, overlay, recorder, transcription, paste and undo, history, insights
Result get_hotkey(const Args&, const Caller&);
Result set_hotkey(const Args&, const Caller&);
Result check_hotkey_conflict(const Args&, const Caller&);
Result trigger_hotkey_self_heal(const Args&, const Caller&);
Result get_last_foreground_app(const Args&, const Caller&);
Result restore_foreground_window(const Args&, const Caller&);
Result notify_overlay(const Args&, const Caller&);
Result check_mic_permission(const Args&, const Caller&);
Result list_audio_devices(const Args&, const Caller&);
Result start_recording(const Args&, const Caller&);
Result stop_recording(const Args&, const Caller&);
Result abort_recording(const Args&, const Caller&);
Result stop_and_transcribe(const Args&, const Caller&);
Result take_failed_dictation_audio(const Args&, const Caller&);
Result retry_dictation_audio(const Args&, const Caller&);
Result discard_dictation_audio(const Args&, const Caller&);
Result transcribe(const Args&, const Caller&);
Result paste_text(const Args&, const Caller&);
Result send_undo_keystroke(const Args&, const Caller&);
Result get_history(const Args&, const Caller&);
Result append_history(const Args&, const Caller&);
Result open_dictation_audio(const Args&, const Caller&);
Result get_vandu_history(const Args&, const Caller&);
Result compute_vandu_snapshot(const Args&, const Caller&);

// meetings.cpp: meeting capture and records
Result start_meeting_capture(const Args&, const Caller&);
Result stop_meeting_capture(const Args&, const Caller&);
Result verify_capture_ready(const Args&, const Caller&);
Result list_output_devices(const Args&, const Caller&);
Result is_meeting_capturing_cmd(const Args&, const Caller&);
Result start_session_mic_recording(const Args&, const Caller&);
Result stop_session_mic_recording(const Args&, const Caller&);
Result transcribe_meeting(const Args&, const Caller&);
Result cleanup_meeting_wav(const Args&, const Caller&);
Result extract_speaker_clips(const Args&, const Caller&);
Result rename_speaker(const Args&, const Caller&);
Result get_meetings(const Args&, const Caller&);
Result get_meeting(const Args&, const Caller&);
Result rename_meeting(const Args&, const Caller&);
Result delete_meeting(const Args&, const Caller&);
Result open_meeting_file(const Args&, const Caller&);

// interviews.cpp: interview coaching and the copilot
Result get_interview_engine(const Args&, const Caller&);
Result set_interview_engine(const Args&, const Caller&);
Result get_interview_answer_mode(const Args&, const Caller&);
Result set_interview_answer_mode(const Args&, const Caller&);
Result get_interview_answer_language(const Args&, const Caller&);
Result set_interview_answer_language(const Args&, const Caller&);
Result get_interview_profile(const Args&, const Caller&);
Result generate_meeting_answer(const Args&, const Caller&);
Result ask_copilot(const Args&, const Caller&);
// the interview getters from the kept settings record (Mode::memory)
std::optional<Result> peek_interview_engine(const Args&, const Caller&);
std::optional<Result> peek_interview_answer_mode(const Args&, const Caller&);
std::optional<Result> peek_interview_answer_language(const Args&, const Caller&);
std::optional<Result> peek_interview_profile(const Args&, const Caller&);
Result save_interview_profile(const Args&, const Caller&);
Result start_interview_assist(const Args&, const Caller&);
Result stop_interview_assist(const Args&, const Caller&);
Result analyze_interview_session(const Args&, const Caller&);
Result force_interview_answer(const Args&, const Caller&);
// the copilot window and its clones, and the screen analysis
Result show_copilot_window(const Args&, const Caller&);
Result hide_copilot_window(const Args&, const Caller&);
Result open_meeting_copilot(const Args&, const Caller&);
Result spawn_copilot_clone(const Args&, const Caller&);
Result close_copilot_clone(const Args&, const Caller&);
Result list_monitors(const Args&, const Caller&);
Result capture_and_analyze_screen(const Args&, const Caller&);
// the lines start_interview_assist writes around its window check
void interview_start_called(const Args&);
void interview_start_refused(const std::string& error);

// sign_in.cpp: the saved session and its credentials, Google sign-in and the calendar
Result save_session(const Args&, const Caller&);
Result has_saved_session(const Args&, const Caller&);
Result retry_credential_storage(const Args&, const Caller&);
Result start_oauth_loopback(const Args&, const Caller&);
Result cancel_oauth_loopback(const Args&, const Caller&);
Result open_oauth_authorize_url(const Args&, const Caller&);
Result show_oauth_hint_window(const Args&, const Caller&);
Result hide_oauth_hint_window(const Args&, const Caller&);
Result connect_calendar(const Args&, const Caller&);
Result fetch_calendar_events(const Args&, const Caller&);
Result calendar_connection_status(const Args&, const Caller&);
Result disconnect_calendar(const Args&, const Caller&);

// app.cpp: the app itself: the page's log, tray, capture gate and updates, main window, permissions
Result frontend_log(const Args&, const Caller&);
Result set_tray_update_status(const Args&, const Caller&);
Result get_capture_activity(const Args&, const Caller&);
Result begin_update_install(const Args&, const Caller&);
Result end_update_install(const Args&, const Caller&);
Result resize_main_window(const Args&, const Caller&);
Result get_permission_status(const Args&, const Caller&);
Result request_permission(const Args&, const Caller&);
Result open_privacy_settings(const Args&, const Caller&);
Result get_platform_capabilities(const Args&, const Caller&);
std::optional<Result> peek_platform_capabilities(const Args&, const Caller&);

}  // namespace handlers
}  // namespace commands
