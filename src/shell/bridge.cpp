/*
 * Turns posted JSON into a command with its arguments, and turns events and late answers into
 * JavaScript text that the caller runs. Nothing here touches a web view: the queue holds one
 * window's state and hands back scripts. Its order is page_started(), then listen() calls, then
 * mark_ready(), after which deliver() returns scripts directly instead of queueing.
 */
#include "shell/bridge.hpp"

#include <fmt/format.h>

namespace shell::bridge {

std::vector<std::string> broadcast_targets(std::string_view event, const EventWindows& table,
                                           std::span<const std::string> open) {
  // An unset table and an empty answer both mean no restriction. Named windows that are all closed
  // give an empty result instead, not every window.
  const auto named = table ? table(event) : std::vector<std::string_view>{};
  if (named.empty()) return {open.begin(), open.end()};
  std::vector<std::string> out;
  for (auto label : named) {
    for (const auto& o : open) {
      if (o == label) {
        out.push_back(o);
        break;
      }
    }
  }
  return out;
}

std::expected<Message, std::string> read_message(std::string_view json_text) {
  // The false turns off exceptions, so malformed text arrives as a discarded value.
  auto j = nlohmann::json::parse(json_text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected(std::string("The bridge message is not a record."));
  auto cmd = j.find("cmd");
  if (cmd == j.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty())
    return std::unexpected(std::string("The bridge message names no command."));
  Message m{cmd->get<std::string>(), nlohmann::json::object()};
  if (auto args = j.find("args"); args != j.end() && !args->is_null()) {
    if (!args->is_object())
      return std::unexpected("invalid arguments for command " + m.cmd + ": the arguments must be a record");
    m.args = std::move(*args);
  }
  return m;
}

std::string payload_text(const nlohmann::json& payload) {
  // ASCII-only output escapes U+2028 and the like, so the text can be pasted into a script as a
  // literal.
  return payload.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

std::string dispatch_script(std::string_view event, std::string_view payload_json) {
  std::string out = "window.__zdv&&window.__zdv.dispatch(";
  out += payload_text(nlohmann::json(std::string(event)));
  out += ',';
  out += payload_json;
  out += ");";
  return out;
}

// Doubled braces are literal ones to fmt: id 7 gives {"__zdv_later":7}.
std::string later_marker(std::uint64_t id) { return fmt::format(R"({{"{}":{}}})", LATER_KEY, id); }

std::string settle_script(std::uint64_t id, const command_types::Result& result) {
  const std::string payload = result ? payload_text(*result) : payload_text(nlohmann::json(result.error()));
  return fmt::format("window.__zdv&&window.__zdv.settle&&window.__zdv.settle({},{},{});", id,
                     result ? "true" : "false", payload);
}

void EventQueue::page_started() {
  accepting_ = true;
  ready_ = false;
  listeners_.clear();
}

std::vector<std::string> EventQueue::mark_ready() {
  ready_ = true;
  std::vector<std::string> out;
  // Listeners must be registered by now: queued events without one are discarded by the clear
  // below.
  for (auto& [event, payload] : pending_) {
    if (listens(event)) out.push_back(dispatch_script(event, payload));
  }
  pending_.clear();
  return out;
}

void EventQueue::listen(std::string_view event, std::int64_t id) {
  auto it = listeners_.find(event);
  if (it == listeners_.end()) it = listeners_.emplace(std::string(event), std::set<std::int64_t>{}).first;
  it->second.insert(id);
}

void EventQueue::unlisten(std::string_view event, std::int64_t id) {
  auto it = listeners_.find(event);
  if (it == listeners_.end()) return;
  it->second.erase(id);
  // listens() tests only for the key, so an empty set must not stay behind.
  if (it->second.empty()) listeners_.erase(it);
}

bool EventQueue::listens(std::string_view event) const { return listeners_.contains(event); }

std::optional<std::string> EventQueue::deliver(std::string_view event, std::string_view payload_json) {
  if (!accepting_) return std::nullopt;
  if (!ready_) {
    // Checked before adding, so the 2049th event pushes out the first and the size stays at 2048.
    if (pending_.size() >= QUEUE_LIMIT) {
      pending_.pop_front();
      ++dropped_;
    }
    pending_.emplace_back(std::string(event), std::string(payload_json));
    return std::nullopt;
  }
  if (!listens(event)) return std::nullopt;
  return dispatch_script(event, payload_json);
}

}  // namespace shell::bridge
