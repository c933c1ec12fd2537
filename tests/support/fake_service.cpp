/*
 * Records each incoming request, then answers it from the script for its path, either whole or as
 * a stream of chunks. Handlers run on server threads while the test scripts, releases and inspects
 * from its own, so mu_ guards the scripts, the record and the counters. Waits for stalls, holds
 * and pauses share one condition variable, which lets the destructor wake them all.
 */
#include "support/fake_service.hpp"

#include <strings.h>

#include <nlohmann/json.hpp>

namespace testing_support {

// Comparing the lengths first makes strncasecmp cover the whole name, so "X-Tok" does not match
// "X-Token". With repeated headers the first one is returned.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return std::nullopt;
}

FakeService::FakeService() {
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r{req.method, req.path, {}, req.body};
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    {
      // Recording comes before any stall or hold, so a test can see a request that is still
      // waiting for its answer.
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(r));
    }
    Reply reply = next(req.path);
    if (reply.stall.count() > 0) {
      std::unique_lock lock(mu_);
      ended_cv_.wait_for(lock, reply.stall, [this] { return ended_; });
    }
    res.status = reply.status;
    if (reply.stream.empty()) {
      res.set_content(reply.body, reply.content_type.c_str());
      return;
    }
    // The provider runs after the handler returns, hence its own copy of reply.
    res.set_chunked_content_provider(reply.content_type, [this, reply](size_t, httplib::DataSink& sink) {
      for (std::size_t i = 0; i < reply.stream.size(); ++i) {
        if (static_cast<int>(i) == reply.hold_before) {
          std::unique_lock lock(mu_);
          // The wait has no time limit; only a release or the end of the service lets it go on.
          // Each pass uses up one release. The default hold_before of -1 never equals an index, so
          // such streams are not held.
          ended_cv_.wait(lock, [this] { return ended_ || releases_ > 0; });
          if (releases_ > 0) --releases_;
        }
        if (i > 0 && reply.pause.count() > 0) {
          std::unique_lock lock(mu_);
          ended_cv_.wait_for(lock, reply.pause, [this] { return ended_; });
        }
        if (!sink.write(reply.stream[i].data(), reply.stream[i].size())) return false;
      }
      sink.done();
      return true;
    });
  };
  // one request per connection: a connection the client keeps open would hold up the server's stop
  server_.server().set_keep_alive_max_count(1);
  server_.server().Post(R"(/api/.*)", handle);
  server_.server().Get(R"(/api/.*)", handle);
  server_.start();
}

FakeService::~FakeService() {
  {
    // The flag is set under the lock so that a waiter cannot check it, miss the notification and
    // then sleep on.
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  ended_cv_.notify_all();
}

// Replaces whatever was left of an earlier script for the path.
void FakeService::script(const std::string& path, std::vector<Reply> replies) {
  std::lock_guard lock(mu_);
  scripts_[path] = std::move(replies);
}

Reply FakeService::next(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = scripts_.find(path);
  if (it == scripts_.end() || it->second.empty()) return error(404, "not scripted");
  Reply r = it->second.front();
  // The last reply is never removed: a script of 500 then 200 answers 500, 200, 200 and so on.
  if (it->second.size() > 1) it->second.erase(it->second.begin());
  return r;
}

Reply FakeService::text(std::string text, std::optional<std::string> language) {
  nlohmann::ordered_json j;
  j["text"] = std::move(text);
  if (language) j["language"] = *language;
  return Reply{200, j.dump()};
}

Reply FakeService::error(int status, std::string message) {
  return Reply{status, nlohmann::json{{"error", std::move(message)}}.dump()};
}

Reply FakeService::html(int status) {
  return Reply{status,
               "<html><head><title>" + std::to_string(status) +
                   " Service Temporarily Unavailable</title></head><body><h1>Service Temporarily "
                   "Unavailable</h1></body></html>",
               "text/html"};
}

Reply FakeService::raw(int status, std::string body, std::string content_type) {
  return Reply{status, std::move(body), std::move(content_type)};
}

Reply FakeService::stall(std::chrono::milliseconds after) {
  Reply r = text("late");
  r.stall = after;
  return r;
}

Reply FakeService::events(const std::vector<nlohmann::json>& objects) {
  Reply r{200, "", "text/event-stream"};
  for (const auto& o : objects) r.stream.push_back("data: " + o.dump() + "\n\n");
  return r;
}

void FakeService::release() {
  {
    std::lock_guard lock(mu_);
    // Releases are counted, so two calls made ahead of time let two holds pass.
    ++releases_;
  }
  ended_cv_.notify_all();
}

// Returns copies made under the lock, so the caller can read them while new requests arrive. An
// empty path selects every request.
std::vector<RecordedRequest> FakeService::requests(const std::string& path) const {
  std::lock_guard lock(mu_);
  if (path.empty()) return requests_;
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

}  // namespace testing_support
