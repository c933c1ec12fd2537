/*
 * Takes a command by name, runs its handler on a suitable thread and hands one Result to a reply
 * callback. dispatch() looks the name up and dispatch_command() queues the job on the serial queue
 * or the pool; there run_call() reads the arguments, checks the calling window and runs the
 * handler, turning the handler's exceptions into error results. call() wraps the same path for
 * callers that want to wait. The Args getters for required keys count on the argument check having
 * gone first.
 */
#include "lib.hpp"

#include <exception>
#include <future>

#include <fmt/format.h>

#include "commands.hpp"
#include "debug_log.hpp"
#include "exec.hpp"
#include "shell/shell.hpp"

namespace lib {

// ---- window checks ------------------------------------------------------------------------------------

std::expected<void, std::string> ensure_window_access(const Caller& caller,
                                                      std::span<const std::string_view> allowed) {
  // Labels must match exactly, and an empty allowed list refuses every window.
  for (auto label : allowed) {
    if (caller.label == label) return {};
  }
  // The list of allowed labels goes to the log alone; the caller gets the fixed refusal text.
  std::string list = "[";
  for (size_t i = 0; i < allowed.size(); ++i) {
    if (i) list += ", ";
    list += fmt::format("\"{}\"", allowed[i]);
  }
  list += "]";
  debug_log::log(fmt::format("[security] blocked command from window='{}' allowed={}", caller.label, list));
  return std::unexpected(std::string(WINDOW_REFUSED));
}

bool is_copilot_family(std::string_view label) {
  // "copilot-2" belongs to the family, "copilot2" does not.
  return label == "copilot" || (label.size() > 7 && label.starts_with("copilot-"));
}

std::expected<void, std::string> ensure_copilot_window_access(const Caller& caller) {
  if (is_copilot_family(caller.label)) return {};
  debug_log::log(fmt::format("[security] blocked copilot-scoped command from window='{}'", caller.label));
  return std::unexpected(std::string(WINDOW_REFUSED));
}

// ---- arguments ----------------------------------------------------------------------------------------

const json* Args::find(std::string_view key) const {
  // Arguments that are no object, a missing key and an explicit null all look the same to the
  // getters. The pointer leads into the caller's JSON and is valid only as long as that is.
  if (!obj_->is_object()) return nullptr;
  auto it = obj_->find(std::string(key));
  if (it == obj_->end() || it->is_null()) return nullptr;
  return &*it;
}

// Dereferences find() unchecked, as the other required getters do: the key must be present and not
// null. A value of the wrong type throws.
std::string Args::text(std::string_view key) const { return find(key)->get<std::string>(); }
std::optional<std::string> Args::opt_text(std::string_view key) const {
  // Only absence or null gives an empty optional; a value of the wrong type still throws.
  auto* v = find(key);
  return v ? std::optional(v->get<std::string>()) : std::nullopt;
}
bool Args::boolean(std::string_view key) const { return find(key)->get<bool>(); }
std::optional<bool> Args::opt_bool(std::string_view key) const {
  auto* v = find(key);
  return v ? std::optional(v->get<bool>()) : std::nullopt;
}
std::uint64_t Args::whole(std::string_view key) const { return find(key)->get<std::uint64_t>(); }
std::optional<std::uint64_t> Args::opt_whole(std::string_view key) const {
  auto* v = find(key);
  return v ? std::optional(v->get<std::uint64_t>()) : std::nullopt;
}
double Args::number(std::string_view key) const { return find(key)->get<double>(); }
std::vector<std::uint8_t> Args::bytes(std::string_view key) const {
  const auto& v = *find(key);
  std::vector<std::uint8_t> out;
  out.reserve(v.size());
  // Elements must be 0 to 255: the cast keeps the low eight bits, so 300 would be stored as 44.
  for (const auto& b : v) out.push_back(static_cast<std::uint8_t>(b.get<unsigned>()));
  return out;
}
std::optional<std::vector<std::string>> Args::opt_texts(std::string_view key) const {
  auto* v = find(key);
  return v ? std::optional(v->get<std::vector<std::string>>()) : std::nullopt;
}
const json& Args::raw(std::string_view key) const {
  // Static because the function returns a reference, which must outlive the call.
  static const json null_value;
  auto* v = find(key);
  return v ? *v : null_value;
}

// ---- dispatch -----------------------------------------------------------------------------------------

namespace {

using commands::Access;
using commands::Command;
using commands::Mode;
using commands::Refusal;

std::string describe(std::exception_ptr e) {
  try {
    // Rethrowing is the way to reach the message behind an exception_ptr.
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

// Arguments, window check, body: the whole of one call, on the thread its mode chose.
Result run_call(const Command& c, const json& raw_args, const Caller& caller) {
  if (auto ok = commands::read_args(c, raw_args); !ok) return std::unexpected(ok.error());
  Args args(raw_args);
  // Runs ahead of the window check, so its effects happen for refused calls too.
  if (c.before_check) c.before_check(args);
  if (auto ok = commands::check_window(c, caller); !ok) {
    if (c.after_refusal) c.after_refusal(ok.error());
    return commands::refused_answer(c, ok.error());
  }
  // Tested after the window check, so a window without access gets the refusal and does not learn
  // that the command is unavailable.
  if (!c.handler) return std::unexpected(commands::unavailable_text(c.name));

  switch (c.mode) {
    case Mode::task_main_thread: {
      try {
        // get() holds this thread until the main thread has run the handler, which is why the
        // lambda may capture args and caller by reference.
        return shell::on_main([&] { return c.handler(args, caller); }).get();
      } catch (...) {
        return std::unexpected(fmt::format("The main thread did not answer {}: {}", c.name,
                                           describe(std::current_exception())));
      }
    }
    case Mode::task_blocking: {
      try {
        return c.handler(args, caller);
      } catch (...) {
        auto why = describe(std::current_exception());
        if (c.job_failure_prefix.empty()) return std::unexpected("task failed: " + why);
        return std::unexpected(fmt::format("{}{}", c.job_failure_prefix, why));
      }
    }
    default: {
      try {
        return c.handler(args, caller);
      } catch (...) {
        return std::unexpected(fmt::format("{} failed: {}", c.name, describe(std::current_exception())));
      }
    }
  }
}

}  // namespace

void dispatch(std::string_view name, json args, Caller caller, Reply reply) {
  const Command* c = commands::find(name);
  if (!c) {
    // An unknown name is answered on the caller's own thread, before dispatch() returns; other
    // replies come from the queued job.
    reply(std::unexpected(fmt::format("command {} not found", name)));
    return;
  }
  dispatch_command(*c, std::move(args), std::move(caller), std::move(reply));
}

void dispatch_command(const commands::Command& command, json args, Caller caller, Reply reply) {
  // The job keeps just this pointer, so the Command must outlive it; arguments, caller and reply
  // are moved in.
  const Command* c = &command;
  auto job = [c, args = std::move(args), caller = std::move(caller), reply = std::move(reply)] {
    reply(run_call(*c, args, caller));
  };
  // Main-thread commands go to the pool as well, so their wait does not hold up the serial queue.
  if (c->mode == Mode::inline_serial) {
    exec::post_serial(std::move(job));
  } else {
    exec::post_pool(std::move(job));
  }
}

Result call(std::string_view name, json args, Caller caller) {
  // A promise cannot be copied; sharing it keeps the callback copyable.
  auto done = std::make_shared<std::promise<Result>>();
  auto fut = done->get_future();
  dispatch(name, std::move(args), std::move(caller), [done](Result r) { done->set_value(std::move(r)); });
  // Blocks until the reply. On the main thread, a task_main_thread command would leave both sides
  // waiting for each other.
  return fut.get();
}

int run(int, char**) {
  debug_log::log("[startup] the window shell is not part of this build yet");
  return 1;
}

}  // namespace lib
