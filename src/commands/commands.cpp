// The one table of all commands: every row (arguments, windows, refusal answer, mode, handler) is here, so
// the whole surface a page can reach reads in one place. The bodies live by area in commands/.

#include "commands/commands.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "core/config.hpp"
#include "meetings/config_meetings.hpp"
#include "core/debug_log.hpp"

namespace commands {

// ---- window checks (the rows' windows) ------------------------------------------------------------------------------------

std::expected<void, std::string> ensure_window_access(const Caller& caller,
                                                      std::span<const std::string_view> allowed) {
  // Labels are compared whole and case-sensitively, and an empty allow-list matches nothing, so a
  // row with Access::labels and no labels refuses each caller.
  for (auto label : allowed) {
    if (caller.label == label) return {};
  }
  std::string list = "[";
  for (size_t i = 0; i < allowed.size(); ++i) {
    if (i) list += ", ";
    list += fmt::format("\"{}\"", allowed[i]);
  }
  list += "]";
  debug_log::log(fmt::format("[security] blocked command from window='{}' allowed={}", caller.label, list));
  // The window's label and the allow-list go to the log alone; the caller gets the fixed text.
  return std::unexpected(std::string(WINDOW_REFUSED));
}

// "copilot" and "copilot-2" belong to the family, while "copilot2" does not: past the bare name,
// the hyphen is required.
bool is_copilot_family(std::string_view label) {
  return label == "copilot" || (label.size() > 7 && label.starts_with("copilot-"));
}

std::expected<void, std::string> ensure_copilot_window_access(const Caller& caller) {
  if (is_copilot_family(caller.label)) return {};
  debug_log::log(fmt::format("[security] blocked copilot-scoped command from window='{}'", caller.label));
  return std::unexpected(std::string(WINDOW_REFUSED));
}

namespace {

using enum ArgType;

// These phrases complete sentences such as "must be ..." and "is declared as ...", so each carries
// its own article.
std::string_view type_name(ArgType type) {
  switch (type) {
    case text: return "a text";
    case boolean: return "a boolean";
    case whole: return "a whole number";
    case number: return "a number";
    case bytes: return "a list of byte values";
    case texts: return "a list of texts";
    case record_list: return "a list of records";
    case config_record: return "a settings record";
  }
  return "a value";
}

// Names what the call sent, for the "got ..." half of a message. It goes by how the value is
// stored, so 3.0 counts as a number with a fraction although its fraction is zero.
std::string_view json_kind(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::string: return "a text";
    case json::value_t::array: return "a list";
    case json::value_t::object: return "a record";
    case json::value_t::number_float: return "a number with a fraction";
    case json::value_t::number_integer:
      return v.get<std::int64_t>() < 0 ? "a negative number" : "a whole number";
    case json::value_t::number_unsigned: return "a whole number";
    default: return "an unsupported value";
  }
}

// A JSON integer may be stored as unsigned or signed, and is_number_integer() is true for both, so
// the unsigned form is tested first. The signed branch rules out negatives before the cast;
// otherwise -1 would turn into the largest 64-bit value. Floats fail, 3.0 included.
bool is_whole(const json& v, std::uint64_t max) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= max;
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    return n >= 0 && static_cast<std::uint64_t>(n) <= max;
  }
  return false;
}

// Does v have the argument's type? On no, the reason.
std::optional<std::string> check_type(const Arg& arg, const json& v) {
  auto expected_got = [&] {
    return fmt::format("must be {}, got {}", type_name(arg.type), json_kind(v));
  };
  switch (arg.type) {
    case text:
      if (!v.is_string()) return expected_got();
      return std::nullopt;
    case boolean:
      if (!v.is_boolean()) return expected_got();
      return std::nullopt;
    case number:
      if (!v.is_number()) return expected_got();
      return std::nullopt;
    case whole:
      // Wrong kind and wrong range get different messages. -1 stops here with "got a negative
      // number" and 3.5 with "got a number with a fraction"; with a max of 10, 11 passes this line
      // and fails the next one, which names the range.
      if (!v.is_number_integer() || (!v.is_number_unsigned() && v.get<std::int64_t>() < 0)) return expected_got();
      if (!is_whole(v, arg.max)) return fmt::format("must be a whole number from 0 to {}, got {}", arg.max, v.dump());
      return std::nullopt;
    case bytes:
      if (!v.is_array()) return expected_got();
      for (size_t i = 0; i < v.size(); ++i) {
        // Item positions in these messages count from 0: [1, 300] reports item 1.
        if (!is_whole(v[i], 255)) return fmt::format("item {} must be a byte value from 0 to 255", i);
      }
      return std::nullopt;
    case texts:
      if (!v.is_array()) return expected_got();
      for (size_t i = 0; i < v.size(); ++i) {
        if (!v[i].is_string()) return fmt::format("item {} must be a text, got {}", i, json_kind(v[i]));
      }
      return std::nullopt;
    case record_list:
      if (!v.is_array()) return expected_got();
      for (size_t i = 0; i < v.size(); ++i) {
        // An array is accepted as a record too, so a body that reads a record_list has to expect
        // both shapes.
        if (!v[i].is_object() && !v[i].is_array()) {
          return fmt::format("item {} must be a record, got {}", i, json_kind(v[i]));
        }
      }
      return std::nullopt;
    case config_record:
      // the settings store's own strict reader, so a bad record never reaches the window check
      if (auto r = config::config_from_value(v); !r) return fmt::format("is not a settings record: {}", r.error());
      return std::nullopt;
  }
  return std::nullopt;
}

