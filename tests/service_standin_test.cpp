// The service API stand-in that make run and the end-to-end checks talk to: the styles a dictation asks for.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <thread>

#include "config.hpp"
#include "deepgram_ws.hpp"
#include "interview_assist.hpp"
#include "interview_engine.hpp"
#include "meeting_transcription.hpp"
#include "support/headless_shell.hpp"
#include "support/hosted_auth_standin.hpp"
#include "support/service_standin.hpp"
#include "support/ws_server.hpp"

using nlohmann::json;
using testing_support::apply_style;

namespace {

// The professional, casual and technical styles drop fillers, collapse spaces, capitalise the
// first letter and add a full stop unless the sentence already has an ending. With "spoken", no
// style or an unknown one, the text passes through untouched.
TEST(ServiceStandInStyle, SpokenIsAsHeardAndWrittenStylesAreTidied) {
  struct Case {
    const char* style;
    const char* heard;
    const char* want;
  };
  // For example, "Umm, the build, uh, passes" loses "Umm," and "uh," together with their commas,
  // leaving "the build, passes", which becomes "The build, passes." In "so, um" the comma left at
  // the end goes as well, giving "So." The words "you know" are dropped at the edges of a sentence
  // but kept inside "do you know the way". If only fillers were said, the result is empty, without
  // a lone full stop.
  const Case cases[] = {
      {"spoken", "um so uh we go forward ten meters", "um so uh we go forward ten meters"},
      {"", "um so uh we go forward", "um so uh we go forward"},            // no header: as heard
      {"shouting", "um so uh we go forward", "um so uh we go forward"},    // a style it does not know
      {"professional", "um so uh we go forward ten meters", "So we go forward ten meters."},
      {"casual", "er you know it was fine", "It was fine."},
      {"technical", "Umm, the build, uh, passes", "The build, passes."},
      {"professional", "do you know the way", "Do you know the way."},   // not a filler there
      {"professional", "it works you know", "It works."},
      {"professional", "Is it done?", "Is it done?"},                     // already ends a sentence
      {"professional", "so, um", "So."},
      {"professional", "um uh", ""},                                      // nothing but fillers
      {"professional", "", ""},
      {"professional", "  go   forward  ", "Go forward."},
      {"professional", "umbrella under erosion", "Umbrella under erosion."},  // words that start like fillers
  };
  for (const Case& c : cases) {
    EXPECT_EQ(apply_style(c.heard, c.style), c.want) << c.style << ": " << c.heard;
  }
}

// A WAV of 0.1 s of a loud square wave: "sound" for the scripted replies.
std::string loud_wav() {
  std::string data;
  // 1600 samples at 16000 per second make the 0.1 s. The sign flips every 20 samples, so one full
  // wave takes 40 samples, which is 400 Hz.
  for (int i = 0; i < 1600; ++i) {
    std::int16_t v = (i / 20) % 2 ? 8000 : -8000;
    // WAV samples are little-endian, so the low byte goes first.
    data += static_cast<char>(v & 0xff);
    data += static_cast<char>((v >> 8) & 0xff);
  }
  // Writes a 32-bit number low byte first, the order RIFF uses for its sizes and rates.
  auto u32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
  };
  // The format chunk: 16 bytes long, PCM, one channel, 16000 samples and 32000 bytes per second, 2
  // bytes per frame, 16 bits per sample. The explicit length of 4 is needed because the literals
  // contain zero bytes, at which a plain string constructor would stop.
  std::string fmt = u32(16) + std::string("\x01\x00\x01\x00", 4) + u32(16000) + u32(32000) + std::string("\x02\x00\x10\x00", 4);
  // The RIFF size counts everything after itself: 4 for "WAVE", 8 + 16 for the format chunk, 8 for
  // the data header, then the samples. With 3200 bytes of samples that is 3236.
  return "RIFF" + u32(static_cast<std::uint32_t>(4 + 8 + 16 + 8 + data.size())) + "WAVEfmt " + fmt + "data" +
         u32(static_cast<std::uint32_t>(data.size())) + data;
}

