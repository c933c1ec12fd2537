#pragma once
// The stand-in's answers for interview coaching and the copilot. There is no language model here: every
// answer is a plain, clearly generic text composed from what the request carries, and says so.
//
//   POST /api/interview/answer    {question, about_me, …, language} → a short situation-action-result
//                                 frame quoting the question and the "about me" text, streamed as
//                                 server-sent events ("data: {"delta":…}" pieces a few words long, short
//                                 pauses between them, then "data: {"done":true}")
//   POST /api/interview/ask       {question, transcript_window, …} → the same kind of stream, pointing at
//                                 the newest transcript line
//   POST /api/meeting/answer      {question, meeting_context, …} → {"answer"}: one whole answer quoting
//                                 the context line that shares most words with the question
//   POST /api/interview/concepts  {transcript_window, known_terms, …} → {"concepts","suggested_questions"}:
//                                 the terms of a small built-in glossary of technical terms found in the
//                                 transcript (whole words, any letter case), those in known_terms left out
//
// Callers are checked as by every other route of the service stand-in (401 otherwise).

#include <chrono>
#include <functional>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace testing_support {

struct AnswerStandInOptions {
  std::chrono::milliseconds pause{60};  // between streamed pieces
};

void mount_answers(httplib::Server& server, std::function<bool(const httplib::Request&)> caller_ok,
                   AnswerStandInOptions options = {});

// The texts, for tests.
std::string standin_interview_answer(const nlohmann::json& request);
std::string standin_ask_answer(const nlohmann::json& request);
std::string standin_meeting_answer(const nlohmann::json& request);
nlohmann::json standin_concepts(const nlohmann::json& request);

}  // namespace testing_support
