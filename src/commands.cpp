/*
 * Holds the table of commands a page can call and the checks a call passes through. Each row made
 * by build() ties a name to its arguments, the windows that may use it, the way it runs and, where
 * given, a handler. find() looks a row up, read_args() tests the JSON arguments against it,
 * check_window() judges the calling window and refused_answer() shapes what a refused window
 * receives. Handlers are thin: they read arguments by key, which read_args() must have checked
 * first, call the module that does the work and turn its result into JSON or an error text.
 */
#include "commands.hpp"

#include <unordered_map>

#include <fmt/format.h>

#include "clipboard.hpp"
#include "audio.hpp"
#include "config.hpp"
#include "debug_log.hpp"
#include "hotkey.hpp"
#include "meeting_capture.hpp"
#include "platform.hpp"
#include "transcription.hpp"
#include "tray.hpp"
#include "vandu.hpp"
#include "window_state.hpp"

namespace commands {
namespace {

using enum ArgType;
using enum Mode;

// Third field of an argument entry: the key may be left out or sent as null.
constexpr bool OPT = true;

// Window lists shared by the rows below. Adding a label to one of them opens each row that uses
// that list to the window.
const std::vector<std::string_view> MAIN = {"main"};
const std::vector<std::string_view> MAIN_COPILOT = {"main", "copilot"};
const std::vector<std::string_view> MAIN_OAUTH_HINT = {"main", "oauth_hint"};
const std::vector<std::string_view> MAIN_TRAY = {"main", "tray_menu"};
const std::vector<std::string_view> MAIN_COPILOT_OVERLAY = {"main", "copilot", "overlay"};

// JSON null, the answer of a command that succeeds and has nothing to tell.
Result nothing() { return json(nullptr); }

// Drops the value of a success and keeps the error text of a failure, so it serves void results
// and results whose value the page does not need.
template <class T>
Result unit(const std::expected<T, std::string>& r) {
  if (!r) return std::unexpected(r.error());
  return json(nullptr);
}

// ---- handlers of what this build serves -------------------------------------------------------------

// settings, credentials, history, interview settings: bodies in config
Result answer(const nlohmann::ordered_json& v) { return json(v); }

// The pattern of the loading handlers: a failure becomes the command's error text, a success goes
// through to_ordered and answer into the table's JSON type.
Result load_config(const Args&, const Caller&) {
  auto c = config::load_config();
  if (!c) return std::unexpected(c.error());
  return answer(config::to_ordered(*c));
}
Result save_config(const Args& a, const Caller&) {
  // read_args only tests the record and drops what it parsed, so the record is parsed again here
  // to get the settings themselves.
  auto c = config::config_from_value(a.raw("config"));  // already checked by read_args
  if (!c) return std::unexpected(c.error());
  return unit(config::save_config(std::move(*c)));
}
Result load_startup_preferences(const Args&, const Caller&) {
  auto p = config::load_startup_preferences();
  if (!p) return std::unexpected(p.error());
  return answer(config::to_ordered(*p));
}
// The keys must match the row in build() letter for letter, since read_args checks only the keys
// listed there.
Result save_session(const Args& a, const Caller&) {
  return unit(config::save_session(a.text("accessToken"), a.text("refreshToken"), a.text("email")));
}
Result has_saved_session(const Args&, const Caller&) { return json(config::has_saved_session()); }
Result retry_credential_storage(const Args&, const Caller&) {
  // The call hands nothing back here, so the page gets null and has to ask elsewhere whether the
  // retry helped.
  config::retry_credential_storage();
  return nothing();
}
Result get_history(const Args&, const Caller&) {
  // Starts as an array, so an empty history answers [] and not null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& e : config::get_history()) list.push_back(config::to_ordered(e));
  return answer(list);
}
Result append_history(const Args& a, const Caller&) {
  // Only the text is required; the other five keys may be absent or null, as the row in build()
  // says.
  return unit(config::append_history({.text = a.text("text"),
                                      .language = a.opt_text("language"),
                                      .style = a.opt_text("style"),
                                      .translated = a.opt_bool("translated"),
                                      .app = a.opt_text("app"),
                                      .audio_path = a.opt_text("audioPath")}));
}
// For this and the other settings below, getters put the value straight into JSON, while setters
// go through unit() so that a failed save reaches the page as an error.
Result get_stealth_mode(const Args&, const Caller&) { return json(config::get_stealth_mode()); }
Result set_stealth_mode(const Args& a, const Caller&) { return unit(config::set_stealth_mode(a.boolean("enabled"))); }
Result get_interview_engine(const Args&, const Caller&) { return json(config::get_interview_engine()); }
Result set_interview_engine(const Args& a, const Caller&) {
  // Only the type was checked before this point. Any text gets here, and an error from config is
  // passed on to the page.
  return unit(config::set_interview_engine(a.text("engine")));
}
Result get_interview_answer_mode(const Args&, const Caller&) { return json(config::get_interview_answer_mode()); }
Result set_interview_answer_mode(const Args& a, const Caller&) {
  return unit(config::set_interview_answer_mode(a.text("mode")));
}
Result get_interview_answer_language(const Args&, const Caller&) {
  return json(config::get_interview_answer_language());
}
Result set_interview_answer_language(const Args& a, const Caller&) {
  return unit(config::set_interview_answer_language(a.text("language")));
}
Result get_interview_profile(const Args&, const Caller&) { return answer(config::to_ordered(config::get_interview_profile())); }
Result save_interview_profile(const Args& a, const Caller&) {
  return unit(config::save_interview_profile(a.text("aboutMe"), a.text("resume")));
}
// shortcuts, overlay, paste and undo: bodies in hotkey and clipboard
Result get_hotkey(const Args&, const Caller&) {
  // The row runs this on the main thread, as it does set_hotkey.
  auto key = hotkey::get_hotkey();
  if (!key) return std::unexpected(key.error());
  return json(*key);
}
Result set_hotkey(const Args& a, const Caller&) { return unit(hotkey::set_hotkey(a.text("key"))); }
// Returned as it comes: the result converts to Result directly, with no unit() or json() around
// it.
Result check_hotkey_conflict(const Args& a, const Caller&) { return hotkey::check_hotkey_conflict(a.text("key")); }
Result trigger_hotkey_self_heal(const Args&, const Caller&) {
  hotkey::trigger_hotkey_self_heal();
  return nothing();
}
Result get_last_foreground_app(const Args&, const Caller&) { return hotkey::get_last_foreground_app(); }
Result restore_foreground_window(const Args&, const Caller&) { return unit(hotkey::restore_foreground_window()); }
Result notify_overlay(const Args& a, const Caller&) {
  hotkey::notify_overlay(a.text("state"));
  return nothing();
}
// The row runs this as a blocking job, so it does not hold up the commands that run inline.
Result paste_text(const Args& a, const Caller&) { return unit(clipboard::paste_text(a.text("text"))); }
Result send_undo_keystroke(const Args&, const Caller&) { return unit(clipboard::send_undo_keystroke()); }

// dictation recorder and transcription: bodies in audio and transcription
Result check_mic_permission(const Args&, const Caller&) { return unit(audio::check_mic_permission()); }
Result list_audio_devices(const Args&, const Caller&) {
  auto list = audio::list_audio_devices();
  if (!list) return std::unexpected(list.error());
  // An array from the start, so a machine with no named devices answers an empty list instead of
  // null.
  json out = json::array();
  for (const auto& d : *list) out.push_back(json(audio::to_json(d)));
  return out;
}
Result start_recording(const Args& a, const Caller&) {
  // Without deviceIndex the recorder takes the default device; otherwise the number is an index
  // from list_audio_devices.
  return unit(audio::start_recording_blocking(a.opt_whole("deviceIndex")));
}
Result stop_recording(const Args&, const Caller&) {
  auto wav = audio::stop_recording_internal();
  if (!wav) return std::unexpected(wav.error());
  // The WAV leaves as a JSON list with one number per byte, the same form transcribe takes in as
  // wavBytes.
  return json(*wav);
}
Result abort_recording(const Args&, const Caller&) { return unit(audio::abort_recording()); }
// Shared end of both transcription commands, so they answer with the same record and pass errors
// on the same way.
Result transcribed(const std::expected<transcription::TranscribeResult, std::string>& r) {
  if (!r) return std::unexpected(r.error());
  return json(transcription::to_json(*r));
}
Result stop_and_transcribe(const Args& a, const Caller&) {
  // Flags left out count as false and a missing vocabulary as an empty list. These defaults live
  // here, because read_args only lets the absent keys pass and fills nothing in.
  return transcribed(transcription::stop_and_transcribe({.email = a.text("email"),
                                                         .token = a.text("token"),
                                                         .style = a.opt_text("style"),
                                                         .translate = a.opt_bool("translateToEn").value_or(false),
                                                         .vocabulary = a.opt_texts("customVocabulary").value_or(
                                                             std::vector<std::string>{}),
                                                         .voice_commands = a.opt_bool("voiceCommands").value_or(false),
                                                         .keep_audio = a.opt_bool("keepAudio").value_or(false)}));
}
Result transcribe(const Args& a, const Caller&) {
  // check_type has already tested each item of wavBytes to be a whole number from 0 to 255.
  return transcribed(transcription::transcribe(a.bytes("wavBytes"), a.text("email"), a.text("token")));
}

Result open_dictation_audio(const Args& a, const Caller&) {
  return unit(config::open_dictation_audio(a.text("audioPath")));
}

// insights: bodies in vandu
Result get_vandu_history(const Args& a, const Caller&) { return vandu::get_vandu_history(a.opt_whole("weeks")); }
Result compute_vandu_snapshot(const Args&, const Caller&) { return vandu::compute_vandu_snapshot(); }

Result frontend_log(const Args& a, const Caller&) {
  debug_log::frontend_log(a.text("message"));
  return nothing();
}

Result get_capture_activity(const Args&, const Caller&) { return json(platform::get_capture_activity()); }
Result begin_update_install(const Args&, const Caller&) { return unit(platform::begin_update_install()); }
Result end_update_install(const Args&, const Caller&) { return unit(platform::end_update_install()); }

Result is_meeting_capturing_cmd(const Args&, const Caller&) {
  // Reads the flag directly and has no error path, so the answer is a plain true or false.
  return json(meeting_capture::IS_MEETING_CAPTURING.load(std::memory_order_acquire));
}

// Records keep their key order on the way to the page only as far as the table's json allows.
json plain(const nlohmann::ordered_json& record) { return json::parse(record.dump()); }

Result set_tray_update_status(const Args& a, const Caller&) { return unit(tray::set_tray_update_status(a.text("status"))); }
Result resize_main_window(const Args& a, const Caller&) {
  // width and height can be any JSON number, whole or with a fraction; unlike whole, the number
  // type carries no range.
  return unit(window_state::resize_main_window(a.text("state"), a.number("width"), a.number("height")));
}
// plain() turns the ordered record into text and parses it again as the table's JSON type.
Result get_permission_status(const Args&, const Caller&) { return plain(platform::get_permission_status()); }
Result request_permission(const Args& a, const Caller&) { return unit(platform::request_permission(a.text("kind"))); }
Result open_privacy_settings(const Args&, const Caller&) { return unit(platform::open_privacy_settings()); }
Result get_platform_capabilities(const Args&, const Caller&) { return plain(platform::get_platform_capabilities()); }

// Set as before_check of the start_interview_assist row. It receives the arguments but not the
// caller.
void interview_start_called(const Args& a) {
  debug_log::log("[interview] start_interview_assist called, email=" + a.text("email"));
}
// Set as after_refusal of the same row; it receives the refusal text, so the log shows why a start
// went no further.
void interview_start_refused(const std::string& error) {
  debug_log::log("[interview] window access denied: " + error);
}

// ---- the table --------------------------------------------------------------------------------------

std::vector<Command> build() {
  // Row for the main window alone. Mode and handler may be left out and then fall back to
  // inline_serial and a null handler.
  auto main_only = [](std::string_view name, std::vector<Arg> args, Mode mode = inline_serial,
                      Handler h = nullptr) {
    return Command{.name = name, .args = std::move(args), .labels = MAIN, .mode = mode, .handler = h};
  };
  // Like main_only, but the row names its own window list.
  auto labels = [](std::string_view name, std::vector<Arg> args, const std::vector<std::string_view>& l,
                   Mode mode = inline_serial, Handler h = nullptr) {
    return Command{.name = name, .args = std::move(args), .labels = l, .mode = mode, .handler = h};
  };
  // The label list stays empty, because check_window does not read it for this kind of access.
  auto copilot = [](std::string_view name, std::vector<Arg> args, Mode mode = inline_serial,
                    Handler h = nullptr) {
    return Command{.name = name, .args = std::move(args), .access = Access::copilot_family, .labels = {}, .mode = mode,
                   .handler = h};
  };
  // Here too the label list is empty: check_window has "main" built in for this access and tries
  // the copilot check second.
  auto main_then_copilot = [](std::string_view name, std::vector<Arg> args, Mode mode = inline_serial,
                              Handler h = nullptr) {
    return Command{.name = name, .args = std::move(args), .access = Access::main_then_copilot, .labels = {}, .mode = mode,
                   .handler = h};
  };
  // Takes a finished row and returns it changed, so it can wrap the other helpers. It sets only
  // what a refused window receives, not who is refused.
  auto refusing = [](Command c, Refusal r) {
    c.refusal = r;
    return c;
  };
  // Replaces the mode the inner helper was given: start_recording passes task and still ends up as
  // task_blocking. The prefix is the row's text for a failed job.
  auto blocking = [](Command c, std::string_view prefix) {
    c.mode = task_blocking;
    c.job_failure_prefix = prefix;
    return c;
  };

  std::vector<Command> t;
  // Room for the 85 rows below. One more row costs a reallocation at most, since find() takes
  // pointers only after the table is complete.
  t.reserve(85);

  // settings, credentials, history, log, tray, gate, window, permissions
  t.push_back(labels("load_config", {}, MAIN_COPILOT, inline_serial, load_config));
  // The one argument of type config_record, which is tested by the settings reader itself rather
  // than field by field here.
  t.push_back(main_only("save_config", {{"config", config_record}}, inline_serial, save_config));
  t.push_back(main_only("load_startup_preferences", {}, inline_serial, load_startup_preferences));
  t.push_back(main_only("save_session", {{"accessToken", text}, {"refreshToken", text}, {"email", text}}, inline_serial,
                        save_session));
  // Open to the tray menu too, unlike the rows around it that read or change the session.
  t.push_back(labels("has_saved_session", {}, MAIN_TRAY, inline_serial, has_saved_session));
  t.push_back(main_only("retry_credential_storage", {}, inline_serial, retry_credential_storage));
  t.push_back(main_only("get_history", {}, inline_serial, get_history));
  // The type and the OPT mark here have to agree with how append_history reads each key: text()
  // for a required key, opt_text() and opt_bool() for the rest.
  t.push_back(main_only("append_history", {{"text", text},
                                           {"language", text, OPT},
                                           {"style", text, OPT},
                                           {"translated", boolean, OPT},
                                           {"app", text, OPT},
                                           {"audioPath", text, OPT}},
                        inline_serial, append_history));
  t.push_back(main_only("get_stealth_mode", {}, inline_serial, get_stealth_mode));
  t.push_back(main_only("set_stealth_mode", {{"enabled", boolean}}, inline_serial, set_stealth_mode));
  // The engine, answer mode and answer language can be read and set from the copilot window as
  // well; the profile rows further down are for main alone.
  t.push_back(labels("get_interview_engine", {}, MAIN_COPILOT, inline_serial, get_interview_engine));
  t.push_back(labels("set_interview_engine", {{"engine", text}}, MAIN_COPILOT, inline_serial, set_interview_engine));
  t.push_back(labels("get_interview_answer_mode", {}, MAIN_COPILOT, inline_serial, get_interview_answer_mode));
  t.push_back(labels("set_interview_answer_mode", {{"mode", text}}, MAIN_COPILOT, inline_serial,
                     set_interview_answer_mode));
  t.push_back(labels("get_interview_answer_language", {}, MAIN_COPILOT, inline_serial,
                     get_interview_answer_language));
  t.push_back(labels("set_interview_answer_language", {{"language", text}}, MAIN_COPILOT, inline_serial,
                     set_interview_answer_language));
  t.push_back(main_only("get_interview_profile", {}, inline_serial, get_interview_profile));
  t.push_back(main_only("save_interview_profile", {{"aboutMe", text}, {"resume", text}}, inline_serial,
                        save_interview_profile));
  // A refused window gets null, the same answer as a logged message, so a stray log call raises no
  // error in that page.
  t.push_back(refusing(main_only("frontend_log", {{"message", text}}, inline_serial, frontend_log), Refusal::null));
  t.push_back(main_only("set_tray_update_status", {{"status", text}}, inline_serial, set_tray_update_status));
  t.push_back(main_only("get_capture_activity", {}, inline_serial, get_capture_activity));
  t.push_back(main_only("begin_update_install", {}, inline_serial, begin_update_install));
  t.push_back(main_only("end_update_install", {}, inline_serial, end_update_install));
  // The sizes are number and not whole, so a value such as 812.5 passes.
  t.push_back(main_only("resize_main_window", {{"state", text}, {"width", number}, {"height", number}}, inline_serial,
                        resize_main_window));
  t.push_back(main_only("get_permission_status", {}, inline_serial, get_permission_status));
  // Runs on the main thread, while reading the status in the row above runs inline.
  t.push_back(main_only("request_permission", {{"kind", text}}, task_main_thread, request_permission));
  t.push_back(main_only("open_privacy_settings", {}, inline_serial, open_privacy_settings));
  // The only row whose list names the overlay window.
  t.push_back(labels("get_platform_capabilities", {}, MAIN_COPILOT_OVERLAY, inline_serial, get_platform_capabilities));

  // dictation and insights
  t.push_back(main_only("get_hotkey", {}, task_main_thread, get_hotkey));
  t.push_back(main_only("set_hotkey", {{"key", text}}, task_main_thread, set_hotkey));
  // A refusal answers null here, so the caller sees a success without a value instead of an error.
  t.push_back(refusing(main_only("check_hotkey_conflict", {{"key", text}}, inline_serial, check_hotkey_conflict),
                       Refusal::null));
  t.push_back(main_only("trigger_hotkey_self_heal", {}, inline_serial, trigger_hotkey_self_heal));
  t.push_back(main_only("get_last_foreground_app", {}, inline_serial, get_last_foreground_app));
  // the activation runs on the main thread, the 100 ms after it on the pool
  t.push_back(main_only("restore_foreground_window", {}, task, restore_foreground_window));
  t.push_back(refusing(main_only("notify_overlay", {{"state", text}}, inline_serial, notify_overlay), Refusal::null));
  t.push_back(main_only("check_mic_permission", {}, inline_serial, check_mic_permission));
  t.push_back(main_only("list_audio_devices", {}, inline_serial, list_audio_devices));
  // Blocking, because a start can wait for the recorder's lock while a stop finishes, and then
  // opens the device.
  t.push_back(blocking(main_only("start_recording", {{"deviceIndex", whole, OPT}}, task, start_recording),
                       "Microphone startup task failed: "));
  t.push_back(main_only("stop_recording", {}, inline_serial, stop_recording));
  t.push_back(main_only("abort_recording", {}, inline_serial, abort_recording));
  // Only email and token are required; stop_and_transcribe supplies the defaults for the rest.
  t.push_back(main_only("stop_and_transcribe", {{"email", text},
                                                {"token", text},
                                                {"style", text, OPT},
                                                {"translateToEn", boolean, OPT},
                                                {"customVocabulary", texts, OPT},
                                                {"voiceCommands", boolean, OPT},
                                                {"keepAudio", boolean, OPT}},
                        task, stop_and_transcribe));
  // Open to main and to the copilot windows, unlike stop_and_transcribe, which also ends the main
  // window's recording.
  t.push_back(main_then_copilot("transcribe", {{"wavBytes", bytes}, {"email", text}, {"token", text}}, task, transcribe));
  // This row and the next share one failure prefix, so the page sees the same wording for either
  // job.
  t.push_back(blocking(main_only("paste_text", {{"text", text}}, task, paste_text), "Task join error: "));
  t.push_back(blocking(main_only("send_undo_keystroke", {}, task, send_undo_keystroke), "Task join error: "));
  t.push_back(main_only("open_dictation_audio", {{"audioPath", text}}, inline_serial, open_dictation_audio));
  // The bound 0xffffffff is 4294967295, the largest 32-bit unsigned value, so 4294967296 is
  // refused with the range in the message. A refused window gets an empty list, which a page can
  // loop over without a special case.
  t.push_back(refusing(main_only("get_vandu_history", {{"weeks", whole, OPT, 0xffffffffu}}, inline_serial,
                                 get_vandu_history),
                       Refusal::empty_array));
  // Answers a refused window with {}, so the page still receives a record, only without fields.
  t.push_back(refusing(main_only("compute_vandu_snapshot", {}, inline_serial, compute_vandu_snapshot),
                       Refusal::empty_object));

  // meetings
  t.push_back(blocking(main_only("start_meeting_capture", {{"deviceIndex", whole, OPT}, {"email", text}, {"token", text}}),
                       "Capture startup worker failed: "));
  // The capture id may be left out. The empty prefix adds no words in front of a job failure.
  t.push_back(blocking(main_only("stop_meeting_capture", {{"captureId", text, OPT}}), {}));
  t.push_back(main_only("verify_capture_ready", {{"captureId", text}}));
  // A refused window is told false, the same answer as when no meeting is being captured.
  t.push_back(refusing(main_only("is_meeting_capturing_cmd", {}, inline_serial, is_meeting_capturing_cmd),
                       Refusal::false_value));
  t.push_back(main_only("list_output_devices", {}));
  t.push_back(main_only("start_session_mic_recording", {}));
  t.push_back(main_only("stop_session_mic_recording", {}));
  // durationSecs is a number, so 93.5 seconds pass where whole would refuse them. Only the
  // candidate's recording may be missing.
  t.push_back(main_only("transcribe_meeting", {{"meetingId", text},
                                               {"wavPath", text},
                                               {"durationSecs", number},
                                               {"candidateWavPath", text, OPT},
                                               {"email", text},
                                               {"token", text}},
                        task));
  t.push_back(main_only("cleanup_meeting_wav", {{"wavPath", text}}));
  // The utterances are checked only to be a list of records; the fields inside them are not looked
  // at here.
  t.push_back(main_only("extract_speaker_clips", {{"wavPath", text}, {"utterances", record_list}}));
  t.push_back(main_only("rename_speaker", {{"meetingId", text}, {"speakerId", text}, {"newName", text}}));
  t.push_back(main_only("get_meetings", {}));
  t.push_back(main_only("get_meeting", {{"meetingId", text}}));
  t.push_back(main_only("rename_meeting", {{"meetingId", text}, {"newTitle", text}}));
  t.push_back(main_only("delete_meeting", {{"meetingId", text}}));
  t.push_back(main_only("open_meeting_file", {{"meetingId", text}}));

  // interview coaching and copilot
  {
    // Built in steps, because no helper sets the two hooks. They must be in place before the row
    // is moved into the table.
    auto c = blocking(main_only("start_interview_assist", {{"jobDescription", text}, {"email", text}, {"sessionId", text}}),
                      "Interview startup worker failed: ");
    c.before_check = interview_start_called;
    c.after_refusal = interview_start_refused;
    t.push_back(std::move(c));
  }
  t.push_back(blocking(main_only("stop_interview_assist", {{"captureId", text, OPT}}), {}));
  t.push_back(main_then_copilot("force_interview_answer", {}));
  // Uses the copilot check alone: the "main" label is not tried first, as it is for
  // force_interview_answer above.
  t.push_back(copilot("generate_meeting_answer", {{"question", text},
                                                  {"meetingContext", text},
                                                  {"role", text, OPT},
                                                  {"objective", text, OPT},
                                                  {"profession", text, OPT},
                                                  {"aboutMe", text, OPT}}));
  // All ten keys are required, so a value the page does not have must be sent as an empty text;
  // leaving it out or sending null is refused.
  t.push_back(main_only("analyze_interview_session", {{"interviewerWavPath", text},
                                                      {"candidateWavPath", text},
                                                      {"role", text},
                                                      {"jobDescription", text},
                                                      {"aboutMe", text},
                                                      {"resume", text},
                                                      {"mode", text},
                                                      {"email", text},
                                                      {"token", text},
                                                      {"sessionId", text}},
                        inline_long));
  // mode and meetingContext may be left out; the question and the transcript window may not,
  // though an empty text passes.
  t.push_back(main_then_copilot("ask_copilot", {{"question", text},
                                                {"transcriptWindow", text},
                                                {"mode", text, OPT},
                                                {"meetingContext", text, OPT}}));
  t.push_back(main_only("open_meeting_copilot", {{"meetingContext", text},
                                                 {"role", text, OPT},
                                                 {"profession", text, OPT},
                                                 {"aboutMe", text, OPT}}));
  t.push_back(main_only("show_copilot_window", {}));
  t.push_back(main_then_copilot("hide_copilot_window", {}));
  t.push_back(copilot("spawn_copilot_clone", {{"theme", text, OPT}}, task));
  // The label is required here, whereas the theme of a new clone may be left out.
  t.push_back(copilot("close_copilot_clone", {{"label", text}}, task));
  t.push_back(copilot("list_monitors", {}));
  // false has to be written out for monitorId, because the upper bound comes after the optional
  // mark in an argument entry.
  t.push_back(copilot("capture_and_analyze_screen", {{"monitorId", whole, false, 0xffffffffu},
                                                     {"email", text},
                                                     {"token", text},
                                                     {"prompt", text, OPT}},
                      inline_long));

  // Google sign-in and calendar
  t.push_back(main_only("start_oauth_loopback", {}, task));
  // Shared with the oauth_hint window, as is hide_oauth_hint_window, so the sign-in can be
  // cancelled from there too.
  t.push_back(labels("cancel_oauth_loopback", {}, MAIN_OAUTH_HINT, task));
  t.push_back(main_only("open_oauth_authorize_url", {{"url", text}}, task));
  t.push_back(main_only("connect_calendar", {}, task));
  // Optional and bounded like weeks: 0 to 4294967295 pass, and a negative or fractional count is
  // refused.
  t.push_back(main_only("fetch_calendar_events", {{"maxResults", whole, OPT, 0xffffffffu}}, task));
  t.push_back(main_only("calendar_connection_status", {}));
  t.push_back(main_only("disconnect_calendar", {}));
  t.push_back(main_only("show_oauth_hint_window", {}));
  t.push_back(labels("hide_oauth_hint_window", {}, MAIN_OAUTH_HINT));

  return t;
}

// Completes the phrase "must be ..." in check_type's messages. There is no default case, so a
// compiler can warn when a new type lacks a name; the last return covers values outside the enum.
std::string_view type_name(ArgType type) {
  switch (type) {
    case text: return "a text";
    case boolean: return "a boolean";
    case whole: return "a whole number";
    case number: return "a number";
    case bytes: return "a list of byte values";
    case texts: return "a list of texts";
    case record_list: return "a list of records";
    case config_record: return "a settings record";
  }
  return "a value";
}

// Completes the phrase "got ..." in the messages. It names only the kind of value and not its
// content, so a long text or list does not end up in the error.
std::string_view json_kind(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::string: return "a text";
    case json::value_t::array: return "a list";
    case json::value_t::object: return "a record";
    // Decided by how the number is stored: 3.0 is parsed as a float and lands here although its
    // fraction is zero.
    case json::value_t::number_float: return "a number with a fraction";
    case json::value_t::number_integer:
      // The parser stores non-negative integers as unsigned, but a value built in C++ from a
      // signed integer can be zero or more and still have this type.
      return v.get<std::int64_t>() < 0 ? "a negative number" : "a whole number";
    case json::value_t::number_unsigned: return "a whole number";
    default: return "an unsupported value";
  }
}

// True for an integer from 0 to max, in either of the two ways the JSON library stores integers.
// Floats fail, even 3.0.
bool is_whole(const json& v, std::uint64_t max) {
  // Tested first, because is_number_integer is true for unsigned values as well, and reading one
  // above the signed 64-bit range as signed would change it.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= max;
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    // The sign is tested before the cast; otherwise -1 would turn into the largest unsigned value
    // and pass a max of that size.
    return n >= 0 && static_cast<std::uint64_t>(n) <= max;
  }
  return false;
}

