#pragma once
// The command table: one entry per command, as data, so tests can walk it. Handlers are thin: they read
// their arguments and call one module function. The rows are in table.cpp; the handler bodies, by
// area, in commands/ (commands/handlers.hpp also holds the argument keys both sides share).

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <span>

#include "core/command_types.hpp"

namespace commands {

using Caller = command_types::Caller;
using json = command_types::json;
using Result = command_types::Result;
using Reply = command_types::Reply;

inline constexpr std::string_view WINDOW_REFUSED = "This action is not available from this window.";

// Window checks. A refusal writes its "[security]" line and answers WINDOW_REFUSED.
std::expected<void, std::string> ensure_window_access(const Caller& caller,
                                                      std::span<const std::string_view> allowed);
std::expected<void, std::string> ensure_copilot_window_access(const Caller& caller);
bool is_copilot_family(std::string_view label);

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
  // Reads only what a module keeps in memory: `peek` answers where the call arrives (the GTK thread in the
  // shell), with no trip through the serial thread; it never reads a file, takes a lock that is held across
  // slow work, or asks the secret store. When it has nothing to answer from, or a serial call is still
  // queued or under way, the call runs as inline_serial with `handler`, which answers the same.
  memory,
};

struct Command;

// A command's arguments, read and type-checked against its entry before its body runs. A body reads a key
// through the same Arg its row declares (see commands/handlers.hpp). Optional keys that were missing or
// null read as std::nullopt. A read the row does not back (a key it does not declare, an optional key read
// as required, or another kind than declared) ends the body there: the call answers an argument error
// ("invalid arguments for command X: key K is not declared") and the module function is never reached.
class Args {
 public:
  Args(const Command& command, const json& object) : command_(&command), obj_(&object) {}
  std::string text(const Arg& key) const;
  std::optional<std::string> opt_text(const Arg& key) const;
  bool boolean(const Arg& key) const;
  std::optional<bool> opt_bool(const Arg& key) const;
  std::uint64_t whole(const Arg& key) const;
  std::optional<std::uint64_t> opt_whole(const Arg& key) const;
  double number(const Arg& key) const;
  std::vector<std::uint8_t> bytes(const Arg& key) const;
  std::optional<std::vector<std::string>> opt_texts(const Arg& key) const;
  const json& raw(const Arg& key) const;  // any kind; null when an optional key is missing

 private:
  const json* find(const Arg& key, std::optional<ArgType> kind, bool required) const;
  const Command* command_;
  const json* obj_;
};

using Handler = Result (*)(const Args&, const Caller&);
// A memory command's answer from memory alone, or nothing when memory cannot answer without waiting.
using Peek = std::optional<Result> (*)(const Args&, const Caller&);

struct Command {
  std::string_view name;
  std::vector<Arg> args;
  Access access = Access::labels;
  std::vector<std::string_view> labels;
  Refusal refusal = Refusal::error;
  Mode mode = Mode::inline_serial;
  Handler handler = nullptr;  // nullptr: not available in this build
  Peek peek = nullptr;        // Mode::memory only
  // What a call answers (its refusal answer included), in page_types' language: the page contract's
  // answer type.
  std::string_view answer = "null";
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

// Runs the entry's body (or its before_check line). A read its row does not back becomes the call's error
// answer, logged once; anything else the body throws goes on to the dispatcher as before.
Result run_handler(const Command& c, const Args& args, const Caller& caller);
std::optional<Result> run_peek(const Command& c, const Args& args, const Caller& caller);
std::expected<void, std::string> run_before_check(const Command& c, const Args& args);

// The text a call of a command that this build does not serve fails with.
std::string unavailable_text(std::string_view name);

// Reads the call's arguments against the entry, in table order; the first bad one is the error.
std::expected<void, std::string> read_args(const Command& command, const json& args);

}  // namespace commands
