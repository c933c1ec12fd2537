// The analysis of a finished interview against a loopback service: generated tracks (mono and stereo,
// 16 and 48 kHz) in the real meetings folder, cut into chunks read from disk, the segments merged and
// the analysis asked for; and the paths a page may not name.

#include "core/service_client.hpp"
#include "interviews/interview_analysis.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "meetings/config_meetings.hpp"
#include "interviews/interview_engine.hpp"
#include "support/loopback_server.hpp"
#include "core/wav.hpp"

namespace {

namespace fs = std::filesystem;
namespace ia = interview_assist;
using nlohmann::json;

const std::string EMAIL = "ada@example.com";
const std::string TOKEN = "tok-1";
const std::string SESSION = "0b6f3c2e-8a4d-4c1e-9f3a-2d5e7b9c1a04";

// One upload as the service received it. The offset stays text because that is how the header
// carries it, and the tests compare the exact string; `audio` keeps its default value when the
// body is not a readable WAV.
struct Chunk {
  std::string speaker, offset, session, email, token, type;
  wav::Audio audio;
};

// The service: each chunk answers one segment per whole second of it (start = offset + i, text
// "<speaker> <offset+i>") unless the test scripts a reply; the analysis answers what it was sent.
struct Service {
  testing_support::LoopbackServer server;
  // The handlers run on the server's threads, so they take this lock before touching the lists or
  // the scripted replies. The tests read the lists after the call under test has returned.
  std::mutex mu;
  std::vector<Chunk> chunks;
  std::vector<json> analyses;
  // The index counts uploads over both tracks in order of arrival. Answering nullopt for an index
  // falls back to the generated segments, so a test can script a single chunk.
  std::function<std::optional<std::pair<int, std::string>>(std::size_t chunk_index)> chunk_reply;
  // An empty body stands for the default result, a score of 7 with a summary; the status applies
  // in either case.
  std::pair<int, std::string> analysis_reply{200, ""};
  Service() {
    server.server().Post("/api/interview/transcribe-track", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      Chunk c{req.get_header_value("X-Speaker"), req.get_header_value("X-Offset"),
              req.get_header_value("X-Interview-Session"), req.get_header_value("X-Email"),
              req.get_header_value("X-Token"), req.get_header_value("Content-Type"), {}};
      auto audio = wav::read(std::span(reinterpret_cast<const std::uint8_t*>(req.body.data()), req.body.size()));
      if (audio) c.audio = std::move(*audio);
      // Taken before the chunk is added, so the first upload has index 0.
      const std::size_t index = chunks.size();
      chunks.push_back(c);
      if (chunk_reply) {
        if (auto r = chunk_reply(index)) {
          res.status = r->first;
          res.set_content(r->second, "application/json");
          return;
        }
      }
      json segs = json::array();
      const int offset = std::stoi(c.offset);
      // Uploads are mono, so samples divided by the rate are seconds, rounded down. The test for
      // zero avoids dividing by the rate of an unreadable upload.
      const std::size_t seconds = c.audio.format.rate ? c.audio.samples.size() / c.audio.format.rate : 0;
      // A chunk shorter than a second still answers one segment: 8000 samples at 16000 Hz give 0
      // whole seconds, raised to 1.
      for (std::size_t i = 0; i < std::max<std::size_t>(seconds, 1); ++i) {
        segs.push_back({{"speaker", c.speaker}, {"text", c.speaker + " " + std::to_string(offset + i)},
                        {"start", offset + static_cast<int>(i)}});
      }
      res.set_content(json{{"segments", segs}}.dump(), "application/json");
    });
    server.server().Post("/api/interview/analyze", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      json got = json::parse(req.body);
      got["_headers"] = {req.get_header_value("X-Interview-Session"), req.get_header_value("X-Email"),
                         req.get_header_value("X-Token"), req.get_header_value("Content-Type")};
      // The untouched text is kept beside the parsed body, because parsing would lose the key
      // order and the way numbers were written, such as 1.0.
      got["_raw"] = req.body;
      analyses.push_back(got);
      res.status = analysis_reply.first;
      res.set_content(analysis_reply.second.empty() ? json{{"score", 7}, {"summary", "fine"}}.dump()
                                                    : analysis_reply.second,
                      "application/json");
    });
    // The routes are in place before the server starts, and the client gets the address only after
    // that. Both configure calls change settings outside this object, which the destructor takes
    // back so that the next Service begins from the defaults.
    server.start();
    service_client::configure(server.url());
    interview_engine::configure(interview_engine::Settings{"ws://127.0.0.1:1"});
  }
  ~Service() {
    service_client::configure(std::nullopt);
    interview_engine::configure(std::nullopt);
  }
};