// Does v have the argument's type? On no, the reason.
std::optional<std::string> check_type(const Arg& arg, const json& v) {
  // Called only on a mismatch, so a valid argument costs no formatting. A null for a text gives
  // "must be a text, got null".
  auto expected_got = [&] {
    return fmt::format("must be {}, got {}", type_name(arg.type), json_kind(v));
  };
  switch (arg.type) {
    case text:
      if (!v.is_string()) return expected_got();
      return std::nullopt;
    case boolean:
      if (!v.is_boolean()) return expected_got();
      return std::nullopt;
    case number:
      // Accepts whole, negative and fractional numbers alike.
      if (!v.is_number()) return expected_got();
      return std::nullopt;
    case whole:
      // Kind first, range second, so each gets its own message: -1 gives "must be a whole number,
      // got a negative number", while 5000000000 against 4294967295 gives the allowed range and
      // the value.
      if (!v.is_number_integer() || (!v.is_number_unsigned() && v.get<std::int64_t>() < 0)) return expected_got();
      if (!is_whole(v, arg.max)) return fmt::format("must be a whole number from 0 to {}, got {}", arg.max, v.dump());
      return std::nullopt;
    case bytes:
      if (!v.is_array()) return expected_got();
      // Stops at the first bad item and names its position, counted from 0. An empty list passes,
      // here and in the two list types below.
      for (size_t i = 0; i < v.size(); ++i) {
        if (!is_whole(v[i], 255)) return fmt::format("item {} must be a byte value from 0 to 255", i);
      }
      return std::nullopt;
    case texts:
      if (!v.is_array()) return expected_got();
      for (size_t i = 0; i < v.size(); ++i) {
        if (!v[i].is_string()) return fmt::format("item {} must be a text, got {}", i, json_kind(v[i]));
      }
      return std::nullopt;
    case record_list:
      if (!v.is_array()) return expected_got();
      for (size_t i = 0; i < v.size(); ++i) {
        // An array passes as a record too; texts, numbers, booleans and null are turned away.
        if (!v[i].is_object() && !v[i].is_array()) {
          return fmt::format("item {} must be a record, got {}", i, json_kind(v[i]));
        }
      }
      return std::nullopt;
    case config_record:
      // the settings store's own strict reader, so a bad record never reaches the window check
      if (auto r = config::config_from_value(v); !r) return fmt::format("is not a settings record: {}", r.error());
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// Built on the first call and constant afterwards. The language makes the initialization of a
// local static run once even when threads race for it, so pointers to rows stay good for the rest
// of the run.
const std::vector<Command>& table() {
  static const std::vector<Command> t = build();
  return t;
}

// Gives null for an unknown name, which the caller must test before using the row. The index is
// built once, from the finished table.
const Command* find(std::string_view name) {
  static const auto index = [] {
    std::unordered_map<std::string_view, const Command*> m;
    // emplace keeps the first entry, so if two rows shared a name, the earlier one would answer.
    for (const auto& c : table()) m.emplace(c.name, &c);
    return m;
  }();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

// Success means the caller may go on; otherwise the error is the text that refused_answer either
// returns or replaces.
std::expected<void, std::string> check_window(const Command& c, const Caller& caller) {
  switch (c.access) {
    case Access::labels:
      return lib::ensure_window_access(caller, c.labels);
    case Access::copilot_family:
      return lib::ensure_copilot_window_access(caller);
    case Access::main_then_copilot: {
      static constexpr std::string_view main_label[] = {"main"};
      // A failed check for main is not reported. The copilot check then decides, and its error is
      // the one a refused window gets.
      if (lib::ensure_window_access(caller, main_label)) return {};
      return lib::ensure_copilot_window_access(caller);
    }
  }
  // Reached only by an access value outside the enum, which is refused rather than let through.
  return std::unexpected(std::string(lib::WINDOW_REFUSED));
}

// With Refusal::error the text goes back as a failure. The other kinds drop it and return a
// success with an empty value, so the page cannot tell a refusal from an empty answer.
Result refused_answer(const Command& c, std::string error) {
  switch (c.refusal) {
    case Refusal::error: return std::unexpected(std::move(error));
    case Refusal::null: return json(nullptr);
    case Refusal::false_value: return json(false);
    case Refusal::empty_array: return json::array();
    case Refusal::empty_object: return json::object();
  }
  return std::unexpected(std::move(error));
}

// For get_meetings this reads "The command get_meetings is not available in this build yet."
std::string unavailable_text(std::string_view name) {
  return fmt::format("The command {} is not available in this build yet.", name);
}

// Goes through the row's arguments in order and stops at the first that fails. Keys the row does
// not list are ignored. An accessToken of 5 for save_session gives "invalid arguments for command
// save_session: key accessToken must be a text, got a whole number".
std::expected<void, std::string> read_args(const Command& command, const json& args) {
  // Null counts as an empty record: get_history accepts it, while save_session then reports
  // accessToken as missing.
  if (!args.is_object() && !args.is_null()) {
    return std::unexpected(
        fmt::format("invalid arguments for command {}: the arguments must be a record, got {}", command.name,
                    json_kind(args)));
  }
  for (const auto& arg : command.args) {
    // Stays a null pointer when the key is absent; a key sent as JSON null gives a pointer to that
    // null. The two cases are told apart below.
    const json* v = nullptr;
    if (args.is_object()) {
      auto it = args.find(std::string(arg.key));
      if (it != args.end()) v = &*it;
    }
    if (!v || v->is_null()) {
      // For an optional key, absent and null mean the same, and its type is not checked.
      if (arg.optional) continue;
      // Only an absent key ends here. A required key sent as null goes on to check_type, which
      // names the type it expected.
      if (!v) {
        return std::unexpected(
            fmt::format("invalid arguments for command {}: missing required key {}", command.name, arg.key));
      }
    }
    if (auto why = check_type(arg, *v)) {
      return std::unexpected(fmt::format("invalid arguments for command {}: key {} {}", command.name, arg.key, *why));
    }
  }
  return {};
}

}  // namespace commands
