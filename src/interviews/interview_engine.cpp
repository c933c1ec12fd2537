#include "interviews/interview_engine.hpp"

#include <algorithm>
#include <future>
#include <mutex>
#include <stop_token>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app_manifest.hpp"
#include "core/debug_log.hpp"
#include "core/service_client.hpp"
#include "net/websocket.hpp"
#include "core/text.hpp"
#include "core/timing.hpp"

namespace interview_engine {

// A snapshot's answer: the worker fills it and wakes the one waiting caller.
struct Reply {
  std::mutex mu;
  std::optional<std::string> text;
  std::stop_source ready;
};

struct Cmd {
  enum Kind { Audio, ActivityStart, ActivityEnd, Snapshot, Stop } kind;
  std::string audio;
  std::shared_ptr<Reply> reply;
};

struct Channels {
  std::mutex mu;
  // commands: many senders, the worker takes them all at once by swapping (both vectors keep their room)
  std::vector<Cmd> commands;
  // the audio strings of handled commands, handed back so the next audio reuses their room
  std::vector<std::string> spare;
  bool worker_ended = false;
  // finished texts with the utterance each ends (the n-th activity end is utterance n); a waiting taker
  // sleeps on the clock with this waker's token
  std::vector<std::pair<std::uint64_t, std::string>> transcripts;
  std::size_t taken = 0;
  std::stop_source transcript_waker;
  // set when the worker ends
  std::promise<void> worker_done;
  std::shared_future<void> worker_ended_at{worker_done.get_future().share()};
  // the set-up result, once
  bool setup_done = false;
  std::string setup_error;  // empty: success
  std::stop_source setup_ready;
  // a stop whose worker has not ended in time: the connection is ended at once
  std::stop_source cut_off;
};

namespace {

std::mutex SETTINGS_MU;
std::optional<Settings> SETTINGS;

constexpr std::size_t MAX_SPARE = 16;
// How long the session's close waits for the peer's answer: a polite peer answers within it.
constexpr std::chrono::milliseconds CLOSE_WAIT{200};

bool send(Channels& ch, Cmd cmd) {
  std::lock_guard lock(ch.mu);
  if (ch.worker_ended) return false;
  ch.commands.push_back(std::move(cmd));
  return true;
}

// The reader's events, handed to the session loop.
struct Events {
  std::mutex mu;
  std::vector<Ev> list;
  std::size_t text_bytes = 0;  // transcript text in list
  bool reader_done = false;
};

void read_socket(net::WebSocket& ws, Events& events) {
  std::vector<Ev> found;
  // false when the session loop has not taken more than an utterance's worth of text: the reader stops
  auto hand_over = [&](bool done) {
    std::lock_guard lock(events.mu);
    for (auto& e : found) {
      if (e.kind == Ev::Transcript) events.text_bytes += e.text.size();
      events.list.push_back(std::move(e));
    }
    found.clear();
    if (!done && events.text_bytes > TRANSCRIPT_LIMIT) {
      events.list.push_back({Ev::Closed, std::string(TRANSCRIPT_TOO_LONG)});
      done = true;
    }
    events.reader_done = done;
    return !done;
  };
  for (;;) {
    auto m = ws.read();
    if (!m) {
      found.push_back({Ev::Closed, fmt::format("read error: {}", m.error())});
      hand_over(true);
      return;
    }
    if (m->kind == net::WsKind::close) {
      // the client does not pass on the close frame's code and reason
      found.push_back({Ev::Closed, "close frame from the peer"});
      hand_over(true);
      return;
    }
    if (auto doc = json_read::Doc::parse(m->data)) handle_value(doc->root(), found);
    if (!hand_over(false)) return;
  }
}

bool has_control_byte(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < 32 && c != '\t') || c == 127) return true;
  }
  return false;
}

void report_setup(Channels& ch, std::string error) {
  std::lock_guard lock(ch.mu);
  if (ch.setup_done) return;
  ch.setup_done = true;
  ch.setup_error = std::move(error);
  ch.setup_ready.request_stop();
}

