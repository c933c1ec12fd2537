// The live transcript and speakers, driven with result messages directly (no stream, no threads).

#include "meetings/live_transcript.hpp"

#include <gtest/gtest.h>

#include "support/headless_shell.hpp"
#include "support/log_capture.hpp"

using live_transcript::SpeakerState;
using live_transcript::TranscriptChunk;
using nlohmann::json;

namespace {

// One word of a result in which each part may be missing: an unset field leaves its key out of the
// JSON instead of writing null, so tests can build words with no text, no speaker or no time.
struct W {
  const char* word = nullptr;
  std::optional<long long> speaker;
  std::optional<double> end;
};

// A "Results" message with one alternative.
std::string results(bool is_final, std::optional<std::string> transcript, std::vector<W> words = {}) {
  json alt = json::object();
  if (transcript) alt["transcript"] = *transcript;
  // With no words the "words" key is left out altogether, so a message from this helper cannot
  // carry an empty list.
  if (!words.empty()) {
    json list = json::array();
    for (const auto& w : words) {
      json j = json::object();
      if (w.word) j["word"] = w.word;
      if (w.speaker) j["speaker"] = *w.speaker;
      if (w.end) {
        // Only the end is chosen by a test; the start follows 0.2 s before it, so an end of 1.0
        // gives a start of 0.8.
        j["start"] = *w.end - 0.2;
        j["end"] = *w.end;
      }
      list.push_back(j);
    }
    alt["words"] = list;
  }
  // The braces around alt make a JSON array of one element: alt is an object and not a key and
  // value pair, so the library does not fold it into an object.
  return json{{"type", "Results"}, {"is_final", is_final}, {"channel", {{"alternatives", {alt}}}}}.dump();
}

// Each test gets a fresh shell and SpeakerState with its fixture object, while the transcript is
// reached through free functions and outlives the test, hence the clearing in SetUp.
class LiveTranscript : public ::testing::Test {
 protected:
  void SetUp() override { live_transcript::clear_transcript(); }
  // Takes a message through both stages, reading and then processing. A failed ASSERT here returns
  // from feed only, so the calling test is marked failed but runs on.
  void feed(const std::string& text) {
    auto r = live_transcript::read_response(text);
    ASSERT_TRUE(r) << r.error();
    live_transcript::process_results(*r, speakers);
  }
  // Everything sent since the test began, not just since the last feed, so the tests compare
  // running totals or look at the last entry.
  std::vector<json> chunk_events() const {
    std::vector<json> out;
    for (const auto& e : shell.events_named("meeting-transcript-chunk")) out.push_back(e.payload);
    return out;
  }
  std::vector<json> speaker_events() const {
    std::vector<json> out;
    for (const auto& e : shell.events_named("meeting-speakers")) out.push_back(e.payload);
    return out;
  }
  testing_support::HeadlessShell shell;
  SpeakerState speakers;
};

TEST(ResultReading, StrictReadingOfTheMessage) {
  // A key the reader does not know is passed over; strictness concerns repeated keys and wrong
  // types.
  auto ok = live_transcript::read_response(R"({"type":"Results","is_final":true,"channel":{"alternatives":[]},"extra":[1,2]})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->type, "Results");
  EXPECT_EQ(ok->is_final, true);
  EXPECT_TRUE(ok->channel);

  // For all three fields null reads the same as a missing key.
  auto nulls = live_transcript::read_response(R"({"type":null,"is_final":null,"channel":null})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->type);
  EXPECT_FALSE(nulls->is_final);
  EXPECT_FALSE(nulls->channel);

  struct Bad {
    std::string text;
    std::string error;
  };
  // Columns count from 1 and point at the last character of the offending token: in the first text
  // the second "is_final" spans columns 36 to 45. In "not json" the n could still begin null, and
  // the o at column 2 rules that out.
  for (const Bad& b : std::vector<Bad>{
           {R"({"type":"Results","is_final":false,"is_final":true})", "duplicate field `is_final` at line 1 column 45"},
           {R"({"type":"Results","type":"Metadata"})", "duplicate field `type` at line 1 column 24"},
           {R"({"channel":{},"channel":{}})", "duplicate field `channel` at line 1 column 23"},
           {R"({"type":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
           {R"({"is_final":"true"})", "invalid type: string, expected a boolean at line 1 column 18"},
           {"not json", "invalid literal at line 1 column 2"},
       }) {
    auto r = live_transcript::read_response(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error(), b.error) << b.text;
  }
}

// Reading has two stages: read_response accepts a channel of whatever shape, and read_channel is
// where its contents are held to their types. A speaker must fit 32 unsigned bits, so 4294967296
// is one too many.
TEST(ResultReading, AChannelThatDoesNotFitCountsForNothing) {
  for (std::string channel : {
           R"({})",                                                        // no alternatives
           R"({"alternatives":{}})",                                       // not a list
           R"({"alternatives":[{"words":[{"word":"a","speaker":-1,"end":1.0}]}]})",
           R"({"alternatives":[{"words":[{"word":"a","speaker":1.5,"end":1.0}]}]})",
           R"({"alternatives":[{"words":[{"word":"a","speaker":4294967296,"end":1.0}]}]})",
           R"({"alternatives":[{"transcript":7}]})",
           R"({"alternatives":[{"transcript":"a","transcript":"b"}]})",   // a key twice inside the channel
           R"("text")",
       }) {
    auto r = live_transcript::read_response(R"({"type":"Results","is_final":true,"channel":)" + channel + "}");
    ASSERT_TRUE(r) << channel;  // the message itself reads
    EXPECT_FALSE(live_transcript::read_channel(*r)) << channel;
  }
  // The largest speaker that fits, in a word without text and with a whole number as its end time:
  // none of these makes the channel unfit.
  auto big = live_transcript::read_response(
      R"({"type":"Results","channel":{"alternatives":[{"words":[{"speaker":4294967295,"end":1}]}]}})");
  ASSERT_TRUE(big);
  auto ch = live_transcript::read_channel(*big);
  ASSERT_TRUE(ch) << ch.error();
  EXPECT_EQ((*ch->alternatives[0].words)[0].speaker, 4294967295u);
}

TEST_F(LiveTranscript, UnfitChannelsGiveNoChunkAndNoSpeakerEvent) {
  feed(R"({"type":"Results","is_final":true,"channel":{"transcript":"hello"}})");
  // One bad speaker costs the whole result, its readable transcript "hello" included.
  feed(R"({"type":"Results","is_final":true,"channel":{"alternatives":[{"transcript":"hello","words":[{"word":"hello","speaker":-1,"end":1}]}]}})");
  feed(R"({"type":"Results","is_final":true,"channel":{"alternatives":[]}})");
  feed(R"({"type":"Results","is_final":true})");
  EXPECT_TRUE(live_transcript::transcript_snapshot().empty());
  // Looks at events of every name, so neither a chunk nor a speaker event can slip by.
  EXPECT_TRUE(shell.events().empty());
}

TEST(FinalTranscript, TranscriptOrTheWordsJoined) {
  using live_transcript::DgAlternative;
  using live_transcript::DgWord;
  struct Case {
    std::optional<std::string> transcript;
    std::optional<std::vector<DgWord>> words;
    std::string expected;
  };
  // The middle word has no text and must leave no gap: the join gives "hello there" with a single
  // space. The change of speaker from 0 to 1 plays no part in it.
  const std::vector<DgWord> words{{"hello", 0, {}, 1.0}, {{}, 0, {}, 1.1}, {"there", 1, {}, 1.2}};
  for (const Case& c : std::vector<Case>{
           {"  Hello there.  ", words, "  Hello there.  "},  // taken whole, blanks around it too
           {" \t\u3000", words, "hello there"},                 // blank in the Unicode sense: the words
           {std::nullopt, words, "hello there"},
           {std::nullopt, std::nullopt, ""},
           {"", std::vector<DgWord>{}, ""},
       }) {
    EXPECT_EQ(live_transcript::final_transcript(DgAlternative{c.transcript, c.words}), c.expected);
  }
}

// The cases run in order against one transcript, so each builds on the chunks and events of those
// before it.
TEST_F(LiveTranscript, FinalResultsBecomeChunksWithTheLastWordsSpeaker) {
  struct Case {
    std::string message;
    std::optional<TranscriptChunk> chunk;
    bool speaker_event;
  };
  // A speaker event needs at least one word with both a speaker and an end time; the text and
  // is_final do not matter for it. The chunk's speaker needs no end time, which is why the fifth
  // case yields speaker 3 but no event.
  const std::vector<Case> cases = {
      // blank transcript: the words with a text, joined
      {results(true, "  ", {{"good", 2, 1.0}, {nullptr, 2, 1.1}, {"morning", 2, 1.4}}), TranscriptChunk{2, "good morning"}, true},
      // a transcript and no words: speaker 0, no speaker event
      {results(true, "No words here."), TranscriptChunk{0, "No words here."}, false},
      // speakers 0, 1, 0: the last word's
      {results(true, "a b c", {{"a", 0, 2.0}, {"b", 1, 2.1}, {"c", 0, 2.2}}), TranscriptChunk{0, "a b c"}, true},
      // speakers 0, 1: the whole text to speaker 1
      {results(true, "a b", {{"a", 0, 3.0}, {"b", 1, 3.1}}), TranscriptChunk{1, "a b"}, true},
      // the last word without a speaker does not count
      {results(true, "x y", {{"x", 3, {}}, {"y", {}, {}}}), TranscriptChunk{3, "x y"}, false},
      // blank text: no chunk, the speakers still count
      {results(true, " ", {{nullptr, 4, 3.5}}), std::nullopt, true},
      // interim results never make a chunk
      {results(false, "not yet", {{"not", 0, 3.6}}), std::nullopt, true},
  };
  std::vector<TranscriptChunk> expected;
  std::size_t speaker_count = 0;
  for (const auto& c : cases) {
    feed(c.message);
    if (c.chunk) expected.push_back(*c.chunk);
    if (c.speaker_event) ++speaker_count;
    // Comparing the whole snapshot after each message also shows that no later case alters or
    // removes an earlier chunk.
    EXPECT_EQ(live_transcript::transcript_snapshot(), expected) << c.message;
    EXPECT_EQ(speaker_events().size(), speaker_count) << c.message;
  }
  std::vector<json> payloads;
  for (const auto& ch : expected) payloads.push_back(json{{"speaker", ch.speaker}, {"text", ch.text}});
  // Whole payloads are compared, so an additional key beside speaker and text would fail here.
  EXPECT_EQ(chunk_events(), payloads);
  for (const auto& e : shell.events()) EXPECT_EQ(e.target, "*");
}

TEST_F(LiveTranscript, SpeakersWithoutEndTimesLeaveTheDetectedSetAlone) {
  // Speaker 5 still labels the chunk; being detected takes a time as well, and this word has none.
  feed(results(true, "hi", {{"hi", 5, {}}}));
  EXPECT_EQ(live_transcript::transcript_snapshot(), (std::vector<TranscriptChunk>{{5, "hi"}}));
  EXPECT_TRUE(speaker_events().empty());
  EXPECT_TRUE(speakers.detected_speakers.empty());
}

TEST_F(LiveTranscript, DetectedAndActiveSpeakers) {
  // an interim result names speaker 2 for the first time: already detected
  feed(results(false, "hm", {{"hm", 2, 0.5}}));
  // Must stop the test when nothing was sent, since back() on an empty vector is undefined.
  ASSERT_EQ(speaker_events().size(), 1u);
  EXPECT_EQ(speaker_events().back(), (json{{"detected", {2}}, {"active", {2}}}));

  // entries (0, 3.2), (1, 4.5), (0, 4.1): latest 4.5, 3.2 and 0.5 are older than a second
  feed(results(true, "a b c", {{"a", 0, 3.2}, {"b", 1, 4.5}, {"c", 0, 4.1}}));
  // Both lists come in ascending order, not in order of appearance: 2 was heard first but stands
  // last. It stays detected after its word at 0.5 has left the one-second window.
  EXPECT_EQ(speaker_events().back(), (json{{"detected", {0, 1, 2}}, {"active", {0, 1}}}));
  {
    // The list is read under its own mutex, and the block ends before the next feed so that the
    // lock is not held while a result is processed. The words that remain keep their order of
    // arrival.
    std::lock_guard lock(speakers.recent_mu);
    EXPECT_EQ(speakers.recent_speaker_words,
              (std::vector<std::pair<std::uint32_t, double>>{{1, 4.5}, {0, 4.1}}));
  }

  // exactly one second before the latest stays
  feed(results(false, "d", {{"d", 3, 5.5}}));
  // The latest is now 5.5, so the window starts at 4.5: speaker 1 at exactly 4.5 stays active and
  // speaker 0 at 4.1 drops out.
  EXPECT_EQ(speaker_events().back(), (json{{"detected", {0, 1, 2, 3}}, {"active", {1, 3}}}));

  // the detected set only grows, whatever comes later
  feed(results(true, "e", {{"e", 0, 9.0}}));
  // At 9.0 the window starts at 8.0 and only speaker 0 is inside it.
  EXPECT_EQ(speaker_events().back(), (json{{"detected", {0, 1, 2, 3}}, {"active", {0}}}));
  EXPECT_TRUE(speakers.interim_speaker_hits.empty());
}

TEST_F(LiveTranscript, SpeakerLogLines) {
  testing_support::LogCapture log;
  // The word d has no speaker: it counts among the 4 words but is absent from the speakers in the
  // chunk. That list keeps repeats, [0, 0, 1], while detected and active name each speaker once.
  feed(results(true, "a b c d", {{"a", 0, 1.0}, {"b", 0, 1.1}, {"c", 1, 1.2}, {"d", {}, 1.3}}));
  const auto lines = log.lines_with("[deepgram_ws]");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[deepgram_ws] Words in result: 4 | speakers in chunk: [0, 0, 1]");
  EXPECT_EQ(lines[1], "[deepgram_ws] Emitting: detected=[0, 1] active=[0, 1]");
}

TEST_F(LiveTranscript, KeepsTheLatest500ChunksAndClearEmptiesIt) {
  // One more than the transcript holds, so exactly the first chunk has to go.
  for (int i = 1; i <= 501; ++i) feed(results(true, "chunk " + std::to_string(i)));
  auto snap = live_transcript::transcript_snapshot();
  ASSERT_EQ(snap.size(), 500u);
  EXPECT_EQ(snap.front().text, "chunk 2");
  EXPECT_EQ(snap.back().text, "chunk 501");
  // Dropping a chunk from the stored transcript takes back nothing: all 501 were sent as events.
  EXPECT_EQ(chunk_events().size(), 501u);

  live_transcript::clear_transcript();
  EXPECT_TRUE(live_transcript::transcript_snapshot().empty());
  feed(results(true, "after"));
  EXPECT_EQ(live_transcript::transcript_snapshot(), (std::vector<TranscriptChunk>{{0, "after"}}));
}

// A result is held to what one utterance of an interview may bring, and the transcript as a whole to the
// same: a longer result is dropped (and logged), and the oldest chunks make room for a new one.
TEST_F(LiveTranscript, AResultAndTheWholeTranscriptAreCapped) {
  constexpr std::size_t limit = live_transcript::TEXT_LIMIT;
  testing_support::LogCapture log;
  // One byte over the limit loses the result entirely: it is not shortened, stored or sent, and a
  // single log line tells of it.
  feed(results(true, std::string(limit + 1, 'x')));
  EXPECT_TRUE(live_transcript::transcript_snapshot().empty());
  EXPECT_TRUE(chunk_events().empty());
  EXPECT_EQ(log.lines_with("[deepgram_ws] a final result of " + std::to_string(limit + 1) + " bytes").size(), 1u);

  feed(results(true, std::string(limit, 'y')));  // the limit itself is kept
  ASSERT_EQ(live_transcript::transcript_snapshot().size(), 1u);
  // The full-size chunk has to go before a fits. Division rounds down, so three of these fit
  // together and the fourth does not: with a limit of 100 each has 33 bytes, three make 99, and d
  // would make 132, so a goes.
  for (char c : {'a', 'b', 'c', 'd'}) feed(results(true, std::string(limit / 3, c)));
  auto snap = live_transcript::transcript_snapshot();
  // Each text repeats one letter, so the first letters show which chunks survived and in what
  // order.
  std::string firsts;
  std::size_t total = 0;
  for (const auto& chunk : snap) {
    firsts += chunk.text.front();
    total += chunk.text.size();
  }
  EXPECT_EQ(firsts, "bcd");
  EXPECT_LE(total, limit);
  // The five are y, a, b, c and d: y and a were sent before they were pushed out, and the
  // over-long x never was.
  EXPECT_EQ(chunk_events().size(), 5u);  // what was kept was sent
}

}  // namespace
