#pragma once
// Question and clarification detection, which every transcribed utterance of the interviewer's track goes
// through: the pending question, the phrase tests, the candidate's restatement held until the interviewer
// confirms or corrects it.
#include <optional>
#include <string>
#include <string_view>

namespace interview_assist {

// Phrases are compared on the text trimmed of Unicode white space and lower-cased with the full Unicode
// mapping; they are stored lower-case with ASCII apostrophes, so a typographic apostrophe matches none.

// True when the text ends with "?", begins with a question's opening words or holds one of the inner
// phrases that ask for something ("... tell me ...", "... if you could ...").
bool is_question(std::string_view text);

// Appends the trimmed text (unless empty) to the pending question and answers all pending chunks joined
// with one blank. A gap of 21 whole seconds or more since the previous append empties the pending
// chunks first; every append, an empty one too, restarts that gap.
std::string append_chunk_with_reset(std::string_view text);
// The joined pending question, emptied; none when nothing is pending.
std::optional<std::string> take_pending_question();
void clear_pending_chunks();

// True when the candidate restates the question ("so what you're saying", "just to clarify", ...).
bool is_candidate_clarification(std::string_view text);
// Holds the trimmed restatement until the interviewer's reply (an empty text changes nothing).
void set_pending_clarification(std::string_view text);
void clear_pending_clarification();

struct ClarificationDecision {
  enum Kind {
    NoPending,  // nothing is pending: the text is an ordinary utterance
    Wait,       // the reply neither confirms nor corrects: the restatement stays pending
    Resolved,   // confirmed or corrected: no longer pending, and `prompt` is the question to answer
  };
  Kind kind = NoPending;
  std::string prompt;  // only when Resolved
  bool operator==(const ClarificationDecision&) const = default;
};
// Reads the interviewer's reply to the pending restatement.
ClarificationDecision clarification_decision(std::string_view reply);

// The trimmed text with the full Unicode lower-case mapping of the root locale (phrases and terms are
// compared this way).
std::string lowered(std::string_view text);
// Empties the pending question, puts the trimmed text in as its only chunk and restarts its gap (a
// question heard while another answer runs, answered as the follow-up). An empty text changes nothing.
void replace_pending_chunks(std::string_view text);

}  // namespace interview_assist
