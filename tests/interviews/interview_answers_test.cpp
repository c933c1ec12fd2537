// Interview answers against a loopback service: the request (body keys in order, headers, the settings
// it takes), streamed and whole replies, the failures, "superseded", and the single flight with its one
// queued follow-up.

#include "core/service_client.hpp"
#include "interviews/interview_answers.hpp"
#include "interviews/interview_assist.hpp"
#include "interviews/interview_questions.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/config.hpp"
#include "core/paths.hpp"
#include "support/eventually.hpp"
#include "support/fake_service.hpp"
#include "support/headless_shell.hpp"
#include "support/hostile_peer.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/os_memory.hpp"
#include "testing_hooks.hpp"

namespace {

namespace ia = interview_assist;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::FakeService;
using testing_support::HeadlessShell;
using testing_support::LogCapture;
using testing_support::Reply;

// The fixture records the running interview under this id and the answer helper passes the same
// one; with any other id generate_answer gives "superseded" and sends no request.
constexpr std::string_view SESSION = "6f1c2a9e-3b7d-4e52-9a0c-1d2e3f405162";
const std::string PATH = "/api/interview/answer";

void put_session(std::string_view id) {
  ia::put_session(ia::InterviewSession{
      .capture_id = "cap", .session_id = std::string(id), .job_description = "Backend", .email = "ana@example.org",
      .stop = {}});
}

using testing_support::eventually;

// Reduces the events to their names in the order they were emitted, for tests that check the
// sequence and not the payloads.
std::vector<std::string> names(const std::vector<testing_support::EmittedEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.event);
  return out;
}

// The get call throws on a payload that is not a string, so a piece sent in another form fails the
// test too.
std::vector<std::string> chunks(const HeadlessShell& shell) {
  std::vector<std::string> out;
  for (const auto& e : shell.events_named("interview-answer-chunk")) out.push_back(e.payload.get<std::string>());
  return out;
}

// A reply in one JSON object instead of a stream; the text stands under "answer".
Reply whole(std::string answer) { return FakeService::raw(200, json{{"answer", std::move(answer)}}.dump()); }

// The answer slot, the history, the pending chunks, the running interview and the settings outlive
// a single test, so SetUp brings each back to a known state. The service and the shell are new for
// each test.
class Answers : public ::testing::Test {
 protected:
  void SetUp() override {
    os::install_memory_backend();
    config::keychain::reset_cache();
    config::reset_secret_storage_unavailable();
    std::error_code ec;
    // Mode, language, company and project set by an earlier test would otherwise show up in this
    // one's requests. The error code overload keeps a failed removal from throwing.
    std::filesystem::remove(*paths::app_folder() / "config.json", ec);
    ASSERT_TRUE(config::save_session("tok-1", "ref-1", "ana@example.org"));
    service_client::configure(api.origin());
    put_session(SESSION);
    ia::clear_answer_history();
    // A test may end with the slot still taken, as the one with the forced answer does. Without
    // this release, the next automatic question would be queued instead of answered.
    ia::answer_slot().release();
    ia::answer_slot().drop_followup();
    ia::clear_pending_chunks();
  }
  void TearDown() override {
    api.release();  // nothing stays held
    // The origin belongs to this test's own service, which goes away with the fixture, and a test
    // may have shortened the time allowed for an answer; neither may reach the next test.
    service_client::configure(std::nullopt);
    ia::configure_answer_service(std::nullopt);
    (void)ia::take_session();
  }
  // A failed ASSERT returns from this helper alone; the test that called it runs on.
  void set(const std::function<void(config::Config&)>& edit) {
    ASSERT_TRUE(config::update([&](config::Config& c) -> config::Status {
      edit(c);
      return {};
    }));
  }
  // Number 0 stands for "take the next one", which makes this call the newest answer. A test that
  // wants to overtake a call takes the number itself and passes it in, so that it knows the number
  // was given out before the overtaking starts.
  std::expected<std::string, failure::Failure> answer(std::string_view question, std::uint64_t number = 0) {
    if (number == 0) number = ia::answer_slot().next_number();
    return ia::generate_answer(question, "I build payment systems.", "Ten years of Go.", "Backend, payments",
                               "ana@example.org", "tok-1", number, SESSION);
  }
  // Counts the requests from 0. With fewer requests than that, at() throws and the test fails here
  // instead of reading past the end.
  json sent(std::size_t i = 0) { return json::parse(api.requests(PATH).at(i).body); }

