// Dictation: the shortcut and the overlay (hotkey), the recorder (audio), transcription, paste and undo
// (clipboard), the history and its audio (config), and the insights drawn from it (vandu).

#include "commands/handlers.hpp"

#include "dictation/audio.hpp"
#include "dictation/clipboard.hpp"
#include "core/config.hpp"
#include "dictation/hotkey.hpp"
#include "dictation/press.hpp"
#include "dictation/transcription.hpp"
#include "dictation/vandu.hpp"

namespace commands::handlers {

using namespace keys;

namespace {
// Shared by the three commands that answer with a transcription, so their replies keep one shape.
// A failure passes the module's error text through unchanged.
Result transcribed(const std::expected<transcription::TranscribeResult, std::string>& r) {
  if (!r) return std::unexpected(r.error());
  return json(transcription::to_json(*r));
}
// The dictation's options, as stop_and_transcribe and retry_dictation_audio take them.
transcription::DictationOptions dictation_options(const Args& a) {
  // An absent flag becomes false and an absent vocabulary an empty list, so the module can't tell
  // "not sent" from "off". Style stays optional and keeps that difference. The press is left at
  // its default here, because a retry works from a file and has no press; stop_and_transcribe
  // fills it in.
  return {.email = a.text(EMAIL),
          .token = a.text(TOKEN),
          .style = a.opt_text(STYLE),
          .translate = a.opt_bool(TRANSLATE_TO_EN).value_or(false),
          .vocabulary = a.opt_texts(CUSTOM_VOCABULARY).value_or(std::vector<std::string>{}),
          .voice_commands = a.opt_bool(VOICE_COMMANDS).value_or(false),
          .keep_audio = a.opt_bool(KEEP_AUDIO).value_or(false)};
}
}  // namespace

// shortcut, overlay, paste and undo
Result get_hotkey(const Args&, const Caller&) {
  auto key = hotkey::get_hotkey();
  if (!key) return std::unexpected(key.error());
  return json(*key);
}
// Success answers null, not the shortcut now in force; get_hotkey reads that.
Result set_hotkey(const Args& a, const Caller&) { return unit(hotkey::set_hotkey(a.text(KEY))); }
// Returned without unit(), because the page needs the check's result and unit() would reduce it to
// null.
Result check_hotkey_conflict(const Args& a, const Caller&) { return hotkey::check_hotkey_conflict(a.text(KEY)); }
Result trigger_hotkey_self_heal(const Args&, const Caller&) {
  // Nothing comes back from this call, so the page gets null whatever it achieved.
  hotkey::trigger_hotkey_self_heal();
  return nothing();
}
Result get_last_foreground_app(const Args& a, const Caller&) { return hotkey::get_last_foreground_app(a.whole(PRESS)); }
Result restore_foreground_window(const Args& a, const Caller&) { return unit(press::bring_forward(a.whole(PRESS))); }
Result notify_overlay(const Args& a, const Caller&) {
  hotkey::notify_overlay(a.text(STATE));
  return nothing();
}
// The press number goes along with the text, while the undo below takes no argument at all.
Result paste_text(const Args& a, const Caller&) { return unit(clipboard::paste_text(a.text(TEXT), a.whole(PRESS))); }
Result send_undo_keystroke(const Args&, const Caller&) { return unit(clipboard::send_undo_keystroke()); }

// recorder and transcription
Result check_mic_permission(const Args&, const Caller&) { return unit(audio::check_mic_permission()); }
Result list_audio_devices(const Args&, const Caller&) {
  auto list = audio::list_audio_devices();
  if (!list) return std::unexpected(list.error());
  // Made an array up front: a default json is null, so with no devices the page would otherwise
  // get null instead of an empty list.
  json out = json::array();
  for (const auto& d : *list) out.push_back(json(audio::to_json(d)));
  return out;
}
// Goes through press rather than straight to audio, which ties the recording to a press number;
// abort_recording ends it by that number. An absent device index is passed on as absent, not as 0,
// which would be an index of its own.
Result start_recording(const Args& a, const Caller&) {
  return unit(press::start_recording(a.whole(PRESS), a.opt_whole(DEVICE_INDEX)));
}
// Takes no press number and asks the recorder directly. The reply is what the recorder returned,
// with no transcription; stop_and_transcribe is the command that does both.
Result stop_recording(const Args&, const Caller&) {
  auto wav = audio::stop_recording_internal();
  if (!wav) return std::unexpected(wav.error());
  return json(*wav);
}
Result abort_recording(const Args& a, const Caller&) {
  (void)press::end(a.whole(PRESS));  // succeeds whether or not anything was still held
  return nothing();
}
Result stop_and_transcribe(const Args& a, const Caller&) {
  auto options = dictation_options(a);
  // Set after the shared options are built, since this is the one user of dictation_options that
  // concerns a live press.
  options.press = a.whole(PRESS);
  return transcribed(transcription::stop_and_transcribe(options));
}
Result take_failed_dictation_audio(const Args& a, const Caller&) {
  auto path = press::take_failed(a.whole(PRESS));
  // Finding no path is a normal outcome, so it answers null and not an error. The two commands
  // below take such a path as audioPath.
  return path ? json(*path) : json(nullptr);
}
Result retry_dictation_audio(const Args& a, const Caller&) {
  // The options are read afresh from this request, so a retry uses the style, vocabulary and flags
  // sent with it, not those of the first attempt.
  return transcribed(transcription::transcribe_kept_recording(a.text(AUDIO_PATH), dictation_options(a)));
}
Result discard_dictation_audio(const Args& a, const Caller&) {
  return unit(config::remove_dictation_audio(a.text(AUDIO_PATH)));
}
Result transcribe(const Args& a, const Caller&) {
  // Works on bytes sent by the page. Just the email and token go along, so style, translation and
  // vocabulary play no part here.
  return transcribed(transcription::transcribe(a.bytes(WAV_BYTES), a.text(EMAIL), a.text(TOKEN)));
}

// history and its audio
Result get_history(const Args&, const Caller&) {
  // Started as an array so that an empty history answers [] and not null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& e : config::get_history()) list.push_back(config::to_ordered(e));
  return answer(list);
}
Result append_history(const Args& a, const Caller&) {
  // Optional fields are handed over as they came: an absent "translated" stays absent here, where
  // dictation_options would turn a missing flag into false.
  return unit(config::append_history({.text = a.text(TEXT),
                                      .language = a.opt_text(LANGUAGE),
                                      .style = a.opt_text(STYLE),
                                      .translated = a.opt_bool(TRANSLATED),
                                      .app = a.opt_text(APP),
                                      .audio_path = a.opt_text(AUDIO_PATH)}));
}
Result open_dictation_audio(const Args& a, const Caller&) {
  return unit(config::open_dictation_audio(a.text(AUDIO_PATH)));
}

// insights
Result get_vandu_history(const Args& a, const Caller&) { return vandu::get_vandu_history(a.opt_whole(WEEKS)); }
// Passed on as it is, so the snapshot itself reaches the page; unit() would drop it.
Result compute_vandu_snapshot(const Args&, const Caller&) { return vandu::compute_vandu_snapshot(); }

}  // namespace commands::handlers
