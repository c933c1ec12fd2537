// Concept cards: the transcript feed, the worker's timing on the injectable clock (2 s passes, 25 words,
// 13 s spacing, 30 s back-off), the request, the filtering of terms already shown, results of an ended
// interview dropped, and the strict reading of the reply.

#include "core/service_client.hpp"
#include "interviews/interview_answers.hpp"
#include "interviews/interview_assist.hpp"
#include "interviews/interview_concepts.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/config.hpp"
#include "core/paths.hpp"
#include "support/eventually.hpp"
#include "support/drive_clock.hpp"
#include "support/fake_service.hpp"
#include "support/headless_shell.hpp"
#include "support/log_capture.hpp"
#include "support/os_memory.hpp"
#include "testing_hooks.hpp"
#include "core/timers.hpp"
#include "core/timing.hpp"

namespace {

namespace ia = interview_assist;
namespace ca = copilot_ai;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::FakeService;
using testing_support::HeadlessShell;
using testing_support::LogCapture;
using testing_support::Reply;

const std::string PATH = "/api/interview/concepts";

using testing_support::eventually;

// The service names the list "suggested_questions"; the event sent to the page calls it
// "suggestedQuestions".
Reply cards(const json& concepts, const json& questions = json::array()) {
  return FakeService::raw(200, json{{"concepts", concepts}, {"suggested_questions", questions}}.dump());
}
json card(std::string term, std::string definition = "A definition.") {
  return json{{"term", std::move(term)}, {"definition", std::move(definition)}};
}
// The blank after the last word does no harm, since chunks are trimmed before their words are
// counted.
std::string words(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "word ";
  return out;
}

// The worker lives for the whole process, so one manual clock serves every test here.
timing::ManualClock& clock() {
  // Made and installed at the first call and not deleted, because the worker goes on using it
  // after the test that made it.
  static timing::ManualClock* c = [] {
    auto* made = new timing::ManualClock;
    timing::install(made);
    return made;
  }();
  return *c;
}

// The worker and its clock outlive the single test, while the service and the shell do not. Each
// test must therefore leave the worker idle before its own service is destroyed.
class Concepts : public ::testing::Test {
 protected:
  void SetUp() override {
    // Called for its effect: the manual clock has to be installed before start_session sets the
    // worker going.
    clock();
    os::install_memory_backend();
    config::keychain::reset_cache();
    config::reset_secret_storage_unavailable();
    std::error_code ec;
    std::filesystem::remove(*paths::app_folder() / "config.json", ec);
    ASSERT_TRUE(config::save_session("tok-c", "ref-c", "settings@example.org"));
    service_client::configure(api.origin());
    ia::put_session(ia::InterviewSession{.capture_id = "cap",
                                         .session_id = "5d2f8a10-1c3b-4e7a-9f60-2b4c6d8e0a13",
                                         .job_description = "SRE",
                                         .email = "cy@example.org",
                                         .stop = {}});
    ca::start_session();
    run_passes(0);  // a pass still due from the last test runs now, finding nothing to do
  }
  void TearDown() override {
    // The order matters. Ending the session first keeps the last pass from asking anything,
    // release() lets a held request finish, and run_passes then waits for it while the service
    // still exists.
    ca::end_session();
    api.release();
    run_passes(1);
    service_client::configure(std::nullopt);
    ia::configure_answer_service(std::nullopt);
    (void)ia::take_session();
  }
  // Runs the next n passes of the worker (2 s of the clock each), each with its request, if any, ended.
  void run_passes(int n) {
    // Round 0 does not move the clock; it waits for a request in flight and for timers already
    // due. run_passes(0) is thus a plain wait, and run_passes(n) moves the clock by n times 2 s.
    for (int i = 0; i <= n; ++i) {
      if (i > 0) testing_support::advance_timers(clock(), ca::CONCEPTS_POLL);
      // The request takes real time while the manual clock stands still, so its duration does not
      // add to the spacing the tests measure.
      ASSERT_TRUE(eventually([] { return !ca::concepts_request_in_flight(); }));
      testing_support::settle_timers();
    }
  }
  // Passes run until the count of requests reaches `want`; answers how many passes that took.
  int passes_until(std::size_t want, int limit = 40) {
    // Goes pass by pass, so the result is the exact pass on which the request came. The limit of
    // 40 passes makes 80 s of the clock, well past the longest wait here of 44 s; -1 means that
    // the request did not come.
    for (int k = 1; k <= limit; ++k) {
      run_passes(1);
      if (api.count(PATH) >= want) return k;
    }
    return -1;
  }

