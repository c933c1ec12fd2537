/*
 * Carries a dictation from recorded samples to text: the recording becomes WAV bytes, goes to the
 * service in one POST, and the reply is read into a result or an error text. Two entry points, one
 * for a press's fresh recording and one for a kept file, share the same path: post_transcribe runs
 * the attempts, attempt sends one request, and read_reply judges the answer. They differ in what
 * happens to the audio file around that path. The shared state is the settings and the one HTTP
 * client, each behind its own mutex, and neither lock is held while a request runs or a retry
 * waits.
 */
#include "dictation/transcription.hpp"

#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "dictation/audio.hpp"
#include "dictation/press.hpp"
#include "core/config.hpp"
#include "core/debug_log.hpp"
#include "core/json_read.hpp"
#include "core/service_client.hpp"
#include "core/text.hpp"
#include "core/timing.hpp"

namespace transcription {
namespace {

void log(std::string_view line) { debug_log::log(line); }

// Guards SETTINGS; settings() hands out a copy, so callers never hold a reference into it.
std::mutex SETTINGS_MU;
std::optional<Settings> SETTINGS;  // set by configure(); else the defaults

// Guards the making of CLIENT, not its use: http_client() gives the lock up before its caller
// sends, so a long upload does not block another caller from getting the client.
std::mutex CLIENT_MU;
std::unique_ptr<net::Http> CLIENT;

// ---- text helpers ---------------------------------------------------------------------------------

std::string some_or_none(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({})", text::debug_quoted(*v)) : std::string("None");
}

// Keeps a finished recording in the recordings folder, named after the moment; a failure is only logged.
std::optional<std::string> keep_recording(std::span<const std::uint8_t> wav) {
  auto path = config::write_dictation_audio(wav, config::rfc3339_utc(timing::clock().now()));
  if (!path) {
    log(fmt::format("[stop_and_transcribe] audio save failed: {}", path.error()));
    return std::nullopt;
  }
  log(fmt::format("[stop_and_transcribe] audio saved: {}", *path));
  return std::move(*path);
}

// A failed attempt, and whether a second is worth making.
struct Failed {
  // The text goes on to the caller unchanged once no attempt is left; retryable is false unless
  // set, so a failure built from text alone ends the loop.
  std::string text;
  bool retryable = false;
};

// Of our own failures only a time-out and a failure of the network under way pass, told by their kind: a
// refused connection, a request that could not be made and an answer refused for its size do not, whatever
// their text says. The service's own error text is all there is to tell its kind by.
bool passing(net::ErrorKind kind) { return kind == net::ErrorKind::timeout || kind == net::ErrorKind::other; }
// The search is case-sensitive: "upstream timeout" passes, "Timeout" does not, and network is
// looked for in both spellings. Widening it makes more service errors cost a second upload.
bool passing(std::string_view service_error) {
  return service_error.find("timeout") != std::string_view::npos ||
         service_error.find("Network") != std::string_view::npos ||
         service_error.find("network") != std::string_view::npos;
}

// ---- one attempt ----------------------------------------------------------------------------------

std::expected<TranscribeResult, Failed> attempt(std::span<const std::uint8_t> wav, std::string_view email,
                                                     std::string_view token, std::string_view style, bool translate,
                                                     std::span<const std::string> vocabulary, bool voice_commands) {
  auto client = http_client();
  // Without a client nothing was sent, and the failure is marked final.
  if (!client) return std::unexpected(Failed{client.error()});
  const std::string prompt = vocab_prompt(vocabulary);
  // Read anew for each attempt, so a configure() during the retry wait applies to the second
  // request.
  const Settings s = settings();

  net::Request req = service_client::request(
      "POST", "/api/transcribe", service_client::Identity{std::string(email), std::string(token), {}},
      {{"X-Style", std::string(style)},
       {"X-Translate", translate ? "true" : "false"},
       {"X-Voice-Commands", voice_commands ? "true" : "false"},
       {"Content-Type", "audio/wav"}});
  req.timeout = s.timeout;
  req.max_body = net::UPLOAD_REPLY_LIMIT;
  log(fmt::format("[transcribe] POST {} ({} bytes, style={}, translate={}, vocab_chars={}, voice_commands={})",
                  req.url, wav.size(), style, translate, prompt.size(), voice_commands));
  // The header is left out when no term survived trimming, rather than sent empty.
  if (!prompt.empty()) req.headers.emplace_back("X-Custom-Vocab", prompt);
  req.body.assign(wav.begin(), wav.end());  // each attempt sends its own copy

  auto reply = (*client)->send(req);
  // Only a request that got no usable reply lands here; an HTTP error status is still a reply and
  // goes to read_reply.
  if (!reply) {
    std::string text;
    switch (reply.error().kind) {
      case net::ErrorKind::timeout: text = NETWORK_TIMEOUT; break;
      case net::ErrorKind::connect: text = CANNOT_CONNECT; break;
      default: text = fmt::format("Network error: {}", reply.error().message);
    }
    log(fmt::format("[transcribe] request failed: {}", text));
    // Judged by kind, not by the text just made: the default text begins with "Network error", so
    // the string overload would call every failure of that branch retryable, an answer refused for
    // its size included.
    return std::unexpected(Failed{std::move(text), passing(reply.error().kind)});
  }
  log(fmt::format("[transcribe] response status={}", reply->status));
  auto read = read_reply(reply->status, reply->body);
  if (read) return std::move(*read);
  // Limits the text search to real service errors. A 401 would fail the same way again, and a 2xx
  // body that could not be read is not sent again, even if its parse error happened to contain one
  // of the searched words.
  const bool service_error = reply->status != 401 && (reply->status < 200 || reply->status > 299);
  return std::unexpected(Failed{read.error(), service_error && passing(read.error())});
}

}  // namespace

std::expected<TranscribeResult, std::string> read_reply(long status, std::string_view body) {
  // Must come before the range check below, which would also catch 401 and turn it into an
  // ordinary server error.
  if (auto expired = service_client::session_expired_for(status)) {
    log("[transcribe] 401 — session expired");
    return std::unexpected(std::move(expired->message));
  }
  if (status < 200 || status > 299) {
    // The fallback, replaced only when the body is a JSON object with a string "error". A 503 with
    // an HTML page gives "Server error (503)"; {"error":"busy"} gives "busy".
    std::string text = fmt::format("Server error ({})", status);
    if (auto doc = json_read::Doc::parse(body); doc && doc->root().is_object()) {
      if (auto e = doc->root().find("error"); e && e->is_string()) text = std::string(e->string());
    }
    log(fmt::format("[transcribe] server error {}: {}", status, text));
    return std::unexpected(text);
  }
  auto doc = json_read::Doc::parse(body);
  if (!doc) {
    log(fmt::format("[transcribe] failed to parse response JSON: {} — body: {}", doc.error(), text::first_chars(body, 200)));
    return std::unexpected(fmt::format("Failed to parse JSON: {}", doc.error()));
  }
  // Both stay unset when the root is not an object, so a body such as [] ends as a missing 'text'
  // field.
  std::optional<json_read::Value> text, language;
  if (doc->root().is_object()) {
    text = doc->root().find("text");
    language = doc->root().find("language");
  }
  // Only the type is checked: an empty string is a valid transcription and succeeds.
  if (!text || !text->is_string()) {
    log(fmt::format("[transcribe] response missing 'text' field — body: {}", text::first_chars(body, 200)));
    return std::unexpected(std::string("Response missing 'text' field"));
  }
  TranscribeResult result{std::string(text->string()), std::nullopt, std::nullopt};
  // A language that is null or not a string is no error; the result simply has none.
  if (language && language->is_string()) result.language = std::string(language->string());
  log(fmt::format("[transcribe] success: {} chars, lang={}", result.text.size(), some_or_none(result.language)));
  return result;
}

nlohmann::ordered_json to_json(const TranscribeResult& r) {
  nlohmann::ordered_json j;
  j["text"] = r.text;
  // Both arms are ordered_json because the conditional needs one common type. A missing language
  // is written as null, while a missing audio_path leaves its key out.
  j["language"] = r.language ? nlohmann::ordered_json(*r.language) : nlohmann::ordered_json(nullptr);
  if (r.audio_path) j["audio_path"] = *r.audio_path;
  return j;
}

Settings settings() {
  std::lock_guard lock(SETTINGS_MU);
  if (SETTINGS) return *SETTINGS;
  return Settings{};
}

void configure(std::optional<Settings> s) {
  std::lock_guard lock(SETTINGS_MU);
  SETTINGS = std::move(s);
}

std::string vocab_prompt(std::span<const std::string> terms) {
  std::string out;
  std::size_t kept = 0;
  for (const auto& term : terms) {
    // Counts kept terms, not those looked at, so blank ones do not use up the limit. With " Anna
    // ", "  ", "gRPC" the count goes 0, 1, 1, 2 and the result is "Anna, gRPC".
    if (kept == MAX_VOCABULARY_TERMS) break;
    // decode_lax: an overlong form of a white-space character is trimmed too, as it always was
    const auto t = text::trim_lax(term);
    if (t.empty()) continue;
    // The old count decides the separator: 0 for the first kept term, so none is put before it.
    if (kept++ > 0) out += ", ";
    out += t;
  }
  return out;
}

std::expected<net::Http*, std::string> http_client() {
  std::lock_guard lock(CLIENT_MU);
  // The pointer stays good after the lock is released because CLIENT is never replaced once set.
  // If construction throws, CLIENT stays empty and the next call tries again.
  if (CLIENT) return CLIENT.get();
  try {
    CLIENT = std::make_unique<net::Http>(
        net::ClientOptions{.timeout = std::chrono::milliseconds(90000), .idle_connection_limit = std::chrono::seconds(60)});
  } catch (const std::exception& e) {
    log(fmt::format("[transcribe] failed to build HTTP client: {}", e.what()));
    return std::unexpected(fmt::format("Failed to build HTTP client: {}", e.what()));
  }
  return CLIENT.get();
}

std::expected<TranscribeResult, std::string> post_transcribe(std::span<const std::uint8_t> wav, std::string_view email,
                                                             std::string_view token, std::string_view style,
                                                             bool translate, std::span<const std::string> vocabulary,
                                                             bool voice_commands) {
  constexpr int attempts = 2;
  // Ends only through the returns. A time-out at n = 1 waits 2 s and goes round; at n = 2 any
  // failure is returned. With the default 90 s limit, two time-outs hold the calling thread for
  // about 182 s.
  for (int n = 1;; ++n) {
    auto r = attempt(wav, email, token, style, translate, vocabulary, voice_commands);
    if (r) return std::move(*r);
    const bool again = r.error().retryable;
    log(fmt::format("[transcribe] attempt {}/{} failed (retryable={}): {}", n, attempts, again, r.error().text));
    if (!again || n == attempts) return std::unexpected(std::move(r.error().text));
    log(fmt::format("[transcribe] attempt {}/{} — retrying in {}s…", n + 1, attempts, RETRY_WAIT.count()));
    timing::clock().sleep_for(RETRY_WAIT);
  }
}

std::expected<TranscribeResult, std::string> stop_and_transcribe(const DictationOptions& o) {
  const std::string style = o.style.value_or("spoken");
  // The address is personal: a support log carries only its length, as for the token.
  log(fmt::format("[stop_and_transcribe] called email_len={} token_len={} style={} translate={} vocab_count={} "
                  "voice_commands={} keep_audio={}",
                  o.email.size(), o.token.size(), text::debug_quoted(style), o.translate, o.vocabulary.size(), o.voice_commands,
                  o.keep_audio));
  // A placeholder error: both branches below overwrite it, with the finished WAV or with the
  // reason the take failed.
  std::expected<std::vector<std::uint8_t>, std::string> wav = std::unexpected(std::string());
  if (auto taken = press::take(o.press)) wav = audio::finish_recording(std::move(taken->samples), taken->rate, taken->captured);
  else wav = std::unexpected(std::move(taken.error()));
  // Nothing was recorded that could be kept, so no failed recording is left with the press.
  if (!wav) {
    log(fmt::format("[stop_and_transcribe] the recording of press {} failed: {}", o.press, wav.error()));
    return std::unexpected(wav.error());
  }
  log(fmt::format("[stop_and_transcribe] wav_bytes={}", wav->size()));

  std::optional<std::string> kept;
  // Saved before the request, so a recording the user wants kept is already on disk while the
  // upload runs.
  if (o.keep_audio) kept = keep_recording(*wav);

  // The bytes are only lent as a span, so the WAV is still whole for the save after a failure.
  auto r = post_transcribe(*wav, o.email, o.token, style, o.translate, o.vocabulary, o.voice_commands);
  if (!r) {
    log(fmt::format("[stop_and_transcribe] failed: {}", r.error()));
    // The words are not lost with the request: the recording stays, whatever "keep audio" says, so it
    // can be tried again.
    if (!kept) kept = keep_recording(*wav);
    // Skipped when both saves failed; the press then has no file to offer, and the caller still
    // gets the transcription's error.
    if (kept) press::keep_failed(o.press, std::move(*kept));
    return r;
  }
  // Stays empty when keeping was not asked for or the save failed; neither makes the dictation
  // fail.
  r->audio_path = std::move(kept);
  log(fmt::format("[stop_and_transcribe] success: {} chars, lang={}", r->text.size(), some_or_none(r->language)));
  return r;
}

std::expected<TranscribeResult, std::string> transcribe_kept_recording(std::string_view path,
                                                                       const DictationOptions& o) {
  const std::string style = o.style.value_or("spoken");
  log(fmt::format("[transcribe_kept_recording] called style={} translate={} vocab_count={} voice_commands={} "
                  "keep_audio={}",
                  text::debug_quoted(style), o.translate, o.vocabulary.size(), o.voice_commands, o.keep_audio));
  auto wav = config::read_dictation_audio(path);
  // Returns before any request and leaves the file alone.
  if (!wav) {
    log(fmt::format("[transcribe_kept_recording] refused: {}", wav.error()));
    return std::unexpected(wav.error());
  }
  auto r = post_transcribe(*wav, o.email, o.token, style, o.translate, o.vocabulary, o.voice_commands);
  if (!r) {
    log(fmt::format("[transcribe_kept_recording] failed: {}", r.error()));
    return r;  // the recording stays for another try
  }
  // Reached only with the text in hand. A file that cannot be removed is logged and the result
  // still succeeds, since an error here would lose a finished transcription.
  if (o.keep_audio) {
    r->audio_path = std::string(path);
  } else if (auto gone = config::remove_dictation_audio(path); !gone) {
    log(fmt::format("[transcribe_kept_recording] remove failed: {}", gone.error()));
  }
  log(fmt::format("[transcribe_kept_recording] success: {} chars, lang={}", r->text.size(), some_or_none(r->language)));
  return r;
}

std::expected<TranscribeResult, std::string> transcribe(std::span<const std::uint8_t> wav, std::string_view email,
                                                        std::string_view token) {
  // Belongs to no press: nothing is saved, and after a failure the caller's own bytes are the only
  // copy.
  return post_transcribe(wav, email, token, "spoken", false, {}, false);
}

}  // namespace transcription
