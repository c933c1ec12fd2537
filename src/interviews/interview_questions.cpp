// Question and clarification detection: the pending question that utterances are collected into, the
// phrase tests that decide when it reads as a question, and the candidate's restatement held until the
// interviewer confirms or corrects it. Pure apart from the clock; every operation always succeeds.

#include "interviews/interview_questions.hpp"

#include "core/speech_metrics.hpp"
#include "core/text.hpp"
#include "core/timing.hpp"

#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace interview_assist {

namespace {

using namespace std::string_view_literals;

// Lower-case, ASCII apostrophes. A prefix without a trailing blank matches inside a longer word too
// ("is there" opens "is theresa here").
constexpr std::array QUESTION_PREFIXES = {
    "tell me"sv,         "tell us"sv,           "describe"sv,          "explain"sv,         "walk me through"sv,
    "walk us through"sv, "how would you"sv,     "how do you"sv,        "what's your"sv,     "what is your"sv,
    "what are your"sv,   "can you"sv,           "could you"sv,         "have you ever"sv,   "give me an example"sv,
    "give us an example"sv, "why did you"sv,    "why do you"sv,        "what would you"sv,  "where do you see"sv,
    "so tell"sv,         "so describe"sv,       "so walk"sv,           "so how"sv,          "so what"sv,
    "so why"sv,          "let's talk"sv,        "let me ask"sv,        "i'd like to know"sv, "i want to know"sv,
    "take me through"sv, "take us through"sv,   "i'm curious"sv,       "we're curious"sv,   "share with"sv,
    "share a"sv,         "share an"sv,          "how "sv,              "what "sv,           "why "sv,
    "when "sv,           "where "sv,            "which "sv,            "who "sv,            "do you "sv,
    "did you "sv,        "are you "sv,          "were you "sv,         "have you "sv,       "is there"sv,
    "was there"sv,
};
static_assert(QUESTION_PREFIXES.size() == 51);

// Matched inside the text with one blank put before and after it, so each stands as whole words.
constexpr std::array QUESTION_PHRASES = {
    " can you "sv,          " could you "sv,          " would you "sv,         " how would you "sv,
    " how do you "sv,       " what would you "sv,     " what do you "sv,       " why did you "sv,
    " why do you "sv,       " tell me "sv,            " tell us "sv,           " describe "sv,
    " explain "sv,          " walk me through "sv,    " walk us through "sv,   " give me an example "sv,
    " give us an example "sv, " share an example "sv, " share with "sv,        " talk to me about "sv,
    " talk about "sv,       " help me understand "sv, " i'd like you to "sv,   " i would like you to "sv,
    " i want you to "sv,    " question is "sv,        " my question is "sv,    " what i'm asking "sv,
    " what i am asking "sv, " i'm asking "sv,         " i am asking "sv,       " take me through "sv,
    " take us through "sv,  " if you could "sv,
};
static_assert(QUESTION_PHRASES.size() == 34);

constexpr std::array CLARIFICATION_PHRASES = {
    "let me see if i understand"sv, "let me make sure i understand"sv, "just to make sure i understand"sv,
    "if i understood correctly"sv,  "if i understand correctly"sv,     "so you mean"sv,
    "so what you're saying"sv,      "so what you are saying"sv,        "are you saying"sv,
    "you're saying that"sv,         "you are saying that"sv,           "just to clarify"sv,
    "to make sure i follow"sv,      "to make sure i'm following"sv,    "to make sure i am following"sv,
    "let me repeat that back"sv,    "so you're asking"sv,              "so you are asking"sv,
    "is that right"sv,              "did i get that right"sv,          "did i understand that right"sv,
    "is that what you're asking"sv, "is that what you are asking"sv,   "you mean like"sv,
};
static_assert(CLARIFICATION_PHRASES.size() == 24);

constexpr std::array AFFIRMATIONS = {
    "yes"sv,           "yeah"sv,        "yep"sv,
    "exactly"sv,       "correct"sv,     "right"sv,
    "that's right"sv,  "that is right"sv, "that's correct"sv,
    "that is correct"sv, "you got it"sv, "that's what i mean"sv,
    "that is what i mean"sv, "that's what i'm asking"sv, "that is what i am asking"sv,
};
static_assert(AFFIRMATIONS.size() == 15);

constexpr std::array CORRECTIONS = {
    "no"sv,         "nope"sv,           "not exactly"sv,     "not quite"sv,      "i mean"sv,
    "what i mean"sv, "more like"sv,     "rather"sv,          "instead"sv,        "i'm asking"sv,
    "i am asking"sv, "the question is"sv, "my question is"sv, "what i'm asking"sv, "what i am asking"sv,
};
static_assert(CORRECTIONS.size() == 15);

// An affirmation of at most 20 words may confirm; a reply of at most 5 words that matches nothing waits.
constexpr std::size_t MAX_CONFIRMING_WORDS = 20;
constexpr std::size_t MAX_WAITING_WORDS = 5;
// A gap of this many whole seconds since the previous chunk starts the question over.
constexpr std::chrono::seconds RESET_GAP{21};

bool contains_any(std::string_view text, std::span<const std::string_view> phrases) {
  for (auto p : phrases) {
    if (text.find(p) != std::string_view::npos) return true;
  }
  return false;
}

// Equal to one of the phrases, or beginning with one followed by a blank ("yes, ..." is neither).
bool opens_with_any(std::string_view reply, std::span<const std::string_view> phrases) {
  for (auto p : phrases) {
    if (reply == p || (reply.size() > p.size() && reply.starts_with(p) && reply[p.size()] == ' ')) return true;
  }
  return false;
}

// Lock order: PENDING_CHUNKS before LAST_CHUNK_AT. PENDING_CLARIFICATION is never held with either.
struct {
  std::mutex mu;
  std::vector<std::string> chunks;  // trimmed, never empty, oldest first
} PENDING_CHUNKS;

struct {
  std::mutex mu;
  std::optional<std::chrono::steady_clock::time_point> at;  // none after a clear or a take
} LAST_CHUNK_AT;

struct {
  std::mutex mu;
  std::optional<std::string> text;  // trimmed, never empty
} PENDING_CLARIFICATION;

std::string joined(const std::vector<std::string>& chunks) {
  std::string out;
  for (const auto& c : chunks) {
    if (!out.empty()) out += ' ';
    out += c;
  }
  return std::string(text::trim(out));
}

std::string prompt(std::string_view clarification, std::string_view reply, bool confirmed) {
  std::string out = "The candidate clarified the interviewer's question as: \"";
  out += text::trim(clarification);
  out += confirmed ? "\". The interviewer confirmed: \"" : "\". The interviewer corrected or refined it as: \"";
  out += text::trim(reply);
  out += confirmed ? "\". Answer the clarified interviewer question directly."
                   : "\". Answer using the corrected interviewer intent.";
  return out;
}

}  // namespace