fs::path meetings() { return *config::meetings_dir(); }

// A track in the meetings folder: `frames` frames, each channel c of frame i holding frame(i, c).
fs::path track(const std::string& name, std::uint16_t channels, std::uint32_t rate, std::size_t frames,
               const std::function<std::int16_t(std::size_t, std::uint16_t)>& frame) {
  const fs::path p = meetings() / name;
  auto w = wav::FileWriter::create(p, {.channels = channels, .rate = rate});
  EXPECT_TRUE(w);
  std::vector<std::int16_t> block;
  // Samples are interleaved, frame by frame. The block is written out only between frames, so a
  // frame is not split over two writes, and a ten-minute track does not have to be held in memory
  // whole.
  for (std::size_t i = 0; i < frames; ++i) {
    for (std::uint16_t c = 0; c < channels; ++c) block.push_back(frame(i, c));
    if (block.size() >= 65536) {
      EXPECT_TRUE(w->write(block));
      block.clear();
    }
  }
  // Writes the remainder, which is empty for a track of 0 frames. finish() still completes the
  // file then, which gives a WAV without samples.
  EXPECT_TRUE(w->write(block));
  EXPECT_TRUE(w->finish());
  return p;
}

// The file names need an id of this form: a name such as notes.wav is refused as an invalid
// meeting ID before it is read.
const std::string ID_A = "11111111-1111-4111-8111-111111111111";
const std::string ID_B = "22222222-2222-4222-8222-222222222222";

