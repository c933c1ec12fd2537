// What the live interview engine reads from outside: the messages of its WebSocket session (each read as
// the reader does, then turned into events) and the service's token reply. The first byte picks which.
// A message gives each event at most once, in the documented order, and a fragment is never empty; an
// accepted token reply has a trimmed token and model, and the model goes into a set-up message that reads
// back with that model.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "interviews/interview_engine.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"

namespace ie = interview_engine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    auto doc = json_read::Doc::parse(text);
    if (!doc) return 0;
    std::vector<ie::Ev> events;
    ie::handle_value(doc->root(), events);
    int last = -1;
    for (const auto& e : events) {
      if (static_cast<int>(e.kind) <= last || e.kind == ie::Ev::Closed) std::abort();
      last = static_cast<int>(e.kind);
      if (e.kind == ie::Ev::Transcript && (e.text.empty() || !text::valid_utf8(e.text))) std::abort();
      if (e.kind != ie::Ev::Transcript && !e.text.empty()) std::abort();
    }
    return 0;
  }
  auto reply = ie::read_token_reply(text);
  if (!reply) return 0;
  if (reply->token.empty() || reply->model.empty()) std::abort();
  if (text::trim(reply->token) != reply->token || text::trim(reply->model) != reply->model) std::abort();
  auto setup = json_read::Doc::parse(ie::setup_message(reply->model));
  if (!setup) std::abort();
  auto inner = setup->root().find("setup");
  auto model = inner ? inner->find("model") : std::nullopt;
  if (!model || !model->is_string() || model->string() != reply->model) std::abort();
  return 0;
}