// A body's read that its row does not back. Thrown by Args, caught by run_handler/run_before_check in
// this file: it only unwinds the body, before the body reaches its module.
struct ArgFault {
  // The complete error text, used unchanged as both the log line and the call's answer.
  std::string text;
};

[[noreturn]] void arg_fault(const Command& c, std::string_view key, std::string_view why) {
  throw ArgFault{fmt::format("invalid arguments for command {}: key {} {}", c.name, key, why)};
}

}  // namespace

// ---- arguments, as a body reads them ----------------------------------------------------------------------

const json* Args::find(const Arg& key, std::optional<ArgType> kind, bool required) const {
  // Checked against the row, not the call: an undeclared key the page happened to send is refused too.
  auto declared = std::find_if(command_->args.begin(), command_->args.end(),
                               [&](const Arg& a) { return a.key == key.key; });
  // This has to come first: arg_fault does not return, so the lines below may dereference
  // `declared`.
  if (declared == command_->args.end()) arg_fault(*command_, key.key, "is not declared");
  // raw() passes no kind and skips this comparison. The kind compared is the row's, not the one in
  // the Arg the body passed, of which only the key is used.
  if (kind && declared->type != *kind) {
    arg_fault(*command_, key.key,
              fmt::format("is declared as {}{}, read as {}", type_name(declared->type),
                          declared->optional ? " (optional)" : "", type_name(*kind)));
  }
  // The required readers dereference the result without a test, and an optional key may be
  // missing, which yields a null pointer. The reverse is allowed: an opt_ reader may read a
  // required key.
  if (required && declared->optional) arg_fault(*command_, key.key, "is declared optional, read as required");
  // read_args lets null arguments through when the row has no required key; each declared key then
  // reads as missing.
  if (!obj_->is_object()) return nullptr;
  auto it = obj_->find(std::string(key.key));
  if (it == obj_->end() || it->is_null()) return nullptr;
  return &*it;
}

// read_args has checked every declared key, so a required read finds its value of its kind.
std::string Args::text(const Arg& key) const { return find(key, ArgType::text, true)->get<std::string>(); }
std::optional<std::string> Args::opt_text(const Arg& key) const {
  auto* v = find(key, ArgType::text, false);
  return v ? std::optional(v->get<std::string>()) : std::nullopt;
}
bool Args::boolean(const Arg& key) const { return find(key, ArgType::boolean, true)->get<bool>(); }
std::optional<bool> Args::opt_bool(const Arg& key) const {
  auto* v = find(key, ArgType::boolean, false);
  return v ? std::optional(v->get<bool>()) : std::nullopt;
}
std::uint64_t Args::whole(const Arg& key) const { return find(key, ArgType::whole, true)->get<std::uint64_t>(); }
std::optional<std::uint64_t> Args::opt_whole(const Arg& key) const {
  auto* v = find(key, ArgType::whole, false);
  return v ? std::optional(v->get<std::uint64_t>()) : std::nullopt;
}
// Integers pass the number check as well and are converted here; beyond 2^53 a double can no
// longer hold each one exactly.
double Args::number(const Arg& key) const { return find(key, ArgType::number, true)->get<double>(); }
std::vector<std::uint8_t> Args::bytes(const Arg& key) const {
  const auto& v = *find(key, ArgType::bytes, true);
  std::vector<std::uint8_t> out;
  out.reserve(v.size());
  // check_type has limited each item to 0 to 255, so the narrowing cast loses nothing.
  for (const auto& b : v) out.push_back(static_cast<std::uint8_t>(b.get<unsigned>()));
  return out;
}
std::optional<std::vector<std::string>> Args::opt_texts(const Arg& key) const {
  auto* v = find(key, ArgType::texts, false);
  return v ? std::optional(v->get<std::vector<std::string>>()) : std::nullopt;
}
const json& Args::raw(const Arg& key) const {
  // Static because a reference is returned. In the other case the reference points into the call's
  // own arguments, so it must not outlive them.
  static const json null_value;
  auto* v = find(key, std::nullopt, false);
  return v ? *v : null_value;
}