  FakeService api;
  HeadlessShell shell;
};

// ---- the request ------------------------------------------------------------------------------------

TEST_F(Answers, TheRequestCarriesItsNineKeysInOrderAndTheIdentity) {
  api.script(PATH, {whole("Fine.")});
  set([](config::Config& c) { c.last_company = "Acme"; });
  ASSERT_TRUE(answer("Why Go?"));
  const auto requests = api.requests(PATH);
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  // Compared as text, so the key order and the absence of blanks count as well as the values. The
  // settings were emptied in SetUp, which makes "manager" and "en" the defaults, and the project
  // context stays empty outside the "project" mode.
  EXPECT_EQ(r.body,
            R"({"about_me":"I build payment systems.","company":"Acme","history":[],"job_description":"Backend, payments",)"
            R"("language":"en","mode":"manager","project_context":"","question":"Why Go?","resume":"Ten years of Go."})");
  EXPECT_EQ(r.header("X-Email"), "ana@example.org");
  EXPECT_EQ(r.header("X-Token"), "tok-1");
  EXPECT_EQ(r.header("X-Interview-Session"), std::string(SESSION));
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // A stream is asked for, yet the service answered with one whole object here, and that is
  // accepted as well.
  EXPECT_EQ(r.header("Accept"), "text/event-stream");
}

TEST_F(Answers, ModeLanguageAndProjectComeFromTheSettingsAsTheyAreNow) {
  // 69,990 one-byte letters and 11 two-byte ones: 70,001 characters in 70,012 bytes.
  const std::string project = std::string(69990, 'p') + "ééééééééééé";  // 70,001 characters
  struct Case {
    std::string mode, language;
    std::string want_mode, want_language;
    std::size_t want_project_chars;
  };
  // The language is trimmed and lower-cased before it is looked up, so " ES " gives "es", while
  // "fr" falls back to "en". The mode gets neither treatment: "Technical" and " project" both
  // become "manager". The project text is saved in each case but goes along in the first alone.
  const std::vector<Case> cases = {
      {"project", " ES ", "project", "es", 68000},
      {"technical", "es", "technical", "es", 0},
      {"Technical", "en", "manager", "en", 0},  // compared exactly
      {"recruiter", "fr", "recruiter", "en", 0},
      {"", "", "manager", "en", 0},
      {" project", "e s", "manager", "en", 0},
  };
  // One scripted reply serves all the requests of this test: the last reply of a script is used
  // again for further requests.
  api.script(PATH, {whole("ok")});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    set([&](config::Config& cfg) {
      cfg.interview_answer_mode = c.mode;
      cfg.interview_answer_language = c.language;
      cfg.last_project = project;
    });
    ASSERT_TRUE(answer("Q?"));
    const auto body = sent(i);
    EXPECT_EQ(body["mode"], c.want_mode) << c.mode;
    EXPECT_EQ(body["language"], c.want_language) << c.language;
    const auto ctx = body["project_context"].get<std::string>();
    EXPECT_EQ(ctx.size(), c.want_project_chars) << c.mode;  // the cut falls before the two-byte tail
  }
  // the cut counts characters, not bytes
  set([&](config::Config& cfg) {
    cfg.interview_answer_mode = "project";
    // 68,001 characters in 68,003 bytes. Cutting at 68,000 characters keeps the first "é" whole;
    // cutting at 68,000 bytes would keep one of its two bytes and leave broken UTF-8.
    cfg.last_project = std::string(67999, 'p') + "éé";
  });
  ASSERT_TRUE(answer("Q?"));
  EXPECT_EQ(sent(cases.size())["project_context"], std::string(67999, 'p') + "é");
}

