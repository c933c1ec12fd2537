#pragma once
// Concept cards: the copilot keeps the interview's recent transcript chunks and asks the service for cards
// on the terms in them; only terms not shown yet in this interview reach the page. The copilot's reset at
// an interview's start and end is here too.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace copilot_ai {

struct ConceptCard {
  std::string term;
  std::string definition;
  std::vector<std::string> bullets;
  bool operator==(const ConceptCard&) const = default;
};
struct ConceptsResp {
  std::vector<ConceptCard> concepts;
  std::vector<std::string> suggested_questions;
  bool operator==(const ConceptsResp&) const = default;
};
// The reply of /api/interview/concepts, strictly (object or array form; one bad card fails it all).
std::expected<ConceptsResp, std::string> read_concepts_reply(std::string_view body);
// A card as the page gets it: {"bullets", "definition", "term"}.
nlohmann::json to_json(const ConceptCard& card);
// The cards of a reply whose terms are new in this interview (a term is known when it equals a known one
// lower-cased), as the reply gave them; their trimmed terms join the known ones at once, so a repeat in
// the same reply is dropped too.
std::vector<ConceptCard> keep_new_cards(std::vector<ConceptCard> cards);

// The transcript chunks the concept worker looks at (trimmed, never empty), at most 50.
inline constexpr std::size_t RECENT_CHUNK_LIMIT = 50;

inline constexpr std::chrono::seconds CONCEPTS_POLL{2};
inline constexpr std::uint64_t CONCEPTS_MIN_WORDS = 25;
inline constexpr std::uint64_t CONCEPTS_SPACING_SECS = 13;
inline constexpr std::uint64_t CONCEPTS_BACKOFF_SECS = 30;
inline constexpr std::size_t CONCEPTS_WINDOW_BYTES = 6000;
inline constexpr std::size_t KNOWN_TERMS_SENT = 120;

// A transcript chunk of the running interview, as it is published: kept for the concept worker and its
// words counted.
void note_transcript_chunk(std::string_view text);
// The copilot's reset at an interview start: a new session, no chunks, terms, asks or back-off, and
// extraction on; the first start of the process starts the concept worker on the timer service.
void start_session();
// The copilot's part of an interview's end: questions in flight and a concepts reply still coming are
// dropped, and no new concepts request starts.
void end_session();

// The window of recent transcript sent with a concepts request: the newest chunks whose byte lengths
// plus one stay within 6000 (the newest always), oldest first, joined by line feeds.
std::string concepts_window(const std::deque<std::string>& chunks);

}  // namespace copilot_ai

