// The meeting copilot's answers and copilot questions against a loopback service: bodies with their keys
// in order, the event sequences, the chat variant of the meeting request, failures turned into the two
// messages, and a newer question silencing an older one.

#include "core/service_client.hpp"
#include "interviews/interview_answers.hpp"
#include "interviews/interview_assist.hpp"
#include "interviews/interview_concepts.hpp"
#include "interviews/interview_copilot.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "commands/commands.hpp"
#include "core/config.hpp"
#include "core/exec.hpp"
#include "app/lib.hpp"
#include "core/paths.hpp"
#include "support/eventually.hpp"
#include "support/fake_service.hpp"
#include "support/headless_shell.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/os_memory.hpp"
#include "testing_hooks.hpp"

namespace {

namespace ia = interview_assist;
namespace ca = copilot_ai;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::FakeService;
using testing_support::HeadlessShell;
using testing_support::LogCapture;
using testing_support::Reply;

// The id start_interview stores in the interview session. Interview questions must repeat it in
// X-Interview-Session, so the stored value and the expected header are compared through this one
// constant.
constexpr std::string_view SESSION = "0b7e3c55-9a41-4d6f-8e2a-5c1d9f3a7b20";
// Two commands post to this route: generate_meeting_answer with eight body keys, and ask_copilot
// in meeting mode with three. The route alone therefore does not tell which one ran; the exact
// body does.
const std::string MEETING = "/api/meeting/answer";
const std::string ASK = "/api/interview/ask";

using testing_support::eventually;

// "name" or "name=payload" for string payloads, in order.
std::vector<std::string> seen(const HeadlessShell& shell) {
  std::vector<std::string> out;
  for (const auto& e : shell.events()) {
    // A payload that is not a string leaves the bare event name. That is why interview-ask-start,
    // whose payload is an object holding the question, shows up in the expected lists without "=".
    // A test that cares about that payload has to look at the event itself.
    out.push_back(e.event + (e.payload.is_string() ? "=" + e.payload.get<std::string>() : ""));
  }
  return out;
}

// Each test starts signed in, with a stored profile and the service address set to the loopback
// server, but with no interview running. Interview-mode tests must call start_interview first;
// without it ask_copilot is refused unless its mode is "meeting".
class Copilot : public ::testing::Test {
 protected:
  void SetUp() override {
    os::install_memory_backend();
    config::keychain::reset_cache();
    config::reset_secret_storage_unavailable();
    std::error_code ec;
    // Starts from no stored settings, so nothing an earlier test saved can reach a request body.
    // The error_code overload keeps a failed removal from throwing.
    std::filesystem::remove(*paths::app_folder() / "config.json", ec);
    ASSERT_TRUE(config::save_session("tok-9", "ref-9", "bo@example.org"));
    ASSERT_TRUE(config::update([](config::Config& c) -> config::Status {
      // These values come back in the request bodies: the profile as about_me and resume, and
      // last_company as company. The language is stored as "Es" on purpose, because the interview
      // request is expected to carry "es".
      c.interview_profile = {.about_me = "Data engineer.", .resume = "Spark, SQL."};
      c.last_company = "Acme";
      c.interview_answer_language = "Es";
      return {};
    }));
    service_client::configure(api.origin());
    ca::start_asks();
  }
  // Release comes first: a test that stops early may leave a reply held on the server, and joining
  // the worker that reads it could then wait without end. The service addresses are cleared only
  // after the join, so no worker is still running when they change. Taking the session leaves no
  // interview for the next test.
  void TearDown() override {
    api.release();
    wait_for_workers();
    service_client::configure(std::nullopt);
    ia::configure_answer_service(std::nullopt);
    (void)ia::take_session();
  }
  void start_interview() {
    // Puts the session straight into its slot instead of going through a start command. The job
    // description and the id reappear in the interview request; the email is the same one SetUp
    // signed in with.
    ia::put_session(ia::InterviewSession{.capture_id = "cap",
                                         .session_id = std::string(SESSION),
                                         .job_description = "Data platform lead",
                                         .email = "bo@example.org",
                                         .stop = {}});
  }
  // Joins the workers still on the pool (the end of a test: nothing is waited for any more).
  void wait_for_workers() { exec::shutdown(); }
  // Waits (bounded) until the shell has seen `count` events of that name.
  static bool saw(const HeadlessShell& s, std::string_view event, std::size_t count = 1) {
    return eventually([&] { return s.events_named(event).size() >= count; });
  }
  // Takes a command through the window check, the argument check and then its handler, in that
  // order, so a wrong window is reported before a bad argument. The result only tells whether the
  // request was accepted. The answer follows as events from a worker, so tests wait for the done
  // event before they look at requests or events.
  lib::Result call(std::string_view name, const json& args, std::string label = "copilot") {
    const auto* c = commands::find(name);
    EXPECT_NE(c, nullptr);
    lib::Caller caller{label};
    if (auto allowed = commands::check_window(*c, caller); !allowed) return commands::refused_answer(*c, allowed.error());
    if (auto read = commands::read_args(*c, args); !read) return std::unexpected(read.error());
    return commands::run_handler(*c, commands::Args(*c, args), caller);
  }