TEST_F(Answers, TheLastEightExchangesGoAlongOldestFirst) {
  // The blanks around the text show that the history records the trimmed answer.
  api.script(PATH, {whole("  answer  ")});
  for (int i = 1; i <= 10; ++i) ASSERT_TRUE(answer("q" + std::to_string(i)));
  EXPECT_EQ(sent(0)["history"], json::array());
  // nlohmann reads a braced list of pairs that each begin with a string as an object, so this is
  // an array with one exchange in it.
  EXPECT_EQ(sent(1)["history"], (json::array({{{"answer", "answer"}, {"question", "q1"}}})));
  // the tenth request carries the pairs of the second to the ninth
  const auto history = sent(9)["history"];
  // Nine exchanges were complete when the tenth request went out. The oldest, q1, has been pushed
  // out, and q10 is not among them because its answer did not exist yet.
  ASSERT_EQ(history.size(), 8u);
  EXPECT_EQ(history.front()["question"], "q2");
  EXPECT_EQ(history.back()["question"], "q9");
  EXPECT_EQ(api.requests(PATH)[9].body.find(R"({"answer":"answer","question":"q2"})") != std::string::npos, true);
  // Still eight after the tenth answer: q10 came in and q2 went out.
  EXPECT_EQ(ia::answer_history().size(), 8u);
}

// ---- replies ----------------------------------------------------------------------------------------

TEST_F(Answers, AStreamIsForwardedPieceByPieceAndEndsAtDone) {
  // The last event stands after "done" and must reach neither the page nor the returned text.
  Reply r = FakeService::events({{{"delta", "I would "}}, {{"delta", "start with"}}, {{"delta", " the data. "}},
                                 {{"done", true}}, {{"delta", "never read"}}});
  // A parameter after the media type must not turn the reply into a whole one.
  r.content_type = "text/event-stream; charset=utf-8";
  api.script(PATH, {r});
  LogCapture log;
  auto a = answer("How do you start?");
  ASSERT_TRUE(a) << a.error().message;
  // The pieces go to the page with their blanks as they came; the joined text is trimmed at the
  // end, which removes the blank after "data.".
  EXPECT_EQ(*a, "I would start with the data.");
  EXPECT_EQ(chunks(shell), (std::vector<std::string>{"I would ", "start with", " the data. "}));
  // generate_answer emits the pieces and nothing else. The start, status and done events around
  // them come from answer_auto_question.
  EXPECT_EQ(names(shell.events()), std::vector<std::string>(3, "interview-answer-chunk"));  // nothing around them
  ASSERT_EQ(ia::answer_history().size(), 1u);
  EXPECT_EQ(ia::answer_history()[0], (std::pair<std::string, std::string>{"How do you start?", a.value()}));
  // Three pieces arrived, but the time to the first one is logged once.
  EXPECT_EQ(log.lines_with("[interview] answer ttft_ms=").size(), 1u);
  EXPECT_EQ(log.lines_with("[interview] answer done total_ms=").size(), 1u);
}

TEST_F(Answers, LinesOtherThanDataObjectsAreSkippedAndAStreamMayEndWithoutDone) {
  // The elements below are sent as separate chunks, which need not match lines. A data line counts
  // only with a blank after the colon and an object behind it, and "done" only as the boolean
  // true. Where a line has both "delta" and "done", the piece is taken and the stream goes on, as
  // the pieces after "One" show.
  Reply r{200, "", "text/event-stream"};
  r.stream = {"event: answer\n",
              ": keep-alive\r\n",
              "\n",
              "data:{\"delta\":\"no blank\"}\n",
              "data: not json\n",
              "data: {\"done\":false}\n",
              "data: {\"done\":\"yes\"}\n",
              "data: {\"other\":1}\n",
              "data: [\"delta\"]\n",
              "data: {\"delta\":\"\"}\r\n",  // an empty piece is still a piece
              "data: {\"delta\":\"One\",\"done\":true}\r\n\r\n",
              "data: {\"del",  // a line split across chunks
              "ta\":\" two\"}\n",
              "data: {\"delta\":\" three\"}"};  // the last line has no line end
  api.script(PATH, {r});
  auto a = answer("Q?");
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(*a, "One two three");
  // The empty piece is passed on as an event of its own, though it adds nothing to the answer.
  EXPECT_EQ(chunks(shell), (std::vector<std::string>{"", "One", " two", " three"}));
}

