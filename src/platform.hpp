#pragma once
// The capture and update gate: starting a capture (or a meeting transcription) and installing an update
// exclude each other. Permissions and platform capabilities join this module later.

#include <expected>
#include <mutex>
#include <string>
#include <string_view>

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

}  // namespace platform