  FakeService api;
  HeadlessShell shell;
};

// ---- the feed and the window ----------------------------------------------------------------------------

TEST_F(Concepts, ChunksAreTrimmedAndTheirWordsCounted) {
  ca::note_transcript_chunk(" \t\n ");
  EXPECT_EQ(ca::words_since_extract(), 0u);
  // Any run of blanks or tabs separates two words, so this counts three.
  ca::note_transcript_chunk("  one   two\tthree  ");
  EXPECT_EQ(ca::words_since_extract(), 3u);
}

TEST_F(Concepts, TheWindowTakesTheNewestChunksUpTo6000Bytes) {
  EXPECT_EQ(ca::concepts_window({}), "");
  const std::string big(10000, 'b');
  // The limit does not apply to the newest chunk: its 10,000 bytes are kept whole, and "older" no
  // longer fits.
  EXPECT_EQ(ca::concepts_window({"older", big}), big);  // the newest goes whole
  const std::string a(3000, 'a'), b(3000, 'b');
  // Each chunk counts with one more byte for its line break, which brings these two to 6,002.
  EXPECT_EQ(ca::concepts_window({a, b}), b);  // 3,001 + 3,001 is past 6000
  const std::string c(2999, 'c'), d(2999, 'd');
  // Exactly 6,000 still fits. The chunks are chosen from the newest back but joined with the
  // oldest first.
  EXPECT_EQ(ca::concepts_window({"x", c, d}), c + "\n" + d);  // 3,000 + 3,000 fits; "x" does not
}

TEST_F(Concepts, TheRequestCarriesTheWindowTheKnownTermsAndTheInterviewsIdentity) {
  ASSERT_TRUE(config::update([](config::Config& c) -> config::Status {
    c.last_company = "Acme";
    c.interview_answer_language = " eS";
    return {};
  }));
  api.script(PATH, {cards(json::array({card("Kafka")}))});
  // The feed keeps 50 chunks, so "chunk 0" falls out. Together they are far below 6,000 bytes,
  // which makes the number of chunks, not their size, the reason.
  for (int i = 0; i < 51; ++i) ca::note_transcript_chunk("chunk " + std::to_string(i));  // 102 words
  ASSERT_EQ(passes_until(1), 1);  // a fresh interview asks on its first pass
  const auto r = api.requests(PATH)[0];
  std::string window;
  for (int i = 1; i < 51; ++i) window += (i > 1 ? "\n" : "") + ("chunk " + std::to_string(i));  // the first pushed out
  // Comparing parsed objects ignores the order of the keys; the check on the raw text that follows
  // covers the order.
  EXPECT_EQ(json::parse(r.body), (json{{"company", "Acme"},
                                       {"job_description", "SRE"},
                                       {"known_terms", json::array()},
                                       {"language", "es"},
                                       {"transcript_window", window}}));
  EXPECT_TRUE(r.body.starts_with(
      R"({"company":"Acme","job_description":"SRE","known_terms":[],"language":"es","transcript_window":"chunk 1\nchunk 2)"));
  EXPECT_EQ(r.header("X-Email"), "cy@example.org");  // the interview's, not the settings'
  EXPECT_EQ(r.header("X-Token"), "tok-c");
  EXPECT_EQ(r.header("X-Interview-Session"), "5d2f8a10-1c3b-4e7a-9f60-2b4c6d8e0a13");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(ca::words_since_extract(), 0u);  // taken by the request

  // the next request sends the terms shown so far
  ca::note_transcript_chunk(words(25));
  ASSERT_GT(passes_until(2), 0);
  EXPECT_EQ(json::parse(api.requests(PATH)[1].body)["known_terms"], json::array({"Kafka"}));
}

// ---- timing --------------------------------------------------------------------------------------------

TEST_F(Concepts, TwentyFiveWordsThenThirteenSecondsApart) {
  // A reply without cards is a success, so it causes no back-off.
  api.script(PATH, {cards(json::array())});
  ca::note_transcript_chunk(words(24));
  // Ten seconds of the clock in which the interview, having asked nothing yet, lacks nothing but
  // one more word.
  run_passes(5);
  EXPECT_EQ(api.count(PATH), 0u);  // 24 words never ask
  ca::note_transcript_chunk("twentyfifth");
  run_passes(1);
  EXPECT_EQ(api.count(PATH), 1u);

  // the next one at the first pass at least 13 whole seconds after the last one started: 7 passes on
  ca::note_transcript_chunk(words(30));
  // The 30 words are there from the start, so the spacing alone decides: 6 passes make 12 s, too
  // early, and 7 make 14 s.
  EXPECT_EQ(passes_until(2), 7);
}

TEST_F(Concepts, AFailureBacksOffThirtySecondsAndASuccessEndsIt) {
  api.script(PATH, {FakeService::error(500, "boom"), cards(json::array()), cards(json::array())});
  LogCapture log;
  ca::note_transcript_chunk(words(25));
  // The first reply is the 500; the two that succeed are left for the requests further down.
  ASSERT_EQ(passes_until(1), 1);
  EXPECT_EQ(ca::extract_backoff_secs(), 30u);
  EXPECT_EQ(ca::words_since_extract(), 25u);  // the words wait for the next attempt
  EXPECT_EQ(log.lines_with("[copilot-ai] concepts fetch failed:"),
            std::vector<std::string>{
                "[copilot-ai] concepts fetch failed: concepts error: 500 Internal Server Error — backing off 30s"});
  // 43 s from the failed one's start: the 22nd pass (44 s)
  EXPECT_EQ(passes_until(2), 22);
  EXPECT_EQ(ca::extract_backoff_secs(), 0u);
  // The success took the waiting words, so the next request needs 25 new ones.
  ca::note_transcript_chunk(words(25));
  EXPECT_EQ(passes_until(3), 7);  // back to 13 s
}

TEST_F(Concepts, A401OnlySlowsTheWorkerDown) {
  api.script(PATH, {FakeService::error(401, "expired")});
  ca::note_transcript_chunk(words(25));
  ASSERT_EQ(passes_until(1), 1);
  EXPECT_EQ(ca::extract_backoff_secs(), 30u);
  // A 401 on an interview answer does send that event to the page; here it counts like any other
  // failed fetch.
  EXPECT_TRUE(shell.events().empty());  // no session-expired notice
}

TEST_F(Concepts, NothingIsAskedWithoutARunningInterviewOrAfterItsEnd) {
  api.script(PATH, {cards(json::array())});
  (void)ia::take_session();
  // The words suffice and the concept session is still on, so the missing interview record alone
  // keeps the worker quiet.
  ca::note_transcript_chunk(words(30));
  run_passes(3);
  EXPECT_EQ(api.count(PATH), 0u);
  ca::end_session();
  run_passes(3);
  EXPECT_EQ(api.count(PATH), 0u);
}

TEST_F(Concepts, ASecondStartResetsButStartsNoSecondWorker) {
  ca::note_transcript_chunk(words(30));
  // SetUp has already started a session, so this is the second start within the same process.
  ca::start_session();
  EXPECT_TRUE(ca::concepts_worker_started());
  EXPECT_EQ(ca::words_since_extract(), 0u);
  EXPECT_EQ(timers::service().pending(), 1u);  // one pass waiting: one worker
}

// ---- filtering and the event -------------------------------------------------------------------------------

TEST_F(Concepts, TermsShownOnceAreNeverShownAgainInThisInterview) {
  // In the first reply, "kafka" repeats a term of the same reply in another case, "Raft" has a
  // blank definition and the next card a blank term; these three are dropped. The second reply
  // differs from "Kafka" in case and outer blanks alone, and the third has a question but no card.
  api.script(PATH, {cards(json::array({card("Kafka", "A log."),
                                       card("kafka", "Repeated in another case."),
                                       card("Raft", "  "),
                                       card("   ", "No term."),
                                       json{{"term", "Paxos"}, {"definition", " Consensus. "}, {"bullets", {"a", "b"}}}}),
                          json::array({"Why Kafka?"})),
                    cards(json::array({card("  KAFKA  ", "Again.")})),
                    cards(json::array(), json::array({"Only a question?"}))});
  ca::note_transcript_chunk(words(25));
  ASSERT_EQ(passes_until(1), 1);
  auto updates = shell.events_named("interview-concepts-update");
  ASSERT_EQ(updates.size(), 1u);
  // Definitions pass through untrimmed, as " Consensus. " shows, and a card without bullets gets
  // an empty list.
  EXPECT_EQ(updates[0].payload,
            json::parse(R"({"concepts":[{"bullets":[],"definition":"A log.","term":"Kafka"},)"
                        R"({"bullets":["a","b"],"definition":" Consensus. ","term":"Paxos"}],)"
                        R"("suggestedQuestions":["Why Kafka?"]})"));
  // Known terms keep the spelling in which they were first shown.
  EXPECT_EQ(ca::known_terms(), (std::vector<std::string>{"Kafka", "Paxos"}));

  ca::note_transcript_chunk(words(25));
  ASSERT_GT(passes_until(2), 0);
  EXPECT_EQ(shell.events_named("interview-concepts-update").size(), 1u);  // nothing new: no event
  EXPECT_EQ(ca::known_terms(), (std::vector<std::string>{"Kafka", "Paxos"}));

  ca::note_transcript_chunk(words(25));
  ASSERT_GT(passes_until(3), 0);
  updates = shell.events_named("interview-concepts-update");
  ASSERT_EQ(updates.size(), 2u);
  // A suggested question is enough for an event, even with no new card.
  EXPECT_EQ(updates[1].payload, json::parse(R"({"concepts":[],"suggestedQuestions":["Only a question?"]})"));

  // the next interview knows none of them
  ca::start_session();
  // The new script takes over, but the count of requests runs on, hence the 4 below.
  api.script(PATH, {cards(json::array({card("kafka", "A log, again.")}))});
  ca::note_transcript_chunk(words(25));
  ASSERT_GT(passes_until(4), 0);
  updates = shell.events_named("interview-concepts-update");
  ASSERT_EQ(updates.size(), 3u);
  EXPECT_EQ(updates[2].payload["concepts"][0]["term"], "kafka");
  EXPECT_EQ(ca::known_terms(), (std::vector<std::string>{"kafka"}));
}

TEST_F(Concepts, ACardWithoutADefinitionFailsTheWholeReply) {
  // "Raft" has no definition at all, which fails the reply along with its valid first card. A
  // definition that is present but blank costs just its own card.
  api.script(PATH, {FakeService::raw(200, R"({"concepts":[{"term":"Kafka","definition":"x"},{"term":"Raft"}]})")});
  LogCapture log;
  ca::note_transcript_chunk(words(25));
  ASSERT_EQ(passes_until(1), 1);
  EXPECT_TRUE(shell.events().empty());
  EXPECT_TRUE(ca::known_terms().empty());
  const auto lines = log.lines_with("[copilot-ai] concepts fetch failed: concepts parse error: missing field `definition`");
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(Concepts, AReplyFromAnEndedInterviewIsDropped) {
  Reply held{200, "", "application/json"};
  held.stream = {json{{"concepts", json::array({card("Kafka")})}, {"suggested_questions", json::array()}}.dump()};
  // Holds the reply back from its first piece, so the request stays in flight until release().
  held.hold_before = 0;
  api.script(PATH, {held});
  LogCapture log;
  ca::note_transcript_chunk(words(25));
  // run_passes would wait here for the request to end, and it cannot end while its reply is held.
  testing_support::advance_timers(clock(), ca::CONCEPTS_POLL);
  // The service must have received the request before the interview ends; otherwise the test could
  // end it before anything was asked.
  ASSERT_TRUE(eventually([&] { return api.count(PATH) == 1; }));
  ca::end_session();  // the interview stops while the request runs
  api.release();
  run_passes(0);
  EXPECT_TRUE(shell.events().empty());
  EXPECT_TRUE(ca::known_terms().empty());
  // A dropped reply does not take the words, unlike one that is accepted.
  EXPECT_EQ(ca::words_since_extract(), 25u);
  EXPECT_EQ(log.lines_with("[copilot-ai] discarding concepts from a superseded session").size(), 1u);
}

// ---- the reply's reader -----------------------------------------------------------------------------------

TEST(ConceptsReply, ObjectAndArrayFormsAndTheirFailures) {
  using ca::ConceptCard;
  using ca::ConceptsResp;
  EXPECT_EQ(ca::read_concepts_reply("{}"), ConceptsResp{});
  // A card may also be an array of term, definition and, if wanted, bullets. Unknown keys are
  // passed over, even with a null value.
  EXPECT_EQ(ca::read_concepts_reply(R"({"concepts":[["T","D"],["U","E",["b"]]],"other":null})"),
            (ConceptsResp{{ConceptCard{"T", "D", {}}, ConceptCard{"U", "E", {"b"}}}, {}}));
  // The whole reply as an array holds the cards first and the questions second.
  EXPECT_EQ(ca::read_concepts_reply(R"([[{"term":"T","definition":"D"}],["q"]])"),
            (ConceptsResp{{ConceptCard{"T", "D", {}}}, {"q"}}));
  EXPECT_EQ(ca::read_concepts_reply("[]"), ConceptsResp{});
  // Lists may be missing but not null. Also refused are elements of the wrong type, a repeated
  // key, a card array without its definition, a third element in the outer array, a bare text and
  // an empty body.
  for (const char* bad : {
           R"({"concepts":null})",
           R"({"suggested_questions":[1]})",
           R"({"concepts":[{"term":"T","definition":"D","bullets":null}]})",
           R"({"concepts":[{"term":"T","definition":"D","term":"U"}]})",
           R"({"concepts":[],"concepts":[]})",
           R"({"concepts":[["T"]]})",
           R"([[],[],[]])",
           R"("text")",
           "",
       }) {
    EXPECT_FALSE(ca::read_concepts_reply(bad)) << bad;
  }
}

}  // namespace