TEST_F(Answers, AWholeReplyIsOnePieceTrimmedAndABlankOneIsNoPiece) {
  // The fourth reply is declared as text/plain and is still read as JSON: what is not an event
  // stream is taken as a whole reply.
  api.script(PATH, {whole("  Use a queue.\n"), whole(" \n\t "), FakeService::raw(200, R"({"other":"x"})"),
                    FakeService::raw(200, R"({"answer":"Plain"})", "text/plain")});
  EXPECT_EQ(answer("Q1?"), "Use a queue.");
  // A blank answer, or an object without "answer", is a success with empty text. The comparison
  // holds only when the result carries a value, so a failure would not pass for an empty answer.
  EXPECT_EQ(answer("Q2?"), "");
  EXPECT_EQ(answer("Q3?"), "");
  EXPECT_EQ(answer("Q4?"), "Plain");
  EXPECT_EQ(chunks(shell), (std::vector<std::string>{"Use a queue.", "Plain"}));
  EXPECT_EQ(ia::answer_history().size(), 2u);  // empty answers are not recorded
}

TEST_F(Answers, FailuresAreTextsForTheLog) {
  const std::string long_body(1000, 'x');
  // The four replies are used up in order, one for each call below.
  api.script(PATH, {FakeService::error(401, "expired"), FakeService::raw(500, long_body, "text/plain"),
                    FakeService::events({{{"delta", "Part"}}, {{"error", "model overloaded"}}}),
                    FakeService::raw(200, "{\"answer\":", "application/json")});
  // A 401 becomes the failure of the expired kind and not a text, because notice_session_expired
  // goes by the kind alone.
  EXPECT_EQ(answer("Q?"), std::unexpected(failure::Failure::session_expired()));
  // Of the 1,000 characters in the body, the first 200 go into the message.
  EXPECT_EQ(answer("Q?"), std::unexpected("answer error: 500 Internal Server Error — " + std::string(200, 'x')));
  // An error sent inside the stream is returned in the service's own words, without a prefix.
  EXPECT_EQ(answer("Q?"), std::unexpected(std::string("model overloaded")));
  EXPECT_EQ(chunks(shell), std::vector<std::string>{"Part"});  // what was shown stays
  auto parse = answer("Q?");
  ASSERT_FALSE(parse);
  // The body stops after the colon, where a value is due. Only the beginning is compared, which
  // leaves the rest of the parser's message free.
  EXPECT_TRUE(parse.error().message.starts_with("answer parse error: EOF while parsing a value")) << parse.error().message;
  EXPECT_TRUE(ia::answer_history().empty());  // no failed answer is recorded
}

TEST_F(Answers, AServiceThatCannotBeReachedIsARequestFailure) {
  // Nothing listens on that port, so the call fails before there is any HTTP status to report.
  service_client::configure("http://127.0.0.1:" + std::to_string(testing_support::closed_port()));
  auto a = answer("Q?");
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().message.starts_with("answer request failed: ")) << a.error().message;
}

TEST_F(Answers, AStreamThatBreaksOffIsAReadError) {
  Reply r = FakeService::events({{{"delta", "Half"}}, {{"delta", " more"}}});
  // The service sends the first event and holds the second back until release(), which this test
  // leaves to TearDown.
  r.hold_before = 1;
  api.script(PATH, {r});
  service_client::configure(api.origin());
  // With the rest of the stream held, this limit of 300 ms is what ends the answer.
  ia::configure_answer_service(ia::AnswerService{.answer = 300ms});
  auto a = answer("Q?");
  ASSERT_FALSE(a);
  // The headers and one event had already arrived, so this counts as a failure while reading and
  // not as "answer request failed".
  EXPECT_TRUE(a.error().message.starts_with("sse read error: ")) << a.error().message;
  EXPECT_EQ(chunks(shell), std::vector<std::string>{"Half"});
}