TEST(ServiceStandInStyle, TranscribeAppliesTheStyleOfTheRequest) {
  // The scripted transcript fixes what is "heard", so the expected texts can be exact and do not
  // depend on a recogniser.
  testing_support::StandInServer standin({.transcript = "um we go forward"});
  const std::string origin = standin.origin();

  const std::string token = standin.sign_in("ann@example.org", "ann-secret");
  ASSERT_FALSE(token.empty());
  httplib::Client client(origin);
  // Caller and audio stay the same for both requests; only the X-Style header differs, so it alone
  // explains the different replies.
  for (auto [style, want] : {std::pair{"spoken", "um we go forward"}, std::pair{"professional", "We go forward."}}) {
    auto r = client.Post("/api/transcribe", {{"X-Email", "ann@example.org"}, {"X-Token", token}, {"X-Style", style}},
                         loud_wav(), "audio/wav");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(json::parse(r->body)["text"], want) << style;
  }
}

// The live meeting transcript against the stand-in, through the program's own stream: the credential
// from the service API, the streaming endpoint hearing a recording of real speech for real.
TEST(ServiceStandInStream, HearsTheMeetingsAudioAndAnswersFinalResults) {
  std::ifstream raw("/usr/share/pocketsphinx/test/data/goforward.raw", std::ios::binary);  // 16 kHz mono 16-bit
  if (!raw) GTEST_SKIP() << "the recogniser's test recording is not installed";
  std::string bytes((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
  // Two bytes make one sample.
  std::vector<std::int16_t> speech(bytes.size() / 2);
  for (std::size_t i = 0; i < speech.size(); ++i) {
    // The casts to unsigned char stop sign extension: a low byte such as 0xFE would otherwise
    // widen to a negative number and overwrite the high byte in the OR. Bytes 0x34 0x12 give
    // 0x1234, or 4660.
    speech[i] = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[2 * i]) | static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
  }

  testing_support::StandInServer standin;
  const std::string origin = standin.origin();
  testing_support::WsServer speech_endpoint([&](testing_support::WsConn& c) { standin.service.serve_stream(c); });

  const std::string token = standin.sign_in("ann@example.org", "ann-secret");
  ASSERT_FALSE(token.empty());
  // The first address serves the credential request, the second the audio stream.
  deepgram_ws::configure(deepgram_ws::Settings{origin, speech_endpoint.url()});

  // a caller the service does not know gets no key
  auto stranger = deepgram_ws::fetch_deepgram_key("ann@example.org", "not-a-token");
  ASSERT_FALSE(stranger);
  // The key is refused over HTTP, before any stream is opened, and the status reaches the caller
  // in the message.
  EXPECT_EQ(stranger.error(), "Deepgram key request failed: HTTP 401 Unauthorized");

  testing_support::HeadlessShell shell;
  // The transcript is shared by the process, so it is emptied before this stream adds to it.
  deepgram_ws::clear_transcript();
  // The buffer and the stop flag are shared between this thread and the running stream. Shared
  // pointers keep them alive for whichever side finishes last.
  auto buffer = std::make_shared<sample_buffer::SampleBuffer>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // the call's audio as a capture gathers it: half a second of quiet, the words, then quiet
  buffer->append(std::vector<std::int16_t>(8000, 0));
  // At 16000 samples per second, the 8000 zeros before the words are half a second and the 16000
  // after them a full second, giving the recogniser a clear end to the utterance.
  buffer->append(speech);
  buffer->append(std::vector<std::int16_t>(16000, 0));
  // The stream runs on its own thread because it keeps going until told to stop, while this one
  // watches for events.
  auto running = std::async(std::launch::async, [&] {
    return deepgram_ws::run_deepgram_stream("0b6f3c2e-8a4d-4c1e-9f3a-2d5e7b9c1a04", buffer, stop, "ann@example.org", token);
  });
  // Polls for at most 3000 × 10 ms, about 30 seconds, and leaves at the first chunk. Stopping
  // before a chunk arrives could end the stream with nothing heard.
  for (int i = 0; i < 3000 && shell.events_named("meeting-transcript-chunk").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Set even if no chunk came, so that the stream can finish and the checks below report the
  // failure.
  stop->store(true);
  ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto outcome = running.get();
  EXPECT_TRUE(outcome) << outcome.error();

  const auto chunks = shell.events_named("meeting-transcript-chunk");
  // One stretch of speech between two silences must give exactly one final result, not a series of
  // partial ones.
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].payload["speaker"], 0);
  const std::string text = chunks[0].payload["text"];
  // Only one word is looked for, since the recogniser's exact wording is not under the test's
  // control.
  EXPECT_NE(text.find("forward"), std::string::npos) << text;
  EXPECT_EQ(shell.events_named("meeting-speakers").at(0).payload["detected"], json({0}));

  // The settings are process-wide and name servers that end with this test, so they are withdrawn.
  deepgram_ws::configure(std::nullopt);
}

