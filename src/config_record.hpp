#pragma once
// The settings record and its JSON forms (declared in config.hpp): the default values, the strict
// readers and the pretty and compact writers. This header holds what the other parts of the settings store
// share beyond the public face.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "json_read.hpp"

namespace config::record {

// One field list for the stored entry and for its view (HistoryView), so both read alike.
template <class H>
const json_read::Record<H>& history_fields() {
  using json_read::field;
  static const json_read::Record<H> r{"HistoryEntry",
                                      {
                                          field("time", &H::time),
                                          field("display_time", &H::display_time),
                                          field("text", &H::text),
                                          field("language", &H::language),
                                          field("style", &H::style),
                                          field("translated", &H::translated),
                                          field("app", &H::app),
                                          field("audio_path", &H::audio_path),
                                      }};
  return r;
}

// parse_config on a text it may keep as the parse's storage (no second copy of a long history).
std::expected<Config, std::string> parse_taking(std::string&& text);

// The file form (to_pretty) is written in three pieces, so that the store can keep the history's piece
// between writes and a write serialises only the entries that changed: the fields up to the history's
// opening bracket, the history's entries, and the rest.
struct WrittenHistory {
  std::string text;               // each entry's form followed by a comma
  std::size_t begin = 0;          // where the first entry's form starts (entries dropped since lie before it)
  std::vector<std::size_t> ends;  // where each entry's form ends (at its comma), one per entry
  std::string_view entries() const;  // the history's piece: the entries from `begin`, without the last comma
};
// Makes `w`, the written form of `before` (empty with it), the written form of `after`: entries of `after`
// found unchanged in `before`, in order, keep their text; the others are written afresh.
void rewrite(WrittenHistory& w, std::span<const HistoryEntry> before, std::span<const HistoryEntry> after);

struct PrettyParts {
  std::string head;  // up to the history's "["
  std::string tail;  // from the history's "]" (after its entries' line break and indentation) to the end
};
PrettyParts pretty_parts(const Config& c);

}  // namespace config::record