// A service that never ends a streamed line, or sends a whole reply without end: a failure that says so.
TEST_F(Answers, EndlessRepliesEndInAFailureThatSaysSo) {
  const std::string mb(1u << 20, 'x');
  struct Case {
    const char* name;
    std::string head, first;
    std::string error;
  } cases[] = {
      {"a streamed line without end", "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n",
       "data: {\"delta\":\"Hi\"}\n\ndata: ", "sse read error: the answer stream sent a line longer than 1 MB"},
      {"a whole reply without end", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n", "{\"answer\":\"",
       "answer parse error: the answer is larger than the 4 MB allowed"},
  };
  for (const auto& c : cases) {
    bool first = true;
    // Gives the case's opening text at the first call and a block of 1 MB at each later one. It
    // refers to locals declared before the peer, which therefore outlive it.
    testing_support::HostilePeer peer(c.head, [&]() -> std::string_view {
      return std::exchange(first, false) ? std::string_view(c.first) : std::string_view(mb);
    });
    service_client::configure(peer.url(""));
    // The first case meets the limit for a single line, the second the limit for a whole reply,
    // and each has its own message.
    EXPECT_EQ(answer("Q?"), std::unexpected(c.error)) << c.name;
  }
  EXPECT_EQ(chunks(shell), std::vector<std::string>{"Hi"});  // what came before the endless line was shown
}

// A service that streams complete lines without end: the answer as a whole is held to what a whole reply
// may be (counted as it arrives), not only each line; what was shown before stays.
TEST_F(Answers, AnEndlessStreamOfCompleteLinesEndsInAFailureThatSaysSo) {
  // Each line carries 60 KB, far below the 1 MB allowed for a line, so only the limit on the whole
  // answer can end this stream, after roughly 70 lines.
  const std::string line = "data: " + json{{"delta", std::string(60u << 10, 'w')}}.dump() + "\n\n";
  // 16 MB: the most the peer sends, reached only when the answer is not capped
  testing_support::HostilePeer peer("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n",
                                    [&]() -> std::string_view { return line; }, 16u << 20);
  service_client::configure(peer.url(""));
  EXPECT_EQ(answer("Q?"), std::unexpected(std::string("sse read error: the answer is larger than the 4 MB allowed")));
  std::size_t shown = 0;
  for (const auto& piece : chunks(shell)) shown += piece.size();
  EXPECT_GT(shown, 0u);
  // What reached the page stays below the limit, so the text that crosses it is not shown.
  EXPECT_LT(shown, net::REPLY_LIMIT);
  EXPECT_TRUE(ia::answer_history().empty());
}

// ---- superseded ---------------------------------------------------------------------------------------

TEST_F(Answers, AnotherSessionIsSupersededWithoutARequest) {
  api.script(PATH, {whole("x")});
  // The number is the newest there is, which leaves the foreign session id as the sole reason for
  // the refusal.
  const auto number = ia::answer_slot().next_number();
  EXPECT_EQ(ia::generate_answer("Q?", "", "", "", "e", "t", number, "another-session"),
            std::unexpected(failure::Failure::superseded()));
  EXPECT_EQ(api.count(PATH), 0u);
}

TEST_F(Answers, ANewerAnswerNumberStopsTheStreamAtItsNextPiece) {
  Reply r = FakeService::events({{{"delta", "First"}}, {{"delta", " second"}}, {{"done", true}}});
  r.hold_before = 1;
  api.script(PATH, {r});
  // Taken here, before the thread starts, so the supersede() below is certain to come after it.
  const auto number = ia::answer_slot().next_number();
  // Written by the thread and read after join(), so it needs no lock.
  std::expected<std::string, failure::Failure> result;
  std::thread t([&] { result = answer("Q?", number); });
  // the first piece reaches the page while the service still holds the rest: never batched
  ASSERT_TRUE(eventually([&] { return chunks(shell).size() == 1; }));
  // The order matters: the newer number must be in place before the second piece is let go, or
  // that piece could still be shown.
  ia::answer_slot().supersede();  // a forced answer
  api.release();
  t.join();
  EXPECT_EQ(result, std::unexpected(failure::Failure::superseded()));
  EXPECT_EQ(chunks(shell), std::vector<std::string>{"First"});
  EXPECT_TRUE(ia::answer_history().empty());
}

// ---- one answer at a time -----------------------------------------------------------------------------

class AutoAnswers : public Answers {
 protected:
  // Runs on the calling thread and returns when the answer and a queued follow-up are finished, or
  // at once when another answer holds the slot. from_pending true means that the words already
  // stand among the pending chunks; false means that the question itself is the text to use.
  void ask(std::string question, bool from_pending) {
    ia::answer_auto_question(std::move(question), "about", "resume", "Backend", "ana@example.org", from_pending,
                             SESSION);
  }
};

TEST_F(AutoAnswers, QuestionsDuringAnAnswerCollapseIntoOneFollowUp) {
  Reply first = FakeService::events({{{"delta", "Answer one"}}, {{"done", true}}});
  first.hold_before = 1;
  api.script(PATH, {first, FakeService::events({{{"delta", "Answer two"}}, {{"done", true}}})});

  // The words must be pending before ask() is called with true. They are used up when this answer
  // starts, which is why they do not turn up again in the follow-up's question.
  ia::append_chunk_with_reset("What is a mutex?");
  std::thread running([&] { ask("What is a mutex?", true); });
  // Once a piece is shown, the first answer surely holds the slot, and the questions below meet it
  // busy.
  ASSERT_TRUE(eventually([&] { return chunks(shell).size() == 1; }));
  EXPECT_TRUE(ia::answer_slot().taken());

  // three more questions while the first streams: each answers "listening" at once
  for (const char* q : {"And a semaphore?", "When would you", "use either?"}) {
    ia::append_chunk_with_reset(q);
    // Called on the test's own thread while the reply is held: if a busy slot made this wait,
    // release() would not be reached.
    ask(q, true);
  }
  EXPECT_TRUE(ia::answer_slot().followup_queued());
  EXPECT_EQ(shell.events_named("interview-status").size(), 4u);  // thinking + three listening
  api.release();
  running.join();

  const auto requests = api.requests(PATH);
  // Four questions, two requests: the three asked meanwhile share one follow-up.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(json::parse(requests[0].body)["question"], "What is a mutex?");
  // The chunks are joined with one blank, in the order they were added.
  EXPECT_EQ(json::parse(requests[1].body)["question"], "And a semaphore? When would you use either?");
  // The first exchange is recorded before the follow-up goes out, so the service sees it as
  // context.
  EXPECT_EQ(json::parse(requests[1].body)["history"].size(), 1u);

  std::vector<std::string> seen;
  for (const auto& e : shell.events()) {
    seen.push_back(e.event + (e.payload.is_string() ? "=" + e.payload.get<std::string>() : ""));
  }
  // The three "listening" belong to the questions that were queued while the first answer still
  // ran, so they stand before its "done". The follow-up then goes through the full round of events
  // again.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "interview-answer-start", "interview-question-detected=What is a mutex?",
                      "interview-status=thinking", "interview-answer-chunk=Answer one",
                      "interview-status=listening", "interview-status=listening", "interview-status=listening",
                      "interview-answer-done", "interview-status=ready",
                      "interview-answer-start",
                      "interview-question-detected=And a semaphore? When would you use either?",
                      "interview-status=thinking", "interview-answer-chunk=Answer two", "interview-answer-done",
                      "interview-status=ready"}));
  EXPECT_FALSE(ia::answer_slot().taken());
  EXPECT_FALSE(ia::answer_slot().followup_queued());
}

