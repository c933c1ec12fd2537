#include "support/headless_shell.hpp"

namespace testing_support {
namespace {
thread_local bool on_main = false;
}

HeadlessShell::HeadlessShell() { shell::install(this); }
HeadlessShell::~HeadlessShell() { shell::install(nullptr); }

void HeadlessShell::emit(std::string_view event, const nlohmann::json& payload) {
  std::lock_guard lock(mu_);
  events_.push_back({"*", std::string(event), payload});
}

void HeadlessShell::emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) {
  std::lock_guard lock(mu_);
  events_.push_back({std::string(label), std::string(event), payload});
}

void HeadlessShell::post_main(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    ++main_runs_;
  }
  bool was = on_main;
  on_main = true;
  fn();
  on_main = was;
}

bool HeadlessShell::on_main_thread() const { return on_main; }

std::optional<shell::WindowInfo> HeadlessShell::window(std::string_view label) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

#define ZDV_WITH_WINDOW(label, body)                                                         \
  std::lock_guard lock(mu_);                                                                 \
  auto it = windows_.find(label);                                                            \
  if (it == windows_.end()) return std::unexpected("window not found: " + std::string(label)); \
  auto& w = it->second;                                                                      \
  body;                                                                                      \
  return {};

std::expected<void, std::string> HeadlessShell::show_window(std::string_view label) {
  ZDV_WITH_WINDOW(label, w.visible = true)
}
std::expected<void, std::string> HeadlessShell::hide_window(std::string_view label) {
  ZDV_WITH_WINDOW(label, w.visible = false)
}
std::expected<void, std::string> HeadlessShell::set_window_position(std::string_view label, int x, int y) {
  ZDV_WITH_WINDOW(label, (w.x = x, w.y = y))
}
std::expected<void, std::string> HeadlessShell::set_window_size(std::string_view label, int width, int height) {
  ZDV_WITH_WINDOW(label, (w.width = width, w.height = height))
}
#undef ZDV_WITH_WINDOW

void HeadlessShell::add_window(shell::WindowInfo info) {
  std::lock_guard lock(mu_);
  auto label = info.label;
  windows_[label] = std::move(info);
}

std::vector<EmittedEvent> HeadlessShell::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<EmittedEvent> HeadlessShell::events_named(std::string_view event) const {
  std::lock_guard lock(mu_);
  std::vector<EmittedEvent> out;
  for (const auto& e : events_) {
    if (e.event == event) out.push_back(e);
  }
  return out;
}

int HeadlessShell::main_thread_runs() const {
  std::lock_guard lock(mu_);
  return main_runs_;
}

}  // namespace testing_support
