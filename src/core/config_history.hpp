#pragma once
// The dictation history inside the settings record: appends, the pruned list the pages read, and views of
// a long history read without copying it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config_record.hpp"

namespace config {

// Drops the history entries older than history_days days (an unparsable time is kept).
void prune_history(Config& config);

struct NewHistoryEntry {
  std::string text;
  std::optional<std::string> language;
  std::optional<std::string> style;
  std::optional<bool> translated;
  std::optional<std::string> app;
  std::optional<std::string> audio_path;
};
Status append_history(const NewHistoryEntry& entry);
// The pruned history, newest first (the pruned record is written back; a failed write is ignored).
std::vector<HistoryEntry> get_history();

// One stored dictation as a view into a settings read.
struct HistoryView {
  std::string_view time;
  std::string_view display_time;
  std::string_view text;
  std::optional<std::string_view> language;
  std::optional<std::string_view> style;
  std::optional<bool> translated;
  std::optional<std::string_view> app;
  std::optional<std::string_view> audio_path;
};
// The history as stored (not pruned), for readers of a long history that need no copy of it: the same
// entries read_config().history holds, under the same rules (an unreadable or invalid file gives none),
// read without resolving the tokens. The views are valid only during `use`. The read keeps its buffers
// for the next one (about two and a half times the file's size): fresh memory costs more than the
// parse itself.
void read_history(const std::function<void(std::span<const HistoryView>)>& use);

}  // namespace config