  FakeService api;
  HeadlessShell shell;
};

// ---- meeting answers --------------------------------------------------------------------------------

TEST_F(Copilot, AMeetingAnswerSendsEightKeysAndComesAsThreeEvents) {
  api.script(MEETING, {FakeService::raw(200, R"({"answer":"  Ship it on Friday.  ","extra":1})")});
  // The aboutMe argument differs from the profile text stored in SetUp, and the body must carry
  // the argument. The objective is left out and must still be sent, as an empty string.
  auto r = call("generate_meeting_answer",
                {{"question", "When do we ship?"}, {"meetingContext", "Release planning"}, {"role", "PM"},
                 {"profession", "Product"}, {"aboutMe", "I run releases."}});  // no objective
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  ASSERT_TRUE(saw(shell, "meeting-copilot-answer-done"));
  const auto requests = api.requests(MEETING);
  ASSERT_EQ(requests.size(), 1u);
  // The comparison is on the exact text, so it fixes the key order (alphabetical) as well as the
  // values. The email and token travel in the body and again in the headers.
  EXPECT_EQ(requests[0].body,
            R"({"about_me":"I run releases.","email":"bo@example.org","meeting_context":"Release planning",)"
            R"("objective":"","profession":"Product","question":"When do we ship?","role":"PM","token":"tok-9"})");
  EXPECT_EQ(requests[0].header("X-Email"), "bo@example.org");
  EXPECT_EQ(requests[0].header("X-Token"), "tok-9");
  EXPECT_EQ(requests[0].header("X-Interview-Session"), std::nullopt);
  EXPECT_EQ(seen(shell), (std::vector<std::string>{"meeting-copilot-answer-start",
                                                   "meeting-copilot-answer-chunk=Ship it on Friday.",
                                                   "meeting-copilot-answer-done"}));
}

// The call itself succeeds in every case, and the failure arrives as an event between start and
// done. An answer that is blank after trimming and one that is not a string give the same message.
// A 200 reply that is not JSON passes the parser's text on without a prefix.
TEST_F(Copilot, MeetingAnswerFailuresAreErrorEventsBeforeDone) {
  struct Case {
    Reply reply;
    std::string error;
  };
  const std::vector<Case> cases = {
      {FakeService::raw(200, R"({"answer":"   "})"), "Meeting answer was empty"},
      {FakeService::raw(200, R"({"answer":7})"), "Meeting answer was empty"},
      {FakeService::error(401, "expired"), "Meeting answer service returned 401 Unauthorized"},
      {FakeService::error(502, "bad"), "Meeting answer service returned 502 Bad Gateway"},
      {FakeService::raw(200, "<html>", "text/html"), "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    api.script(MEETING, {c.reply});
    // A new shell and log for each case, so the lists compared below hold only that case's events
    // and lines. The command's events reach this shell although the fixture has one of its own.
    HeadlessShell fresh;
    LogCapture log;
    ASSERT_TRUE(call("generate_meeting_answer", {{"question", "Q?"}, {"meetingContext", ""}}));
    ASSERT_TRUE(saw(fresh, "meeting-copilot-answer-done"));
    EXPECT_EQ(seen(fresh), (std::vector<std::string>{"meeting-copilot-answer-start",
                                                     "meeting-copilot-answer-error=" + c.error,
                                                     "meeting-copilot-answer-done"}))
        << c.error;
    EXPECT_EQ(log.lines_with("[meeting-copilot]"), std::vector<std::string>{"[meeting-copilot] " + c.error});
  }
}

TEST_F(Copilot, MeetingAnswersNeedASignInAndACopilotWindow) {
  // The reply is scripted although no request is expected: a call that slipped through would
  // succeed and show up in the event list and the request count.
  api.script(MEETING, {FakeService::raw(200, R"({"answer":"x"})")});
  auto refused = call("generate_meeting_answer", {{"question", "Q?"}, {"meetingContext", ""}}, "main");
  EXPECT_EQ(refused, std::unexpected(std::string("This action is not available from this window.")));
  // Saving empty values is how the test signs out. The refusal is then the call's own result, not
  // an error event, so not even the start event is sent.
  ASSERT_TRUE(config::save_session("", "", ""));
  EXPECT_EQ(call("generate_meeting_answer", {{"question", "Q?"}, {"meetingContext", ""}}),
            std::unexpected(std::string("Not logged in")));
  EXPECT_TRUE(shell.events().empty());
  EXPECT_EQ(api.count(), 0u);
}

TEST_F(Copilot, AServiceThatCannotBeReachedIsAMeetingRequestFailure) {
  service_client::configure("http://127.0.0.1:" + std::to_string(testing_support::closed_port()));
  ASSERT_TRUE(call("generate_meeting_answer", {{"question", "Q?"}, {"meetingContext", ""}}));
  ASSERT_TRUE(saw(shell, "meeting-copilot-answer-done"));
  const auto events = shell.events_named("meeting-copilot-answer-error");
  ASSERT_EQ(events.size(), 1u);
  // Only the prefix is compared, since what follows describes the connection failure and may
  // differ between systems.
  EXPECT_TRUE(events[0].payload.get<std::string>().starts_with("Meeting answer request failed: "));
}

// ---- copilot questions: accepting --------------------------------------------------------------------

TEST_F(Copilot, AQuestionIsRefusedBeforeAnythingIsSent) {
  // No interview is running here, yet the message is about the question: the blank check comes
  // before the check for an interview.
  EXPECT_EQ(call("ask_copilot", {{"question", "   "}, {"transcriptWindow", ""}}),
            std::unexpected(std::string("Empty question")));
  // Only the exact word "meeting" selects meeting mode. Null, an empty string and "Meeting" with a
  // capital all count as interview mode, which needs a running interview.
  for (const json& mode : {json(nullptr), json("interview"), json("Meeting"), json("")}) {
    EXPECT_EQ(call("ask_copilot", {{"question", "Why?"}, {"transcriptWindow", ""}, {"mode", mode}}),
              std::unexpected(std::string("Start an interview before asking the interview copilot")))
        << mode;
  }
  // The overlay window may not ask. The main window may, as the next test shows, although it is
  // refused for generate_meeting_answer.
  EXPECT_EQ(call("ask_copilot", {{"question", "Why?"}, {"transcriptWindow", ""}}, "overlay"),
            std::unexpected(std::string("This action is not available from this window.")));
  ASSERT_TRUE(config::save_session("", "", ""));
  EXPECT_EQ(call("ask_copilot", {{"question", "Why?"}, {"transcriptWindow", ""}, {"mode", "meeting"}}),
            std::unexpected(std::string("Not logged in")));
  EXPECT_TRUE(shell.events().empty());
  EXPECT_EQ(api.count(), 0u);
}

// ---- copilot questions: meeting mode -------------------------------------------------------------------

TEST_F(Copilot, AMeetingQuestionAsksTheChatVariantAndGetsOneWholePiece) {
  api.script(MEETING, {FakeService::raw(200, R"({"answer":" Budget is fixed. "})")});
  ASSERT_TRUE(call("ask_copilot", {{"question", "  What about budget?  "},
                                   {"transcriptWindow", "A: budget\nB: fixed"},
                                   {"mode", "meeting"},
                                   {"meetingContext", "Q3 planning"}},
                   "main"));
  ASSERT_TRUE(saw(shell, "interview-ask-done"));
  const auto requests = api.requests(MEETING);
  ASSERT_EQ(requests.size(), 1u);
  // In the raw string \n is the two-character JSON escape, not a line break. The meeting context
  // and the transcript window are joined under a fixed heading, about_me comes from the stored
  // profile, and the question is trimmed. Unlike generate_meeting_answer, this body holds no email
  // or token.
  EXPECT_EQ(requests[0].body,
            R"({"about_me":"Data engineer.","meeting_context":"Q3 planning\n\nRecent meeting transcript:\nA: budget\nB: fixed",)"
            R"("question":"What about budget?"})");
  EXPECT_EQ(requests[0].header("X-Interview-Session"), std::nullopt);
  const auto events = shell.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].event, "interview-ask-start");
  EXPECT_EQ(events[0].payload, (json{{"question", "What about budget?"}}));
  EXPECT_EQ(seen(shell), (std::vector<std::string>{"interview-ask-start", "interview-ask-chunk=Budget is fixed.",
                                                   "interview-ask-done"}));
  EXPECT_TRUE(ca::ask_history().empty());  // meeting exchanges are not kept
}

