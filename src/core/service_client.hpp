#pragma once
// The service API as every module asks it: its origin, the identity headers, JSON bodies, the expiry rule
// (401) and the streamed answer format. Requests go through the one HTTP client (net/http.hpp); what a
// module does with a reply (its failure texts, its reader) stays with the module.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/failure.hpp"
#include "net/http.hpp"

namespace service_client {

// The service API's origin: the application description's, unless configure() set another (tests, the
// benchmarks).
std::string origin();
void configure(std::optional<std::string> origin);  // nothing: back to the description's

// Who asks: "X-Email" and "X-Token", then "X-Interview-Session" when a session id is given (requests to the
// service's /api/interview/ paths and the screen analysis give one; the per-utterance transcription does
// not).
struct Identity {
  std::string email;
  std::string token;
  std::optional<std::string> interview_session;
};
net::Headers identity_headers(const Identity& who);

// A request to `path` of the service API: its address, then the identity headers (none when no one is
// given), then `more` in their order.
net::Request request(std::string method, std::string_view path, const std::optional<Identity>& who,
                     net::Headers more = {});
// A POST of a JSON body ("Content-Type: application/json" after the identity headers).
net::Request json_post(std::string_view path, const std::optional<Identity>& who, std::string body);

// A request body: compact, and never failing on a byte that is not UTF-8 (it becomes U+FFFD).
std::string compact_json(const nlohmann::ordered_json& body);
std::string compact_json(const nlohmann::json& body);

// Failure::session_expired() for a 401 answer to a request that follows the expiry rule, else none.
std::optional<failure::Failure> session_expired_for(long status);

// Sends one request on a new client made for it (`options`: its defaults).
std::expected<net::Response, net::Error> send(const net::Request& request, net::ClientOptions options = {});

// ---- streamed answers ------------------------------------------------------------------------------------

// The service's streamed answer format: "data: " lines whose rest is a JSON object with `delta` (the next
// piece), `done` (true: complete) or `error`.
struct AnswerLine {
  enum Kind { Skip, Delta, Done, Error };
  Kind kind = Skip;
  std::string text;  // Delta: the piece; Error: the service's text
  bool operator==(const AnswerLine&) const = default;
};
// One line without its line end. Anything else than the three (event names, comments, blank lines, a
// rest that is not JSON, `done` not true) is Skip; `delta` wins over `done`, `done` over `error`.
AnswerLine read_answer_line(std::string_view line);
// A whole (not streamed) reply's text under `key` ("answer", or "text" for a transcription), trimmed; ""
// when the body is no object or has no such text. The error is the JSON reader's.
std::expected<std::string, std::string> read_reply_text(std::string_view body, std::string_view key);
// A streamed reply: a Content-Type of visible ASCII and tabs only that contains "text/event-stream".
bool is_event_stream(const std::optional<std::string>& content_type);

// What an answer request brought back: a 2xx event stream was handed over line by line as it came
// (nothing kept); any other reply's body is here (empty when it could not be read whole).
struct AnswerReply {
  long status = 0;
  bool streamed = false;
  std::string body;
};
struct AnswerFailure {
  bool while_reading = false;  // the reply had begun: the body failed, not the sending
  bool streamed = false;       // ... and it was an event stream
  std::string message;         // the transport's text
};
// The longest streamed line kept while it is incomplete: a longer one ends the reading with a failure.
inline constexpr std::size_t STREAM_LINE_LIMIT = 1u << 20;
// Sends the request on a new client. A 2xx event stream goes to on_line one line at a time as soon as the
// line is complete (the last one also without a line end), its trailing CR and LF removed; on_line
// answers false to stop reading (a success then). A 401 is not read further. The answer as a whole,
// streamed or not, is held to the request's max_body (REPLY_LIMIT unless set), counted after
// decompression: a longer one fails with the client's text ("the answer is larger than the 4 MB allowed").
std::expected<AnswerReply, AnswerFailure> post_answer_request(const net::Request& request,
                                                              const std::function<bool(std::string_view)>& on_line);

}  // namespace service_client
