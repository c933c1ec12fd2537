// Launch at login as an XDG autostart entry: the desktop session starts every .desktop file in
// $XDG_CONFIG_HOME/autostart. The entry starts this executable, with no extra arguments.

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "os/linux.hpp"
#include "core/paths.hpp"

namespace os {
namespace {

std::optional<std::filesystem::path> autostart_file() {
  std::filesystem::path base;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') {
    base = x;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".config";
  } else {
    return std::nullopt;
  }
  return base / "autostart" / "zandorvine.desktop";
}

// The Exec value: the program quoted as the desktop entry format asks (", `, $ and \ escaped inside
// the quotes, then every \ doubled as the value's own escape, % written %%).
std::string exec_value(const std::string& program) {
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "%%";
    else if (c == '\n' || c == '\r') out += ' ';
    else out += c;
  }
  return out;
}

class XdgAutostart final : public Autostart {
 public:
  std::expected<bool, std::string> is_enabled() override {
    auto file = autostart_file();
    if (!file) return std::unexpected(std::string("the home folder is unknown"));
    std::ifstream in(*file);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
      if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
    }
    return true;
  }

  std::expected<void, std::string> enable() override {
    auto file = autostart_file();
    if (!file) return std::unexpected(std::string("the home folder is unknown"));
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected("the program's own path is unknown: " + ec.message());
    std::filesystem::create_directories(file->parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", file->parent_path().string(), ec.message()));
    std::string entry = fmt::format(
        "[Desktop Entry]\nType=Application\nName=Zandorvine\nExec={}\nTerminal=false\nNoDisplay=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        exec_value(exe.string()));
    return paths::write_file_atomic(*file, entry);
  }

  std::expected<void, std::string> disable() override {
    auto file = autostart_file();
    if (!file) return std::unexpected(std::string("the home folder is unknown"));
    std::error_code ec;
    std::filesystem::remove(*file, ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", file->string(), ec.message()));
    return {};
  }
};

}  // namespace

std::unique_ptr<Autostart> make_xdg_autostart() { return std::make_unique<XdgAutostart>(); }

}  // namespace os