// The status goes to the log only, whereas generate_meeting_answer puts it in its error event. A
// 401 also gets the general message here; the session-expired wording belongs to interview mode.
TEST_F(Copilot, AFailedMeetingQuestionShowsOnlyTheGenericMessage) {
  api.script(MEETING, {FakeService::error(401, "expired")});
  LogCapture log;
  ASSERT_TRUE(call("ask_copilot", {{"question", "Q?"}, {"transcriptWindow", ""}, {"mode", "meeting"}}));
  ASSERT_TRUE(saw(shell, "interview-ask-done"));
  EXPECT_EQ(seen(shell), (std::vector<std::string>{"interview-ask-start",
                                                   "interview-ask-error=Couldn't get an answer — try again",
                                                   "interview-ask-done"}));
  EXPECT_EQ(log.lines_with("[copilot-ai] ask error:"),
            std::vector<std::string>{"[copilot-ai] ask error: Meeting answer service returned 401 Unauthorized"});
}

// ---- copilot questions: interview mode -----------------------------------------------------------------

TEST_F(Copilot, AnInterviewQuestionStreamsAndIsKept) {
  start_interview();
  api.script(ASK, {FakeService::events({{{"delta", "Use "}}, {{"delta", "partitions."}}, {{"done", true}}})});
  {
    // Seeds one earlier exchange, so the request has a history to carry and the new exchange must
    // end up second.
    ca::record_exchange("Earlier?", "Yes.");
  }
  ASSERT_TRUE(call("ask_copilot", {{"question", " How to scale Kafka? "}, {"transcriptWindow", "I: scale?\n"}}));
  ASSERT_TRUE(saw(shell, "interview-ask-done"));
  const auto requests = api.requests(ASK);
  ASSERT_EQ(requests.size(), 1u);
  // The question is trimmed, but the transcript window keeps its final line break.
  EXPECT_EQ(requests[0].body,
            R"({"about_me":"Data engineer.","company":"Acme","history":[{"answer":"Yes.","question":"Earlier?"}],)"
            R"("job_description":"Data platform lead","language":"es","question":"How to scale Kafka?",)"
            R"("resume":"Spark, SQL.","transcript_window":"I: scale?\n"})");
  EXPECT_EQ(requests[0].header("X-Email"), "bo@example.org");
  EXPECT_EQ(requests[0].header("X-Token"), "tok-9");
  EXPECT_EQ(requests[0].header("X-Interview-Session"), std::string(SESSION));
  EXPECT_EQ(requests[0].header("Accept"), "text/event-stream");
  // Streamed pieces are passed on as they come, one event each, with the trailing space of "Use "
  // kept. The history stores them joined: "Use " and "partitions." become "Use partitions."
  EXPECT_EQ(seen(shell), (std::vector<std::string>{"interview-ask-start", "interview-ask-chunk=Use ",
                                                   "interview-ask-chunk=partitions.", "interview-ask-done"}));
  ASSERT_EQ(ca::ask_history().size(), 2u);
  EXPECT_EQ(ca::ask_history().back(), (std::pair<std::string, std::string>{"How to scale Kafka?", "Use partitions."}));
}

