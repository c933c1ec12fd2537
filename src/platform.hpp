#pragma once
// The capture and update gate: starting a capture (or a meeting transcription) and installing an update
// exclude each other. Also the permission state and the platform's capabilities that the pages ask for.

#include <expected>
#include <mutex>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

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

class Gate {
 public:
  std::expected<CaptureHold, std::string> begin_capture();
  std::expected<void, std::string> begin_update_install();
  std::expected<void, std::string> end_update_install();
  bool installing();

 private:
  friend class CaptureHold;
  std::mutex mu_;
  bool installing_ = false;
  bool broken_ = false;
};

// The process-wide gate.
extern Gate UPDATE_GATE;

std::expected<CaptureHold, std::string> begin_capture();
std::expected<void, std::string> begin_update_install();
std::expected<void, std::string> end_update_install();
// A snapshot: a dictation, meeting capture, session microphone or interview runs, or a meeting
// transcription is in flight.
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
};
nlohmann::ordered_json capabilities_json(const PlatformCapabilities& caps = {});

// Command bodies (their window checks run in the command table).
nlohmann::ordered_json get_permission_status();
std::expected<void, std::string> request_permission(std::string_view kind);  // on the main thread
std::expected<void, std::string> open_privacy_settings();
nlohmann::ordered_json get_platform_capabilities();

}  // namespace platform
