// The meeting library as it reads its folder: an index.json and one record <uuid>.json, whatever their
// bytes (the first two input bytes give the index's length, the rest is the record), through the list,
// the open, the rebuild from records, an index update and a rename. What the list and the open answer
// goes to the page as JSON; a readable record is listed whatever the index holds, and the index reads
// after the list; an index update leaves an index that reads and holds the new entry once; the rebuild
// lists no more meetings than there are records; a rename that succeeds is what the record says.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "meetings/config_meetings.hpp"
#include "core/json_read.hpp"
#include "meetings/meeting_transcription.hpp"
#include "core/paths.hpp"

namespace mt = meeting_transcription;

namespace {

constexpr std::string_view RECORD_ID = "0b6f0b8e-5a1f-4d2a-9c3e-2f4b5a6c7d8e";
constexpr std::string_view NEW_ID = "7c1d2e3f-4a5b-4c6d-8e9f-0a1b2c3d4e5f";

void put(const std::filesystem::path& file, std::string_view bytes) {
  if (!paths::write_file_atomic(file, bytes)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::size_t split = std::min<std::size_t>(input.size(), data[0] | (std::size_t{data[1]} << 8));
  auto dir = config::meetings_dir();
  if (!dir) std::abort();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(*dir, ec)) std::filesystem::remove_all(entry.path(), ec);
  put(*dir / "index.json", input.substr(0, split));
  put(*dir / (std::string(RECORD_ID) + ".json"), input.substr(split));

  auto lock = config::lock_meetings();
  const bool record_reads = !mt::unlisted_records(*dir, {}).empty();
  if (auto list = config::get_meetings()) {
    (void)list->dump();  // throws on a text that is not UTF-8
    bool listed = false;
    for (const auto& e : *list) {
      auto id = e.is_object() ? e.find("meeting_id") : e.end();
      listed = listed || (id != e.end() && id->is_string() && id->get_ref<const std::string&>() == RECORD_ID);
    }
    if (record_reads && !listed) std::abort();
    if (std::filesystem::exists(*dir / "index.json", ec)) {
      auto text = paths::read_file(*dir / "index.json");
      if (!text) std::abort();
      auto value = json_read::parse_ordered_json(*text);
      if (!value || !value->is_array()) std::abort();
    }
  }
  if (auto one = config::get_meeting(RECORD_ID)) (void)one->dump();
  if (mt::rebuild_index(*dir).size() > 1) std::abort();

  mt::MeetingIndexEntry added;
  added.meeting_id = NEW_ID;
  added.title = "Added";
  added.timestamp = "2026-01-02T03:04:05Z";
  if (mt::update_index(*dir, added)) {
    auto text = paths::read_file(*dir / "index.json");
    if (!text) std::abort();
    auto entries = json_read::read_text<std::vector<mt::MeetingIndexEntry>>(*text, json_read::list(mt::index_entry_record()));
    if (!entries) std::abort();
    int found = 0;
    for (const auto& e : *entries) found += e.meeting_id == NEW_ID && e == added;
    if (found != 1) std::abort();
  }

  if (config::rename_meeting(RECORD_ID, "Renamed")) {
    auto text = paths::read_file(*dir / (std::string(RECORD_ID) + ".json"));
    if (!text) std::abort();
    auto record = json_read::parse_ordered_json(*text);
    if (!record || !record->is_object() || record->value("title", "") != "Renamed") std::abort();
  }
  return 0;
}