void flush(Channels& ch, std::uint64_t utterance, std::string& buffer) {
  std::lock_guard lock(ch.mu);
  ch.transcripts.emplace_back(utterance, std::move(buffer));
  ch.transcript_waker.request_stop();
  buffer = std::string();
  buffer.reserve(1024);
}

// The session after set-up: commands, events, flushes, every LOOP_PAUSE, until it ends.
void run_loop(std::stop_token st, Channels& ch, net::WebSocket& ws, Events& events) {
  auto& clock = timing::clock();
  std::vector<Cmd> cmds;
  cmds.reserve(64);
  {
    std::lock_guard lock(ch.mu);
    ch.spare.reserve(MAX_SPARE);
  }
  std::vector<Ev> evs;
  evs.reserve(64);
  std::string buffer;
  buffer.reserve(1024);
  std::string message;
  message.reserve(SLICE_BYTES * 4 / 3 + 128);
  bool flush_due = false;  // an activity end awaits its flush at `deadline`
  std::uint64_t ends = 0;  // activity ends so far: the number of the utterance the next flush ends
  std::chrono::steady_clock::time_point deadline{};
  bool ending = false;

  for (;;) {
    {
      std::lock_guard lock(ch.mu);
      for (auto& cmd : cmds) {
        if (cmd.kind == Cmd::Audio && ch.spare.size() < MAX_SPARE) ch.spare.push_back(std::move(cmd.audio));
      }
      cmds.clear();
      cmds.swap(ch.commands);
    }
    bool stopped = false;
    for (auto& cmd : cmds) {
      switch (cmd.kind) {
        case Cmd::Audio:
          for (std::size_t at = 0; !ending && at < cmd.audio.size(); at += SLICE_BYTES) {
            audio_message(message, std::string_view(cmd.audio).substr(at, SLICE_BYTES));
            if (!ws.send_text(message)) ending = true;
          }
          break;
        case Cmd::ActivityStart:
          buffer.clear();
          flush_due = false;
          (void)ws.send_text(ACTIVITY_START);
          break;
        case Cmd::ActivityEnd:
          (void)ws.send_text(ACTIVITY_END);
          ++ends;
          deadline = clock.steady_now() + FLUSH_AFTER;
          flush_due = true;
          break;
        case Cmd::Snapshot: {
          std::lock_guard lock(cmd.reply->mu);
          cmd.reply->text = std::string(text::trim(buffer));
          cmd.reply->ready.request_stop();
          break;
        }
        case Cmd::Stop:
          stopped = true;
          break;
      }
      if (stopped) break;
    }
    if (stopped || ending) return;

    {
      std::lock_guard lock(events.mu);
      evs.swap(events.list);
      events.text_bytes = 0;
    }
    bool turn_done = false;
    for (auto& e : evs) {
      if (ending) break;
      switch (e.kind) {
        case Ev::Transcript:
          if (e.text.size() > TRANSCRIPT_LIMIT - buffer.size()) {
            debug_log::log(fmt::format("[gemini-live] session ends: {}", TRANSCRIPT_TOO_LONG));
            ending = true;
            break;
          }
          buffer += e.text;
          break;
        case Ev::TurnComplete:
          if (flush_due) turn_done = true;
          break;
        case Ev::Closed:
          debug_log::log(fmt::format("[gemini-live] {}: {}", e.text == TRANSCRIPT_TOO_LONG ? "session ends" : "ws closed",
                                     e.text));
          ending = true;
          break;
        case Ev::SetupComplete:
        case Ev::GenerationComplete:
          break;
      }
    }
    evs.clear();
    if (ending) return;
    if (flush_due && (turn_done || clock.steady_now() >= deadline)) {
      flush(ch, ends, buffer);
      flush_due = false;
    }
    if (!clock.sleep_for(LOOP_PAUSE, st)) return;  // the handle is going away
  }
}

