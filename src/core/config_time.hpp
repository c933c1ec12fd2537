#pragma once
// The time stamps of the settings store : RFC 3339 in UTC, the local display
// form and the reader of RFC 3339, on a proleptic Gregorian calendar of their own (no time zone
// library), plus what the other parts of the store share of it.

#include <chrono>
#include <string>

#include <cstdint>
#include <optional>
#include <string_view>

namespace config {

// RFC 3339 in UTC with "+00:00" and 0, 3, 6 or 9 fraction digits (the fewest that are exact).
std::string rfc3339_utc(std::chrono::system_clock::time_point when);
// "%-I:%M %p, %b %-d" in the local time zone, English month names.
std::string display_time(std::chrono::system_clock::time_point when);
// "%b %-d, %Y · %-I:%M %p" in the local time zone (Mar 7, 2026 · 9:05 PM): a meeting's display time.
std::string meeting_display_time(std::chrono::system_clock::time_point when);
// Seconds and nanoseconds since 1970 of an RFC 3339 date-time, or nothing when it does not parse.
struct Instant {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  auto operator<=>(const Instant&) const = default;
};
std::optional<Instant> parse_rfc3339(std::string_view text);

}  // namespace config

namespace config::when {

// Seconds and nanoseconds since 1970 (the nanoseconds never negative).
Instant instant(std::chrono::system_clock::time_point t);
// "20260305T140709Z": the moment in UTC, to the second, in the basic form (fit for a file name).
std::string compact_utc(std::chrono::system_clock::time_point t);

}  // namespace config::when