// The live interview endpoint as the interview engine meets it: the token for a known caller only, then
// the utterance between the markers heard by the recogniser, its words and the turn's end.
TEST(ServiceStandInInterview, HearsTheMarkedUtteranceThroughTheEngine) {
  std::ifstream raw("/usr/share/pocketsphinx/test/data/goforward.raw", std::ios::binary);  // 16 kHz mono 16-bit
  if (!raw) GTEST_SKIP() << "the recogniser's test recording is not installed";
  // Kept as raw bytes this time, because the engine's feed takes strings of PCM. All sizes below
  // are therefore in bytes, two for each sample.
  const std::string speech((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());

  testing_support::StandInServer standin;
  testing_support::WsServer endpoint([&](testing_support::WsConn& c) { standin.service.serve_interview(c); });
  const std::string token = standin.sign_in("ann@example.org", "ann-secret");
  ASSERT_FALSE(token.empty());
  interview_engine::configure(interview_engine::Settings{standin.origin(), endpoint.url()});
  testing_support::HeadlessShell shell;

  // The token is checked while the engine starts, so an unknown caller gets an error instead of an
  // engine that fails later.
  auto stranger = interview_engine::LiveEngine::start("ann@example.org", "not-a-token", "s-1");
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error(), "gemini token error: 401 Unauthorized");

  auto engine = interview_engine::LiveEngine::start("ann@example.org", token, "s-1");
  ASSERT_TRUE(engine) << engine.error();
  auto feed = (*engine)->feed();
  // as the voice-activity thread feeds it, a chunk every 100 ms: quiet, the first loud chunk before the
  // start marker, the rest of the words, the last quiet chunk before the end marker
  const std::string audio = std::string(16000, '\0') + speech + std::string(3200, '\0');
  // A chunk of 3200 bytes is 1600 samples, or 100 ms. The last one may be shorter, as substr stops
  // at the end of the string.
  for (std::size_t at = 0; at < audio.size(); at += 3200) {
    feed.audio(audio.substr(at, 3200));
    // The leading quiet is 16000 bytes, exactly five chunks (offsets 0 to 12800), so the sixth is
    // the first with speech, and it is sent before its marker. The quiet must stay a multiple of
    // 3200, or the offset would never equal 16000 and the start marker would not be sent.
    if (at == 16000) feed.activity_start();
    // Keeps the feed at the speed of live audio; without the pause the whole recording would
    // arrive at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The end marker closes the turn. It has to come before the wait below, because the transcript
  // belongs to the marked utterance.
  feed.activity_end();
  // Waits up to a minute for the recogniser, then gives no value instead of blocking for good.
  const auto heard = (*engine)->take_transcript(std::chrono::seconds(60));
  ASSERT_TRUE(heard);
  EXPECT_NE(heard->find("forward"), std::string::npos) << *heard;
  (*engine)->stop();
  interview_engine::configure(std::nullopt);
}

}  // namespace