void run_session(std::stop_token st, Channels& ch, const TokenReply& creds) {
  const std::string url = settings().live_interview + std::string(SOCKET_PATH);
  auto parsed = net::parse_ws_url(url);
  if (!parsed) return report_setup(ch, fmt::format("ws request build failed: {}", parsed.error()));
  const std::string auth = "Token " + creds.token;
  if (has_control_byte(auth)) {
    return report_setup(ch, "auth header parse failed: the token holds a byte not allowed in a header");
  }
  auto opened = net::WebSocket::open({.url = url, .headers = {{"Authorization", auth}}, .open_limit = OPEN_LIMIT});
  if (!opened) return report_setup(ch, fmt::format("ws connect failed: {}", opened.error()));
  net::WebSocket& ws = **opened;
  // A stop whose worker has not ended in time ends the connection at once, waiting for no answer: a send
  // stuck on a peer that does not read fails, so the worker reaches its Stop, and the session's own close
  // stops waiting for an answer that does not come. (Made before that close, so it outlives it.)
  std::stop_callback cut(ch.cut_off.get_token(), [&ws] { ws.close(std::chrono::milliseconds(0), true); });
  if (auto sent = ws.send_text(setup_message(creds.model)); !sent) {
    ws.close(CLOSE_WAIT, true);
    return report_setup(ch, fmt::format("setup send failed: {}", sent.error()));
  }

  Events events;
  std::jthread reader([&] { read_socket(ws, events); });
  // However the session ends, the close frame goes out, which also ends the reader's wait; then it is
  // joined before the socket goes.
  struct Ending {
    net::WebSocket& ws;
    std::jthread& reader;
    ~Ending() {
      ws.close(CLOSE_WAIT, true);  // a close frame without status or reason
      reader.join();
    }
  } ending{ws, reader};

  // Set-up: no limit of its own; start's give-up stops this wait through the stop token.
  auto& clock = timing::clock();
  for (;;) {
    std::optional<std::string> closed;
    bool ready = false;
    bool done;
    {
      // Events before the completion are dropped; those behind it in the same batch (text, the reader's
      // Closed) stay where they are, for the session loop.
      std::lock_guard lock(events.mu);
      auto& list = events.list;
      auto it = std::find_if(list.begin(), list.end(),
                             [](const Ev& e) { return e.kind == Ev::SetupComplete || e.kind == Ev::Closed; });
      if (it != list.end() && it->kind == Ev::Closed) closed = std::move(it->text);
      ready = it != list.end() && it->kind == Ev::SetupComplete;
      list.erase(list.begin(), it == list.end() ? it : it + 1);
      events.text_bytes = 0;
      for (const auto& e : list) {
        if (e.kind == Ev::Transcript) events.text_bytes += e.text.size();
      }
      done = events.reader_done;
    }
    if (closed) return report_setup(ch, fmt::format("ws closed before setupComplete: {}", *closed));
    if (ready) break;
    if (done) return report_setup(ch, "reader ended before setupComplete");
    if (!clock.sleep_for(LOOP_PAUSE, st)) return;  // start gave up
  }
  report_setup(ch, "");
  run_loop(st, ch, ws, events);
  // Ending closes and joins; the log line follows, as the last word of the session.
}

void worker_body(std::stop_token st, std::shared_ptr<Channels> ch, TokenReply creds) {
  bool was_ready = false;
  run_session(st, *ch, creds);
  {
    std::lock_guard lock(ch->mu);
    was_ready = ch->setup_done && ch->setup_error.empty();
    ch->worker_ended = true;
    ch->transcript_waker.request_stop();
  }
  if (was_ready) debug_log::log("[gemini-live] session ended");
  report_setup(*ch, "gemini-live setup timed out");  // ended without a word: start must not wait on
  ch->worker_done.set_value();
}

}  // namespace

Settings settings() {
  std::lock_guard lock(SETTINGS_MU);
  if (SETTINGS) return *SETTINGS;
  const auto& services = app_manifest::manifest().services;
  return Settings{services.live_interview};
}

void configure(std::optional<Settings> s) {
  std::lock_guard lock(SETTINGS_MU);
  SETTINGS = std::move(s);
}