TEST_F(Copilot, TheHistoryKeepsTheLastSixAndNoEmptyAnswers) {
  start_interview();
  // A plain JSON reply is accepted in place of an event stream. This single scripted reply answers
  // all seven questions of the loop.
  api.script(ASK, {FakeService::raw(200, R"({"answer":"  A  "})")});
  for (int i = 1; i <= 7; ++i) {
    ASSERT_TRUE(call("ask_copilot", {{"question", "q" + std::to_string(i)}, {"transcriptWindow", ""}}));
    // Waits for the i-th done before asking again. A question asked while another is still running
    // would silence it, and the silenced one would not enter the history.
    ASSERT_TRUE(saw(shell, "interview-ask-done", i));
  }
  api.script(ASK, {FakeService::raw(200, R"({"answer":"   "})")});
  ASSERT_TRUE(call("ask_copilot", {{"question", "q8"}, {"transcriptWindow", ""}}));
  ASSERT_TRUE(saw(shell, "interview-ask-done", 8));
  // By the eighth request seven exchanges have been completed and q1 has been pushed out, so it
  // carries q2 to q7. The blank answer to q8 is not stored, so the kept list is the same
  // afterwards.
  EXPECT_EQ(json::parse(api.requests(ASK).back().body)["history"].size(), 6u);
  ASSERT_EQ(ca::ask_history().size(), 6u);
  EXPECT_EQ(ca::ask_history().front().first, "q2");
  EXPECT_EQ(ca::ask_history().back().first, "q7");
  // the whole reply was one trimmed piece; the blank one none, but still a done
  EXPECT_EQ(shell.events_named("interview-ask-chunk").size(), 7u);
  EXPECT_EQ(shell.events_named("interview-ask-done").size(), 8u);
}

