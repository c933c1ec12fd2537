#pragma once
// The settings record and its JSON forms (declared in config.hpp): the default values, the strict
// readers and the pretty and compact writers. This header holds what the other parts of the settings store
// share beyond the public face.

#include <expected>
#include <string>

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

}  // namespace config::record
