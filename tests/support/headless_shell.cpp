/*
 * Plays the desktop shell in memory, so that code which opens windows and trays can be tested
 * without a display. Window and tray operations log themselves in calls_, then apply a failure
 * scripted with fail_next, then change the stored state, which tests read back as copies. All
 * state except the thread-local main-thread flag is guarded by mu_, which is not recursive; hooks,
 * menu handlers and posted functions therefore run with the lock released, so they can call the
 * shell again.
 */
#include "support/headless_shell.hpp"

#include <algorithm>

namespace testing_support {
namespace {
// Per thread, so a function run by post_main on one thread does not make another thread look like
// the main one.
thread_local bool on_main = false;

std::expected<void, std::string> missing(std::string_view label) {
  return std::unexpected("window not found: " + std::string(label));
}
}  // namespace

// Installs the address of this object, so it has to stay alive while code under test reaches the
// shell; the destructor takes it out again.
HeadlessShell::HeadlessShell() { shell::install(this); }
HeadlessShell::~HeadlessShell() { shell::install(nullptr); }

// Nothing is delivered: the event is only stored, with "*" in place of a window label to tell a
// broadcast from emit_to.
void HeadlessShell::emit(std::string_view event, const nlohmann::json& payload) {
  std::lock_guard lock(mu_);
  events_.push_back({"*", std::string(event), payload});
}

void HeadlessShell::emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) {
  std::lock_guard lock(mu_);
  events_.push_back({std::string(label), std::string(event), payload});
}

// There is no queue: fn runs at once on the calling thread and has finished when this returns. The
// lock covers only the counter, since fn may well call methods that take mu_.
void HeadlessShell::post_main(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    ++main_runs_;
  }
  // The old value is restored rather than false, so after a nested post_main the outer function
  // still counts as being on the main thread.
  bool was = on_main;
  on_main = true;
  fn();
  on_main = was;
}

bool HeadlessShell::on_main_thread() const { return on_main; }

// A copy, so it doesn't follow later changes; ask again after each operation.
std::optional<shell::WindowInfo> HeadlessShell::window(std::string_view label) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

// The caller holds mu_. The key with a label is tried before the bare one: with both "show main"
// and "show" scripted, showing main uses up the first and leaves the second for the next show. A
// failure is erased when taken, so it strikes once.
std::optional<std::string> HeadlessShell::take_failure(std::string_view op, std::string_view label) {
  for (auto key : {std::string(op) + " " + std::string(label), std::string(op)}) {
    auto it = failures_.find(key);
    if (it != failures_.end()) {
      auto text = it->second;
      failures_.erase(it);
      return text;
    }
  }
  return std::nullopt;
}

// Logs the call, applies a scripted failure, finds the window and runs body on it.
#define ZDV_WITH_WINDOW(op, label, ...)                                           \
  std::lock_guard lock(mu_);                                                       \
  calls_.push_back(std::string(op) + " " + std::string(label));                    \
  if (auto f = take_failure(op, label)) return std::unexpected(*f);                \
  auto it = windows_.find(label);                                                  \
  if (it == windows_.end()) return missing(label);                                 \
  [[maybe_unused]] auto& w = it->second;                                           \
  __VA_ARGS__;                                                                     \
  return {};

