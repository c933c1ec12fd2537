#pragma once
// The types a command travels in, shared by the dispatcher (lib), the command table and the shell, so
// that the shell can hand a page's call on without knowing the modules behind it.

#include <expected>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace command_types {

// Ordered, so records reach the page with their keys in the order their modules write them.
using json = nlohmann::ordered_json;
using Result = std::expected<json, std::string>;
using Reply = std::function<void(Result)>;

// Who called: the label of the window whose web view sent the call (taken by the shell, never from the page).
struct Caller {
  std::string label;
};

}  // namespace command_types