void audio_message(std::string& out, std::string_view slice) {
  out.clear();
  out += R"({"realtime_input":{"audio":{"data":")";
  append_base64(out, slice);
  out += R"(","mimeType":"audio/pcm;rate=16000"}}})";
}

std::string setup_message(std::string_view model) {
  return fmt::format(
      R"({{"setup":{{"generationConfig":{{"responseModalities":["AUDIO"]}},"inputAudioTranscription":{{}},)"
      R"("model":{},"realtimeInputConfig":{{"automatic_activity_detection":{{"disabled":true}}}},)"
      R"("systemInstruction":{{"parts":[{{"text":{}}}],"role":"user"}}}}}})",
      nlohmann::json(std::string(model)).dump(), nlohmann::json(std::string(INSTRUCTION)).dump());
}

void handle_value(json_read::Value message, std::vector<Ev>& out) {
  if (!message.is_object()) return;
  if (message.find("setupComplete")) out.push_back({Ev::SetupComplete, {}});
  auto content = message.find("serverContent");
  if (!content || !content->is_object()) return;
  if (auto input = content->find("inputTranscription"); input && input->is_object()) {
    if (auto t = input->find("text"); t && t->is_string() && !t->string().empty()) {
      out.push_back({Ev::Transcript, std::string(t->string())});
    }
  }
  auto flag = [&](std::string_view key) {
    auto v = content->find(key);
    return v && v->is_bool() && v->boolean();
  };
  if (flag("turnComplete")) out.push_back({Ev::TurnComplete, {}});
  if (flag("generationComplete")) out.push_back({Ev::GenerationComplete, {}});
}

std::expected<TokenReply, std::string> read_token_reply(std::string_view body) {
  auto doc = json_read::Doc::parse(body);
  if (!doc) return std::unexpected(fmt::format("gemini token parse error: {}", doc.error()));
  TokenReply out;
  auto text_of = [&](std::string_view key) -> std::string {
    if (!doc->root().is_object()) return {};
    auto v = doc->root().find(key);
    return v && v->is_string() ? std::string(text::trim(v->string())) : std::string();
  };
  out.token = text_of("token");
  if (out.token.empty()) return std::unexpected("gemini token missing in response");
  out.model = text_of("model");
  if (out.model.empty()) out.model = DEFAULT_MODEL;
  return out;
}

// ---- Feed -----------------------------------------------------------------------------------------------

Feed::Feed(std::shared_ptr<Channels> channels) : channels_(std::move(channels)) {}

bool Feed::audio(std::string_view pcm) {
  Channels& ch = *channels_;
  std::lock_guard lock(ch.mu);
  if (ch.worker_ended) return false;
  std::string bytes;
  if (!ch.spare.empty()) {
    bytes = std::move(ch.spare.back());
    ch.spare.pop_back();
  }
  bytes.assign(pcm);  // in a spare string's room once running: no allocation per slice
  ch.commands.push_back({Cmd::Audio, std::move(bytes), nullptr});
  return true;
}
bool Feed::activity_start() { return send(*channels_, {Cmd::ActivityStart, {}, nullptr}); }
bool Feed::activity_end() { return send(*channels_, {Cmd::ActivityEnd, {}, nullptr}); }
bool Feed::stop() { return send(*channels_, {Cmd::Stop, {}, nullptr}); }

// ---- LiveEngine -----------------------------------------------------------------------------------------

LiveEngine::LiveEngine(Feed feed, std::jthread worker) : feed_(std::move(feed)), worker_(std::move(worker)) {}

LiveEngine::~LiveEngine() { stop(); }

