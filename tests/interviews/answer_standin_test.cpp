// The stand-in's answers for `make run`, through the program's own requests: an interview answer streamed
// in several pieces and composed from the question and the "about me" text, a meeting answer quoting the
// meeting, concept cards picked by the glossary; strangers refused.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/service_client.hpp"
#include "core/config.hpp"
#include "interviews/interview_answers.hpp"
#include "interviews/interview_assist.hpp"
#include "interviews/interview_concepts.hpp"
#include "interviews/interview_copilot.hpp"
#include "core/paths.hpp"
#include "support/answer_standin.hpp"
#include "support/headless_shell.hpp"
#include "support/os_memory.hpp"
#include "support/service_standin.hpp"
#include "testing_hooks.hpp"

namespace {

namespace ia = interview_assist;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::HeadlessShell;

class AnswerStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    os::install_memory_backend();
    // These resets concern state of the process, not of the fixture, so they come before
    // save_session: what an earlier test left behind must not decide how this one stores its
    // session.
    config::keychain::reset_cache();
    config::reset_secret_storage_unavailable();
    token = standin.sign_in("ann@example.org", "ann-secret");
    ASSERT_FALSE(token.empty());
    ASSERT_TRUE(config::save_session(token, "refresh", "ann@example.org"));
    service_client::configure(standin.origin());
    // The session id is the same "s-1" that the tests hand to generate_answer.
    ia::put_session(ia::InterviewSession{.capture_id = "cap", .session_id = "s-1",
                                         .job_description = "Backend", .email = "ann@example.org",
                                         .stop = {}});
  }
  void TearDown() override {
    service_client::configure(std::nullopt);
    ia::configure_answer_service(std::nullopt);
    (void)ia::take_session();
  }
  testing_support::StandInServer standin;
  HeadlessShell shell;
  std::string token;
};

TEST_F(AnswerStandIn, AnInterviewAnswerStreamsAGenericFrameFromTheQuestionAndTheProfile) {
  const auto number = ia::answer_slot().next_number();
  auto answer = ia::generate_answer("How do you handle outages?", "I keep payment systems running. Also other things.",
                                    "", "Backend", "ann@example.org", token, number, "s-1");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_NE(answer->find("\"How do you handle outages?\""), std::string::npos) << *answer;
  // The closing quote right after the first sentence shows that the quotation stops there and
  // leaves out "Also other things."
  EXPECT_NE(answer->find("\"I keep payment systems running.\""), std::string::npos) << *answer;
  EXPECT_NE(answer->find("no language model"), std::string::npos);  // it says what it is
  EXPECT_GT(shell.events_named("interview-answer-chunk").size(), 5u);  // several pieces, not one
}

TEST_F(AnswerStandIn, StrangersAreRefused) {
  const auto number = ia::answer_slot().next_number();
  // Email and session id match the stored session, so the token alone leads to the refusal.
  EXPECT_EQ(ia::generate_answer("Q?", "", "", "", "ann@example.org", "not-a-token", number, "s-1"),
            std::unexpected(failure::Failure::session_expired()));
}

TEST_F(AnswerStandIn, AMeetingAnswerQuotesTheClosestLineOfTheMeeting) {
  auto answer = copilot_ai::request_meeting_chat("When is the release date?", "Ann: the release date is Friday\nBo: ok",
                                                 "Planning");
  ASSERT_TRUE(answer) << answer.error();
  // The first line shares "release date" with the question and is quoted whole, speaker's name
  // included.
  EXPECT_NE(answer->find("\"Ann: the release date is Friday\""), std::string::npos) << *answer;
}

TEST(AnswerStandInTexts, ConceptsComeFromTheGlossaryWithoutTheKnownOnes) {
  // The known term " REDIS " has to remove the transcript's "Redis", so letter case and outer
  // spaces must not count in the comparison.
  const auto reply = testing_support::standin_concepts(
      json{{"transcript_window", "We moved to kubernetes and put Redis in front as a cache; the cached pages..."},
           {"known_terms", {" REDIS "}}});
  std::vector<std::string> terms;
  for (const auto& c : reply["concepts"]) terms.push_back(c["term"]);
  EXPECT_EQ(terms, (std::vector<std::string>{"Kubernetes", "cache"}));  // whole words only: not "cached"
  EXPECT_EQ(reply["suggested_questions"].size(), 2u);
  // the program reads it as the service's reply
  EXPECT_TRUE(copilot_ai::read_concepts_reply(reply.dump()));
}

TEST(AnswerStandInTexts, AnswersInSpanishWhenAsked) {
  // `language` changes the wording around the question, while the question itself is quoted as it
  // came.
  const auto text = testing_support::standin_interview_answer(json{{"question", "¿Por qué?"}, {"language", "es"}});
  EXPECT_NE(text.find("\"¿Por qué?\""), std::string::npos);
  EXPECT_NE(text.find("sin modelo de lenguaje"), std::string::npos);
}

}  // namespace
