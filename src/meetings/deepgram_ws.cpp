#include "meetings/deepgram_ws.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/app_manifest.hpp"
#include "core/debug_log.hpp"
#include "core/json_read.hpp"
#include "core/service_client.hpp"
#include "core/text.hpp"
#include "net/http.hpp"
#include "net/url.hpp"
#include "net/websocket.hpp"
#include "core/timing.hpp"

namespace deepgram_ws {

namespace {

std::mutex SETTINGS_MU;
std::optional<Settings> SETTINGS;

void log(const std::string& line) { debug_log::log(line); }

bool stopping(const std::atomic<bool>& stop, const std::stop_token& interrupt) {
  return stop.load(std::memory_order_acquire) || interrupt.stop_requested();
}

// The host of an origin such as "https://api.example.com:8443" as the one URL reader reads it, an IPv6
// literal without brackets as the WebSocket client gives it ("" when it has none).
std::string origin_host(std::string_view origin) {
  auto url = net::parse_url(origin);
  if (!url) return "";
  std::string_view host = url->host;
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

// The relay's Host value: a wss:// relay's own (empty: the client names the address's host and port); for
// a loopback relay, the service API's host name.
std::string relay_host(std::string_view url, std::string_view service_origin) {
  auto relay = net::parse_ws_url(url);
  if (relay && relay->tls) return "";
  return origin_host(service_origin);
}

// What a connection needs to open its WebSocket, or why it cannot be built.
std::expected<net::WsOptions, std::string> build_request(const DeepgramCreds& creds, const std::string& meeting_id,
                                                         const std::string& email, const std::string& token,
                                                         const std::string& service_origin, const Settings& where) {
  net::WsOptions out;
  out.open_limit = OPEN_LIMIT;
  if (creds.mode == "proxy") {
    const std::string& url = *creds.proxy_url;
    out.url = url;
    out.headers = service_client::identity_headers({email, token, {}});
    out.headers.emplace_back("X-Meeting-Id", meeting_id);
    out.host_header = relay_host(url, service_origin);
  } else {
    out.url = where.live_speech + "/v1/listen" + std::string(LISTEN_QUERY);
    out.headers = {{"Authorization", (creds.auth_type == "bearer" ? "Bearer " : "Token ") + creds.key}};
  }
  auto parsed = net::parse_ws_url(out.url);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->tls && !net::is_loopback_host(parsed->host)) {
    return std::unexpected("a plain ws:// address is allowed only to the loopback interface; use wss://");
  }
  for (const auto& [name, value] : out.headers) {
    if (net::header_is_unsafe(value)) return std::unexpected(fmt::format("the value of {} is not allowed", name));
  }
  if (net::header_is_unsafe(out.host_header)) return std::unexpected("the value of Host is not allowed");
  return out;
}

// Little-endian 16-bit PCM, into `out`'s room.
void to_bytes(const std::vector<std::int16_t>& samples, std::string& out) {
  out.resize(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto v = static_cast<std::uint16_t>(samples[i]);
    out[2 * i] = static_cast<char>(v & 0xff);
    out[2 * i + 1] = static_cast<char>(v >> 8);
  }
}

// Sends the capture's audio from its first sample on, what has arrived every cycle, a keep-alive while
// nothing arrives, and once the capture stops, Finalize and the close.
void send_audio(net::WebSocket& ws, const sample_buffer::SampleBuffer& buffer, const std::atomic<bool>& stop,
                std::stop_token cancelled) {
  auto& clock = timing::clock();
  std::size_t position = 0;
  auto last_send = clock.steady_now();
  std::vector<std::int16_t> samples;
  std::string bytes;
  for (;;) {
    if (stop.load(std::memory_order_acquire)) {
      (void)ws.send_text(FINALIZE);
      ws.close(CLOSE_WAIT);
      return;
    }
    std::size_t sent = 0;
    for (;;) {
      samples.clear();
      auto next = buffer.read_from(position, samples, READ_PIECE_SAMPLES);
      if (!next) {
        log(fmt::format("[deepgram_ws] Cannot read the capture's audio: {}", next.error()));
        return;
      }
      position = *next;
      if (samples.empty()) break;
      to_bytes(samples, bytes);
      for (std::size_t at = 0; at < bytes.size(); at += MAX_FRAME_BYTES) {
        if (!ws.send_binary(std::string_view(bytes).substr(at, MAX_FRAME_BYTES))) return;
      }
      sent += samples.size();
      if (samples.size() < READ_PIECE_SAMPLES) break;  // up to the end
    }
    if (sent != 0) {
      log(fmt::format("[deepgram_ws] Sent {} bytes ({} samples)", sent * 2, sent));
      last_send = clock.steady_now();
    }
    if (clock.steady_now() - last_send >= KEEP_ALIVE_AFTER) {
      (void)ws.send_text(KEEP_ALIVE);
      last_send = clock.steady_now();
    }
    // woken early by the stop: Finalize at once; by the connection: the end
    if (!clock.sleep_for(SEND_CYCLE, cancelled) && !stop.load(std::memory_order_acquire)) return;
  }
}

std::string debug_text(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({})", text::debug_quoted(*v)) : std::string("None");
}
std::string debug_bool(const std::optional<bool>& v) { return v ? fmt::format("Some({})", *v) : "None"; }

// Reads results until the stream ends, fails, or the capture stops. `cancelled`: the connection is
// closing it, so the end of the stream is not worth a line.
void read_results(net::WebSocket& ws, const std::atomic<bool>& stop, const std::atomic<bool>& cancelled,
                  live_transcript::SpeakerState& speakers) {
  for (;;) {
    auto message = ws.read();
    if (cancelled.load()) return;
    if (stop.load(std::memory_order_acquire)) return;
    if (!message) {
      log(fmt::format("[deepgram_ws] Read error: {}", message.error()));
      return;
    }
    switch (message->kind) {
      case net::WsKind::close:
        log("[deepgram_ws] Received close frame");
        return;
      case net::WsKind::binary:
        break;
      case net::WsKind::text: {
        auto response = live_transcript::read_response(message->data);
        if (!response) {
          log(fmt::format("[deepgram_ws] Failed to parse response: {} | raw_len={}", response.error(),
                          message->data.size()));
          break;
        }
        log(fmt::format("[deepgram_ws] msg type={} is_final={}", debug_text(response->type),
                        debug_bool(response->is_final)));
        if (response->type == "Results") live_transcript::process_results(*response, speakers);
        break;
      }
    }
  }
}

}  // namespace

Settings settings() {
  std::lock_guard lock(SETTINGS_MU);
  if (SETTINGS) return *SETTINGS;
  const auto& services = app_manifest::manifest().services;
  return Settings{services.live_speech};
}

void configure(std::optional<Settings> s) {
  std::lock_guard lock(SETTINGS_MU);
  SETTINGS = std::move(s);
}

std::expected<DeepgramCreds, std::string> read_key_reply(std::string_view body) {
  auto doc = json_read::Doc::parse(body);
  if (!doc) return std::unexpected(fmt::format("Failed to parse key response: {}", doc.error()));

  // The keys read; one of another JSON type counts as absent. A key given twice is refused: which of two
  // credentials or relay addresses was meant cannot be told.
  std::optional<std::string> mode, key, auth_type, proxy_url;
  bool metered = false;
  if (doc->root().is_object()) {
    std::vector<std::string_view> seen;
    for (auto m : doc->root().members()) {
      const std::string_view name = m.key.string();
      std::optional<std::string>* slot = name == "mode"        ? &mode
                                         : name == "key"       ? &key
                                         : name == "auth_type" ? &auth_type
                                         : name == "proxy_url" ? &proxy_url
                                                               : nullptr;
      if (!slot && name != "capture_metered") continue;
      if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
        return std::unexpected(fmt::format("Failed to parse key response: {}",
                                           doc->message(m.key.error(fmt::format("duplicate field `{}`", name)))));
      }
      seen.push_back(name);
      if (slot && m.value.is_string()) *slot = std::string(m.value.string());
      if (!slot) metered = m.value.is_bool() && m.value.boolean();
    }
  }
  DeepgramCreds creds;
  creds.mode = mode.value_or("direct");
  if (creds.mode == "proxy") {
    if (!proxy_url) return std::unexpected("Proxy mode missing proxy_url");
    creds.proxy_url = std::move(proxy_url);
    creds.capture_metered = metered;
  } else {
    if (!key) return std::unexpected("No key in response");
    creds.key = std::move(*key);
    creds.auth_type = auth_type.value_or("token");
  }
  return creds;
}

