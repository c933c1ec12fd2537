// The dictation history of the settings store (declared in config.hpp): appending, pruning by age, the
// pruned list for the page, and the views into a read of the file for readers of a long history.

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "core/config_history.hpp"
#include "core/config_record.hpp"
#include "core/config_store.hpp"
#include "core/config_time.hpp"
#include "core/debug_log.hpp"
#include "core/timing.hpp"

namespace config {

void prune_history(Config& config) {
  Instant now = when::instant(timing::clock().now());
  Instant cutoff{now.seconds - static_cast<std::int64_t>(config.history_days) * 86400, now.nanos};
  std::erase_if(config.history, [&](const HistoryEntry& e) {
    auto t = parse_rfc3339(e.time);
    return t && *t < cutoff;
  });
}

Status append_history(const NewHistoryEntry& in) {
  auto now = timing::clock().now();
  HistoryEntry e;
  e.time = rfc3339_utc(now);
  e.display_time = display_time(now);
  e.text = in.text;
  e.language = in.language;
  if (in.style && *in.style != "spoken") e.style = in.style;
  if (in.translated.value_or(false)) e.translated = true;
  if (in.app && !in.app->empty()) e.app = in.app;
  if (in.audio_path && !in.audio_path->empty()) e.audio_path = in.audio_path;
  return update([&](Config& c) -> Status {
    c.history.push_back(std::move(e));
    prune_history(c);
    return {};
  });
}

std::vector<HistoryEntry> get_history() {
  store::Lock lock;  // it writes back the pruned history
  Config c = read_config();
  prune_history(c);
  (void)write_config(c);
  std::reverse(c.history.begin(), c.history.end());
  return std::move(c.history);
}

void read_history(const std::function<void(std::span<const HistoryView>)>& use) {
  // Kept from one read to the next (see the header); one reader at a time.
  static std::mutex busy;
  static std::string buffer;
  static json_read::Doc doc;
  static std::vector<HistoryView> views;
  std::lock_guard lock(busy);
  views.clear();
  auto read = [&]() -> std::expected<void, std::string> {
    auto path = config_path();
    if (!path) return std::unexpected(fmt::format("config_path() failed: {}", path.error()));
    {
      std::lock_guard store(store::mutex());
      buffer = doc.release_storage();
      if (auto r = store::read_file_into(*path, buffer); !r) {
        return std::unexpected(fmt::format("read failed {}: {}", store::quoted(*path), r.error().second));
      }
    }
    if (auto r = doc.reparse(buffer); !r) return std::unexpected(fmt::format("parse failed: {}", r.error()));
    // Everything but the history into a small record, which checks it as read_config would.
    Config rest;
    auto s = config_record().read_instead(doc.root(), rest, "history", [&](json_read::Value v) {
      return json_read::list(record::history_fields<HistoryView>())(v, views);
    });
    if (!s) return std::unexpected(fmt::format("parse failed: {}", doc.message(s.error())));
    return {};
  };
  if (auto r = read(); !r) {
    debug_log::log(fmt::format("[config] {}, using defaults", r.error()));
    views.clear();
  }
  use(views);
}

}  // namespace config