namespace {

// The stand-in summary: made from the transcript alone, every field filled from what was said.
TEST(ServiceStandInMeeting, SummaryComesFromTheTranscript) {
  // Four sentences, each for a different purpose: an opening for the title, a decision, a plan and
  // a task. The third ends in an exclamation mark to show that sentences are rewritten with a full
  // stop.
  auto s = testing_support::summarize(
      "hello everyone thanks for joining today. we agreed to ship on friday. we will write the notes! todo: book a room");
  EXPECT_EQ(s["success"], true);
  EXPECT_EQ(s["title"], "Hello everyone thanks for joining today");
  EXPECT_EQ(s["summary"], "Hello everyone thanks for joining today. We agreed to ship on friday.");
  EXPECT_EQ(s["key_decisions"], json({"We agreed to ship on friday."}));
  EXPECT_EQ(s["action_items"], json({"We will write the notes.", "Todo: book a room."}));
  EXPECT_EQ(s["suggested_speaker_names"], json::object());
  // With nothing said, the title falls back to a fixed text, and the decisions stay an empty array
  // rather than null, so a reader can loop over them without a check.
  auto empty = testing_support::summarize("");
  EXPECT_EQ(empty["title"], "Untitled Meeting");
  EXPECT_EQ(empty["summary"], "");
  EXPECT_EQ(empty["key_decisions"], json::array());
}

// Runs a fixed command (no shell), true when it exits with 0.
bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// A two-channel meeting: espeak-ng speech on channel 0 at the start, other speech on channel 1 three seconds
// later; the stand-in hears each channel on its own and answers both speakers with their times.
TEST(ServiceStandInMeeting, TwoChannelSpeechComesBackAsTwoSpeakers) {
  if (!std::filesystem::exists("/usr/bin/espeak-ng")) GTEST_SKIP() << "espeak-ng is not installed";
  const auto dir = std::filesystem::path(getenv("HOME"));
  // All files go in the home directory, and their paths are put into the commands unquoted, so
  // that directory's name must not contain spaces.
  const std::string a = (dir / "a.wav").string(), b = (dir / "b.wav").string(), mix = (dir / "mix.wav").string();
  // The command goes through std::system, where the shell takes off the single quotes and passes
  // the sentence on as one argument.
  ASSERT_TRUE(run("espeak-ng -w " + a + " 'good morning everyone we agreed to ship the release on friday'"));
  ASSERT_TRUE(run("espeak-ng -w " + b + " 'thank you that sounds good to me'"));
  const std::string a16 = (dir / "a16.wav").string(), b16 = (dir / "b16.wav").string();
  // Converts to 16 kHz, mono, 16-bit and adds four seconds of quiet after the speech. The -D
  // option turns dithering off, so the added quiet is exact zeros and not faint noise.
  ASSERT_TRUE(run("sox -q -D " + a + " -r 16000 -c 1 -b 16 " + a16 + " pad 0 4"));
  // Here the quiet goes in front, so this voice cannot begin before the fifth second.
  ASSERT_TRUE(run("sox -q -D " + b + " -r 16000 -c 1 -b 16 " + b16 + " pad 5 0"));
  // With -M the inputs become separate channels in the order given: the first file is channel 0,
  // the second channel 1. Mixing them into one would lose who spoke.
  ASSERT_TRUE(run("sox -q -D -M " + a16 + " " + b16 + " " + mix));
  std::ifstream in(mix, std::ios::binary);
  const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Byte 22 of a WAV header is the low byte of the channel count, so this confirms the merge
  // before anything is uploaded.
  ASSERT_EQ(body[22], 2);

  testing_support::StandInServer standin;
  const std::string origin = standin.origin();
  const std::string token = standin.sign_in("ann@example.org", "ann-secret");
  ASSERT_FALSE(token.empty());
  httplib::Client client(origin);
  // The reply comes only after both channels have been recognised, so the client is given a full
  // minute.
  client.set_read_timeout(60, 0);

  auto r = client.Post("/api/meeting/transcribe",
                       {{"X-Email", "ann@example.org"}, {"X-Token", token}, {"X-Dual-Channel", "true"}}, body, "audio/wav");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto reply = json::parse(r->body);
  EXPECT_EQ(reply["success"], true);
  EXPECT_FALSE(reply["text"].get<std::string>().empty());
  std::set<int> speakers;
  // Starts below zero so that an utterance at time 0 passes the order check.
  double last_start = -1;
  for (const auto& u : reply["utterances"]) {
    speakers.insert(u["speaker"].get<int>());
    EXPECT_GE(u["start"].get<double>(), last_start);  // in time order
    last_start = u["start"].get<double>();
    EXPECT_LT(u["start"].get<double>(), u["end"].get<double>());
    // channel 0 speaks in the first four seconds, channel 1 only after five
    if (u["speaker"] == 1) {
      // The limit of 4.5 is half a second under the five seconds of padding, which leaves room for
      // imprecise word times. Times measured from the first sound instead of from the start of the
      // file would fall near zero and fail here.
      EXPECT_GT(u["start"].get<double>(), 4.5) << u.dump();
    } else {
      EXPECT_LT(u["start"].get<double>(), 4.5) << u.dump();
    }
  }
  // A set ignores how many pieces the recogniser cut each voice into; what matters is that both
  // channels were heard.
  EXPECT_EQ(speakers, (std::set<int>{0, 1})) << reply.dump();

  // the summary knows the caller from its body; a stranger is answered 401
  auto sum = client.Post("/api/meeting/summarize",
                         json{{"capture_id", "c"}, {"email", "Ann@example.org"}, {"token", token},
                              {"transcript", reply["text"]}}.dump(), "application/json");
  ASSERT_TRUE(sum);
  // The address is written with a capital here but was signed in without one, so callers are
  // matched regardless of case.
  EXPECT_EQ(sum->status, 200);
  EXPECT_EQ(json::parse(sum->body)["success"], true);
  sum = client.Post("/api/meeting/summarize",
                    json{{"capture_id", "c"}, {"email", "bob@example.org"}, {"token", token}, {"transcript", "x"}}.dump(),
                    "application/json");
  ASSERT_TRUE(sum);
  // The token is valid but belongs to another address, so the pair is refused.
  EXPECT_EQ(sum->status, 401);
}

}  // namespace