std::expected<DeepgramCreds, std::string> fetch_deepgram_key(const std::string& email, const std::string& token,
                                                             std::stop_token interrupt) {
  net::Request req =
      service_client::request("GET", "/api/meeting/deepgram-key", service_client::Identity{email, token, {}});
  req.stop = std::move(interrupt);
  req.timeout = std::chrono::seconds(10);
  auto reply = service_client::send(req);  // a new client for each request
  if (!reply) return std::unexpected(fmt::format("Failed to fetch Deepgram key: {}", reply.error().message));
  if (reply->status < 200 || reply->status > 299) {
    return std::unexpected(fmt::format("Deepgram key request failed: HTTP {}", net::status_text(reply->status)));
  }
  return read_key_reply(reply->body);
}

std::expected<void, std::string> check_relay_url(std::string_view url, std::string_view service_origin) {
  // both hosts as the one URL reader reads them
  const std::string service_host = origin_host(service_origin);
  auto parsed = net::parse_ws_url(url);
  if (parsed) {
    if (parsed->tls && !service_host.empty() && parsed->host == service_host) return {};
    if (net::is_loopback_host(service_host) && net::is_loopback_host(parsed->host)) return {};
  }
  return std::unexpected(
      "Refused the relay address: it must be a wss:// address on the service's own host, and the e-mail and "
      "token are not sent anywhere else");
}