TEST(TrackReply, SegmentsAsObjectsOrTriplesAndItsErrors) {
  // Both shapes may stand in one list. A triple is read in the order speaker, text, start; unknown
  // keys are ignored at either level, and a whole number such as 2 is accepted as the start.
  auto ok = ia::read_track_reply(
      R"({"segments":[{"speaker":"interviewer","text":"hi","start":1.5,"extra":true},["candidate","yo",2]],"x":1})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, (std::vector<ia::AnalyzeSegment>{{"interviewer", "hi", 1.5}, {"candidate", "yo", 2.0}}));
  struct Case {
    const char* body;
    const char* error_part;
  };
  // Each message must name what was wrong. A `start` given twice is an error, not a case of the
  // last one winning, and a body cut off in the middle is reported as an early end of input.
  for (const auto& c : {Case{R"({})", "missing field `segments`"},
                        Case{R"({"segments":[{"speaker":"a","text":"b"}]})", "missing field `start`"},
                        Case{R"({"segments":[{"speaker":"a","text":"b","start":1,"start":2}]})", "duplicate field `start`"},
                        Case{R"({"segments":[7]})", "struct AnalyzeSegment"},
                        Case{R"("text")", "struct Resp"}, Case{R"([1])", "expected a sequence"},
                        Case{R"({"segments":)", "EOF"}}) {
    auto r = ia::read_track_reply(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.body << " → " << r.error();
  }
}

// Chunks of `chunk_seconds` of mono samples at the track's own rate, offsets in whole seconds, the
// channels mixed by a sum divided by their count, truncated toward zero.
TEST(Analysis, TracksAreCutIntoChunksReadFromDisk) {
  struct Case {
    std::uint16_t channels;
    std::uint32_t rate;
    std::size_t frames;
  };
  // At one second per chunk, 40000 frames at 16 kHz make chunks of 16000, 16000 and 8000 samples.
  // The last case is exactly two seconds long and must not produce an empty third chunk.
  for (const auto& c : {Case{1, 16000, 40000}, Case{2, 16000, 40000}, Case{1, 48000, 120000}, Case{2, 48000, 96000}}) {
    Service service;
    // frame i: left 1000 + i % 50, right -1001 (mono: the left alone)
    auto left = [](std::size_t i) { return static_cast<std::int16_t>(1000 + i % 50); };
    // The left channel changes from frame to frame, so a chunk that starts at the wrong frame
    // shows up in the sample comparison. The right one is constant and of opposite sign, which
    // brings the mix close to zero, where rounding matters.
    const fs::path p = track(ID_A + ".wav", c.channels, c.rate, c.frames,
                             [&](std::size_t i, std::uint16_t ch) { return ch == 0 ? left(i) : std::int16_t(-1001); });
    auto segs = ia::transcribe_track_chunked(p, "interviewer", EMAIL, TOKEN, SESSION, 1);
    ASSERT_TRUE(segs) << segs.error();
    // Division rounded up: (40000 + 15999) / 16000 = 3, and (96000 + 47999) / 48000 = 2.
    const std::size_t want_chunks = (c.frames + c.rate - 1) / c.rate;
    ASSERT_EQ(service.chunks.size(), want_chunks) << c.channels << "ch " << c.rate;
    std::size_t at = 0;
    for (std::size_t k = 0; k < want_chunks; ++k) {
      const auto& got = service.chunks[k];
      EXPECT_EQ(got.offset, std::to_string(k));
      EXPECT_EQ(got.speaker, "interviewer");
      EXPECT_EQ(got.session, SESSION);
      EXPECT_EQ(got.email, EMAIL);
      EXPECT_EQ(got.token, TOKEN);
      EXPECT_EQ(got.type, "audio/wav");
      // The upload keeps the track's own rate, with no resampling, but is mono even for a stereo
      // track.
      EXPECT_EQ(got.audio.format, (wav::Format{.channels = 1, .rate = c.rate, .bits = 16}));
      // `at` is the number of frames already covered. Before the third chunk of 40000 frames it is
      // 32000, which leaves 8000.
      EXPECT_EQ(got.audio.samples.size(), std::min<std::size_t>(c.rate, c.frames - at));
      // Compares every 997th sample, which keeps the test quick. As 997 is not a multiple of 50,
      // the samples checked fall at different points of the left channel's pattern.
      for (std::size_t i = 0; i < got.audio.samples.size(); i += 997) {
        // A left value of 1003 gives (1003 - 1001) / 2 = 1. A left value of 1000 gives -1 / 2,
        // which integer division turns into 0.
        const int sum = c.channels == 1 ? left(at + i) : left(at + i) - 1001;
        ASSERT_EQ(got.audio.samples[i], static_cast<std::int16_t>(sum / c.channels)) << "sample " << at + i;
      }
      at += got.audio.samples.size();
    }
    EXPECT_EQ(segs->size(), service.chunks.size()) << "one segment per chunk of at most a second";
  }
}

// The sum is -1 and half of it is -0.5. Truncating gives 0, while rounding down, as an arithmetic
// shift would, gives -1.
TEST(Analysis, TheFrame1000AndMinus1001MixesToZero) {
  Service service;
  const fs::path p = track(ID_A + ".wav", 2, 16000, 3, [](std::size_t, std::uint16_t ch) {
    return ch == 0 ? std::int16_t(1000) : std::int16_t(-1001);
  });
  ASSERT_TRUE(ia::transcribe_track_chunked(p, "candidate", EMAIL, TOKEN, SESSION));
  ASSERT_EQ(service.chunks.size(), 1u);
  EXPECT_EQ(service.chunks[0].audio.samples, (std::vector<std::int16_t>{0, 0, 0}));
}

// The real chunk length: 600 s and one sample make two chunks, the second of one sample at "600".
TEST(Analysis, TenMinutesAndOneSampleMakeTwoChunks) {
  Service service;
  // The values repeat every 3000 samples. Index 9,600,000, the first one after the cut, is a
  // multiple of 3000, so the lone sample of the second chunk is expected to be 0.
  const fs::path p = track(ID_A + ".wav", 1, 16000, 600 * 16000 + 1, [](std::size_t i, std::uint16_t) {
    return static_cast<std::int16_t>(i % 3000);
  });
  ASSERT_TRUE(ia::transcribe_track_chunked(p, "interviewer", EMAIL, TOKEN, SESSION));
  ASSERT_EQ(service.chunks.size(), 2u);
  EXPECT_EQ(service.chunks[0].offset, "0");
  // 600 seconds at 16000 samples each. The call leaves the chunk length out, so this pins the
  // default.
  EXPECT_EQ(service.chunks[0].audio.samples.size(), 9'600'000u);
  EXPECT_EQ(service.chunks[1].offset, "600");
  EXPECT_EQ(service.chunks[1].audio.samples, (std::vector<std::int16_t>{static_cast<std::int16_t>(9'600'000 % 3000)}));
}

// Both tracks, interviewer first; the merge is by start and stable, so at equal starts the interviewer's
// segment leads and each track keeps the service's order.
TEST(Analysis, SegmentsAreMergedByStartInterviewerFirst) {
  Service service;
  // Both tracks are a tenth of a second long and make one chunk each. Index 0 is therefore the
  // interviewer's whole track and index 1 the candidate's.
  service.chunk_reply = [](std::size_t index) -> std::optional<std::pair<int, std::string>> {
    if (index == 0) {
      // The segments come out of order, and q1 and q1b share a start, so the result shows both
      // that sorting takes place and that ties keep the order of the reply.
      return std::pair{200, R"({"segments":[["interviewer","q2",5],["interviewer","q1",1],["interviewer","q1b",1]]})"};
    }
    return std::pair{200, R"({"segments":[["candidate","a1",1],["candidate","a0",0.5]]})"};
  };
  track(ID_A + ".wav", 1, 16000, 1600, [](std::size_t, std::uint16_t) { return std::int16_t(5); });
  track("candidate-" + ID_A + ".wav", 1, 16000, 1600, [](std::size_t, std::uint16_t) { return std::int16_t(5); });
  auto r = ia::analyze_interview_session({.interviewer_wav_path = (meetings() / (ID_A + ".wav")).string(),
                                          .candidate_wav_path = (meetings() / ("candidate-" + ID_A + ".wav")).string(),
                                          .role = "Engineer",
                                          .job_description = "JD",
                                          .about_me = "me",
                                          .resume = "cv",
                                          .mode = "technical",
                                          .email = EMAIL,
                                          .token = TOKEN,
                                          .session_id = SESSION});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (json{{"score", 7}, {"summary", "fine"}}));
  ASSERT_EQ(service.chunks.size(), 2u);
  EXPECT_EQ(service.chunks[0].speaker, "interviewer");
  EXPECT_EQ(service.chunks[1].speaker, "candidate");
  ASSERT_EQ(service.analyses.size(), 1u);
  const json& sent = service.analyses[0];
  // At start 1 the interviewer's q1 and q1b come before the candidate's a1, although the three are
  // equal to the sort. Whole starts are sent as 1.0 and 5.0, and the email, token and session id
  // are absent from the body because they travel in the headers.
  EXPECT_EQ(sent["_raw"].get<std::string>(),
            R"({"about_me":"me","job_description":"JD","mode":"technical","resume":"cv","role":"Engineer","segments":[)"
            R"({"speaker":"candidate","start":0.5,"text":"a0"},{"speaker":"interviewer","start":1.0,"text":"q1"},)"
            R"({"speaker":"interviewer","start":1.0,"text":"q1b"},{"speaker":"candidate","start":1.0,"text":"a1"},)"
            R"({"speaker":"interviewer","start":5.0,"text":"q2"}]})");
  EXPECT_EQ(sent["_headers"], (json{SESSION, EMAIL, TOKEN, "application/json"}));
}

// Fills in everything but the two paths with short fixed values, so that a test using it depends
// on the paths alone.
ia::AnalyzeRequest request(std::string interviewer, std::string candidate) {
  return {.interviewer_wav_path = std::move(interviewer), .candidate_wav_path = std::move(candidate), .role = "r",
          .job_description = "j", .about_me = "a", .resume = "c", .mode = "m", .email = EMAIL, .token = TOKEN,
          .session_id = SESSION};
}

// Only recordings of the meeting library are read: nothing outside the meetings folder, no name the
// pipeline never makes, and no link inside the folder that leads out of it.
TEST(Analysis, PathsOutsideTheMeetingsFolderAreRefused) {
  Service service;
  // The name has the form of a valid recording, so only its place can be the reason for the
  // refusal.
  const fs::path outside = fs::path(std::getenv("HOME")) / (ID_B + ".wav");
  {
    auto w = wav::FileWriter::create(outside, {.channels = 1, .rate = 16000});
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write(std::vector<std::int16_t>(1600, 9)));
    ASSERT_TRUE(w->finish());
  }
  // The link's own path lies in the meetings folder and its name is valid, so a check of the path
  // text would pass it. Only following the link shows that the file is elsewhere.
  fs::create_symlink(outside, meetings() / ("candidate-" + ID_B + ".wav"));
  track(ID_A + ".wav", 1, 16000, 1600, [](std::size_t, std::uint16_t) { return std::int16_t(5); });
  const std::string good = (meetings() / (ID_A + ".wav")).string();
  struct Case {
    std::string interviewer, candidate, error;
  };
  // The message tells which rule was broken: a recording's name in the wrong folder, a path that
  // is no meeting audio at all, a name without a valid id, or a link that leads out. Paths made
  // only of white space count as not given, and with both of them blank there is nothing to
  // analyse.
  const std::vector<Case> cases = {
      {outside.string(), "", "Failed to open " + outside.string() + ": Unexpected meeting audio path"},
      {"/etc/passwd", "", "Failed to open /etc/passwd: Invalid meeting audio path"},
      {(meetings() / "notes.wav").string(), "", "Failed to open " + (meetings() / "notes.wav").string() + ": Invalid meeting ID"},
      {good, (meetings() / ("candidate-" + ID_B + ".wav")).string(),
       "Failed to open " + (meetings() / ("candidate-" + ID_B + ".wav")).string() +
           ": Audio path resolves outside the meetings directory"},
      {"  ", "\t", "Missing interview audio paths"},
  };
  for (const auto& c : cases) {
    auto r = ia::analyze_interview_session(request(c.interviewer, c.candidate));
    ASSERT_FALSE(r) << c.interviewer;
    EXPECT_EQ(r.error(), c.error);
  }
  // A refused path ends the command before the analysis is requested, even when the other track
  // has already been transcribed.
  EXPECT_TRUE(service.analyses.empty());
  // the good interviewer track of the fourth case was sent before the candidate's was refused
  EXPECT_EQ(service.chunks.size(), 1u);
}

