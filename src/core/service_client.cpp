/*
 * Turns paths, identities and JSON into requests to the service API and reads what comes back.
 * request() takes the shared origin at the moment of the call, so a later configure() leaves
 * requests already built alone. post_answer_request looks at the reply's head to choose between
 * two paths: an event stream runs through LineSplitter to the caller's on_line, while another body
 * collects in the reply. read_answer_line reads lines of the first kind, read_reply_text bodies of
 * the second.
 */
#include "core/service_client.hpp"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/app_manifest.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"

namespace service_client {

namespace {

// Guards ORIGIN; origin() returns a copy made under it, so no caller keeps a view of a string that
// configure() replaces.
std::mutex ORIGIN_MU;
std::optional<std::string> ORIGIN;  // set by configure(); else the description's

// Splits a body into lines as it arrives; a line is handed over as soon as its line feed is in. A line
// that grows past STREAM_LINE_LIMIT without ending stops the reading (too_long()).
class LineSplitter {
 public:
  explicit LineSplitter(const std::function<bool(std::string_view)>& on_line) : on_line_(on_line) {}
  bool feed(std::string_view chunk) {
    while (!chunk.empty()) {
      const auto nl = chunk.find('\n');
      // pending_ never exceeds the limit, so the subtraction cannot wrap. With 1,048,570 bytes
      // pending, 6 more fit and a seventh before the line feed stops the reading, even when the
      // line ends within this chunk.
      if ((nl == std::string_view::npos ? chunk.size() : nl) > STREAM_LINE_LIMIT - pending_.size()) {
        too_long_ = true;
        return false;
      }
      if (nl == std::string_view::npos) {
        pending_.append(chunk);
        return true;
      }
      bool go_on;
      // A line lying whole within the chunk is passed on without a copy. Otherwise the view is
      // good only during the call, since pending_ is cleared right after.
      if (pending_.empty()) {
        go_on = give(chunk.substr(0, nl));
      } else {
        pending_.append(chunk.substr(0, nl));
        go_on = give(pending_);
        pending_.clear();
      }
      if (!go_on) return false;
      chunk.remove_prefix(nl + 1);
    }
    return true;
  }
  // The last line, which the stream ended without a line feed.
  void finish() {
    // An empty rest is no line: a body ending in a line feed gets no extra blank one.
    if (!pending_.empty()) give(pending_);
    pending_.clear();
  }
  bool too_long() const { return too_long_; }

 private:
  bool give(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    return on_line_(line);
  }
  // Held by reference, so the caller's function must outlive the splitter.
  const std::function<bool(std::string_view)>& on_line_;
  std::string pending_;
  bool too_long_ = false;
};

}  // namespace

std::string origin() {
  std::lock_guard lock(ORIGIN_MU);
  if (ORIGIN) return *ORIGIN;
  return app_manifest::manifest().services.service_api;
}

void configure(std::optional<std::string> origin) {
  std::lock_guard lock(ORIGIN_MU);
  ORIGIN = std::move(origin);
}

net::Headers identity_headers(const Identity& who) {
  net::Headers h{{"X-Email", who.email}, {"X-Token", who.token}};
  if (who.interview_session) h.emplace_back("X-Interview-Session", *who.interview_session);
  return h;
}

net::Request request(std::string method, std::string_view path, const std::optional<Identity>& who,
                     net::Headers more) {
  // Plain concatenation: no slash is added between the two, so the path brings its own unless the
  // origin ends in one.
  net::Request r{.method = std::move(method), .url = origin() + std::string(path)};
  if (who) r.headers = identity_headers(*who);
  for (auto& h : more) r.headers.push_back(std::move(h));
  return r;
}

net::Request json_post(std::string_view path, const std::optional<Identity>& who, std::string body) {
  net::Request r = request("POST", path, who, {{"Content-Type", "application/json"}});
  r.body = std::move(body);
  return r;
}

std::string compact_json(const nlohmann::ordered_json& body) {
  // The library's default handler throws on invalid UTF-8; replace avoids that, and the false
  // keeps non-ASCII characters unescaped.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string compact_json(const nlohmann::json& body) {
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<failure::Failure> session_expired_for(long status) {
  if (status == 401) return failure::Failure::session_expired();
  return std::nullopt;
}

std::expected<net::Response, net::Error> send(const net::Request& request, net::ClientOptions options) {
  net::Http client(options);  // a new client for each request
  return client.send(request);
}

AnswerLine read_answer_line(std::string_view line) {
  constexpr std::string_view PREFIX = "data: ";
  if (!line.starts_with(PREFIX)) return {};
  auto doc = json_read::Doc::parse(line.substr(PREFIX.size()));
  if (!doc || !doc->root().is_object()) return {};
  const auto root = doc->root();
  // A key with the wrong type counts as absent: {"delta": null, "done": true} is Done, while an
  // empty string under delta is still a Delta.
  if (auto delta = root.find("delta"); delta && delta->is_string()) {
    return {AnswerLine::Delta, std::string(delta->string())};
  }
  if (auto done = root.find("done"); done && done->is_bool() && done->boolean()) return {AnswerLine::Done, {}};
  if (auto error = root.find("error"); error && error->is_string()) {
    return {AnswerLine::Error, std::string(error->string())};
  }
  return {};
}

std::expected<std::string, std::string> read_reply_text(std::string_view body, std::string_view key) {
  auto doc = json_read::Doc::parse(body);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->root().is_object()) return std::string();
  auto value = doc->root().find(key);
  if (!value || !value->is_string()) return std::string();
  return std::string(text::trim(value->string()));
}

bool is_event_stream(const std::optional<std::string>& content_type) {
  if (!content_type) return false;
  for (unsigned char c : *content_type) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return content_type->find("text/event-stream") != std::string::npos;
}

std::expected<AnswerReply, AnswerFailure> post_answer_request(const net::Request& request,
                                                              const std::function<bool(std::string_view)>& on_line) {
  AnswerReply reply;
  bool head_seen = false;
  bool success = false;
  LineSplitter lines(on_line);
  bool stopped = false;
  net::Http client;  // a new client for each request; it holds the body, whole or streamed, to max_body
  auto result = client.stream(
      request,
      [&](const net::Response& head) {
        head_seen = true;
        reply.status = head.status;
        success = head.status >= 200 && head.status <= 299;
        reply.streamed = success && is_event_stream(head.header("content-type"));
        return head.status != 401;  // nothing more is read of a refusal
      },
      [&](std::string_view chunk) {
        if (!reply.streamed) {
          reply.body.append(chunk);
          return true;
        }
        // feed answers false both when on_line wants no more and when a line is too long; only
        // too_long() tells the failure from the success afterwards.
        if (!lines.feed(chunk)) stopped = true;
        return !stopped;
      });
  if (result && lines.too_long())
    return std::unexpected(AnswerFailure{true, true, fmt::format("the answer stream sent a line longer than {} MB",
                                                                 STREAM_LINE_LIMIT >> 20)});
  if (!result) {
    // A 500 whose body breaks off still returns its status, whereas a 200 that breaks off becomes
    // an AnswerFailure with while_reading set.
    if (head_seen && !success) {
      // a failed status whose body broke off: reported with an empty excerpt
      reply.body.clear();
      return reply;
    }
    return std::unexpected(AnswerFailure{head_seen, reply.streamed, std::move(result.error().message)});
  }
  if (!head_seen) {
    reply.status = result->status;
    reply.streamed = false;
  }
  // After a stop nothing more may reach on_line, so an unfinished last line is given only when the
  // stream ended by itself.
  if (reply.streamed && !stopped) lines.finish();
  return reply;
}

}  // namespace service_client