std::expected<void, ConnectionError> run_deepgram_connection(const std::string& meeting_id, sample_buffer::Shared buffer,
                                                             std::shared_ptr<std::atomic<bool>> stop,
                                                             const std::string& email, const std::string& token,
                                                             std::stop_token interrupt) {
  auto failure = [](std::string error) {
    return std::unexpected(ConnectionError{ConnectionError::Kind::failed, std::move(error)});
  };
  // A step that failed because the stream was stopped meanwhile is the stop, not a failure.
  auto failed = [&](std::string error) -> std::expected<void, ConnectionError> {
    if (stopping(*stop, interrupt)) return {};
    return failure(std::move(error));
  };
  if (stopping(*stop, interrupt)) return {};
  auto creds = fetch_deepgram_key(email, token, interrupt);
  if (!creds) return failed(creds.error());
  if (stopping(*stop, interrupt)) return {};
  log(fmt::format("[deepgram_ws] Got credential mode={} auth_type={}, connecting WebSocket...", creds->mode,
                  creds->auth_type));
  const Settings where = settings();
  const std::string service_origin = service_client::origin();
  if (creds->mode == "proxy") {
    if (auto ok = check_relay_url(*creds->proxy_url, service_origin); !ok) return failure(ok.error());
  }
  auto request = build_request(*creds, meeting_id, email, token, service_origin, where);
  if (!request) return failure(fmt::format("Failed to build WS request: {}", request.error()));
  request->stop = interrupt;
  auto opened = net::WebSocket::open(*request);
  if (!opened) return failed(fmt::format("WebSocket connect failed: {}", opened.error()));
  net::WebSocket& ws = **opened;
  log("[deepgram_ws] Connected to Deepgram streaming API");

  live_transcript::SpeakerState speakers;
  std::mutex mu;
  std::condition_variable cv;
  bool sender_ended = false;
  bool reader_ended = false;
  auto ended = [&](bool& which) {
    std::lock_guard lock(mu);
    which = true;
    cv.notify_all();
  };
  std::atomic<bool> reader_cancelled{false};
  {
    std::jthread sender([&](std::stop_token cancelled) {
      send_audio(ws, *buffer, *stop, cancelled);
      ended(sender_ended);
    });
    std::jthread reader([&] {
      read_results(ws, *stop, reader_cancelled, speakers);
      ended(reader_ended);
    });
    // The stop wakes the sender from its cycle's sleep, so Finalize and the close go out at once, and
    // this wait.
    std::stop_callback on_stop(interrupt, [&] {
      sender.request_stop();
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    bool stopped = false;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return sender_ended || reader_ended || interrupt.stop_requested(); });
      // Stopped: the sender ends the stream. One held up by a peer that does not read, or does not answer
      // the close, is not waited for beyond STOP_GRACE.
      stopped = !sender_ended && !reader_ended;
      if (stopped) cv.wait_for(lock, STOP_GRACE, [&] { return sender_ended; });
    }
    // Whichever ended first, the other is stopped: the sender at its sleep, the reader by the close. After
    // a stop this close waits for nothing: it ends the connection, with a send or the sender's close
    // still under way.
    sender.request_stop();
    reader_cancelled = true;
    ws.close(stopped ? std::chrono::milliseconds(0) : CLOSE_WAIT);
  }
  log("[deepgram_ws] Stream ended");
  if (stop->load(std::memory_order_acquire)) return {};
  if (creds->capture_metered)
    return std::unexpected(ConnectionError{ConnectionError::Kind::replay_supported, std::string(REPLAY_SUPPORTED)});
  return failure(std::string(DISCONNECTED));
}

std::expected<void, std::string> run_deepgram_stream(const std::string& meeting_id, sample_buffer::Shared buffer,
                                                     std::shared_ptr<std::atomic<bool>> stop, const std::string& email,
                                                     const std::string& token, std::stop_token interrupt) {
  std::string last_error;
  for (int connection = 1; connection <= MAX_CONNECTIONS; ++connection) {
    auto outcome = run_deepgram_connection(meeting_id, buffer, stop, email, token, interrupt);
    if (outcome) return {};
    if (outcome.error().kind != ConnectionError::Kind::replay_supported)
      return std::unexpected(std::move(outcome.error().message));
    last_error = std::move(outcome.error().message);
    if (stopping(*stop, interrupt)) return {};
    if (connection == MAX_CONNECTIONS) break;
    // A stop during the pause ends it, and the stream with it: no further connection is made.
    timing::clock().sleep_for(RETRY_PAUSE, interrupt);
    if (stopping(*stop, interrupt)) return {};
  }
  return std::unexpected(last_error);
}

}  // namespace deepgram_ws
