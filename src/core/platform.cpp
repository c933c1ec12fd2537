/*
 * Keeps capture starts and update installs apart through one process-wide gate, and builds the
 * JSON for permissions and capabilities. A start keeps the gate's mutex in its CaptureHold and
 * should take an ActivityHold before letting go: an install checks the activity count under the
 * same mutex, so it either waits for the start or sees its activity. The installing flag outlasts
 * the mutex and turns starts away until the install is ended.
 */
#include "core/platform.hpp"

#include <exception>

#include "core/macos.hpp"

namespace platform {
namespace {
// The process-wide gate, reached through the functions below.
Gate UPDATE_GATE;
}  // namespace

CaptureHold::CaptureHold(Gate& gate, std::unique_lock<std::mutex> lock)
    : gate_(&gate), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}

CaptureHold::~CaptureHold() {
  // Compared with the count at construction, so a hold made during an earlier unwinding does not
  // break the gate by itself. A moved-from hold owns no lock and is passed over; otherwise mu_ is
  // still locked here, as lock_ is destroyed after this body.
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) gate_->broken_ = true;
}

ActivityHold& ActivityHold::operator=(ActivityHold&& other) noexcept {
  if (this != &other) {
    // The activity held so far is given back first, or its count would never drop.
    release();
    gate_ = std::exchange(other.gate_, nullptr);
  }
  return *this;
}

void ActivityHold::release() {
  // Emptying gate_ first makes a second release, or the destructor after one, do nothing: each
  // hold is subtracted once.
  if (auto* gate = std::exchange(gate_, nullptr)) gate->activities_.fetch_sub(1);
}

ActivityHold Gate::hold_activity() {
  activities_.fetch_add(1);
  return ActivityHold(*this);
}

bool Gate::active() const { return activities_.load() > 0; }

std::expected<CaptureHold, std::string> Gate::begin_capture() {
  std::unique_lock lock(mu_);
  if (broken_) return std::unexpected(std::string(GATE_BROKEN));
  if (installing_) return std::unexpected(std::string(UPDATE_IN_PROGRESS));
  // The lock moves into the hold, so the gate stays locked after the return; the refusals above
  // unlock it.
  return CaptureHold(*this, std::move(lock));
}

std::expected<void, std::string> Gate::begin_update_install() {
  std::lock_guard lock(mu_);
  if (broken_) return std::unexpected(std::string(GATE_BROKEN));
  if (installing_ || active()) return std::unexpected(std::string(FINISH_ACTIVITY_FIRST));
  installing_ = true;
  return {};
}

std::expected<void, std::string> Gate::end_update_install() {
  std::lock_guard lock(mu_);
  if (broken_) return std::unexpected(std::string(GATE_BROKEN));
  installing_ = false;
  return {};
}

bool Gate::installing() {
  // Waits while a CaptureHold is alive, so the thread that keeps one must not call this.
  std::lock_guard lock(mu_);
  return installing_;
}

std::expected<CaptureHold, std::string> begin_capture() { return UPDATE_GATE.begin_capture(); }
ActivityHold hold_activity() { return UPDATE_GATE.hold_activity(); }
std::expected<void, std::string> begin_update_install() { return UPDATE_GATE.begin_update_install(); }
std::expected<void, std::string> end_update_install() { return UPDATE_GATE.end_update_install(); }
bool update_installing() { return UPDATE_GATE.installing(); }

bool get_capture_activity() { return UPDATE_GATE.active(); }

nlohmann::ordered_json permissions_json(const os::PermissionState& state) {
  nlohmann::ordered_json j;
  j["microphone"] = os::to_text(state.microphone);
  j["screen"] = os::to_text(state.screen);
  j["accessibility"] = os::to_text(state.accessibility);
  // only where the microphone is unusable for another cause than a permission: the page says that cause
  // and offers no "Allow access"
  if (state.microphone_problem != os::MicrophoneProblem::none)
    j["microphone_problem"] = os::to_text(state.microphone_problem);
  return j;
}

nlohmann::ordered_json capabilities_json(const PlatformCapabilities& caps) {
  nlohmann::ordered_json j;
  j["os"] = caps.os;
  j["system_audio"] = caps.system_audio;
  j["stealth_mode"] = caps.stealth_mode;
  j["default_dictation_hotkey"] = caps.default_dictation_hotkey;
  j["answer_hotkey"] = caps.answer_hotkey;
  // Without a keyring application the key is still present, as null.
  j["keyring_app"] = caps.keyring_app ? nlohmann::ordered_json(*caps.keyring_app) : nlohmann::ordered_json();
  return j;
}

nlohmann::ordered_json get_permission_status() { return permissions_json(macos::permission_status()); }

std::expected<void, std::string> request_permission(std::string_view kind) { return macos::request_permission(kind); }

std::expected<void, std::string> open_privacy_settings() { return macos::open_settings(macos::PANE_MICROPHONE); }

nlohmann::ordered_json get_platform_capabilities() {
  PlatformCapabilities caps;
  caps.keyring_app = os::backend().secrets.manager_name();
  return capabilities_json(caps);
}

}  // namespace platform
