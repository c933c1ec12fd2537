#pragma once
// The events that travel between the back end and the pages, as data: their names, and the windows that
// receive them. The page contract (ui/src/lib/commands.gen.ts) is generated from this table and the
// command table, so a page that follows or sends an event by a name listed nowhere fails its type check.

#include <string_view>
#include <vector>

namespace events {

struct Event {
  std::string_view name;
  std::vector<std::string_view> windows;  // empty: every window
};

const std::vector<Event>& table();
// The entry of `name`, or nullptr.
const Event* find(std::string_view name);

}  // namespace events
