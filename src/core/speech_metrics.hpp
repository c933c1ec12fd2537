#pragma once
// How the user speaks in a set of dictations: filler words, hedging phrases, vocabulary, readability and
// how many dictations were tidied up. Local, deterministic and language-blind (English word lists and
// syllable rule). Pure computation: no state, no failure.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace speech_metrics {

struct Entry {
  std::string_view text;
  std::optional<std::string_view> style;  // absent means "spoken"
};

// {clarity, confidence, filler_words, post_processing, vocabulary}, keys in ascending byte order. An
// empty list gives every count 0 (total_sentences included) and every rate 0.0.
nlohmann::json compute_speech_intelligence(std::span<const Entry> entries);
// The same, also giving each entry's number of white-space separated runs (count_words of its text),
// found on the way (runs_per_entry is left alone unless it is as long as entries).
nlohmann::json compute_speech_intelligence(std::span<const Entry> entries, std::span<std::uint64_t> runs_per_entry);

// The word without the characters at either end that are neither alphabetic nor numeric (Unicode);
// characters inside the word stay. The word is UTF-8.
std::string strip_punctuation(std::string_view word);

// Shared with the insights metrics: Unicode White_Space, and the number of maximal runs of characters
// outside it (a text's words as the metrics count them). UTF-8 text.
bool is_white_space(char32_t c);
std::size_t count_words(std::string_view text);

}  // namespace speech_metrics