namespace {

// A whole meeting through the stand-in as make run serves it: the two tracks spoken with espeak-ng, mixed,
// uploaded, heard per channel and summarised; the stored record has both speakers and a summary.
TEST(ServiceStandInMeeting, AMeetingIsTranscribedAndSummarisedEndToEnd) {
  if (!std::filesystem::exists("/usr/bin/espeak-ng")) GTEST_SKIP() << "espeak-ng is not installed";
  // The id ties the files together: the system track is named after it, and so are the stored
  // record and notes checked at the end.
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const auto folder = config::meetings_dir();
  ASSERT_TRUE(folder);
  const auto dir = std::filesystem::path(getenv("HOME"));
  const std::string mine = (dir / "mine.wav").string(), theirs = (dir / "theirs.wav").string();
  ASSERT_TRUE(run("espeak-ng -w " + mine + " 'we agreed to ship the release on friday'"));
  ASSERT_TRUE(run("espeak-ng -w " + theirs + " 'thank you that sounds good to me'"));
  const auto system_track = *folder / (id + ".wav");
  // The microphone track has an id of its own, so it cannot be found from the meeting's id and its
  // path is passed along explicitly.
  const auto mic_track = *folder / "candidate-7c9e6679-7425-40de-944b-e07fc1f90ae7.wav";
  // As the quiet follows one voice and precedes the other, the two do not talk over each other
  // once the tracks are combined.
  ASSERT_TRUE(run("sox -q -D " + mine + " -r 16000 -c 1 -b 16 " + mic_track.string() + " pad 0 4"));
  ASSERT_TRUE(run("sox -q -D " + theirs + " -r 16000 -c 1 -b 16 " + system_track.string() + " pad 5 0"));

  testing_support::StandInServer standin;
  const std::string origin = standin.origin();
  const std::string token = standin.sign_in("ann@example.org", "ann-secret");
  ASSERT_FALSE(token.empty());

  meeting_transcription::configure(meeting_transcription::Settings{.origin = origin});
  auto r = meeting_transcription::transcribe_meeting({.meeting_id = id,
                                                      .wav_path = system_track.string(),
                                                      .duration_secs = 7,
                                                      .candidate_wav_path = mic_track.string(),
                                                      .email = "ann@example.org",
                                                      .token = token});
  // Withdrawn before the checks, because a failing ASSERT returns at once and would leave later
  // tests with the address of a stopped server.
  meeting_transcription::configure(std::nullopt);
  ASSERT_TRUE(r) << r.error();
  // A failed summary does not fail the call; it is reported in this field next to a good
  // transcript, so it needs its own check.
  EXPECT_FALSE(r->summary_error) << *r->summary_error;
  EXPECT_FALSE(r->transcript.empty());
  EXPECT_NE(r->title, "Untitled Meeting");
  EXPECT_FALSE(r->summary.empty());
  std::set<std::uint32_t> speakers;
  for (const auto& u : r->utterances) speakers.insert(u.speaker);
  EXPECT_EQ(speakers, (std::set<std::uint32_t>{0, 1}));
  EXPECT_EQ(r->language, (std::vector<std::string>{"en"}));
  // The call also stores its result: a record and readable notes under the meeting's id, and an
  // index of the folder.
  EXPECT_TRUE(std::filesystem::exists(*folder / (id + ".json")));
  EXPECT_TRUE(std::filesystem::exists(*folder / (id + ".md")));
  EXPECT_TRUE(std::filesystem::exists(*folder / "index.json"));
}

}  // namespace