TEST_F(Copilot, FailuresBecomeTheTwoMessagesAndAnExpiredSessionIsTold) {
  start_interview();
  struct Case {
    Reply reply;
    std::vector<std::string> events;
    std::string logged;
  };
  const std::string retry = "interview-ask-error=Couldn't get an answer — try again";
  // Only the 401 gets the session message and the extra event after done. The 500 has a body of
  // 300 characters, of which the log keeps 200. In the third case the error arrives mid-stream:
  // the piece already shown stays, and the error follows it.
  const std::vector<Case> cases = {
      {FakeService::error(401, "x"),
       {"interview-ask-start", "interview-ask-error=Session expired — please restart the session", "interview-ask-done",
        "interview-session-expired"},
       "session-expired"},
      {FakeService::raw(500, std::string(300, 'y'), "text/plain"),
       {"interview-ask-start", retry, "interview-ask-done"},
       "ask error: 500 Internal Server Error — " + std::string(200, 'y')},
      {FakeService::events({{{"delta", "Half"}}, {{"error", "upstream"}}}),
       {"interview-ask-start", "interview-ask-chunk=Half", retry, "interview-ask-done"},
       "upstream"},
      {FakeService::raw(200, "nope", "application/json"),
       {"interview-ask-start", retry, "interview-ask-done"},
       "ask parse error: invalid literal at line 1 column 2"},
  };
  for (const auto& c : cases) {
    api.script(ASK, {c.reply});
    HeadlessShell fresh;
    LogCapture log;
    ASSERT_TRUE(call("ask_copilot", {{"question", "Q?"}, {"transcriptWindow", ""}}));
    ASSERT_TRUE(saw(fresh, "interview-ask-done"));
    // The loop asks again after this shutdown, so the pool has to accept new work once it has been
    // shut down.
    wait_for_workers();  // the expiry notice comes after the done
    EXPECT_EQ(seen(fresh), c.events) << c.logged;
    const auto lines = log.lines_with("[copilot-ai] ask error: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[copilot-ai] ask error: " + c.logged);
  }
}

