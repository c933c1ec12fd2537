// Transcribed utterances, as the service or the live engine hands them over, through question and
// clarification detection: the first line is the candidate's restatement, the rest the interviewer's
// reply. Whatever the bytes, the pending question is the trimmed text, a text ending in "?" is a question,
// and a pending restatement is always either kept (Wait) or turned into one of the two prompts.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "interviews/interview_questions.hpp"
#include "core/text.hpp"

namespace ia = interview_assist;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nl = input.find('\n');
  const std::string_view restated = input.substr(0, nl);
  const std::string_view reply = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);

  const bool question = ia::is_question(reply);
  if (text::trim(reply).ends_with('?') && !question) std::abort();
  (void)ia::is_candidate_clarification(restated);

  ia::clear_pending_chunks();
  if (ia::append_chunk_with_reset(reply) != text::trim(reply)) std::abort();
  const auto taken = ia::take_pending_question();
  if (taken.value_or("") != text::trim(reply) || ia::take_pending_question()) std::abort();

  ia::clear_pending_clarification();
  ia::set_pending_clarification(restated);
  const auto d = ia::clarification_decision(reply);
  const bool pending = !text::trim(restated).empty();
  if ((d.kind == ia::ClarificationDecision::NoPending) == pending) std::abort();
  if (d.kind == ia::ClarificationDecision::Resolved) {
    if (!d.prompt.starts_with("The candidate clarified the interviewer's question as: \"")) std::abort();
    if (ia::clarification_decision(reply).kind != ia::ClarificationDecision::NoPending) std::abort();  // taken
  }
  return 0;
}
