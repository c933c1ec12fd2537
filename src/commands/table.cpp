// The rows of the command table: name, arguments, windows, refusal, mode and handler of every command.
#include "commands/commands.hpp"
#include "commands/handlers.hpp"

namespace commands {

namespace {

using enum ArgType;
using enum Mode;

// A key this row takes as optional.
constexpr Arg opt(Arg key) {
  // Changes the copy it was passed, so the constant in keys stays as it is for other rows:
  // LANGUAGE is optional in append_history and plain in set_interview_answer_language.
  key.optional = true;
  return key;
}

// The window labels a row can list. Rows made by main_only take MAIN; the wider lists add the
// windows that share a command, for instance the tray menu for has_saved_session. These are
// ordinary globals, so build can read them only once this file's globals have been constructed.
const std::vector<std::string_view> MAIN = {"main"};
const std::vector<std::string_view> MAIN_COPILOT = {"main", "copilot"};
const std::vector<std::string_view> MAIN_OAUTH_HINT = {"main", "oauth_hint"};
const std::vector<std::string_view> MAIN_TRAY = {"main", "tray_menu"};
const std::vector<std::string_view> MAIN_COPILOT_OVERLAY = {"main", "copilot", "overlay"};

// ---- the table --------------------------------------------------------------------------------------

std::vector<Command> build() {
  // `answer`: what a call answers, as page_types reads a type (most answer null)
  auto main_only = [](std::string_view name, std::vector<Arg> args, Mode mode = inline_serial,
                      Handler h = nullptr, std::string_view answer = "null") {
    // Leaves access at its default and names the windows in labels. Mode, handler and answer are
    // positional, so a row that gives a handler must also spell out its mode, and one that gives
    // an answer must spell out both. The answer text has to match the JSON the handler returns; a
    // row without it declares null.
    return Command{.name = name, .args = std::move(args), .labels = MAIN, .mode = mode, .handler = h, .answer = answer};
  };
  // As main_only, but with the label list given by the row, for commands that another window calls
  // as well.
  auto labels = [](std::string_view name, std::vector<Arg> args, const std::vector<std::string_view>& l,
                   Mode mode = inline_serial, Handler h = nullptr, std::string_view answer = "null") {
    return Command{.name = name, .args = std::move(args), .labels = l, .mode = mode, .handler = h, .answer = answer};
  };
  // Says who can call through access instead of labels, which stays empty. A row of this kind
  // therefore has no label to edit: widening or narrowing it means choosing another access kind.
  auto copilot = [](std::string_view name, std::vector<Arg> args, Mode mode = inline_serial,
                    Handler h = nullptr, std::string_view answer = "null") {
    return Command{.name = name, .args = std::move(args), .access = Access::copilot_family, .labels = {}, .mode = mode,
                   .handler = h, .answer = answer};
  };
  auto main_then_copilot = [](std::string_view name, std::vector<Arg> args, Mode mode = inline_serial,
                              Handler h = nullptr, std::string_view answer = "null") {
    return Command{.name = name, .args = std::move(args), .access = Access::main_then_copilot, .labels = {}, .mode = mode,
                   .handler = h, .answer = answer};
  };
  // Takes a finished row and changes only its refusal. The rows wrapped this way use a value that
  // fits their declared answer, so the page can read it as usual: false_value for a boolean,
  // empty_array for a list, null for string | null.
  auto refusing = [](Command c, Refusal r) {
    c.refusal = r;
    return c;
  };
  // answered from memory where it can be (Mode::memory), else on the serial thread by its handler
  auto memory_first = [](Command c, Peek peek) {
    // Overrides whatever mode the inner call gave: the inline_serial written in those rows is
    // replaced by memory. The inner handler stays in the row as the second way to the same answer,
    // so the peek and the handler must agree.
    c.mode = memory;
    c.peek = peek;
    return c;
  };
  // Overwrites the mode as memory_first does, so the mode inside the wrapped row has no effect:
  // start_recording is written with task and start_meeting_capture with inline_serial, and both
  // end as task_blocking. The prefix arrives as a view; pass a string literal, which lives as long
  // as the table however the row keeps it.
  auto blocking = [](Command c, std::string_view prefix) {
    c.mode = task_blocking;
    c.job_failure_prefix = prefix;
    return c;
  };

  using namespace handlers;
  using namespace keys;

  std::vector<Command> t;
  // Only saves regrowing while the rows are added; a table with more or fewer rows than this still
  // works.
  t.reserve(88);

  // settings, credentials, history, log, tray, gate, window, permissions
  t.push_back(labels("load_config", {}, MAIN_COPILOT, inline_serial, load_config, "Record<string, unknown>"));
  // config::save_config takes settings from the page's record but keeps the stored tokens and
  // history, so sessions and dictations need their own commands, such as save_session and
  // append_history.
  t.push_back(main_only("save_config", {CONFIG}, inline_serial, save_config));
  t.push_back(main_only("load_startup_preferences", {}, inline_serial, load_startup_preferences, "StartupPreferences"));
  // The row must list each key its handler reads: save_session in sign_in.cpp asks for exactly
  // these three. A key renamed or dropped on one side has to follow on the other.
  t.push_back(main_only("save_session", {ACCESS_TOKEN, REFRESH_TOKEN, EMAIL}, inline_serial, save_session));
  t.push_back(labels("has_saved_session", {}, MAIN_TRAY, inline_serial, has_saved_session, "boolean"));
  t.push_back(main_only("retry_credential_storage", {}, inline_serial, retry_credential_storage));
  // More than a getter: config::get_history also writes the settings back without the entries that
  // are too old, and answers newest first.
  t.push_back(main_only("get_history", {}, inline_serial, get_history, "HistoryEntry[]"));
  // Only TEXT is required. The five optional keys match the optional fields of HistoryEntry, which
  // are left out of config.json when they have no value.
  t.push_back(main_only("append_history",
                        {TEXT, opt(LANGUAGE), opt(STYLE), opt(TRANSLATED), opt(APP), opt(AUDIO_PATH)},
                        inline_serial, append_history));
  t.push_back(memory_first(main_only("get_stealth_mode", {}, inline_serial, get_stealth_mode,
                                     "boolean"), peek_stealth_mode));
  t.push_back(main_only("set_stealth_mode", {ENABLED}, inline_serial, set_stealth_mode));
  t.push_back(memory_first(labels("get_interview_engine", {}, MAIN_COPILOT, inline_serial, get_interview_engine,
                                  "string"),
                           peek_interview_engine));
  // config::set_interview_engine turns an unknown text into the default engine rather than
  // refusing it, so a misspelt ENGINE succeeds and stores hybrid. The answer mode and answer
  // language below behave alike, with manager and en.
  t.push_back(labels("set_interview_engine", {ENGINE}, MAIN_COPILOT, inline_serial, set_interview_engine));
  t.push_back(memory_first(labels("get_interview_answer_mode", {}, MAIN_COPILOT, inline_serial,
                                  get_interview_answer_mode, "string"),
                           peek_interview_answer_mode));
  t.push_back(labels("set_interview_answer_mode", {MODE}, MAIN_COPILOT, inline_serial, set_interview_answer_mode));
  t.push_back(memory_first(labels("get_interview_answer_language", {}, MAIN_COPILOT, inline_serial,
                                  get_interview_answer_language, "string"),
                           peek_interview_answer_language));

  t.push_back(labels("set_interview_answer_language", {LANGUAGE}, MAIN_COPILOT, inline_serial,
                     set_interview_answer_language));

  t.push_back(memory_first(main_only("get_interview_profile", {}, inline_serial, get_interview_profile,
                                     "InterviewProfile"),
                           peek_interview_profile));
  t.push_back(main_only("save_interview_profile", {ABOUT_ME, RESUME}, inline_serial, save_interview_profile));
  t.push_back(refusing(main_only("frontend_log", {MESSAGE}, inline_serial, frontend_log), Refusal::null));
  t.push_back(main_only("set_tray_update_status", {STATUS}, inline_serial, set_tray_update_status));
  t.push_back(main_only("get_capture_activity", {}, inline_serial, get_capture_activity, "boolean"));
  t.push_back(main_only("begin_update_install", {}, inline_serial, begin_update_install));
  t.push_back(main_only("end_update_install", {}, inline_serial, end_update_install));
  t.push_back(main_only("resize_main_window", {STATE, WIDTH, HEIGHT}, inline_serial, resize_main_window));
  t.push_back(main_only("get_permission_status", {}, inline_serial, get_permission_status, "PermissionStatus"));
  t.push_back(main_only("request_permission", {KIND}, task_main_thread, request_permission));
  t.push_back(main_only("open_privacy_settings", {}, inline_serial, open_privacy_settings));
  t.push_back(memory_first(labels("get_platform_capabilities", {}, MAIN_COPILOT_OVERLAY, inline_serial,
                                  get_platform_capabilities, "PlatformCapabilities"),
                           peek_platform_capabilities));

  // dictation and insights
  t.push_back(main_only("get_hotkey", {}, task_main_thread, get_hotkey, "string"));
  t.push_back(main_only("set_hotkey", {KEY}, task_main_thread, set_hotkey));
  t.push_back(refusing(main_only("check_hotkey_conflict", {KEY}, inline_serial, check_hotkey_conflict, "string | null"),
                       Refusal::null));

  t.push_back(main_only("trigger_hotkey_self_heal", {}, inline_serial, trigger_hotkey_self_heal));
  t.push_back(main_only("get_last_foreground_app", {PRESS}, inline_serial, get_last_foreground_app, "string | null"));
  // the activation runs on the main thread, the 100 ms after it on the pool
  t.push_back(main_only("restore_foreground_window", {PRESS}, task, restore_foreground_window));
  t.push_back(refusing(main_only("notify_overlay", {STATE}, inline_serial, notify_overlay), Refusal::null));
  t.push_back(main_only("check_mic_permission", {}, inline_serial, check_mic_permission));
  t.push_back(main_only("list_audio_devices", {}, inline_serial, list_audio_devices, "AudioDevice[]"));
  // DEVICE_INDEX is optional, PRESS is not: no row of this table wraps PRESS in opt, so a call
  // that leaves it out lacks a required key.
  t.push_back(blocking(main_only("start_recording", {opt(DEVICE_INDEX), PRESS}, task, start_recording),
                       "Microphone startup task failed: "));

  t.push_back(main_only("stop_recording", {}, inline_serial, stop_recording, "string"));
  t.push_back(main_only("abort_recording", {PRESS}, inline_serial, abort_recording));
  // The options from STYLE to KEEP_AUDIO are repeated in retry_dictation_audio, so a failed
  // recording can be tried with what it was first given. A new option belongs in both lists.
  t.push_back(main_only("stop_and_transcribe",
                        {EMAIL, TOKEN, opt(STYLE), opt(TRANSLATE_TO_EN), opt(CUSTOM_VOCABULARY), opt(VOICE_COMMANDS),
                         opt(KEEP_AUDIO), PRESS},
                        task, stop_and_transcribe, "TranscribeResult"));
  // a failed dictation's kept recording: handed out once, tried again with the same options, or let go
  t.push_back(main_only("take_failed_dictation_audio", {PRESS}, inline_serial, take_failed_dictation_audio,
                        "string | null"));
  t.push_back(main_only("retry_dictation_audio",
                        {AUDIO_PATH, EMAIL, TOKEN, opt(STYLE), opt(TRANSLATE_TO_EN), opt(CUSTOM_VOCABULARY),
                         opt(VOICE_COMMANDS), opt(KEEP_AUDIO)},
                        task, retry_dictation_audio, "TranscribeResult"));
  t.push_back(main_only("discard_dictation_audio", {AUDIO_PATH}, inline_serial, discard_dictation_audio));
  t.push_back(main_then_copilot("transcribe", {WAV_BYTES, EMAIL, TOKEN}, task, transcribe, "TranscribeResult"));
  t.push_back(blocking(main_only("paste_text", {TEXT, PRESS}, task, paste_text), "Task join error: "));
  t.push_back(blocking(main_only("send_undo_keystroke", {}, task, send_undo_keystroke), "Task join error: "));
  t.push_back(main_only("open_dictation_audio", {AUDIO_PATH}, inline_serial, open_dictation_audio));
  t.push_back(refusing(main_only("get_vandu_history", {opt(WEEKS)}, inline_serial,
                                 get_vandu_history, "VanduWeek[]"),
                       Refusal::empty_array));
  t.push_back(refusing(main_only("compute_vandu_snapshot", {}, inline_serial, compute_vandu_snapshot,
                                 "VanduWeek | Record<string, never>"),
                       Refusal::empty_object));


  // meetings
  t.push_back(blocking(main_only("start_meeting_capture", {opt(DEVICE_INDEX), EMAIL, TOKEN}, inline_serial,
                                 start_meeting_capture, "string"),
                       "Capture startup worker failed: "));

  // Passes an empty prefix, so a failure gets no lead-in text. CAPTURE_ID can be left out here,
  // while verify_capture_ready requires it.
  t.push_back(blocking(main_only("stop_meeting_capture", {opt(CAPTURE_ID)}, inline_serial, stop_meeting_capture,
                                 "CaptureResult"), {}));
  // waits for the capture slot, which a start holds for up to 25 s
  t.push_back(main_only("verify_capture_ready", {CAPTURE_ID}, inline_long, verify_capture_ready));
  t.push_back(refusing(main_only("is_meeting_capturing_cmd", {}, inline_serial, is_meeting_capturing_cmd, "boolean"),
                       Refusal::false_value));

  t.push_back(main_only("list_output_devices", {}, inline_serial, list_output_devices, "AudioDevice[]"));
  // the start waits for the capture gate, which a meeting start holds for up to 25 s
  t.push_back(main_only("start_session_mic_recording", {}, inline_long, start_session_mic_recording, "string"));
  t.push_back(main_only("stop_session_mic_recording", {}, inline_serial, stop_session_mic_recording, "MicTrack"));
  t.push_back(main_only("transcribe_meeting",
                        {MEETING_ID, WAV_PATH, DURATION_SECS, opt(CANDIDATE_WAV_PATH), EMAIL, TOKEN},
                        task, transcribe_meeting, "MeetingSummary"));
  t.push_back(main_only("cleanup_meeting_wav", {WAV_PATH}, inline_serial, cleanup_meeting_wav));
  t.push_back(main_only("extract_speaker_clips", {WAV_PATH, UTTERANCES}, inline_serial, extract_speaker_clips,
                        "SpeakerClip[]"));
  t.push_back(main_only("rename_speaker", {MEETING_ID, SPEAKER_ID, NEW_NAME}, inline_serial, rename_speaker));
  t.push_back(main_only("get_meetings", {}, inline_serial, get_meetings, "unknown"));
  t.push_back(main_only("get_meeting", {MEETING_ID}, inline_serial, get_meeting, "unknown"));
  t.push_back(main_only("rename_meeting", {MEETING_ID, NEW_TITLE}, inline_serial, rename_meeting));
  t.push_back(main_only("delete_meeting", {MEETING_ID}, inline_serial, delete_meeting));
  t.push_back(main_only("open_meeting_file", {MEETING_ID}, inline_serial, open_meeting_file));

  // interview coaching and copilot
  {
    // Built in a named variable because the two hooks have no wrapper of their own. They must be
    // set before the push_back, which moves the row out of c.
    auto c = blocking(main_only("start_interview_assist", {JOB_DESCRIPTION, EMAIL, SESSION_ID}, inline_serial,
                                start_interview_assist),
                      "Interview startup worker failed: ");
    // The only row that sets before_check and after_refusal; the pair lets the interview code hear
    // of a start even when the call is then refused.
    c.before_check = interview_start_called;
    c.after_refusal = interview_start_refused;
    t.push_back(std::move(c));
  }
  t.push_back(blocking(main_only("stop_interview_assist", {opt(CAPTURE_ID)}, inline_serial, stop_interview_assist,
                                 "InterviewStop"), {}));
  t.push_back(main_then_copilot("force_interview_answer", {}, inline_serial, force_interview_answer));
  t.push_back(copilot("generate_meeting_answer",
                      {QUESTION, MEETING_CONTEXT, opt(ROLE), opt(OBJECTIVE), opt(PROFESSION), opt(ABOUT_ME)},
                      inline_serial, generate_meeting_answer));

  t.push_back(main_only("analyze_interview_session",
                        {INTERVIEWER_WAV_PATH, CANDIDATE_WAV_PATH, ROLE, JOB_DESCRIPTION, ABOUT_ME, RESUME, MODE, EMAIL,
                         TOKEN, SESSION_ID},
                        inline_long, analyze_interview_session, "unknown"));
  t.push_back(main_then_copilot("ask_copilot", {QUESTION, TRANSCRIPT_WINDOW, opt(MODE), opt(MEETING_CONTEXT)},
                                inline_serial, ask_copilot));
  t.push_back(main_only("open_meeting_copilot", {MEETING_CONTEXT, opt(ROLE), opt(PROFESSION), opt(ABOUT_ME)},
                        inline_serial, open_meeting_copilot));
  t.push_back(main_only("show_copilot_window", {}, inline_serial, show_copilot_window));
  t.push_back(main_then_copilot("hide_copilot_window", {}, inline_serial, hide_copilot_window));
  t.push_back(copilot("spawn_copilot_clone", {opt(THEME)}, task, spawn_copilot_clone, "string"));
  t.push_back(copilot("close_copilot_clone", {LABEL}, task, close_copilot_clone));
  t.push_back(copilot("list_monitors", {}, inline_serial, list_monitors, "Monitor[]"));
  t.push_back(copilot("capture_and_analyze_screen", {MONITOR_ID, EMAIL, TOKEN, opt(PROMPT)}, inline_long,
                      capture_and_analyze_screen, "string"));

  // Google sign-in and calendar
  t.push_back(main_only("start_oauth_loopback", {}, task, start_oauth_loopback, "OauthCatcher"));
  // Open to the sign-in helper window too, whose label the handler passes on. Starting the catcher
  // and opening the address stay with the main window.
  t.push_back(labels("cancel_oauth_loopback", {}, MAIN_OAUTH_HINT, task, cancel_oauth_loopback));
  t.push_back(main_only("open_oauth_authorize_url", {URL}, task, open_oauth_authorize_url));
  t.push_back(main_only("connect_calendar", {}, task, connect_calendar));
  t.push_back(main_only("fetch_calendar_events", {opt(MAX_RESULTS)}, task, fetch_calendar_events, "CalendarEvent[]"));
  t.push_back(main_only("calendar_connection_status", {}, inline_serial, calendar_connection_status, "CalendarStatus"));
  t.push_back(main_only("disconnect_calendar", {}, inline_serial, disconnect_calendar));
  t.push_back(main_only("show_oauth_hint_window", {}, inline_serial, show_oauth_hint_window));
  // The helper window can hide itself, but only the main window can show it.
  t.push_back(labels("hide_oauth_hint_window", {}, MAIN_OAUTH_HINT, inline_serial, hide_oauth_hint_window));

  return t;
}

}  // namespace

const std::vector<Command>& table() {
  // Built on the first call and then shared: if several threads arrive at once, one builds and the
  // others wait, and the reference stays good until the program ends. Do not call it from another
  // file's global initialisers: build needs MAIN and the other label lists, which might not exist
  // yet.
  static const std::vector<Command> t = build();
  return t;
}

}  // namespace commands
