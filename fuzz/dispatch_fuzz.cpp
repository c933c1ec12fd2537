// The command dispatcher as a page reaches it: any command of the table (or any name), from any window
// label, with any arguments. The shell is a quiet stand-in that keeps nothing, the platform the
// in-memory backend, and the home folder a private temporary one: a run never touches the user's files.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "lib.hpp"
#include "shell/shell.hpp"
#include "support/os_memory.hpp"

namespace {

class QuietShell final : public shell::Host {
 public:
  void emit(std::string_view, const nlohmann::json&) override {}
  void emit_to(std::string_view, std::string_view, const nlohmann::json&) override {}
  void post_main(std::function<void()> fn) override {
    // main-thread work runs inline on the caller, flagged as the main thread meanwhile
    const bool was = main_;
    main_ = true;
    fn();
    main_ = was;
  }
  bool on_main_thread() const override { return main_; }
  std::optional<shell::WindowInfo> window(std::string_view label) const override {
    shell::WindowInfo info;
    info.label = std::string(label);
    info.width = 800;
    info.height = 600;
    return info;
  }
  std::expected<void, std::string> show_window(std::string_view) override { return {}; }
  std::expected<void, std::string> hide_window(std::string_view) override { return {}; }
  std::expected<void, std::string> set_window_position(std::string_view, int, int) override { return {}; }
  std::expected<void, std::string> set_window_size(std::string_view, int, int) override { return {}; }
  std::expected<void, std::string> create_window(const shell::WindowSpec&) override { return {}; }
  std::expected<void, std::string> hide_on_close(std::string_view) override { return {}; }
  std::expected<void, std::string> focus_window(std::string_view) override { return {}; }
  std::expected<void, std::string> unminimize_window(std::string_view) override { return {}; }
  std::expected<void, std::string> show_without_focus(std::string_view) override { return {}; }
  std::expected<void, std::string> set_min_size(std::string_view, int, int) override { return {}; }
  std::expected<void, std::string> center_window(std::string_view) override { return {}; }
  std::expected<void, std::string> destroy_window(std::string_view) override { return {}; }
  std::expected<void, std::string> create_tray(shell::TraySpec) override { return {}; }
  bool has_tray(std::string_view) const override { return true; }
  std::expected<void, std::string> set_tray_icon(std::string_view, const os::Image&) override { return {}; }
  std::expected<void, std::string> set_tray_tooltip(std::string_view, std::string_view) override { return {}; }
  std::expected<void, std::string> set_tray_item_text(std::string_view, std::string_view, std::string_view) override {
    return {};
  }
  void exit(int) override {}

 private:
  static inline thread_local bool main_ = false;
};

std::string home;

void remove_home() {
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zdv-fuzz-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  home = tmpl;
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
  std::atexit(remove_home);
  static QuietShell quiet;
  shell::install(&quiet);
  os::install_memory_backend();
  return 0;
}

// Input: one byte choosing the command (past the table's end: the name is the first line), the window
// label up to the next line break, then the arguments as JSON (what does not parse is sent as a string).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto& table = commands::table();
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  auto line = [&rest] {
    auto nl = rest.find('\n');
    std::string_view l = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    return std::string(l);
  };
  std::string name = data[0] < table.size() ? std::string(table[data[0]].name) : line();
  std::string label = line();
  auto args = lib::json::parse(rest, nullptr, false);
  if (args.is_discarded()) args = std::string(rest);
  (void)lib::call(name, std::move(args), {std::move(label)});
  return 0;
}