TEST_F(AutoAnswers, AResolvedClarificationWaitsAsTheOnlyPendingChunk) {
  Reply first = FakeService::events({{{"delta", "A"}}, {{"done", true}}});
  first.hold_before = 1;
  api.script(PATH, {first, whole("B")});
  std::thread running([&] { ask("First question?", false); });
  ASSERT_TRUE(eventually([&] { return chunks(shell).size() == 1; }));
  ia::append_chunk_with_reset("stale words");
  // With from_pending false and the slot busy, the trimmed question takes the place of all pending
  // chunks, so "stale words" is not sent.
  ask("  The clarified question  ", false);  // replaces what was pending
  api.release();
  running.join();
  const auto requests = api.requests(PATH);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(json::parse(requests[1].body)["question"], "The clarified question");
}

TEST_F(AutoAnswers, AFollowUpWhosePendingChunksWereEmptiedSendsNothing) {
  Reply first = FakeService::events({{{"delta", "A"}}, {{"done", true}}});
  first.hold_before = 1;
  api.script(PATH, {first});
  std::thread running([&] { ask("First?", false); });
  ASSERT_TRUE(eventually([&] { return chunks(shell).size() == 1; }));
  ia::append_chunk_with_reset("Second?");
  // This queues the follow-up; the next line then takes away the words it was to ask about, so the
  // running answer finds the mark set but nothing to send.
  ask("Second?", true);
  ia::clear_pending_chunks();  // a clarification was detected meanwhile
  api.release();
  running.join();
  EXPECT_EQ(api.count(PATH), 1u);
  // The slot must be given back on this path too: left taken, it would keep later questions
  // waiting.
  EXPECT_FALSE(ia::answer_slot().taken());
  EXPECT_FALSE(ia::answer_slot().followup_queued());
}