TEST(Analysis, FailuresEndTheWholeCommand) {
  // Three seconds, cut at one second per chunk, make three uploads. A failure on the second must
  // therefore leave the count at 2.
  track(ID_A + ".wav", 1, 16000, 16000 * 3, [](std::size_t, std::uint16_t) { return std::int16_t(5); });
  const std::string good = (meetings() / (ID_A + ".wav")).string();
  struct Case {
    const char* what;
    std::optional<std::pair<int, std::string>> second_chunk;
    std::pair<int, std::string> analysis;
    std::string error;
    std::size_t chunks, analyses;
  };
  // A failed chunk stops the uploads and the analysis is not requested; an analysis failure comes
  // after all three chunks. Status 401 gives "session-expired" at either stage, whatever the body
  // says. For other analysis failures the reply's `error` text is used, or "unknown error" without
  // one. A body that is not JSON is reported as a parse error even though the status is 500.
  const std::vector<Case> cases = {
      {"401 on the second chunk", std::pair{401, "{}"}, {200, ""}, "session-expired", 2, 0},
      {"a chunk status", std::pair{502, "{}"}, {200, ""}, "transcribe-track error: 502 Bad Gateway", 2, 0},
      {"a chunk reply of another shape", std::pair{200, R"({"segs":[]})"}, {200, ""},
       "transcribe-track parse error: missing field `segments`", 2, 0},
      {"analysis 401", std::nullopt, {401, R"({"error":"x"})"}, "session-expired", 3, 1},
      {"analysis error text", std::nullopt, {500, R"({"error":"model down"})"},
       "analysis error 500 Internal Server Error: model down", 3, 1},
      {"analysis error without text", std::nullopt, {500, R"({"detail":1})"},
       "analysis error 500 Internal Server Error: unknown error", 3, 1},
      {"analysis not JSON", std::nullopt, {500, "<html>"}, "analysis parse error: expected value", 3, 1},
  };
  for (const auto& c : cases) {
    // A new service for each case, so the recorded chunks and analyses count from zero.
    Service service;
    // Only the second upload is scripted. A case without a reply for it gives nullopt, and the
    // generated segments are sent as for the others.
    service.chunk_reply = [&](std::size_t i) { return i == 1 ? c.second_chunk : std::nullopt; };
    service.analysis_reply = c.analysis;
    auto r = ia::analyze_interview_session(request(good, ""), 1);
    ASSERT_FALSE(r) << c.what;
    // Looks for a part of the message, since parse errors may go on with details after the
    // expected words.
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.what << ": " << r.error();
    EXPECT_EQ(service.chunks.size(), c.chunks) << c.what;
    EXPECT_EQ(service.analyses.size(), c.analyses) << c.what;
  }
  // A 200 reply of any shape is the result as it is; an empty track sends no chunk but is analysed.
  track("candidate-" + ID_A + ".wav", 1, 16000, 0, [](std::size_t, std::uint16_t) { return std::int16_t(0); });
  Service service;
  service.analysis_reply = {200, R"(["a",1])"};
  // The interviewer's path is empty, which is accepted as long as the other one is given.
  auto r = ia::analyze_interview_session(request("", (meetings() / ("candidate-" + ID_A + ".wav")).string()));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, json::array({"a", 1}));
  EXPECT_TRUE(service.chunks.empty());
  // The key is still sent, with an empty list, when no speech was transcribed.
  EXPECT_EQ(service.analyses.at(0)["segments"], json::array());
}

}  // namespace