std::expected<std::unique_ptr<LiveEngine>, std::string> LiveEngine::start(const std::string& email,
                                                                          const std::string& token,
                                                                          const std::string& session_id) {
  // no body: the identity headers say all
  net::Request req = service_client::request("POST", TOKEN_PATH, service_client::Identity{email, token, session_id},
                                             {{"Content-Type", "application/json"}});
  req.timeout = TOKEN_LIMIT;
  auto reply = service_client::send(req);  // a new client for the one request
  if (!reply) return std::unexpected(fmt::format("gemini token request failed: {}", reply.error().message));
  if (reply->status < 200 || reply->status > 299) {
    return std::unexpected(fmt::format("gemini token error: {}", net::status_text(reply->status)));
  }
  auto creds = read_token_reply(reply->body);
  if (!creds) return std::unexpected(creds.error());

  auto channels = std::make_shared<Channels>();
  Feed feed(channels);
  const std::stop_token ready = channels->setup_ready.get_token();
  std::jthread worker;
  try {
    worker = std::jthread(worker_body, channels, std::move(*creds));
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("failed to spawn gemini-live thread: {}", e.what()));
  }
  timing::clock().sleep_for(SETUP_LIMIT, ready);
  std::string error;
  {
    std::lock_guard lock(channels->mu);
    error = channels->setup_done ? channels->setup_error : std::string("gemini-live setup timed out");
  }
  if (!error.empty()) {
    // The worker is ended here, not left waiting on a peer that may never answer.
    worker.request_stop();
    worker.join();
    return std::unexpected(error);
  }
  debug_log::log("[gemini-live] session ready");
  return std::unique_ptr<LiveEngine>(new LiveEngine(std::move(feed), std::move(worker)));
}

std::optional<std::string> LiveEngine::take_transcript(std::chrono::milliseconds limit) {
  return take(std::nullopt, limit);
}

std::optional<std::string> LiveEngine::take_transcript_for(std::uint64_t utterance, std::chrono::milliseconds limit) {
  return take(utterance, limit);
}

std::optional<std::string> LiveEngine::take(std::optional<std::uint64_t> utterance, std::chrono::milliseconds limit) {
  auto& clock = timing::clock();
  const auto until = clock.steady_now() + limit;
  Channels& ch = *feed_.channels_;
  for (;;) {
    std::stop_token woken;
    {
      std::lock_guard lock(ch.mu);
      while (ch.taken < ch.transcripts.size()) {
        auto& [number, text] = ch.transcripts[ch.taken];
        // A text of an earlier utterance came after its taker gave up: it belongs to nobody now.
        if (utterance && number < *utterance) {
          debug_log::log(fmt::format("[gemini-live] late transcript of utterance {} dropped ({} chars)", number,
                                     text.size()));
          ++ch.taken;
          continue;
        }
        // A later utterance's text: ours was never flushed (a new start cancelled it) and will not come.
        if (utterance && number > *utterance) return std::nullopt;
        std::string out = std::move(text);
        ++ch.taken;
        if (ch.taken == ch.transcripts.size()) {
          ch.transcripts.clear();
          ch.taken = 0;
        }
        return out;
      }
      if (ch.taken == ch.transcripts.size()) {
        ch.transcripts.clear();
        ch.taken = 0;
      }
      if (ch.worker_ended) return std::nullopt;
      ch.transcript_waker = std::stop_source();
      woken = ch.transcript_waker.get_token();
    }
    if (clock.steady_now() >= until) return std::nullopt;
    clock.sleep_until(until, woken);
  }
}

std::optional<std::string> LiveEngine::snapshot(std::chrono::milliseconds limit) {
  auto reply = std::make_shared<Reply>();
  const std::stop_token ready = reply->ready.get_token();
  if (!send(*feed_.channels_, {Cmd::Snapshot, {}, reply})) return std::nullopt;
  timing::clock().sleep_for(limit, ready);
  std::lock_guard lock(reply->mu);
  return reply->text;
}

void LiveEngine::stop() {
  if (!worker_.joinable()) return;
  // Stop goes behind what was sent before it; a worker that has not ended a moment later is stuck in a
  // send the peer does not take, or waits for a close answer that does not come: its connection is ended.
  (void)feed_.stop();
  // Real time, like the connection's own send limit (Settings::stop_grace).
  (void)feed_.channels_->worker_ended_at.wait_for(settings().stop_grace);
  feed_.channels_->cut_off.request_stop();
  worker_.request_stop();
  worker_.join();
}

}  // namespace interview_engine