TEST_F(Copilot, ANewerQuestionSilencesAnOlderOne) {
  start_interview();
  Reply older = FakeService::events({{{"delta", "Old one"}}, {{"delta", " old two"}}, {{"done", true}}});
  // Holds the stream before its event at index 1: "Old one" goes out, while " old two" waits for
  // api.release().
  older.hold_before = 1;
  api.script(ASK, {older, FakeService::events({{{"delta", "New"}}, {{"done", true}}})});
  ASSERT_TRUE(call("ask_copilot", {{"question", "First?"}, {"transcriptWindow", ""}}));
  // Seeing the first piece proves that the older question has taken the first scripted reply and
  // is in the middle of its stream. Asked earlier, the second question might be given the held
  // reply instead.
  ASSERT_TRUE(eventually([&] { return shell.events_named("interview-ask-chunk").size() == 1; }));
  ASSERT_TRUE(call("ask_copilot", {{"question", "Second?"}, {"transcriptWindow", ""}}));
  ASSERT_TRUE(eventually([&] { return shell.events_named("interview-ask-done").size() == 1; }));
  // The capture is set up before the release, so the line the older worker logs when it gives up
  // cannot be missed. That line is the only sign of its end, as a silenced question sends neither
  // an error nor a done: two starts, one done.
  LogCapture log;
  api.release();  // the older stream goes on: its next piece is not shown
  ASSERT_TRUE(eventually([&] { return log.lines_with("[copilot-ai] ask superseded").size() == 1; }));
  EXPECT_EQ(seen(shell), (std::vector<std::string>{"interview-ask-start", "interview-ask-chunk=Old one",
                                                   "interview-ask-start", "interview-ask-chunk=New",
                                                   "interview-ask-done"}));
  ASSERT_EQ(ca::ask_history().size(), 1u);
  EXPECT_EQ(ca::ask_history()[0].first, "Second?");
}

TEST_F(Copilot, EndingTheInterviewSilencesTheQuestionInFlight) {
  start_interview();
  Reply r = FakeService::events({{{"delta", "One"}}, {{"delta", " two"}}, {{"done", true}}});
  r.hold_before = 1;
  api.script(ASK, {r});
  ASSERT_TRUE(call("ask_copilot", {{"question", "Q?"}, {"transcriptWindow", ""}}));
  ASSERT_TRUE(eventually([&] { return shell.events_named("interview-ask-chunk").size() == 1; }));
  LogCapture log;
  // Ending the session must come before the release, or the held piece could still be shown. No
  // newer question exists here, yet the worker stops the same way, with the superseded line and no
  // done event.
  ca::end_session();
  api.release();
  ASSERT_TRUE(eventually([&] { return log.lines_with("[copilot-ai] ask superseded").size() == 1; }));
  EXPECT_EQ(seen(shell), (std::vector<std::string>{"interview-ask-start", "interview-ask-chunk=One"}));
  EXPECT_TRUE(ca::ask_history().empty());
}

TEST_F(Copilot, AQuestionWhoseInterviewWasReplacedIsNotSent) {
  start_interview();
  api.script(ASK, {FakeService::raw(200, R"({"answer":"x"})")});
  const auto generation = ca::ask_generation();
  // The generation is the current one, so only the session id, which differs from the running
  // interview's, can cause the refusal. It comes before any request, as the count of zero shows.
  EXPECT_EQ(ca::stream_ask("Q?", "", generation, "another-session"), std::unexpected(failure::Failure::superseded()));
  EXPECT_EQ(api.count(ASK), 0u);
}

}  // namespace