// The root locale's full mapping (a dotted capital I becomes two characters; a final capital sigma
// becomes a final small one), whatever the process's locale is.
std::string lowered(std::string_view text) {
  const auto trimmed = text::trim(text);
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(trimmed.data(), static_cast<int32_t>(trimmed.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}


bool is_question(std::string_view text) {
  const std::string t = lowered(text);
  if (t.ends_with('?')) return true;
  for (auto p : QUESTION_PREFIXES) {
    if (t.starts_with(p)) return true;
  }
  return contains_any(" " + t + " ", QUESTION_PHRASES);
}

std::string append_chunk_with_reset(std::string_view text) {
  const auto trimmed = text::trim(text);
  const auto now = timing::clock().steady_now();
  std::lock_guard chunks(PENDING_CHUNKS.mu);
  std::lock_guard last(LAST_CHUNK_AT.mu);
  if (LAST_CHUNK_AT.at) {
    // Whole seconds, never below zero: 20.9 s keeps the chunks.
    const auto gap = std::chrono::floor<std::chrono::seconds>(now - *LAST_CHUNK_AT.at);
    if (gap >= RESET_GAP) PENDING_CHUNKS.chunks.clear();
  }
  if (!trimmed.empty()) PENDING_CHUNKS.chunks.emplace_back(trimmed);
  LAST_CHUNK_AT.at = now;
  return joined(PENDING_CHUNKS.chunks);
}

std::optional<std::string> take_pending_question() {
  std::string question;
  {
    std::lock_guard chunks(PENDING_CHUNKS.mu);
    question = joined(PENDING_CHUNKS.chunks);
    PENDING_CHUNKS.chunks.clear();
    std::lock_guard last(LAST_CHUNK_AT.mu);
    LAST_CHUNK_AT.at.reset();
  }
  if (question.empty()) return std::nullopt;
  return question;
}

void replace_pending_chunks(std::string_view text) {
  const auto trimmed = text::trim(text);
  if (trimmed.empty()) return;
  const auto now = timing::clock().steady_now();
  std::lock_guard chunks(PENDING_CHUNKS.mu);
  std::lock_guard last(LAST_CHUNK_AT.mu);
  PENDING_CHUNKS.chunks.assign(1, std::string(trimmed));
  LAST_CHUNK_AT.at = now;
}

void clear_pending_chunks() {
  {
    std::lock_guard chunks(PENDING_CHUNKS.mu);
    PENDING_CHUNKS.chunks.clear();
  }
  std::lock_guard last(LAST_CHUNK_AT.mu);
  LAST_CHUNK_AT.at.reset();
}

bool is_candidate_clarification(std::string_view text) { return contains_any(lowered(text), CLARIFICATION_PHRASES); }

void set_pending_clarification(std::string_view text) {
  const auto trimmed = text::trim(text);
  if (trimmed.empty()) return;
  std::lock_guard lock(PENDING_CLARIFICATION.mu);
  PENDING_CLARIFICATION.text = std::string(trimmed);
}

void clear_pending_clarification() {
  std::lock_guard lock(PENDING_CLARIFICATION.mu);
  PENDING_CLARIFICATION.text.reset();
}

ClarificationDecision clarification_decision(std::string_view reply) {
  std::optional<std::string> seen;
  {
    std::lock_guard lock(PENDING_CLARIFICATION.mu);
    seen = PENDING_CLARIFICATION.text;
  }
  if (!seen) return {ClarificationDecision::NoPending, {}};

  // The restatement is taken out only now: one set meanwhile is the one the prompt uses, and one that a
  // concurrent decision already took falls back to the copy.
  auto resolve = [&](bool confirmed) {
    std::optional<std::string> taken;
    {
      std::lock_guard lock(PENDING_CLARIFICATION.mu);
      taken = std::exchange(PENDING_CLARIFICATION.text, std::nullopt);
    }
    return ClarificationDecision{ClarificationDecision::Resolved, prompt(taken ? *taken : *seen, reply, confirmed)};
  };

  const std::string r = lowered(reply);
  const std::size_t words = speech_metrics::count_words(r);
  if (!r.empty() && words <= MAX_CONFIRMING_WORDS && opens_with_any(r, AFFIRMATIONS)) return resolve(true);
  if (r.empty()) return {ClarificationDecision::Wait, {}};
  if (opens_with_any(r, CORRECTIONS) || is_question(reply)) return resolve(false);
  if (words <= MAX_WAITING_WORDS) return {ClarificationDecision::Wait, {}};
  return resolve(false);
}

}  // namespace interview_assist
