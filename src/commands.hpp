#pragma once
// The command table: one entry per command, as data, so tests can walk it. Handlers are thin: they read
// their arguments and call one module function.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib.hpp"

namespace commands {

using lib::Args;
using lib::Caller;
using lib::json;
using lib::Result;

enum class ArgType { text, boolean, whole, number, bytes, texts, record_list, config_record };

struct Arg {
  std::string_view key;
  ArgType type;
  bool optional = false;
  std::uint64_t max = std::numeric_limits<std::uint64_t>::max();  // whole numbers only
};

enum class Access {
  labels,             // one of `labels`, exactly
  copilot_family,     // "copilot" or "copilot-…"
  main_then_copilot,  // "main", else the copilot family (writing both checks' lines)
};

// What a refused call answers. Most fail with the refusal text; a few answer a neutral value.
enum class Refusal { error, null, false_value, empty_array, empty_object };

enum class Mode {
  inline_serial,     // the serial command thread, one at a time in arrival order
  inline_long,       // runs inline elsewhere, but may take minutes: the pool, so it holds up no other call
  task,              // the pool
  task_main_thread,  // the pool, handing the body to the main thread and waiting for it
  task_blocking,     // the pool, as a blocking job whose failure has its own text
};

using Handler = Result (*)(const Args&, const Caller&);

struct Command {
  std::string_view name;
  std::vector<Arg> args;
  Access access = Access::labels;
  std::vector<std::string_view> labels;
  Refusal refusal = Refusal::error;
  Mode mode = Mode::inline_serial;
  Handler handler = nullptr;  // nullptr: not available in this build
  // task_blocking: prefix of the text when the job itself fails; empty uses the generic one
  std::string_view job_failure_prefix = {};
  // Lines some commands write around their window check.
  void (*before_check)(const Args&) = nullptr;
  void (*after_refusal)(const std::string& error) = nullptr;
};

const std::vector<Command>& table();
const Command* find(std::string_view name);

// The command's window check: its allow-list, the copilot family, or "main" then the copilot family.
std::expected<void, std::string> check_window(const Command& c, const Caller& caller);
// What a refused call answers, by the command's refusal kind.
Result refused_answer(const Command& c, std::string error);

// The text a call of a command that this build does not serve fails with.
std::string unavailable_text(std::string_view name);

// Reads the call's arguments against the entry, in table order; the first bad one is the error.
std::expected<void, std::string> read_args(const Command& command, const json& args);

}  // namespace commands
