#pragma once
// Insights over the local dictation history: one metrics object for the current week so far and one per
// week for the last weeks. Pure computation over the settings store's history; it writes nothing and
// calls no remote service (the commands keep only their working list between calls, for speed).
//
// Weeks are UTC: Monday 00:00:00 to the next Monday 00:00:00, named by the start date "%Y-%m-%d". Every
// object is written with its keys in ascending byte order (plain nlohmann::json).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config.hpp"

namespace vandu {

inline constexpr std::uint64_t DEFAULT_WEEKS = 8;
// Ten years. A larger request would only make empty weeks, and a whole 32-bit count of them would hold
// the command thread and memory for minutes.
inline constexpr std::uint64_t MAX_WEEKS = 520;

// One usable history entry: its time (parsed with its offset, UTC) and views into the entry's fields.
struct DatedEntry {
  config::Instant time;
  std::string_view text;
  std::optional<std::string_view> style;     // absent means "spoken"
  std::optional<std::string_view> language;  // absent or empty means none
};

// The entries whose time parses as RFC 3339, in stored order. The views point into `history`.
std::vector<DatedEntry> dated_entries(std::span<const config::HistoryEntry> history);
std::vector<DatedEntry> dated_entries(std::span<const config::HistoryView> history);

// Seconds since 1970 of the Monday 00:00:00 UTC that starts the week holding `t`.
std::int64_t week_start(config::Instant t);
// "%Y-%m-%d" of the UTC date holding the second `seconds` since 1970.
std::string date_text(std::int64_t seconds);

// The metrics object over these entries (the zero object when there are none).
nlohmann::json compute_metrics_for_entries(std::span<const DatedEntry> entries);

// The week items of the last `weeks` weeks (at most MAX_WEEKS), oldest first, ending with the week
// holding `now`; each counts the entries inside its week.
nlohmann::json history_weeks_of(std::span<const DatedEntry> entries, std::uint64_t weeks, config::Instant now);
nlohmann::json history_weeks(std::span<const config::HistoryEntry> history, std::uint64_t weeks, config::Instant now);
// The week item of the week holding `now`, counting its entries up to `now` (both ends included).
nlohmann::json current_week_of(std::span<const DatedEntry> entries, config::Instant now);
nlohmann::json current_week(std::span<const config::HistoryEntry> history, config::Instant now);

// Command bodies: the settings read afresh, "now" from the injectable clock. Absent weeks means 8.
nlohmann::json get_vandu_history(std::optional<std::uint64_t> weeks);
nlohmann::json compute_vandu_snapshot();

}  // namespace vandu