namespace {

// The analysis the stand-in writes: counts and quotes of the transcript, nothing graded.
TEST(ServiceStandInInterview, TheRecapQuotesAndCountsWithoutGrading) {
  // The candidate's first answer is split over two segments, the second question gets no answer,
  // and the last interviewer line asks nothing. Each shape is checked below.
  const json segments = json::parse(R"([
    {"speaker":"interviewer","text":"Tell me about your last project?","start":0},
    {"speaker":"candidate","text":"Um I built the billing service","start":3},
    {"speaker":"candidate","text":"in Go","start":6},
    {"speaker":"interviewer","text":"Thanks. Why do you want this role?","start":9},
    {"speaker":"interviewer","text":"Take your time.","start":12}])");
  const json r = testing_support::recap(segments);
  // A neutral verdict with a null score: nothing is rated, and null keeps "not scored" apart from
  // a score of zero.
  EXPECT_EQ(r["verdict"], "mixed");
  EXPECT_TRUE(r["score"].is_null());
  EXPECT_EQ(r["empty"], false);
  // Three interviewer segments give two questions, since "Take your time." has no question mark.
  ASSERT_EQ(r["per_question"].size(), 2u);
  EXPECT_EQ(r["per_question"][0]["question"], "Tell me about your last project?");
  // Neighbouring candidate segments are joined with a space. The filler "Um" stays, as the recap
  // quotes and does not tidy.
  EXPECT_EQ(r["per_question"][0]["candidate_answer_summary"], "Um I built the billing service in Go");
  // An unanswered question keeps its place with an empty answer instead of being left out.
  EXPECT_EQ(r["per_question"][1]["candidate_answer_summary"], "");
  EXPECT_EQ(r["speaking_metrics"]["filler_words"], 1);
  // The only answer has 6 + 2 = 8 words. The unanswered question is not counted in the average,
  // which would otherwise be 4.
  EXPECT_EQ(r["speaking_metrics"]["avg_answer_words"], 8.0);
  // The ratio is by words, not time: the candidate said 8 and the interviewer 6 + 7 + 3 = 16, so 8
  // of 24.
  EXPECT_DOUBLE_EQ(r["speaking_metrics"]["candidate_talk_ratio"].get<double>(), 8.0 / 24.0);
  EXPECT_EQ(r["transcript"], segments);
  EXPECT_NE(r["summary"].get<std::string>().find("no model"), std::string::npos);
  // A transcript with no candidate speech counts as empty, even though the interviewer spoke.
  EXPECT_EQ(testing_support::recap(json::array({{{"speaker", "interviewer"}, {"text", "Hello?"}, {"start", 0}}}))["empty"],
            true);
}

