#pragma once
// A stand-in for the service API on 127.0.0.1 (cpp-httplib): it records every request (method, path,
// headers, body) and answers each path from a script of replies, in order, the last one repeating.
//
//   testing_support::FakeService api;
//   api.script("/api/transcribe", {FakeService::error(500, "Upstream timeout"), FakeService::text("hi", "en")});
//   service_client::configure(api.origin());
//   ... api.requests("/api/transcribe")[0].header("X-Token") ...
//
// A path without a script answers 404 {"error":"not scripted"}.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/loopback_server.hpp"

namespace testing_support {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // as the server read them (sorted by name)
  std::string body;
  std::string target;  // the request line's target as sent: path and query, not decoded
  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds stall{0};  // waits this long before answering (cut short when the service ends)
  // A streamed reply: these pieces (in place of body), each sent as its own chunk, `pause` apart; before
  // the piece numbered `hold_before` the service waits for release() (or its end).
  std::vector<std::string> stream{};
  std::chrono::milliseconds pause{0};
  int hold_before = -1;
};

class FakeService {
 public:
  FakeService();   // listening when constructed
  ~FakeService();  // ends stalls, then stops the server

  std::string origin() const { return server_.url(); }
  void script(const std::string& path, std::vector<Reply> replies);

  // 200 {"text": …, "language": …} (language left out when absent).
  static Reply text(std::string text, std::optional<std::string> language = std::nullopt);
  // {"error": …} with the status.
  static Reply error(int status, std::string message);
  // An HTML page with the status, as a proxy in front of the service answers.
  static Reply html(int status);
  static Reply raw(int status, std::string body, std::string content_type = "application/json");
  // Answers 200 {"text":"late"} only after `after` (longer than the client waits).
  static Reply stall(std::chrono::milliseconds after);
  // 200 "text/event-stream" with one "data: <json>\n\n" piece per object given.
  static Reply events(const std::vector<nlohmann::json>& objects);

  // Lets one held stream go on past its hold (a release given before the hold is kept for it).
  void release();

  std::vector<RecordedRequest> requests(const std::string& path = "") const;
  std::size_t count(const std::string& path = "") const { return requests(path).size(); }

 private:
  Reply next(const std::string& path);

  mutable std::mutex mu_;
  std::condition_variable ended_cv_;
  bool ended_ = false;
  int releases_ = 0;
  std::map<std::string, std::vector<Reply>> scripts_;
  std::vector<RecordedRequest> requests_;
  LoopbackServer server_;  // last: stopped (its handlers joined) before the state they use goes
};

}  // namespace testing_support
