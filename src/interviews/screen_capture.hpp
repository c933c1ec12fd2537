#pragma once
// Screen analysis for the copilot: the displays as the page lists them, a screenshot of one shrunk into a
// JPEG small enough for one request, and the service's answer about it together with the user's
// interview profile. The pictures come from os::Screens; resizing is lanczos::resize, encoding libjpeg.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "os/os.hpp"

namespace screen_capture {

inline constexpr std::uint32_t WIDTH_LADDER[] = {1280, 1120, 960, 840, 720, 640};
inline constexpr int QUALITY_LADDER[] = {70, 60, 50, 40, 32, 25, 20};
inline constexpr std::size_t JPEG_BUDGET = 45000;
inline constexpr std::size_t BODY_BUDGET = 85000;  // watched by a log line only
inline constexpr std::size_t BODY_OVERHEAD = 2048;
inline constexpr std::size_t PROMPT_CAP = 500, ABOUT_ME_CAP = 1200, RESUME_CAP = 2400, JOB_DESCRIPTION_CAP = 1400;

struct MonitorInfo {
  std::uint32_t id = 0;
  std::string name;  // "Display <id>"
  std::uint32_t width = 0, height = 0;
  bool is_primary = false;
  bool operator==(const MonitorInfo&) const = default;
};
// {id, name, width, height, is_primary}, in this order.
nlohmann::ordered_json to_json(const MonitorInfo& m);

// The displays in the facility's order; failure "Failed to enumerate monitors: <error>".
std::expected<std::vector<MonitorInfo>, std::string> list_monitors();

// The display asked for by id, else the first primary one, else the first; none for an empty list.
std::optional<os::Monitor> choose_monitor(const std::vector<os::Monitor>& monitors, std::uint32_t id);

// One colour JPEG of the picture at the quality (alpha is not encoded); "JPEG encoding failed: …".
std::expected<std::string, std::string> encode_jpeg(const os::Image& image, int quality);

struct EncodedScreenshot {
  std::string jpeg;
  std::uint32_t width = 0;  // of the picture that was encoded
  int quality = 0;
};
// The first JPEG within JPEG_BUDGET, trying every quality at a width before the next narrower one (a
// rung no narrower than the picture encodes the picture itself); when none fits, the smallest of all
// (the earliest on a tie). A rung that would encode the very same picture as the rung before is not
// encoded again: it would give the same bytes, all over the budget.
std::expected<EncodedScreenshot, std::string> encode_screen_jpeg(const os::Image& image);
// The height a picture W × H gets at width w: round(w / W × H) in single precision, at least 1.
std::uint32_t scaled_height(std::uint32_t width, std::uint32_t height, std::uint32_t to_width);

// The first n characters (Unicode scalar values; never splits one) of the text.
std::string truncate_chars(std::string_view text, std::size_t n);

// The fields of a request beside the picture.
struct Profile {
  std::string about_me;
  std::string resume;
  std::string job_description;
  std::string mode;
};
// {about_me, image_base64, job_description, mode, prompt, resume}: the texts cut to their caps.
std::string request_body(std::string_view jpeg, std::string_view prompt, const Profile& profile);
// The body's expected size for the log: characters of the cut texts + the base64 length + BODY_OVERHEAD.
std::size_t estimated_body(std::size_t jpeg_bytes, std::string_view prompt, const Profile& profile);
// The answer of a reply (any status): its trimmed `answer`, or the failure its body tells.
std::expected<std::string, std::string> read_reply(long status, std::string_view body);

// How long the request to the service API may take: 45 s, unless a test sets another.
struct Settings {
  std::chrono::milliseconds timeout{45000};
};
Settings settings();
void configure(std::optional<Settings> settings);

struct AnalyzeRequest {
  std::uint32_t monitor_id = 0;
  std::string email;
  std::string token;
  std::optional<std::string> prompt;
};
// Captures the display, encodes it, asks /api/copilot/screen-analyze and answers the service's answer.
std::expected<std::string, std::string> capture_and_analyze_screen(const AnalyzeRequest& request);

}  // namespace screen_capture