// An interview's analysis through the program against the stand-in: a session id from it, two spoken
// tracks in the meetings folder, each heard by the recogniser and merged, the recap written from them.
TEST(ServiceStandInInterview, AnInterviewIsAnalysedThroughTheProgram) {
  if (!std::filesystem::exists("/usr/bin/espeak-ng")) GTEST_SKIP() << "espeak-ng is not installed";
  testing_support::StandInServer standin;
  const std::string token = standin.sign_in("ann@example.org", "ann-secret");
  ASSERT_FALSE(token.empty());
  httplib::Client client(standin.origin());
  // The session has to be opened before the analysis, which names it in its request; the last
  // check shows that an id the server never issued is refused.
  auto started = client.Post("/api/interview/session-start", {{"X-Email", "ann@example.org"}, {"X-Token", token}}, "",
                             "application/json");
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200);
  const std::string session = json::parse(started->body)["session_id"];
  EXPECT_TRUE(config::is_uuid_text(session));

  const auto dir = *config::meetings_dir();
  const std::string id = "33333333-3333-4333-8333-333333333333";
  const std::string raw_q = (dir / "q.wav").string(), raw_a = (dir / "a.wav").string();
  ASSERT_TRUE(run("espeak-ng -w " + raw_q + " 'tell me about your last project'"));
  ASSERT_TRUE(run("espeak-ng -w " + raw_a + " 'i built the billing service'"));
  // The question comes first, with quiet after it. The answer is given three seconds of quiet in
  // front, so that merging by start time puts it last.
  ASSERT_TRUE(run("sox -q -D " + raw_q + " -r 16000 -c 1 -b 16 " + (dir / (id + ".wav")).string() + " pad 0 4"));
  ASSERT_TRUE(run("sox -q -D " + raw_a + " -r 16000 -c 1 -b 16 " + (dir / ("candidate-" + id + ".wav")).string() +
                  " pad 3 0"));
  // The second address is the live endpoint. The analysis works from recorded files through the
  // first one, so nothing needs to listen there.
  interview_engine::configure(interview_engine::Settings{standin.origin(), "ws://127.0.0.1:1"});
  auto r = interview_assist::analyze_interview_session({.interviewer_wav_path = (dir / (id + ".wav")).string(),
                                                        .candidate_wav_path = (dir / ("candidate-" + id + ".wav")).string(),
                                                        .role = "Engineer",
                                                        .job_description = "",
                                                        .about_me = "",
                                                        .resume = "",
                                                        .mode = "technical",
                                                        .email = "ann@example.org",
                                                        .token = token,
                                                        .session_id = session});
  ASSERT_TRUE(r) << r.error();
  const json& transcript = (*r)["transcript"];
  // The recogniser may split a sentence into several pieces, so the count has only a lower limit,
  // one for each track. The checks on the first and last entries hold however many there are.
  ASSERT_GE(transcript.size(), 2u) << r->dump();
  EXPECT_EQ(transcript.front()["speaker"], "interviewer");
  EXPECT_EQ(transcript.back()["speaker"], "candidate");
  // Half a second less than the three seconds of padding, to allow for imprecise word times.
  EXPECT_GT(transcript.back()["start"].get<double>(), 2.5) << "the candidate's padding is heard as time";
  EXPECT_EQ((*r)["empty"], false);

  // another caller's token, or a session the stand-in never made, is refused
  auto stranger = interview_assist::analyze_interview_session({.interviewer_wav_path = (dir / (id + ".wav")).string(),
                                                               .candidate_wav_path = "",
                                                               .role = "",
                                                               .job_description = "",
                                                               .about_me = "",
                                                               .resume = "",
                                                               .mode = "",
                                                               .email = "ann@example.org",
                                                               .token = token,
                                                               .session_id = "44444444-4444-4444-8444-444444444444"});
  // Withdrawn before the last checks, so that a failure there does not leave the settings in place
  // for later tests.
  interview_engine::configure(std::nullopt);
  ASSERT_FALSE(stranger);
  // The caller and token are good here and only the session is unknown, hence 403 and not the 401
  // given for a bad token.
  EXPECT_EQ(stranger.error(), "transcribe-track error: 403 Forbidden");
}

}  // namespace
