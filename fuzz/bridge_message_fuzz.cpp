// A message a page posts on the bridge, as the shell reads it: the message itself, the event script its
// arguments could be put into, the permission check, and for a plugin command the plugin's own reading of
// its arguments, the window plugin's included (its number, colour and edge arguments, read apart from the
// toolkit). The context only records; the platform is the in-memory backend. Nothing may throw (a throw
// on the main thread ends the program), numbers are whole points in range, colours fractions from 0 to 1.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/bridge.hpp"
#include "shell/permissions.hpp"
#include "shell/plugins.hpp"
#include "support/os_memory.hpp"

namespace plugins = shell::plugins;
using command_types::json;

namespace {

void check_int(const json& args, const char* key) {
  const auto got = plugins::int_arg(args, key);
  auto it = args.find(key);
  if (it == args.end() || !it->is_number()) {
    if (got) std::abort();
    return;
  }
  const double rounded = std::round(it->get<double>());
  const bool fits = rounded >= std::numeric_limits<int>::min() && rounded <= std::numeric_limits<int>::max();
  if (got.has_value() != fits || (got && *got != rounded)) std::abort();
}

class Recorder final : public plugins::Context {
 public:
  std::string_view label() const override { return "main"; }
  void listen(std::string_view, std::int64_t) override {}
  void unlisten(std::string_view, std::int64_t) override {}
  void emit(std::string_view, const json& payload) override { (void)shell::bridge::payload_text(payload); }
  void emit_to(std::string_view, std::string_view, const json& payload) override {
    (void)shell::bridge::payload_text(payload);
  }
  // The arguments as the GTK shell's window plugin reads them.
  command_types::Result window_op(std::string_view command, const json& args) override {
    check_int(args, "x");
    check_int(args, "y");
    check_int(args, "width");
    check_int(args, "height");
    if (auto c = plugins::color_components(args)) {
      for (double part : {c->red, c->green, c->blue, c->alpha})
        if (!(part >= 0 && part <= 1)) std::abort();
    }
    if (command == "start_resize_dragging") (void)plugins::resize_edge(args);
    if (auto it = args.find("theme"); it != args.end() && it->is_string()) (void)it->get<std::string>();
    return json(nullptr);
  }
  void exit(int) override {}
  std::expected<void, std::string> restart() override { return std::unexpected(std::string("not here")); }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  os::install_memory_backend();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = shell::bridge::read_message(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!message) return 0;
  if (message->cmd.empty() || !message->args.is_object()) std::abort();

  // the arguments as an event's payload: a script that cannot be broken out of
  const std::string payload = shell::bridge::payload_text(message->args);
  if (json::parse(payload) != message->args) std::abort();
  const std::string script = shell::bridge::dispatch_script(message->cmd, payload);
  if (script.find('\n') != std::string::npos || !script.ends_with(");")) std::abort();

  auto plugin = shell::permissions::split_plugin_command(message->cmd);
  const shell::permissions::Caller caller{.window = "main", .webview = "main", .page_url = "zandorvine://localhost/"};
  (void)shell::permissions::check_command(message->cmd, caller);
  if (!plugin) return 0;
  Recorder context;
  (void)plugins::run(context, plugin->plugin, plugin->command, message->args);
  return 0;
}
