#include "shell/shell.hpp"

#include <atomic>

namespace shell {
namespace {

class DetachedHost final : public Host {
 public:
  void emit(std::string_view, const nlohmann::json&) override {}
  void emit_to(std::string_view, std::string_view, const nlohmann::json&) override {}
  void post_main(std::function<void()> fn) override { fn(); }
  bool on_main_thread() const override { return true; }
  std::optional<WindowInfo> window(std::string_view) const override { return std::nullopt; }
  std::expected<void, std::string> show_window(std::string_view label) override { return missing(label); }
  std::expected<void, std::string> hide_window(std::string_view label) override { return missing(label); }
  std::expected<void, std::string> set_window_position(std::string_view label, int, int) override {
    return missing(label);
  }
  std::expected<void, std::string> set_window_size(std::string_view label, int, int) override {
    return missing(label);
  }

 private:
  static std::expected<void, std::string> missing(std::string_view label) {
    return std::unexpected("window not found: " + std::string(label));
  }
};

DetachedHost detached;
std::atomic<Host*> current{&detached};

}  // namespace

void install(Host* h) { current.store(h ? h : &detached, std::memory_order_release); }
Host& host() { return *current.load(std::memory_order_acquire); }

}  // namespace shell