// The macro logs before it looks for a failure or the window, so calls() lists attempts that
// failed too. It holds mu_ to the end of the method, so a body must not call other public methods
// of this class.
std::expected<void, std::string> HeadlessShell::show_window(std::string_view label) {
  ZDV_WITH_WINDOW("show", label, w.visible = true)
}
// A hidden window can't keep the focus, so both flags go together.
std::expected<void, std::string> HeadlessShell::hide_window(std::string_view label) {
  ZDV_WITH_WINDOW("hide", label, (w.visible = false, w.focused = false))
}
std::expected<void, std::string> HeadlessShell::set_window_position(std::string_view label, int x, int y) {
  ZDV_WITH_WINDOW("set_window_position", label, (w.x = x, w.y = y))
}
// Outer and inner size are set alike: windows here have no frame.
std::expected<void, std::string> HeadlessShell::set_window_size(std::string_view label, int width, int height) {
  ZDV_WITH_WINDOW("set_window_size", label,
                  (w.width = width, w.height = height, w.outer_width = width, w.outer_height = height))
}
// At most one window has the focus after this: the loop clears all of them, the target included,
// and only then is the target set.
std::expected<void, std::string> HeadlessShell::focus_window(std::string_view label) {
  ZDV_WITH_WINDOW("focus", label, {
    for (auto& [_, other] : windows_) other.focused = false;
    w.focused = true;
  })
}
// Only the minimized flag changes. minimize() took the focus away, and getting it back needs a
// focus_window call.
std::expected<void, std::string> HeadlessShell::unminimize_window(std::string_view label) {
  ZDV_WITH_WINDOW("unminimize", label, w.minimized = false)
}
// Changes the same flag as show_window; a test tells the two apart by the name in calls().
std::expected<void, std::string> HeadlessShell::show_without_focus(std::string_view label) {
  ZDV_WITH_WINDOW("show_without_focus", label, w.visible = true)
}
// Only grows, each side on its own: a 300 × 200 window given a minimum of 400 × 150 becomes 400 ×
// 200.
std::expected<void, std::string> HeadlessShell::set_min_size(std::string_view label, int width, int height) {
  ZDV_WITH_WINDOW("set_min_size", label, {
    min_sizes_[std::string(label)] = {width, height};
    if (w.width < width) w.width = w.outer_width = width;
    if (w.height < height) w.height = w.outer_height = height;
  })
}
std::expected<void, std::string> HeadlessShell::center_window(std::string_view label) {
  // the one screen of a test is 1280 × 1024
  ZDV_WITH_WINDOW("center", label, (w.x = (1280 - w.width) / 2, w.y = (1024 - w.height) / 2))
}
// Writes the same x and y as set_window_position, so logical and physical coordinates are one and
// the same here.
std::expected<void, std::string> HeadlessShell::set_window_position_physical(std::string_view label, int x, int y) {
  ZDV_WITH_WINDOW("set_window_position_physical", label, (w.x = x, w.y = y))
}
// Changes nothing yet; request_close looks the label up when the close comes.
std::expected<void, std::string> HeadlessShell::hide_on_close(std::string_view label) {
  ZDV_WITH_WINDOW("hide_on_close", label, hide_on_close_.insert(std::string(label)))
}
std::expected<void, std::string> HeadlessShell::destroy_window(std::string_view label) {
  // Erasing the window ends the life of it and w, so the statements after it work from label
  // alone.
  ZDV_WITH_WINDOW("destroy", label, {
    windows_.erase(it);
    specs_.erase(std::string(label));
    min_sizes_.erase(std::string(label));
    hide_on_close_.erase(std::string(label));
  })
}
#undef ZDV_WITH_WINDOW

// Replaces an earlier hook; an empty function turns it off.
void HeadlessShell::on_create_window(std::function<void(const shell::WindowSpec&)> hook) {
  std::lock_guard lock(mu_);
  create_hook_ = std::move(hook);
}

