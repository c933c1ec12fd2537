/*
 * Converts system clock times into UTC and local text, and RFC 3339 text back into seconds and
 * nanoseconds. The UTC writers split a time with instant, cut the seconds into a day number and a
 * second of the day, and turn the day into a date with civil_from_days. parse_rfc3339 goes the
 * other way through days_from_civil, so the two day functions must stay exact inverses. The local
 * forms leave the calendar to the C library instead. Nothing here keeps state between calls.
 */
#include "core/config_time.hpp"

#include <ctime>

#include <fmt/format.h>

namespace config {

namespace when {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day falls at its end, where it shifts no other month. 2026-03-05 gives era 5, yoe 26, doy 4
  // and doe 9500, hence 5 * 146097 + 9500 - 719468 = 20517 days.
  y -= m <= 2;
  // Integer division truncates toward zero; taking 399 off a negative year first makes it round
  // down, which keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t y;
  unsigned m, d;
};
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // A day count divided by 365 alone would run ahead of the leap days; the three corrections take
  // them out, so the last day of a leap year does not spill into the next year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Here mp counts months from March (0) to February (11); the lines below map it back to 1 to 12,
  // and January and February get their calendar year back in the return.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : d[m - 1];
}

}  // namespace

Instant instant(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t s = ns / 1'000'000'000;
  std::int64_t r = ns % 1'000'000'000;
  // For times before 1970 the remainder is negative, so one second is borrowed: -1.5 s splits into
  // -1 and -500000000, then becomes -2 and 500000000.
  if (r < 0) {
    r += 1'000'000'000;
    --s;
  }
  return {s, static_cast<std::int32_t>(r)};
}

namespace {

constexpr std::string_view MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string compact_utc(std::chrono::system_clock::time_point t) {
  const Instant now = instant(t);
  // Rounds down for times before 1970 too, so the second of the day stays within 0 to 86399:
  // second -1 gives day -1 and sod 86399.
  const std::int64_t days = now.seconds >= 0 ? now.seconds / 86400 : (now.seconds - 86399) / 86400;
  const std::int64_t sod = now.seconds - days * 86400;
  const Civil c = civil_from_days(days);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", c.y, c.m, c.d, sod / 3600, sod / 60 % 60, sod % 60);
}

}  // namespace when

using namespace when;

std::string rfc3339_utc(std::chrono::system_clock::time_point when) {
  Instant t = when::instant(when);
  std::int64_t days = t.seconds >= 0 ? t.seconds / 86400 : (t.seconds - 86399) / 86400;
  std::int64_t sod = t.seconds - days * 86400;
  Civil c = civil_from_days(days);
  std::string frac;
  // The widest unit that divides the nanoseconds exactly sets the digits: 120000000 gives ".120",
  // 120500000 gives ".120500", and zero leaves the fraction out altogether.
  if (t.nanos != 0) {
    if (t.nanos % 1'000'000 == 0) {
      frac = fmt::format(".{:03}", t.nanos / 1'000'000);
    } else if (t.nanos % 1000 == 0) {
      frac = fmt::format(".{:06}", t.nanos / 1000);
    } else {
      frac = fmt::format(".{:09}", t.nanos);
    }
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", c.y, c.m, c.d, sod / 3600, sod / 60 % 60, sod % 60,
                     frac);
}

std::string display_time(std::chrono::system_clock::time_point when) {
  std::time_t secs = static_cast<std::time_t>(when::instant(when).seconds);
  std::tm tm{};
  // When the local conversion fails, the UTC fields are shown instead, so tm is not left at its
  // zeroes.
  if (!::localtime_r(&secs, &tm)) ::gmtime_r(&secs, &tm);
  // Hours 0 and 12 both read as 12 on a twelve-hour clock; AM or PM tells them apart.
  int hour12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
  return fmt::format("{}:{:02} {}, {} {}", hour12, tm.tm_min, tm.tm_hour < 12 ? "AM" : "PM",
                     MONTHS[static_cast<size_t>(tm.tm_mon) % 12], tm.tm_mday);
}

std::string meeting_display_time(std::chrono::system_clock::time_point when) {
  std::time_t secs = static_cast<std::time_t>(when::instant(when).seconds);
  std::tm tm{};
  if (!::localtime_r(&secs, &tm)) ::gmtime_r(&secs, &tm);
  int hour12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
  return fmt::format("{} {}, {} \u00b7 {}:{:02} {}", MONTHS[static_cast<size_t>(tm.tm_mon) % 12], tm.tm_mday,
                     tm.tm_year + 1900, hour12, tm.tm_min, tm.tm_hour < 12 ? "AM" : "PM");
}

std::optional<Instant> parse_rfc3339(std::string_view s) {
  // The date and clock stand at fixed places: read straight (a long history is parsed entry by entry),
  // then the fraction and the offset.
  if (s.size() < 20) return std::nullopt;
  auto two = [&](size_t at, int& out) {
    // A character below '0' wraps to a huge unsigned value, so the single test against 9 refuses
    // characters on both sides of the digits. The length check above makes the fixed positions
    // safe to index.
    const unsigned a = static_cast<unsigned char>(s[at]) - '0', b = static_cast<unsigned char>(s[at + 1]) - '0';
    out = static_cast<int>(a * 10 + b);
    return a <= 9 && b <= 9;
  };
  int y_hi = 0, y_lo = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  const char t = s[10];
  if (!two(0, y_hi) || !two(2, y_lo) || s[4] != '-' || !two(5, month) || s[7] != '-' || !two(8, day) ||
      !(t == 'T' || t == 't' || t == ' ') || !two(11, hour) || s[13] != ':' || !two(14, minute) || s[16] != ':' ||
      !two(17, second)) {
    return std::nullopt;
  }
  const int year = y_hi * 100 + y_lo;
  size_t i = 19;
  auto digits = [&](size_t n) -> std::optional<int> {
    if (i + n > s.size()) return std::nullopt;
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    i += n;
    return v;
  };
  auto expect = [&](auto pred) {
    if (i >= s.size() || !pred(s[i])) return false;
    ++i;
    return true;
  };
  std::int32_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    std::int32_t scale = 100'000'000;
    // Digits after the ninth are accepted but add nothing, because scale has reached 0 by then:
    // the fraction is cut, not rounded, and nanos cannot pass 999999999.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  if (i >= s.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int sign = s[i] == '-' ? -1 : 1;
    ++i;
    auto oh = digits(2);
    if (!oh || !expect([](char c) { return c == ':'; })) return std::nullopt;
    auto om = digits(2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset = sign * (*oh * 3600 + *om * 60);
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // The month range is tested before days_in_month, which indexes its table by month. Second 60 is
  // let through for leap seconds and counts as second 0 of the next minute.
  if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month)) ||
      hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  // The offset is subtracted because local time runs ahead of UTC by it: 14:00:00+02:00 has offset
  // 7200 and yields 12:00:00 UTC.
  std::int64_t secs = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                      hour * 3600 + minute * 60 + second - offset;
  return Instant{secs, nanos};
}

}  // namespace config
