#pragma once
// The capture and update gate: starting a capture (or a meeting transcription) and installing an update
// exclude each other. Also the permission state and the platform's capabilities that the pages ask for.
//
// Two holds: begin_capture() locks the gate for the length of a start (an install waits for it), and
// hold_activity() counts an activity for as long as it runs (an install is refused while any is held).
// Whatever captures takes an activity hold; the gate never needs to know who.

#include <atomic>
#include <expected>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "os/os.hpp"

namespace platform {

inline constexpr std::string_view UPDATE_IN_PROGRESS = "An update is being installed. Retry after it finishes.";
inline constexpr std::string_view FINISH_ACTIVITY_FIRST =
    "Finish recording, interview, or meeting processing before installing or restarting.";
inline constexpr std::string_view GATE_BROKEN = "Update state unavailable";

class Gate;

// A held gate. The holder keeps it while its start runs; letting an exception escape while holding it
// breaks the gate for good, as the start's state is then unknown.
class CaptureHold {
 public:
  CaptureHold(CaptureHold&&) noexcept = default;
  CaptureHold& operator=(CaptureHold&&) noexcept = default;
  ~CaptureHold();

 private:
  friend class Gate;
  CaptureHold(Gate& gate, std::unique_lock<std::mutex> lock);
  Gate* gate_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

// One running activity: a microphone recording (the recorder: dictation, a meeting's microphone track), a
// meeting capture (an interview rides on one), a meeting transcription in flight. Released by its
// destructor, or early by release(); a default one holds nothing.
class ActivityHold {
 public:
  ActivityHold() = default;
  ActivityHold(ActivityHold&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
  ActivityHold& operator=(ActivityHold&& other) noexcept;
  ~ActivityHold() { release(); }
  void release();
  explicit operator bool() const { return gate_ != nullptr; }

 private:
  friend class Gate;
  explicit ActivityHold(Gate& gate) : gate_(&gate) {}
  Gate* gate_ = nullptr;
};

class Gate {
 public:
  std::expected<CaptureHold, std::string> begin_capture();
  // Counts an activity until the hold is released. Never waits for the gate: a start takes it while it
  // holds begin_capture()'s lock.
  [[nodiscard]] ActivityHold hold_activity();
  // Activity holds now held.
  bool active() const;
  std::expected<void, std::string> begin_update_install();
  std::expected<void, std::string> end_update_install();
  bool installing();

 private:
  friend class CaptureHold;
  friend class ActivityHold;
  std::atomic<int> activities_{0};
  std::mutex mu_;
  bool installing_ = false;
  bool broken_ = false;
};

std::expected<CaptureHold, std::string> begin_capture();
[[nodiscard]] ActivityHold hold_activity();
std::expected<void, std::string> begin_update_install();
std::expected<void, std::string> end_update_install();
// An update is being installed: between a begin_update_install and its end.
bool update_installing();
// A snapshot: some activity hold is held on the process-wide gate (a dictation records, a meeting
// capture, session microphone or interview runs, a meeting transcription is in flight).
bool get_capture_activity();

// ---- permissions and capabilities ----------------------------------------------------------------

// microphone, screen, accessibility: "granted", "denied" or "not_determined", in this key order.
nlohmann::ordered_json permissions_json(const os::PermissionState& state);

struct PlatformCapabilities {
  std::string_view os = "linux";
  bool system_audio = true;
  bool stealth_mode = false;
  std::string_view default_dictation_hotkey = "Control+Shift+Space";
  std::string_view answer_hotkey = "Control+Shift+H";
  // The application in which the user unlocks the system keyring, where one is installed (null if not).
  std::optional<std::string> keyring_app;
};
nlohmann::ordered_json capabilities_json(const PlatformCapabilities& caps = {});

// Command bodies (their window checks run in the command table).
nlohmann::ordered_json get_permission_status();
std::expected<void, std::string> request_permission(std::string_view kind);  // on the main thread
std::expected<void, std::string> open_privacy_settings();
nlohmann::ordered_json get_platform_capabilities();

}  // namespace platform