// Three outcomes: an error for a scripted failure or unknown window, an empty optional when the
// window lies on no monitor, or else the monitor. Queries are not logged in calls().
std::expected<std::optional<shell::MonitorInfo>, std::string> HeadlessShell::monitor_of(std::string_view label) const {
  std::lock_guard lock(mu_);
  if (monitor_failure_) return std::unexpected(*monitor_failure_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(missing(label).error());
  const auto& w = it->second;
  // The result is an index into monitors_, so it must be used while the same lock is still held.
  const auto under = shell::monitor_under(w.x, w.y, w.width, w.height, monitors_);
  return under ? std::optional<shell::MonitorInfo>{monitors_[*under]} : std::nullopt;
}

// The first monitor of the list counts as the primary one, so the order given to set_monitors
// matters.
std::expected<std::optional<shell::MonitorInfo>, std::string> HeadlessShell::primary_monitor() const {
  std::lock_guard lock(mu_);
  if (monitor_failure_) return std::unexpected(*monitor_failure_);
  return monitors_.empty() ? std::nullopt : std::optional<shell::MonitorInfo>{monitors_.front()};
}

void HeadlessShell::set_monitors(std::vector<shell::MonitorInfo> monitors) {
  std::lock_guard lock(mu_);
  monitors_ = std::move(monitors);
}

// Unlike fail_next this stays in force for both monitor queries until it is called with nullopt.
void HeadlessShell::fail_monitor_query(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  monitor_failure_ = std::move(error);
}

// The hook runs first, before the logging and the checks, so it also sees a creation that then
// fails, and shell calls it makes stand before the "create_window" entry in calls().
std::expected<void, std::string> HeadlessShell::create_window(const shell::WindowSpec& spec) {
  std::function<void(const shell::WindowSpec&)> hook;
  {
    std::lock_guard lock(mu_);
    hook = create_hook_;
  }
  if (hook) hook(spec);  // outside the lock: it may call the shell itself
  std::lock_guard lock(mu_);
  calls_.push_back("create_window " + spec.label);
  if (auto f = take_failure("create_window", spec.label)) return std::unexpected(*f);
  // A second window with the same label is refused and the existing one stays as it was.
  if (windows_.contains(spec.label)) return std::unexpected("a window labelled " + spec.label + " already exists");
  shell::WindowInfo w;
  w.label = spec.label;
  w.width = w.outer_width = spec.width;
  w.height = w.outer_height = spec.height;
  if (spec.center) {
    w.x = (1280 - spec.width) / 2;
    w.y = (1024 - spec.height) / 2;
  }
  // An explicit coordinate beats centring, each axis on its own: with center and only x given, y
  // stays centred.
  if (spec.x) w.x = *spec.x;
  if (spec.y) w.y = *spec.y;
  w.visible = spec.visible;
  // A window created hidden never starts with the focus, whatever the spec asks.
  w.focused = spec.visible && spec.focus && spec.focusable;
  windows_[spec.label] = w;
  specs_[spec.label] = spec;
  // A minimum is recorded only when both sides are given; with one side alone min_size() has
  // nothing to report.
  if (spec.min_width && spec.min_height) min_sizes_[spec.label] = {*spec.min_width, *spec.min_height};
  return {};
}

std::expected<void, std::string> HeadlessShell::create_tray(shell::TraySpec spec) {
  std::lock_guard lock(mu_);
  calls_.push_back("create_tray " + spec.id);
  if (auto f = take_failure("create_tray", spec.id)) return std::unexpected(*f);
  HeadlessTray t;
  t.icon = spec.icon;
  t.tooltip = spec.tooltip;
  for (const auto& item : spec.menu) {
    // Separators have no text to change, so set_tray_item_text can't find them.
    if (!item.separator()) t.item_texts[item.id] = item.text;
  }
  t.spec = std::move(spec);
  // The id is copied out first because t, which holds it, is moved away in the next statement. A
  // tray with the same id is replaced.
  auto id = t.spec.id;
  trays_[id] = std::move(t);
  return {};
}

bool HeadlessShell::has_tray(std::string_view id) const {
  std::lock_guard lock(mu_);
  return trays_.contains(id);
}

// The tray counterpart of the window macro, with the same order: log, scripted failure, lookup,
// body. The op string, such as "tray_icon", is what fail_next and calls() use, not the method's
// name.
#define ZDV_WITH_TRAY(op, id, ...)                                     \
  std::lock_guard lock(mu_);                                            \
  calls_.push_back(std::string(op) + " " + std::string(id));            \
  if (auto f = take_failure(op, id)) return std::unexpected(*f);        \
  auto it = trays_.find(id);                                            \
  if (it == trays_.end()) return std::unexpected("tray not found: " + std::string(id)); \
  auto& t = it->second;                                                 \
  __VA_ARGS__;                                                                 \
  return {};

std::expected<void, std::string> HeadlessShell::set_tray_icon(std::string_view id, const os::Image& icon) {
  ZDV_WITH_TRAY("tray_icon", id, t.icon = icon)
}
std::expected<void, std::string> HeadlessShell::set_tray_tooltip(std::string_view id, std::string_view text) {
  ZDV_WITH_TRAY("tray_tooltip", id, t.tooltip = std::string(text))
}
std::expected<void, std::string> HeadlessShell::set_tray_item_text(std::string_view id, std::string_view item,
                                                                   std::string_view text) {
  // The item is added to the entry just logged, giving "tray_item", the tray id and the item. It
  // comes after the failure check, so a scripted failure is keyed by tray id only and its log
  // entry lacks the item.
  ZDV_WITH_TRAY("tray_item", id, {
    calls_.back() += " " + std::string(item);
    auto found = t.item_texts.find(item);
    if (found == t.item_texts.end()) return std::unexpected("menu item not found: " + std::string(item));
    found->second = std::string(text);
  })
}
#undef ZDV_WITH_TRAY

// Only records the code, so the test process goes on and can check it with exit_code().
void HeadlessShell::exit(int code) {
  std::lock_guard lock(mu_);
  calls_.push_back("exit " + std::to_string(code));
  exit_code_ = code;
}

// Puts a window in place as a starting state: no log entry, hook or scripted failure, and no spec,
// so spec() finds nothing for it. An outer size left at 0 is taken from the inner one.
void HeadlessShell::add_window(shell::WindowInfo info) {
  std::lock_guard lock(mu_);
  auto label = info.label;
  if (info.outer_width == 0) info.outer_width = info.width;
  if (info.outer_height == 0) info.outer_height = info.height;
  windows_[label] = std::move(info);
}

std::vector<EmittedEvent> HeadlessShell::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

// Finds broadcasts and targeted events alike, in the order they were emitted; the label in each
// tells which it was.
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

std::vector<std::string> HeadlessShell::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::optional<shell::WindowSpec> HeadlessShell::spec(std::string_view label) const {
  std::lock_guard lock(mu_);
  auto it = specs_.find(label);
  if (it == specs_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::pair<int, int>> HeadlessShell::min_size(std::string_view label) const {
  std::lock_guard lock(mu_);
  auto it = min_sizes_.find(label);
  if (it == min_sizes_.end()) return std::nullopt;
  return it->second;
}

// In the copy, icon, tooltip and item_texts follow the setters, while spec stays as it was given
// to create_tray.
std::optional<HeadlessTray> HeadlessShell::tray(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return std::nullopt;
  return it->second;
}

std::optional<int> HeadlessShell::exit_code() const {
  std::lock_guard lock(mu_);
  return exit_code_;
}

// Acts as the user closing the window, so it leaves no trace in calls(). With hide_on_close set
// the window survives, hidden and without focus, and can be shown again; an unknown label is
// ignored.
void HeadlessShell::request_close(std::string_view label) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  if (hide_on_close_.contains(label)) {
    it->second.visible = false;
    it->second.focused = false;
  } else {
    windows_.erase(it);
  }
}

// The visible flag stays set: minimized and hidden are separate states.
void HeadlessShell::minimize(std::string_view label) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it != windows_.end()) {
    it->second.minimized = true;
    it->second.focused = false;
  }
}

void HeadlessShell::click_tray_item(std::string_view tray_id, std::string_view item) {
  std::function<void(std::string_view)> handler;
  {
    std::lock_guard lock(mu_);
    auto it = trays_.find(tray_id);
    if (it == trays_.end()) return;
    // Copied so that it can run after the lock is gone; the handler may change the tray's texts or
    // even replace the tray.
    handler = it->second.spec.on_menu;
  }
  // Goes through post_main, so on_main_thread() is true inside the handler and the click counts in
  // main_thread_runs(). The item id is passed on without a look at the menu.
  if (handler) post_main([&] { handler(item); });
}

// op is either a bare operation ("show") or one with its label ("show main"). One failure waits
// per key: scripting the same key again before it is used replaces the text.
void HeadlessShell::fail_next(std::string op, std::string error) {
  std::lock_guard lock(mu_);
  failures_[std::move(op)] = std::move(error);
}

}  // namespace testing_support