// The handler pointer is called without a null test, so a row that has none must be turned away
// before this point.
Result run_handler(const Command& c, const Args& args, const Caller& caller) {
  try {
    return c.handler(args, caller);
  } catch (const ArgFault& f) {
    debug_log::log("[commands] " + f.text);
    return std::unexpected(f.text);
  }
}

// A fault comes back as a filled optional holding an error, which makes it the call's answer. An
// empty optional comes only from the peek itself, when it has nothing to answer from.
std::optional<Result> run_peek(const Command& c, const Args& args, const Caller& caller) {
  try {
    return c.peek(args, caller);
  } catch (const ArgFault& f) {
    debug_log::log("[commands] " + f.text);
    return std::unexpected(f.text);
  }
}

std::expected<void, std::string> run_before_check(const Command& c, const Args& args) {
  // A row without this hook counts as passed.
  if (!c.before_check) return {};
  try {
    c.before_check(args);
    return {};
  } catch (const ArgFault& f) {
    debug_log::log("[commands] " + f.text);
    return std::unexpected(f.text);
  }
}

// ---- the table, by name, and the checks before a body runs ------------------------------------------------


const Command* find(std::string_view name) {
  // Built once, on the first lookup. The keys and pointers refer into table(), so its rows must
  // neither move nor change afterwards. emplace keeps the first entry, so with a duplicate name
  // the later row is never found.
  static const auto index = [] {
    std::unordered_map<std::string_view, const Command*> m;
    for (const auto& c : table()) m.emplace(c.name, &c);
    return m;
  }();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

std::expected<void, std::string> check_window(const Command& c, const Caller& caller) {
  switch (c.access) {
    case Access::labels:
      return ensure_window_access(caller, c.labels);
    case Access::copilot_family:
      return ensure_copilot_window_access(caller);
    case Access::main_then_copilot: {
      static constexpr std::string_view main_label[] = {"main"};
      // Each failed check logs its own line. "main" logs nothing, "copilot-2" is let in but leaves
      // one blocked line from this first check, and a window outside both leaves two.
      if (ensure_window_access(caller, main_label)) return {};
      return ensure_copilot_window_access(caller);
    }
  }
  // Reached only if `access` holds a value outside the enum; the call is then refused.
  return std::unexpected(std::string(WINDOW_REFUSED));
}

// Only Refusal::error makes the call fail. The other kinds are successful results that drop the
// error text, so the page can't tell them from a real null, false or empty answer.
Result refused_answer(const Command& c, std::string error) {
  switch (c.refusal) {
    case Refusal::error: return std::unexpected(std::move(error));
    case Refusal::null: return json(nullptr);
    case Refusal::false_value: return json(false);
    case Refusal::empty_array: return json::array();
    case Refusal::empty_object: return json::object();
  }
  return std::unexpected(std::move(error));
}

std::string unavailable_text(std::string_view name) {
  return fmt::format("The command {} is not available in this build yet.", name);
}

// Keys the row does not declare are not reported here; Args::find refuses them if a body tries to
// read one.
std::expected<void, std::string> read_args(const Command& command, const json& args) {
  if (!args.is_object() && !args.is_null()) {
    return std::unexpected(
        fmt::format("invalid arguments for command {}: the arguments must be a record, got {}", command.name,
                    json_kind(args)));
  }
  for (const auto& arg : command.args) {
    const json* v = nullptr;
    if (args.is_object()) {
      auto it = args.find(std::string(arg.key));
      if (it != args.end()) v = &*it;
    }
    if (!v || v->is_null()) {
      if (arg.optional) continue;
      // A required key sent as null is not "missing": it goes on to check_type, which answers, for
      // a text, "must be a text, got null".
      if (!v) {
        return std::unexpected(
            fmt::format("invalid arguments for command {}: missing required key {}", command.name, arg.key));
      }
    }
    // `v` is set by now, since a missing key has either been skipped as optional or returned as an
    // error.
    if (auto why = check_type(arg, *v)) {
      return std::unexpected(fmt::format("invalid arguments for command {}: key {} {}", command.name, arg.key, *why));
    }
  }
  return {};
}

}  // namespace commands
