#pragma once
// The bridge's bookkeeping, apart from WebKit: reading a page's message, and each window's event queue.
//
// A page posts {cmd, args} on the "ipc" handler and gets a promise back (see ui/src/lib/bridge.ts).
// Events go page-ward as a call of window.__zdv.dispatch(event, payload). A page that has not loaded
// yet would lose them, so each window queues events until its page posts READY; from then on an event
// reaches the page only when the page listens for it. A new page load in the window starts not-ready
// again, with no listeners.

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <functional>
#include <span>

#include <nlohmann/json.hpp>

#include "core/command_types.hpp"

namespace shell::bridge {

inline constexpr std::string_view READY = "__zdv_ready";
// Events queued for a window whose page never becomes ready; past this the oldest are dropped.
inline constexpr std::size_t QUEUE_LIMIT = 2048;

// Runs a page's command (the dispatcher above the shell, handed in at start-up) and answers through
// reply, from any thread.
using Dispatch = std::function<void(std::string_view cmd, command_types::json args, command_types::Caller caller,
                                    command_types::Reply reply)>;

// The windows an event sent to every window goes to, as the modules' events table says; empty: every
// window (also for an event the table does not know).
using EventWindows = std::function<std::vector<std::string_view>(std::string_view event)>;

// Which of the open windows (in their order) an event sent to every window reaches: the ones the table
// names that are open, in the table's order, or all of them.
std::vector<std::string> broadcast_targets(std::string_view event, const EventWindows& table,
                                           std::span<const std::string> open);

struct Message {
  std::string cmd;
  nlohmann::json args;  // always an object
};
// Reads a posted message (its JSON text). Args missing or null read as {}; anything else but an object
// is refused, as is a message without a text cmd.
std::expected<Message, std::string> read_message(std::string_view json_text);

// The script that hands one event to a page. The payload is JSON text, already serialised.
std::string dispatch_script(std::string_view event, std::string_view payload_json);
// JSON text of a payload; invalid UTF-8 in texts becomes U+FFFD instead of failing.
std::string payload_text(const nlohmann::json& payload);

// A command answered after its message's handler has returned is not answered through the message's
// reply: WebKit keeps the message's value in a script context it lets go after 10 s without a message,
// and building a value later (in that context or in another of the UI process) broke WebKit's heap. The
// reply is settled in the handler with {LATER_KEY: id} instead, and the answer follows as a script, as
// events do: window.__zdv.settle(id, true, <answer>) or window.__zdv.settle(id, false, "<error>").
inline constexpr std::string_view LATER_KEY = "__zdv_later";
std::string later_marker(std::uint64_t id);
std::string settle_script(std::uint64_t id, const command_types::Result& result);

class EventQueue {
 public:
  // A new document starts loading: not ready, no listeners. Queued events stay for the new page.
  void page_started();
  // The window has no page and none is loading: events for it are dropped until page_started().
  void no_page() { accepting_ = false; }
  // The page is ready: the scripts of the queued events it listens for, oldest first.
  std::vector<std::string> mark_ready();
  bool ready() const { return ready_; }

  void listen(std::string_view event, std::int64_t id);
  void unlisten(std::string_view event, std::int64_t id);
  bool listens(std::string_view event) const;

  // An event for this window: the script to run now, or nothing (queued, or nobody listens).
  std::optional<std::string> deliver(std::string_view event, std::string_view payload_json);

  std::size_t queued() const { return pending_.size(); }
  std::size_t dropped() const { return dropped_; }

 private:
  bool ready_ = false;
  bool accepting_ = true;
  std::map<std::string, std::set<std::int64_t>, std::less<>> listeners_;
  std::deque<std::pair<std::string, std::string>> pending_;
  std::size_t dropped_ = 0;
};

}  // namespace shell::bridge
