#pragma once
// The time stamps of the settings store (declared in config.hpp): RFC 3339 in UTC, the local display
// form and the reader of RFC 3339, on a proleptic Gregorian calendar of their own (no time zone
// library), plus what the other parts of the store share of it.

#include <chrono>
#include <string>

#include "config.hpp"

namespace config::when {

// Seconds and nanoseconds since 1970 (the nanoseconds never negative).
Instant instant(std::chrono::system_clock::time_point t);
// "20260305T140709Z": the moment in UTC, to the second, in the basic form (fit for a file name).
std::string compact_utc(std::chrono::system_clock::time_point t);

}  // namespace config::when