TEST_F(AutoAnswers, AnExpiredSessionReleasesTheSlotAndTellsThePage) {
  api.script(PATH, {FakeService::error(401, "expired")});
  LogCapture log;
  ask("Q?", false);
  // The page is told that the answer is done before it hears of the expired session.
  EXPECT_EQ(names(shell.events()),
            (std::vector<std::string>{"interview-answer-start", "interview-question-detected", "interview-status",
                                      "interview-answer-done", "interview-session-expired", "interview-status"}));
  // After a failure the last status is "listening"; after an answer that succeeded it is "ready".
  EXPECT_EQ(shell.events().back().payload, "listening");
  EXPECT_FALSE(ia::answer_slot().taken());
  EXPECT_EQ(log.lines_with("[interview] answer 401").size(), 1u);
}

TEST_F(AutoAnswers, AnotherFailureIsOnlyLogged) {
  api.script(PATH, {FakeService::raw(503, "busy", "text/plain")});
  LogCapture log;
  ask("Q?", false);
  EXPECT_EQ(names(shell.events()),
            (std::vector<std::string>{"interview-answer-start", "interview-question-detected", "interview-status",
                                      "interview-answer-done", "interview-status"}));
  EXPECT_EQ(shell.events().back().payload, "listening");
  EXPECT_FALSE(ia::answer_slot().taken());
  // The first "answer error:" is the log line's own prefix, the second the beginning of the
  // failure's text.
  EXPECT_EQ(log.lines_with("[interview] answer error: answer error: 503 Service Unavailable — busy").size(), 1u);
}

TEST_F(AutoAnswers, AForcedAnswerTakesOverWithoutEventsFromTheOldOne) {
  Reply r = FakeService::events({{{"delta", "Auto"}}, {{"delta", " more"}}, {{"done", true}}});
  r.hold_before = 1;
  api.script(PATH, {r});
  std::thread running([&] { ask("Q?", false); });
  ASSERT_TRUE(eventually([&] { return chunks(shell).size() == 1; }));
  // Counted before the takeover, so any event the old answer still emitted would raise the number.
  const auto before = shell.events().size();
  ia::answer_slot().supersede();  // what a forced answer does when it starts
  api.release();
  running.join();
  EXPECT_EQ(shell.events().size(), before);  // no chunk, no done, no status
  // The overtaken answer must leave without releasing the slot; otherwise a further question could
  // start beside the forced answer.
  EXPECT_TRUE(ia::answer_slot().taken());             // the slot is the forced answer's now
}

TEST_F(AutoAnswers, AQuestionOfAnotherSessionIsDroppedSilently) {
  api.script(PATH, {whole("x")});
  // The id differs from the running interview's. The question is dropped before it takes the slot
  // or emits "start", so the page sees nothing of it.
  ia::answer_auto_question("Q?", "", "", "", "e", false, "old-session");
  EXPECT_TRUE(shell.events().empty());
  EXPECT_EQ(api.count(PATH), 0u);
  EXPECT_FALSE(ia::answer_slot().taken());
}

// ---- the streamed format --------------------------------------------------------------------------------

TEST(AnswerFormat, ContentTypes) {
  EXPECT_TRUE(service_client::is_event_stream("text/event-stream"));
  EXPECT_TRUE(service_client::is_event_stream("text/event-stream;\tcharset=utf-8"));
  // A reply without a content type is not taken for a stream.
  EXPECT_FALSE(service_client::is_event_stream(std::nullopt));
  EXPECT_FALSE(service_client::is_event_stream("application/json"));
  EXPECT_FALSE(service_client::is_event_stream("text/event-stream; x=\xc3\xa9"));  // not visible ASCII
  // The comparison is case-sensitive.
  EXPECT_FALSE(service_client::is_event_stream("text/Event-Stream"));
}

}  // namespace
