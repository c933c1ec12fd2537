// Meeting records from a stopped capture on: the record and index formats, the index update and its
// mends (atomic writes, an unreadable index rebuilt, a process killed mid-write), the Markdown and speaker
// renames, the two-track mix, speaker clips and clean-up (leftover tracks at a start), and the whole
// transcription against a loopback service.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "core/service_client.hpp"
#include "core/config.hpp"
#include "meetings/config_meetings.hpp"
#include "core/json_read.hpp"
#include "commands/commands.hpp"
#include "app/lib.hpp"
#include "meetings/meeting_transcription.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "core/timing.hpp"
#include "support/eventually.hpp"
#include "support/fake_service.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/raw_peer.hpp"
#include "core/wav.hpp"

namespace {

namespace fs = std::filesystem;
namespace mt = meeting_transcription;
using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;
using testing_support::FakeService;
using testing_support::LogCapture;

// Two distinct UUID-shaped ids. Files in the meetings folder are named after them, so tests use ID
// for the meeting at hand and OTHER where a second meeting or a mismatched name is needed.
const std::string ID = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string OTHER = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Asks for the folder again at each call, which is also how the fixture gets it back after
// deleting it. The result is dereferenced unchecked, so a failure to make the folder is not
// reported here.
fs::path dir() { return *config::meetings_dir(); }
// Replaces whatever the file held. The stream closes when the function returns, so the bytes can
// be read back on the caller's next line.
void put(const fs::path& p, std::string_view bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << bytes;
}
// The file must exist, because the read result is dereferenced without a check. Tests that expect
// a file to be absent ask fs::exists instead.
std::string slurp(const fs::path& p) { return *paths::read_file(p); }

// A 16-bit WAV file of these samples.
void write_wav(const fs::path& p, const std::vector<std::int16_t>& samples, std::uint16_t channels = 1,
               std::uint32_t rate = 16000) {
  // The ASSERT macros return from this helper only. A failed write is recorded as a failure, but
  // the calling test carries on with its next line.
  auto w = wav::FileWriter::create(p, {.channels = channels, .rate = rate});
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->write(std::span<const std::int16_t>(samples)));
  ASSERT_TRUE(w->finish());
}
// A mono 16 kHz WAV of 8-bit samples: a valid header of a sample size the WAV reader does not take.
std::string eight_bit_wav() {
  // Little-endian, as RIFF wants it: each char keeps the low byte of its shifted value, so 16000
  // (0x3E80) becomes 80 3E 00 00.
  auto u32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  // The RIFF size counts everything after its own 8 bytes: 4 for WAVE, 24 for the fmt chunk, 8 for
  // the data header and 4 samples, 40 in all. The literals holding zero bytes are given their
  // length, or the string would end at the first zero.
  return "RIFF" + u32(36 + 4) + "WAVEfmt " + u32(16) + std::string("\x01\x00\x01\x00", 4) + u32(16000) + u32(16000) +
         std::string("\x01\x00\x08\x00", 4) + "data" + u32(4) + "abcd";
}

// n samples counting up from `from` (wrapping), so every sample tells where it came from.
std::vector<std::int16_t> ramp(std::size_t n, int from = 1) {
  // The count restarts every 30000 samples, so from=1 gives 1 to 30000 and from=-20000 gives
  // -20000 to 9999. A start above 2768 would leave the 16-bit range.
  std::vector<std::int16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::int16_t>((from + static_cast<int>(i % 30000)));
  return v;
}

// Base of the tests that touch the disk: each one starts with an empty meetings folder. A derived
// fixture that overrides SetUp has to call this one first, before it puts files there.
class MeetingFolder : public ::testing::Test {
 protected:
  // Clears before the test rather than after it, so files left by a failed or aborted test cannot
  // reach the next one. The error code keeps the removal from throwing.
  void SetUp() override {
    std::error_code ec;
    fs::remove_all(dir(), ec);
    (void)dir();  // made again, empty
  }
};

// The values later tests count on: two speakers of whom only 1 has a name, no action items, and
// 62.5 seconds, which the Markdown shows as 1m 2s. The transcript is plain text without speaker
// labels, so a rebuilt one can be told from it.
mt::MeetingSummary sample_record() {
  mt::MeetingSummary m;
  m.meeting_id = ID;
  m.title = "Weekly sync";
  m.summary = "We met.";
  m.key_decisions = {"Ship it"};
  m.action_items = {};
  m.transcript = "hello there";
  m.capture_audio_path = "/m/mix.wav";
  m.utterances = {{0, "hello", 0.5, 1.25}, {1, "there", 1.5, 2}};
  m.speaker_names = {{"1", "Ana"}};
  m.duration_secs = 62.5;
  m.timestamp = "2026-03-07T21:05:09.123+00:00";
  m.display_time = "Mar 7, 2026 \u00b7 9:05 PM";
  m.markdown_path = "/m/x.md";
  m.language = std::vector<std::string>{"en"};
  return m;
}

// ---- formats --------------------------------------------------------------------------------------------

TEST(MeetingRecords, RecordIsWrittenWithEveryKeyInOrderInThePrettyForm) {
  // The second utterance ends at 2 in the record and at 2.0 in the text: a whole number stored as
  // a double keeps its decimal. Empty lists and maps are written too, as [] and {}, and a missing
  // error as null.
  const std::string want = R"({
  "meeting_id": "0f8fad5b-d9cb-469f-a165-70867728950e",
  "title": "Weekly sync",
  "summary": "We met.",
  "summary_error": null,
  "key_decisions": [
    "Ship it"
  ],
  "action_items": [],
  "transcript": "hello there",
  "capture_audio_path": "/m/mix.wav",
  "utterances": [
    {
      "speaker": 0,
      "text": "hello",
      "start": 0.5,
      "end": 1.25
    },
    {
      "speaker": 1,
      "text": "there",
      "start": 1.5,
      "end": 2.0
    }
  ],
  "speaker_names": {
    "1": "Ana"
  },
  "duration_secs": 62.5,
  "timestamp": "2026-03-07T21:05:09.123+00:00",
  "display_time": "Mar 7, 2026 · 9:05 PM",
  "markdown_path": "/m/x.md",
  "language": [
    "en"
  ],
  "suggested_speaker_names": {}
})";
  auto text = mt::to_pretty(mt::to_ordered(sample_record()));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, want);  // no final newline
  // The round trip must give an equal record, so a field that is written but not read back, or the
  // reverse, shows up here.
  auto back = mt::summary_record().read_text(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, sample_record());
}

TEST(MeetingRecords, IndexEntryIsWrittenWithEveryKeyInOrder) {
  // The entry leaves out the transcript, utterances, names and paths, and holds speaker_count
  // instead: the number of distinct speakers, 2 here.
  auto e = mt::index_entry(sample_record());
  // Without a language the key must still be written, as null.
  e.language.reset();
  const std::string want = R"({
  "meeting_id": "0f8fad5b-d9cb-469f-a165-70867728950e",
  "title": "Weekly sync",
  "summary": "We met.",
  "summary_error": null,
  "key_decisions": [
    "Ship it"
  ],
  "action_items": [],
  "duration_secs": 62.5,
  "timestamp": "2026-03-07T21:05:09.123+00:00",
  "display_time": "Mar 7, 2026 · 9:05 PM",
  "speaker_count": 2,
  "language": null
})";
  EXPECT_EQ(*mt::to_pretty(mt::to_ordered(e)), want);
}

TEST(MeetingRecords, MissingOptionalKeysTakeTheirDefaultsAndAreWrittenBack) {
  // Holds only the keys a record cannot do without, plus one that no field matches.
  const std::string minimal = R"({"meeting_id":"m","title":"t","summary":"s","key_decisions":[],"action_items":[],
    "transcript":"x","duration_secs":1,"timestamp":"t","display_time":"d","markdown_path":"p","unknown":{"a":1}})";
  auto m = mt::summary_record().read_text(minimal);
  ASSERT_TRUE(m) << m.error();
  EXPECT_FALSE(m->summary_error);
  EXPECT_FALSE(m->capture_audio_path);
  EXPECT_TRUE(m->utterances.empty());
  EXPECT_TRUE(m->speaker_names.empty());
  EXPECT_TRUE(m->suggested_speaker_names.empty());
  EXPECT_FALSE(m->language);
  const auto written = mt::to_ordered(*m).dump();
  // An unknown key does not stop the reading, but it is lost once the record is written again.
  EXPECT_EQ(written.find("unknown"), std::string::npos);
  EXPECT_NE(written.find(R"("summary_error":null)"), std::string::npos);
  EXPECT_NE(written.find(R"("utterances":[],"speaker_names":{})"), std::string::npos);
  EXPECT_NE(written.find(R"("language":null,"suggested_speaker_names":{})"), std::string::npos);

  // The entry has no speaker_count, which must read as 0 and not as an error.
  auto e = mt::index_entry_record().read_text(
      R"({"meeting_id":"m","title":"t","summary":"s","key_decisions":[],"action_items":[],"duration_secs":1,
          "timestamp":"t","display_time":"d"})");
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->speaker_count, 0u);
  EXPECT_FALSE(e->summary_error);
  EXPECT_FALSE(e->language);
}

TEST(MeetingRecords, ReadingErrors) {
  // Leaves the title out on purpose, so each case can give it not at all, once or twice while the
  // other required keys stay valid.
  const std::string base = R"("meeting_id":"m","summary":"s","key_decisions":[],"action_items":[],"transcript":"x",)"
                           R"("duration_secs":1,"timestamp":"t","display_time":"d","markdown_path":"p")";
  struct Case {
    std::string text;
    std::string starts;
  };
  // 4294967296 is 2^32, one more than a u32 holds. An empty list is refused for its length and not
  // its type, because a record may also be given as a list of its fields in order; the command
  // test at the end passes an utterance that way.
  const Case cases[] = {
      {"{" + base + "}", "missing field `title`"},
      {R"({"title":"a","title":"b",)" + base + "}", "duplicate field `title`"},
      {R"({"title":"a",)" + base + "} {}", "trailing characters"},
      {R"({"title":"a",)" + base + R"(,"utterances":[{"speaker":-1,"text":"","start":0,"end":0}]})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"title":"a",)" + base + R"(,"utterances":[{"speaker":4294967296,"text":"","start":0,"end":0}]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"title":"a",)" + base + R"(,"utterances":[{"speaker":1,"text":"","start":0}]})", "missing field `end`"},
      {R"({"title":"a",)" + base + R"(,"utterances":[7]})", "invalid type: integer `7`, expected struct Utterance"},
      {"[]", "invalid length 0, expected struct MeetingSummary"},
      {"3", "invalid type: integer `3`, expected struct MeetingSummary"},
  };
  for (const auto& c : cases) {
    auto r = mt::summary_record().read_text(c.text);
    ASSERT_FALSE(r) << c.text;
    // rfind with position 0 matches only at the very start, so this is a prefix check. Whatever
    // the reader adds after the expected words is left open.
    EXPECT_EQ(r.error().rfind(c.starts, 0), 0u) << r.error();
  }
  // The bad number is reported although most required keys are absent: a value is checked as it is
  // reached, and missing fields only at the end of the object.
  auto idx = mt::index_entry_record().read_text(R"({"meeting_id":"m","speaker_count":4294967296})");
  ASSERT_FALSE(idx);
  EXPECT_EQ(idx.error().rfind("invalid value: integer `4294967296`, expected u32", 0), 0u) << idx.error();
  // The index must be a list at its top level; an object is an error, not an empty index.
  auto whole = json_read::read_text<std::vector<mt::MeetingIndexEntry>>("{}", json_read::list(mt::index_entry_record()));
  ASSERT_FALSE(whole);
}

TEST(MeetingRecords, TheLanguageRule) {
  // A single text becomes a one-element list and an empty text none. From a list only the texts
  // are taken, and if none remain the result is none. An empty text beside others stays, as in en,
  // 5, empty, fr, which gives en, empty, fr.
  const std::pair<const char*, std::optional<std::vector<std::string>>> cases[] = {
      {"null", std::nullopt},
      {R"("en")", std::vector<std::string>{"en"}},
      {R"("")", std::nullopt},
      {"[]", std::nullopt},
      {"[1]", std::nullopt},
      {R"(["en",2,"de"])", std::vector<std::string>{"en", "de"}},
      {R"(["en",5,"","fr"])", std::vector<std::string>{"en", "", "fr"}},
      {"3", std::nullopt},
      {"true", std::nullopt},
      {R"({"a":"en"})", std::nullopt},
  };
  const std::string base = R"("meeting_id":"m","title":"t","summary":"s","key_decisions":[],"action_items":[],)"
                           R"("duration_secs":1,"timestamp":"t","display_time":"d")";
  for (const auto& [value, want] : cases) {
    auto e = mt::index_entry_record().read_text("{" + base + R"(,"language":)" + value + "}");
    // Even a number, a boolean or an object as language must leave the entry readable. An odd
    // value costs the language, not the whole entry.
    ASSERT_TRUE(e) << value << ": " << e.error();
    EXPECT_EQ(e->language, want) << value;
  }
  // a missing key reads as none, and a text is written back as a one-element list
  auto e = mt::index_entry_record().read_text("{" + base + "}");
  EXPECT_FALSE(e->language);
  e = mt::index_entry_record().read_text("{" + base + R"(,"language":"es"})");
  EXPECT_NE(mt::to_ordered(*e).dump().find(R"("language":["es"])"), std::string::npos);
}

// ---- the index ------------------------------------------------------------------------------------------

mt::MeetingIndexEntry entry(std::string id, std::string timestamp, std::string title = "t") {
  // Sets just the fields that decide an entry's place and identity; the rest keep their defaults.
  mt::MeetingIndexEntry e;
  e.meeting_id = std::move(id);
  e.timestamp = std::move(timestamp);
  e.title = std::move(title);
  return e;
}

// Joins id and timestamp, so one comparison checks the order and also which version of an entry
// was kept.
std::vector<std::string> ids_of(const std::vector<mt::MeetingIndexEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.meeting_id + "@" + e.timestamp);
  return out;
}

// Reads the file itself instead of going through the index update, which would mend an unreadable
// index and hide the damage. On a failure it records the error and returns an empty list, since
// ASSERT cannot be used in a function that returns a value.
std::vector<mt::MeetingIndexEntry> read_index() {
  auto list = json_read::read_text<std::vector<mt::MeetingIndexEntry>>(slurp(dir() / "index.json"),
                                                                       json_read::list(mt::index_entry_record()));
  EXPECT_TRUE(list) << list.error();
  return list ? *list : std::vector<mt::MeetingIndexEntry>{};
}

TEST(MeetingIndex, OrderIsBytewiseDescendingLongerFirstAndStable) {
  std::vector<mt::MeetingIndexEntry> list = {
      entry("a", "2026-03-07T10:00:00+00:00"),     entry("b", "2026-03-07T10:00:00.5+00:00"),
      entry("c", "2026-03-08T09:00:00+00:00"),     entry("d", "2026-03-07T10:00:00+00:00"),
      entry("e", "2026-03-07T10:00:00+00:00 "),    entry("f", "2026-03-07T10:00:00"),
      entry("g", "\xc3\xa9"),                      entry("h", "z"),
  };
  // Timestamps are compared as text, not as times. The fraction puts b ahead of a and d, because
  // '.' (0x2E) is above '+' (0x2B) at the first byte that differs. f is only a prefix of them and
  // goes last, and h leads the dates because 'z' is above '2'.
  mt::sort_index(list);
  // é (0xC3) sorts above every ASCII text; "+00:00 " is longer than its prefix and goes first; a and d
  // keep their order
  EXPECT_EQ(ids_of(list), (std::vector<std::string>{
                              "g@\xc3\xa9", "h@z", "c@2026-03-08T09:00:00+00:00", "b@2026-03-07T10:00:00.5+00:00",
                              "e@2026-03-07T10:00:00+00:00 ", "a@2026-03-07T10:00:00+00:00",
                              "d@2026-03-07T10:00:00+00:00", "f@2026-03-07T10:00:00"}));
}

TEST_F(MeetingFolder, UpdateCreatesReplacesAndKeepsNewEntriesAfterEqualOnes) {
  // No index exists yet; the update has to create it instead of failing.
  ASSERT_TRUE(mt::update_index(dir(), entry("a", "2026-01-01T00:00:00+00:00")));
  EXPECT_EQ(ids_of(read_index()), (std::vector<std::string>{"a@2026-01-01T00:00:00+00:00"}));
  EXPECT_EQ(slurp(dir() / "index.json").back(), ']');  // no final newline

  // an id listed twice goes, and comes back once; equal timestamps: the entry already there stays ahead
  put(dir() / "index.json",
      R"([{"meeting_id":"x","title":"t","summary":"s","key_decisions":[],"action_items":[],"duration_secs":1,)"
      R"("timestamp":"2026-02-01T00:00:00+00:00","display_time":"d","language":"fr","extra":1},)"
      R"({"meeting_id":"a","title":"t","summary":"s","key_decisions":[],"action_items":[],"duration_secs":1,)"
      R"("timestamp":"2026-01-01T00:00:00+00:00","display_time":"d"},)"
      R"({"meeting_id":"a","title":"t","summary":"s","key_decisions":[],"action_items":[],"duration_secs":1,)"
      R"("timestamp":"2026-01-03T00:00:00+00:00","display_time":"d"}])");
  // Both old entries of a must go, the one older and the one newer than the update. The new one
  // ties with x on its timestamp and lands behind it.
  ASSERT_TRUE(mt::update_index(dir(), entry("a", "2026-02-01T00:00:00+00:00", "new")));
  auto list = read_index();
  EXPECT_EQ(ids_of(list), (std::vector<std::string>{"x@2026-02-01T00:00:00+00:00", "a@2026-02-01T00:00:00+00:00"}));
  EXPECT_EQ(list[1].title, "new");
  const std::string text = slurp(dir() / "index.json");
  EXPECT_EQ(text.find("extra"), std::string::npos);  // keys the entry does not know are dropped
  // The update writes every entry afresh, not just the changed one: the language of x was a plain
  // text in the file and comes back as a list.
  EXPECT_NE(text.find("\"language\": [\n      \"fr\"\n    ]"), std::string::npos);
  EXPECT_NE(text.find("\"speaker_count\": 0"), std::string::npos);
}

TEST_F(MeetingFolder, AnUnreadableIndexIsKeptAsideAndRebuiltFromTheRecords) {
  // Two good records that differ in id and timestamp. After a rebuild both must be in the index,
  // the later one first.
  auto a = sample_record();
  auto b = sample_record();
  b.meeting_id = OTHER;
  b.timestamp = "2026-03-08T00:00:00+00:00";
  put(dir() / (ID + ".json"), *mt::to_pretty(mt::to_ordered(a)));
  put(dir() / (OTHER + ".json"), *mt::to_pretty(mt::to_ordered(b)));
  // Two files the rebuild must pass over without failing: one whose name is not a meeting id, and
  // one with a proper name whose content is not a record.
  put(dir() / "bad-name.json", "{}");
  put(dir() / ("1b4e28ba-2fa1-11d2-883f-0016d3cca427.json"), "not a record");
  // Three ways to be unreadable: JSON that breaks off, valid JSON that is not a list, and a list
  // whose entry lacks required fields.
  for (std::string_view broken : {"[{\"meeting_id\":", "{\"an\":\"object\"}", "[{\"meeting_id\":\"x\"}]"}) {
    SCOPED_TRACE(broken);
    put(dir() / "index.json", broken);
    // The entry called new has no record file, so it cannot come from the rebuild. It has to be
    // added after the records are gathered, and the update must still succeed.
    ASSERT_TRUE(mt::update_index(dir(), entry("new", "2026-01-01T00:00:00+00:00")));
    EXPECT_EQ(ids_of(read_index()), (std::vector<std::string>{"7c9e6679-7425-40de-944b-e07fc1f90ae7@2026-03-08T00:00:00+00:00",
                                                              ID + "@2026-03-07T21:05:09.123+00:00",
                                                              "new@2026-01-01T00:00:00+00:00"}));
    bool kept = false;
    // Looks for the copy by content, since only the start of its name is fixed. Each round uses a
    // different broken text, so a copy kept in an earlier round cannot match.
    for (const auto& f : fs::directory_iterator(dir())) {
      if (f.path().filename().string().starts_with("index.json.corrupt-") && slurp(f.path()) == broken) kept = true;
    }
    EXPECT_TRUE(kept);
  }
}

// The kill test: a child rewrites the index and a record (through the index update, the title change
// and the speaker rename) as fast as it can, and is killed again and again; after each kill both files must
// read. A kill at a purely random moment seldom lands inside a write (the parsing around it takes far
// longer), so half the kills follow, after a random few microseconds, the moment the folder sees a file
// being written.
TEST_F(MeetingFolder, AProcessKilledWhileRewritingLeavesIndexAndRecordReadable) {
  // The long transcript and the 1000 entries below make both files large, so each write takes
  // longer and a kill is more likely to fall within one.
  auto record = sample_record();
  record.transcript = std::string(300000, 'w');
  put(dir() / (ID + ".json"), *mt::to_pretty(mt::to_ordered(record)));
  ojson index = ojson::array();
  for (int i = 0; i < 1000; ++i) {
    auto e = mt::index_entry(record);
    e.meeting_id = "meeting-" + std::to_string(i);
    e.summary = std::string(600, 's');
    index.push_back(mt::to_ordered(e));
  }
  put(dir() / "index.json", *mt::to_pretty(index));
  // Non-blocking, so the loop that empties the queue further down ends once no events are left
  // instead of waiting for more.
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  // Watching the folder reports writes to any file in it, under whatever name the writing goes on.
  ASSERT_GE(inotify_add_watch(watch, dir().c_str(), IN_MODIFY), 0);
  // A fixed seed gives the same sequence of waits on each run, though where the kills land still
  // depends on the scheduler.
  std::mt19937 random(12345);
  for (int round = 0; round < 60; ++round) {
    // The child loops without end and can only leave by the kill. It must not return, or it would
    // run the rest of the test program as a second copy.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      // The ids repeat after 1000, so each update replaces an entry that is already listed and the
      // length of the index stays the same however many rounds the child manages.
      for (int i = 0;; ++i) {
        auto e = mt::index_entry(record);
        e.meeting_id = "meeting-" + std::to_string(i % 1000);
        e.title = "round " + std::to_string(i);
        e.summary = std::string(600, 's');
        (void)mt::update_index(dir(), e);
        (void)config::rename_meeting(ID, "title " + std::to_string(i));
        (void)mt::rename_speaker(ID, "0", "name " + std::to_string(i));
      }
    }
    // Waits 1 to 30 ms, so the even rounds kill at an arbitrary point of the child's work.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(1000, 30000)(random)));
    if (round % 2) {
      char events[4096];
      // Old events have to go first, or the poll below would return at once for a write that is
      // long over.
      while (read(watch, events, sizeof events) > 0) {  // what came before
      }
      // Waits up to two seconds for the next write. If none is seen the round goes on and kills
      // anyway.
      pollfd p{watch, POLLIN, 0};
      (void)poll(&p, 1, 2000);
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 300)(random)));
    }
    ::kill(child, SIGKILL);
    // Waiting for the child does more than collect it: once it is gone nobody writes to the files
    // while they are read below.
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that left on its own would show as exited here, and its round would prove nothing
    // about being killed.
    ASSERT_TRUE(WIFSIGNALED(status));
    // Each update swaps one entry for another and the renamed meeting's own id is not in the
    // index, so after any kill the count must be exactly 1000. An index rebuilt from the one
    // stored record would come out far shorter.
    ASSERT_EQ(read_index().size(), 1000u) << "round " << round;
    auto r = mt::summary_record().read_text(slurp(dir() / (ID + ".json")));
    ASSERT_TRUE(r) << "round " << round << ": " << r.error();
  }
  ::close(watch);
  // nothing kept aside: the index was never found unreadable
  for (const auto& f : fs::directory_iterator(dir()))
    EXPECT_FALSE(f.path().filename().string().starts_with("index.json.corrupt-")) << f.path();
}

// ---- Markdown and speaker names -------------------------------------------------------------------------

TEST(MeetingMarkdown, FullMeeting) {
  // Covers the special cases of a full document: a line break in the title turns into a blank so
  // the heading stays one line, and speaker 2 has an empty name and so appears as Speaker 2.
  auto m = sample_record();
  m.title = "Weekly\nsync";
  m.key_decisions = {"Ship it", "Hire"};
  m.action_items = {"Write notes"};
  m.utterances = {{0, "hello", 0, 1}, {1, "there", 1, 2}, {2, "bye", 2, 3}, {0, "again", 3, 4}};
  m.speaker_names = {{"1", "Ana"}, {"2", ""}};
  // Four utterances come from three distinct speakers, and three is the number shown. The two
  // blanks after the date are Markdown's line break, which keeps date and duration on separate
  // lines.
  EXPECT_EQ(mt::format_markdown(m),
            "# Weekly sync\n\n"
            "**Date:** Mar 7, 2026 \u00b7 9:05 PM  \n"
            "**Duration:** 1m 2s\n\n"
            "**Speakers:** 3\n\n"
            "## Summary\n\nWe met.\n\n"
            "## Key Decisions\n\n- Ship it\n- Hire\n\n"
            "## Action Items\n\n- [ ] Write notes\n\n"
            "## Transcript\n\n"
            "**Speaker 0:** hello\n\n**Ana:** there\n\n**Speaker 2:** bye\n\n**Speaker 0:** again\n\n");
}

TEST(MeetingMarkdown, WithoutUtterancesListsOrSummary) {
  auto m = sample_record();
  m.utterances.clear();
  m.key_decisions.clear();
  m.summary = "";
  m.transcript = "just text";
  // Without utterances the speaker line goes, and empty lists take their headings with them. The
  // summary heading stays even when its text is empty, and the plain transcript ends in a single
  // newline instead of two.
  EXPECT_EQ(mt::format_markdown(m),
            "# Weekly sync\n\n**Date:** Mar 7, 2026 \u00b7 9:05 PM  \n**Duration:** 1m 2s\n\n"
            "## Summary\n\n\n\n## Transcript\n\njust text\n");
}

TEST(MeetingMarkdown, DurationText) {
  // Fractions are dropped, not rounded, so 3599.99 is 59m 59s. There are no hours: 3725 is 62
  // times 60 plus 5, hence 62m 5s. Negative and NaN lengths count as 0, and the minutes stop at
  // 4294967295, the largest u32.
  const std::pair<double, const char*> cases[] = {
      {0, "0s"},          {59.9, "59s"},     {60, "1m 0s"},        {3599.99, "59m 59s"},
      {3725, "62m 5s"},   {-5, "0s"},        {-90, "0s"},          {std::nan(""), "0s"},
      {1e300, "4294967295m "}, {-1e300, "0s"}, {INFINITY, "4294967295m 0s"},
  };
  for (auto [secs, want] : cases) {
    const auto text = mt::duration_text(secs);
    // Compares the start only, which for 1e300 leaves the seconds after the capped minutes open.
    EXPECT_EQ(text.rfind(want, 0), 0u) << secs << " gave " << text;
  }
}

class SpeakerRename : public MeetingFolder {
 protected:
  // Names the file after the record's own id, while stored() reads the one named ID, so the two
  // match only for records that keep that id.
  void store(const mt::MeetingSummary& m) {
    put(dir() / (m.meeting_id + ".json"), *mt::to_pretty(mt::to_ordered(m)));
  }
  mt::MeetingSummary stored() { return *mt::summary_record().read_text(slurp(dir() / (ID + ".json"))); }
};

TEST_F(SpeakerRename, NamesShowInTranscriptAndMarkdown) {
  // Starts with no names at all, so each label in the results is either the default or one set by
  // a rename in this test.
  auto m = sample_record();
  m.speaker_names.clear();
  m.utterances = {{0, "hello", 0, 1}, {1, "there", 1, 2}, {2, "bye", 2, 3}};
  store(m);
  // The blanks around the id must be dropped before it is used as a file name.
  ASSERT_TRUE(mt::rename_speaker(" " + ID + " ", "1", "Ana"));
  // The transcript is rebuilt from the utterances, one labelled line each, with no newline after
  // the last.
  EXPECT_EQ(stored().transcript, "Speaker 0: hello\nAna: there\nSpeaker 2: bye");
  // The record was stored without a Markdown file, so the rename creates it. It goes to the folder
  // under the meeting's id, not to the markdown_path in the record, which still says /m/x.md.
  const auto md = slurp(dir() / (ID + ".md"));
  EXPECT_NE(md.find("**Ana:** there\n\n"), std::string::npos);
  EXPECT_NE(md.find("**Speakers:** 3\n\n"), std::string::npos);

  ASSERT_TRUE(mt::rename_speaker(ID, "1", "Bo"));  // the second name wins
  ASSERT_TRUE(mt::rename_speaker(ID, "01", "Zed"));  // its own key, matching no speaker
  ASSERT_TRUE(mt::rename_speaker(ID, "2", ""));    // back to the default name
  auto s = stored();
  EXPECT_EQ(s.transcript, "Speaker 0: hello\nBo: there\nSpeaker 2: bye");
  // The empty name remains in the record as an entry of its own. It is when the text is made that
  // Speaker 2 takes its place.
  EXPECT_EQ(s.speaker_names, (mt::Names{{"1", "Bo"}, {"01", "Zed"}, {"2", ""}}));
  // every other field kept
  s.transcript = m.transcript;
  // With the two fields a rename may change put back, the stored record must equal the one that
  // went in.
  s.speaker_names.clear();
  EXPECT_EQ(s, m);
}

TEST_F(SpeakerRename, WithoutUtterancesTheTranscriptStays) {
  // With no utterances there is nothing to rebuild the transcript from, so the text has to survive
  // the rename unchanged, line break included.
  auto m = sample_record();
  m.utterances.clear();
  m.transcript = "verbatim\ntext";
  store(m);
  ASSERT_TRUE(mt::rename_speaker(ID, "0", "Ana"));
  EXPECT_EQ(stored().transcript, "verbatim\ntext");
  const auto md = slurp(dir() / (ID + ".md"));
  EXPECT_EQ(md.find("**Speakers:**"), std::string::npos);
  EXPECT_TRUE(md.ends_with("## Transcript\n\nverbatim\ntext\n"));
}

TEST_F(SpeakerRename, Refusals) {
  // The shape of the id is checked before any file is looked for, so a malformed id and an unknown
  // meeting give different errors.
  EXPECT_EQ(mt::rename_speaker("nope", "0", "A").error(), "Invalid meeting ID");
  EXPECT_EQ(mt::rename_speaker(ID, "0", "A").error(), "Meeting not found: " + ID);
  // A record that cannot be read must stop the rename before it writes: both files have to keep
  // their old bytes.
  put(dir() / (ID + ".json"), R"({"meeting_id":"x"})");
  put(dir() / (ID + ".md"), "old");
  auto r = mt::rename_speaker(ID, "0", "A");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Failed to parse meeting: missing field `title`", 0), 0u) << r.error();
  EXPECT_EQ(slurp(dir() / (ID + ".json")), R"({"meeting_id":"x"})");
  EXPECT_EQ(slurp(dir() / (ID + ".md")), "old");
}

// Renames of one meeting sent together: each reads what the one before wrote, none is lost.
TEST_F(SpeakerRename, ConcurrentRenamesAllLand) {
  // The sample already holds one name, which the renames below must not lose. It is the 1 in the
  // final count.
  store(sample_record());
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i] {
      // The keys run from s0 to s4, s10 to s14 and so on up to s74. No two threads share one, so a
      // lost update shows as a missing key. ASSERT in the lambda ends only its own thread's work.
      for (int k = 0; k < 5; ++k) ASSERT_TRUE(mt::rename_speaker(ID, "s" + std::to_string(10 * i + k), "n"));
    });
  }
  // Destroying the jthreads joins them, so all forty renames are done before the record is read.
  threads.clear();
  EXPECT_EQ(stored().speaker_names.size(), 1u + 40u);
}

// ---- the mix ---------------------------------------------------------------------------------------------

TEST_F(MeetingFolder, MixPutsTheMicrophoneOnChannelZeroAndPadsTheShorterTrack) {
  const auto sys = dir() / (ID + ".wav");
  const auto mic = dir() / ("candidate-" + OTHER + ".wav");
  const auto out = dir() / ("mix-" + ID + ".wav");
  write_wav(sys, ramp(160000, 1));     // 10 s
  // The two ramps start at different values, so a sample also tells which track it came from.
  write_wav(mic, ramp(192000, -20000));  // 12 s
  put(out, std::string(100000, 'x'));  // an earlier mix is replaced
  ASSERT_TRUE(mt::mix_tracks(sys, mic, out));
  const auto bytes = slurp(out);
  // The longer track sets the length: 192000 frames of two 16-bit samples, 4 bytes each, after the
  // 44-byte header, 768044 bytes in all.
  ASSERT_EQ(bytes.size(), 44u + 192000u * 4);
  const auto header = wav::header({.channels = 2, .rate = 16000}, 192000 * 4);
  EXPECT_EQ(bytes.substr(0, 44), std::string(header.begin(), header.end()));
  auto audio = wav::read_file(out);
  ASSERT_TRUE(audio);
  const auto s = ramp(160000, 1), m = ramp(192000, -20000);
  // 159999 is the last frame the system track has, 160000 the first one padded with silence, and
  // 191999 the last frame of the mix.
  for (std::size_t k : {0uz, 1uz, 8191uz, 159999uz, 160000uz, 191999uz}) {
    // Frame k lies at samples 2k and 2k+1, microphone first. At k=160000 the microphone ramp is at
    // -20000 + 10000 = -10000, while the other channel holds 0.
    EXPECT_EQ(audio->samples[2 * k], m[k]) << k;
    EXPECT_EQ(audio->samples[2 * k + 1], k < 160000 ? s[k] : 0) << k;
  }
  // swapping the arguments swaps the channels
  ASSERT_TRUE(mt::mix_tracks(mic, sys, out));
  audio = wav::read_file(out);
  EXPECT_EQ(audio->samples[2 * 170000], 0);
  EXPECT_EQ(audio->samples[2 * 170000 + 1], m[170000]);
}

TEST_F(MeetingFolder, MixOfEmptyTracks) {
  const auto sys = dir() / (ID + ".wav"), mic = dir() / "mic.wav", out = dir() / "out.wav";
  // The empty microphone track is padded over its whole length: 1600 frames give 3200 samples,
  // with 0 on channel 0 and the ramp's first value, 1, on channel 1.
  write_wav(sys, ramp(1600));
  write_wav(mic, {});
  ASSERT_TRUE(mt::mix_tracks(sys, mic, out));
  auto audio = wav::read_file(out);
  ASSERT_EQ(audio->samples.size(), 3200u);
  EXPECT_EQ(audio->samples[0], 0);
  EXPECT_EQ(audio->samples[1], 1);
  write_wav(sys, {});
  ASSERT_TRUE(mt::mix_tracks(sys, mic, out));
  // Two empty tracks are no error. The result is a bare header with no samples behind it.
  EXPECT_EQ(fs::file_size(out), 44u);
}

TEST_F(MeetingFolder, MixRefusesTracksOfAnotherFormatWithoutWritingOutput) {
  const auto good = dir() / "good.wav", bad = dir() / "bad.wav", out = dir() / "out.wav";
  write_wav(good, ramp(100));
  struct Case {
    std::uint16_t channels;
    std::uint32_t rate;
  };
  for (Case c : {Case{1, 48000}, Case{2, 16000}}) {
    write_wav(bad, ramp(100), c.channels, c.rate);
    // The bad track is tried in either position, since both inputs have to be checked before the
    // output is opened. An output created early would show in the fs::exists check.
    for (bool mic_bad : {true, false}) {
      auto r = mic_bad ? mt::mix_tracks(good, bad, out) : mt::mix_tracks(bad, good, out);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "Recording tracks must be 16 kHz mono PCM");
      EXPECT_FALSE(fs::exists(out));
    }
  }
  // Here the reader fails instead of returning a format to compare, yet the caller must get the
  // same message as for the other wrong formats.
  put(bad, eight_bit_wav());  // a valid header the reader refuses
  EXPECT_EQ(mt::mix_tracks(good, bad, out).error(), "Recording tracks must be 16 kHz mono PCM");
  // a missing track: the reader's message, and no output
  auto r = mt::mix_tracks(dir() / "missing.wav", good, out);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("No such file"), std::string::npos) << r.error();
  EXPECT_FALSE(fs::exists(out));
}

// ---- clips and clean-up ----------------------------------------------------------------------------------

TEST(SpeakerClips, Base64) {
  // Lengths of one to four bytes cover both kinds of padding and none. The last case gives the
  // 6-bit values 63, 63, 59 and 61, and the slash for 63 shows the standard alphabet and not the
  // URL one.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe\xfd", "//79"}};
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(mt::base64(std::span(reinterpret_cast<const std::uint8_t*>(in.data()), in.size())), want);
  }
}

TEST(SpeakerClips, SpansOfOneSpeaker) {
  using U = mt::Utterance;
  // The samples field is the length of the recording. The wanted pairs are positions in it, first
  // included and end excluded, at 16000 samples a second.
  struct Case {
    const char* what;
    std::vector<U> said;
    std::uint64_t samples;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> want;
  };
  const double nan = std::nan("");
  // Sixty seconds are 960000 samples. In the ten-minute case the first span takes 800000 of them,
  // the second is cut after 160000 more, and the third gets none. For dropped fractions, 0.00009 s
  // is 1.44 samples and 0.0001 s is 1.6, both cut to 1, which leaves an empty span.
  const Case cases[] = {
      {"in start order, stable", {{0, "", 2, 3}, {0, "", 1, 1.5}, {0, "", 1, 1.25}}, 1000000,
       {{16000, 24000}, {16000, 20000}, {32000, 48000}}},
      {"overlaps count twice", {{0, "", 0, 2}, {0, "", 1, 3}}, 1000000, {{0, 32000}, {16000, 48000}}},
      {"cut at the end, after it nothing", {{0, "", 1, 9}, {0, "", 5, 6}}, 64000, {{16000, 64000}}},
      {"empty and reversed spans add nothing", {{0, "", 1, 1}, {0, "", 3, 2}}, 1000000, {}},
      {"negative and NaN times are 0", {{0, "", -4, 1}, {0, "", nan, nan}, {0, "", 2, nan}}, 1000000, {{0, 16000}}},
      {"fractions dropped", {{0, "", 0.00009, 0.0001}}, 1000000, {{1, 1}}},
      {"ten minutes: the earliest 60 s, the last span shortened", {{0, "", 0, 50}, {0, "", 50, 600}, {0, "", 700, 800}},
       20000000, {{0, 800000}, {800000, 960000}}},
      {"huge times", {{0, "", 1e300, 1e301}, {0, "", 0, INFINITY}}, 100, {{0, 100}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
    for (auto s : mt::clip_spans(c.said, c.samples)) got.emplace_back(s.first, s.end);
    auto want = c.want;
    // An empty span such as 1 to 1 is listed above to show the rounding, but the function does not
    // return such spans, so they are taken out before comparing.
    std::erase_if(want, [](auto p) { return p.first >= p.second; });
    EXPECT_EQ(got, want) << c.what;
  }
}

class Clips : public MeetingFolder {
 protected:
  fs::path track = dir() / (ID + ".wav");
  // Reports an error and returns an empty list, so a test can go straight to the clips. Tests that
  // expect a failure call the function directly.
  std::vector<mt::SpeakerClip> clips(const std::vector<mt::Utterance>& said) {
    auto r = mt::extract_speaker_clips(track.string(), said);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::vector<mt::SpeakerClip>{};
  }
};

TEST_F(Clips, OneClipPerSpeakerWithEnoughAudioInSpeakerOrder) {
  const auto samples = ramp(16000 * 30);
  write_wav(track, samples);
  LogCapture log;
  // The speakers come out of order, and speaker 7 talks twice with the later part listed first.
  // Clips must come sorted by speaker, and the parts of each clip by time.
  auto got = clips({{7, "", 10, 13}, {2, "", 0, 2.49}, {3, "", 20, 22.5}, {7, "", 1, 2}, {5, "", 25, 40}});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].speaker_id, 3u);  // speaker 2 has 2.49 s: no clip; 3 has exactly 2.5 s
  EXPECT_EQ(got[1].speaker_id, 5u);
  EXPECT_EQ(got[2].speaker_id, 7u);
  // speaker 7: 1..2 s, then 10..13 s, one WAV in the interchange format
  std::vector<std::int16_t> want(samples.begin() + 16000, samples.begin() + 32000);
  want.insert(want.end(), samples.begin() + 160000, samples.begin() + 208000);
  // Builds the expected file in memory and compares its whole encoding, so header, order of the
  // parts and each sample are covered at once.
  wav::MemoryWriter w({.channels = 1, .rate = 16000});
  w.write(std::span<const std::int16_t>(want));
  EXPECT_EQ(got[2].audio_b64, mt::base64(w.finish()));
  // speaker 5 runs past the end of the recording: cut at its last sample
  EXPECT_EQ(got[1].audio_b64.size(), mt::base64(std::vector<std::uint8_t>(44 + 2 * 5 * 16000)).size());
  // The id has to be the first key, because the order in which keys are written is part of the
  // format.
  EXPECT_EQ(mt::to_ordered(got[0]).begin().key(), "speaker_id");
  const auto lines = log.lines_with("[meeting_transcription]");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "[meeting_transcription] extract_speaker_clips wav_path=" + track.string() + " utterances=5");
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[meeting_transcription] extract_speaker_clips speaker=2 skipped short audio_secs=2.49"),
            lines.end());
  // The byte count is the size of the WAV before encoding: 2.5 s are 40000 samples of 2 bytes,
  // plus the 44-byte header, 80044.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[meeting_transcription] extract_speaker_clips speaker=3 clip_secs=2.50 bytes=80044"),
            lines.end());
  EXPECT_EQ(lines.back(), "[meeting_transcription] extract_speaker_clips complete clip_count=3");
}

TEST_F(Clips, ALongTalkerGetsExactlyAMinute) {
  // The utterance claims 600 s on a recording of 70 s. It is cut first by the end of the track and
  // then by the one-minute limit, which leaves 960000 samples.
  write_wav(track, ramp(16000 * 70));
  auto got = clips({{0, "", 0, 600}});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].audio_b64.size(), mt::base64(std::vector<std::uint8_t>(44 + 2 * 960000)).size());
}

TEST_F(Clips, ChecksComeBeforeTheUtterances) {
  // The name is right but the folder is not, which is refused before the file is opened. All the
  // calls here pass no utterances, so an empty list must not skip the checks.
  EXPECT_EQ(mt::extract_speaker_clips("/tmp/" + ID + ".wav", {}).error(), "Unexpected meeting audio path");
  auto r = mt::extract_speaker_clips(track.string(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Failed to open WAV: ", 0), 0u) << r.error();
  // A file with no usable header fails as one that cannot be opened, while a readable header of
  // the wrong format, as in the cases below, is named in the message.
  put(track, "RIFF....WAVEjunk");
  EXPECT_EQ(mt::extract_speaker_clips(track.string(), {}).error().rfind("Failed to open WAV: ", 0), 0u);
  write_wav(track, ramp(100), 2, 16000);
  EXPECT_EQ(mt::extract_speaker_clips(track.string(), {}).error(), "Unexpected WAV format: 2ch 16000Hz 16bit");
  write_wav(track, ramp(100), 1, 48000);
  EXPECT_EQ(mt::extract_speaker_clips(track.string(), {}).error(), "Unexpected WAV format: 1ch 48000Hz 16bit");
  // The message must give the 8-bit format found in the header, although the WAV reader does not
  // take such files.
  put(track, eight_bit_wav());
  EXPECT_EQ(mt::extract_speaker_clips(track.string(), {}).error(), "Unexpected WAV format: 1ch 16000Hz 8bit");
  write_wav(track, ramp(100));
  EXPECT_TRUE(clips({}).empty());
}

TEST_F(MeetingFolder, CleanupDeletesOnlyAVerifiedTrack) {
  LogCapture log;
  // A blank path counts as nothing to do: it succeeds and, as the exact log comparison at the end
  // shows, says nothing.
  EXPECT_TRUE(mt::cleanup_meeting_wav("  "));
  const auto mix = dir() / ("mix-" + ID + ".wav");
  // The file does not exist yet. Deleting a track that is already gone is a success, so cleaning
  // up twice does no harm, but it leaves a line in the log.
  EXPECT_TRUE(mt::cleanup_meeting_wav(mix.string()));
  put(mix, "x");
  ASSERT_TRUE(mt::cleanup_meeting_wav(mix.string()));
  EXPECT_FALSE(fs::exists(mix));
  // A file with a proper track name outside the meetings folder must be refused and left in place.
  // The test needs HOME to be set.
  const fs::path outside = fs::path(getenv("HOME")) / (ID + ".wav");
  put(outside, "x");
  EXPECT_EQ(mt::cleanup_meeting_wav(outside.string()).error(), "Unexpected meeting audio path");
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_EQ(log.lines_with("[meeting_transcription]"),
            (std::vector<std::string>{"[meeting_transcription] cleanup skipped (already missing): " + mix.string(),
                                      "[meeting_transcription] cleaned up WAV artifact: " + mix.string()}));
}

// Tracks left behind by a program that ended before their meeting was processed (or by an interview, or a
// stopped capture never transcribed) go at a start once a week old; nothing else in the folder does.
class LeftoverTracks : public MeetingFolder {
 protected:
  void SetUp() override {
    MeetingFolder::SetUp();
    // The clock stands still at a fixed time, so an age of exactly a week can be told from a week
    // and a second.
    clock_.set_now(now);
    timing::install(&clock_);
  }
  // The installed clock is a member of this fixture. It has to be taken out before the fixture is
  // destroyed, or later tests would read a dead object.
  void TearDown() override { timing::install(nullptr); }

  // Sets the file's times to that much before the fixed clock; a negative duration puts them in
  // the future. With follow off, a symbolic link's own times change and its target keeps its own.
  // It must come after the file's last write, which would set the time anew.
  static void age(const fs::path& p, std::chrono::system_clock::duration by, bool follow = true) {
    const auto t = now - by;
    // Splits the time into whole seconds and the nanoseconds left over, as utimensat wants it.
    // That holds for times after 1970, which all the ages used here give.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    const timespec times[2] = {ts, ts};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, follow ? 0 : AT_SYMLINK_NOFOLLOW), 0) << p;
  }
  static std::set<std::string> left() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir())) out.insert(e.path().filename().string());
    return out;
  }

  // Static because age() and left() need no object, and fixed so that file times and the manual
  // clock are reckoned from the same moment.
  static inline const std::chrono::system_clock::time_point now =
      std::chrono::sys_days{std::chrono::year{2026} / 3 / 5} + 14h + 7min + 9s;
  timing::ManualClock clock_;
};

TEST_F(LeftoverTracks, TracksOverAWeekOldGoWhateverTheirMeetingOthersStay) {
  // The same id as ID in capitals and without dashes. This spelling is accepted as a meeting id
  // too, so a track named with it is recognised.
  const std::string UPPER = "0F8FAD5BD9CB469FA16570867728950E";
  struct Case {
    std::string name;
    std::chrono::system_clock::duration age;
    bool goes;
  };
  const std::vector<Case> cases = {
      {ID + ".wav", mt::LEFTOVER_TRACK_AGE + 1s, true},  // a capture that was never processed
      {"mix-" + ID + ".wav", mt::LEFTOVER_TRACK_AGE + 1s, true},
      {"candidate-" + UPPER + ".wav", mt::LEFTOVER_TRACK_AGE + 1s, true},
      {OTHER + ".wav", 30 * 24h, true},  // a stored meeting's, its record below
      {OTHER + ".json", 30 * 24h, false},
      {OTHER + ".md", 30 * 24h, false},
      {"index.json", 30 * 24h, false},
      {"candidate-" + OTHER + ".wav", mt::LEFTOVER_TRACK_AGE, false},  // exactly a week: not yet
      {"mix-" + OTHER + ".wav", 24h, false},
      {"candidate-" + ID + ".wav", -24h, false},  // written in the future: the clock was set back
      {"notes.wav", 30 * 24h, false},
      {"candidate-x.wav", 30 * 24h, false},
      {"mix- " + ID + ".wav", 30 * 24h, false},
      {ID + ".wav.tmp", 30 * 24h, false},
  };
  // All the files get the same content, even the record and the index, so only the name, the kind
  // of file and the age can decide what goes.
  for (const auto& c : cases) {
    put(dir() / c.name, "RIFF");
    age(dir() / c.name, c.age);
  }
  // a link and a folder named like tracks are not tracks of ours
  const std::string LINKED = "1b4e28ba-2fa1-11d2-883f-0016d3cca427", FOLDER = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  // The target is a month-old file, and the link itself is aged as well, so it can be spared only
  // for being a link and not for being new.
  fs::create_symlink(dir() / (OTHER + ".json"), dir() / (LINKED + ".wav"));
  age(dir() / (LINKED + ".wav"), 30 * 24h, false);
  fs::create_directory(dir() / (FOLDER + ".wav"));
  age(dir() / (FOLDER + ".wav"), 30 * 24h);

  LogCapture log;
  // Four is the number of cases marked to go: three tracks a second over the limit and the stored
  // meeting's month-old one.
  EXPECT_EQ(mt::remove_leftover_tracks(), 4);
  std::set<std::string> want{LINKED + ".wav", FOLDER + ".wav"};
  for (const auto& c : cases)
    if (!c.goes) want.insert(c.name);
  EXPECT_EQ(left(), want);
  const auto said = log.lines_with("[meeting_transcription] removed a leftover track, last written over 7 days ago: ");
  EXPECT_EQ(said.size(), 4u);
  EXPECT_NE(std::ranges::find(said, "[meeting_transcription] removed a leftover track, last written over 7 days ago: " +
                                        (dir() / (ID + ".wav")).string()),
            said.end());
  EXPECT_EQ(mt::remove_leftover_tracks(), 0);
}

TEST_F(LeftoverTracks, NothingGoesWhileAnythingRecordsOrTranscribesOrAnUpdateInstalls) {
  const auto track = dir() / (ID + ".wav");
  put(track, "RIFF");
  age(track, 30 * 24h);
  {
    // Held until the end of this block. Leaving the scope gives it back, so the later calls are no
    // longer stopped by it.
    auto running = platform::hold_activity();  // what a capture, a recording or a transcription holds
    EXPECT_EQ(mt::remove_leftover_tracks(), 0);
    EXPECT_TRUE(fs::exists(track));
  }
  ASSERT_TRUE(platform::begin_update_install());
  EXPECT_EQ(mt::remove_leftover_tracks(), 0);
  ASSERT_TRUE(platform::end_update_install());
  EXPECT_TRUE(fs::exists(track));
  // With neither reason left the same file goes, which shows that the two refusals came from the
  // activity and the install and not from the track.
  EXPECT_EQ(mt::remove_leftover_tracks(), 1);
  EXPECT_FALSE(fs::exists(track));
}

// ---- the summary reply -----------------------------------------------------------------------------------

TEST(SummaryReply, ArraysToStrings) {
  // Eight elements give seven texts. An object with no text value, like n with 1, is left out. The
  // one with two gives B, as the parsed object keeps its keys sorted and owner comes before text.
  // Numbers, null, booleans and nested lists are written as JSON.
  const auto v = nlohmann::json::parse(R"(["A",{"text":"C","owner":"B"},3,null,{"n":1},true,[1,2],2.5])");
  EXPECT_EQ(mt::json_array_to_strings(v), (std::vector<std::string>{"A", "B", "3", "null", "true", "[1,2]", "2.5"}));
  // Anything but an array gives an empty list, not an error, so an odd reply cannot fail the
  // meeting.
  EXPECT_TRUE(mt::json_array_to_strings(nlohmann::json::parse(R"({"a":"b"})")).empty());
  EXPECT_TRUE(mt::json_array_to_strings(nlohmann::json("text")).empty());
}

// ---- the transcription against a loopback service ------------------------------------------------------

class MeetingTranscription : public MeetingFolder {
 protected:
  // Sends the client to this test's own service and sets short time limits, so a reply that never
  // comes costs seconds. The one-second track is what most tests upload.
  void SetUp() override {
    MeetingFolder::SetUp();
    service_client::configure(api.origin());
    mt::configure(mt::Settings{.upload_timeout = 5s, .summary_timeout = 5s});
    write_wav(track, ramp(16000));
  }
  // The service address and the settings are global, so they are reset here; the next test would
  // otherwise talk to a service that has gone.
  void TearDown() override {
    service_client::configure(std::nullopt);
    mt::configure(std::nullopt);
  }

  // One scripted reply serves every later call until another is set, so a test can set the
  // transcript once and go through many summary replies.
  void transcript(std::string body, int status = 200) {
    api.script("/api/meeting/transcribe", {FakeService::raw(status, std::move(body))});
  }
  void summary(std::string body, int status = 200) {
    api.script("/api/meeting/summarize", {FakeService::raw(status, std::move(body))});
  }
  std::expected<mt::MeetingSummary, std::string> run(mt::TranscribeRequest r = {}) {
    // Fills in only what the request leaves empty, so a case needs to name just the field it is
    // about.
    if (r.meeting_id.empty()) r.meeting_id = ID;
    if (r.email.empty()) r.email = "ana@example.com";
    if (r.token.empty()) r.token = "tok";
    if (r.duration_secs == 0) r.duration_secs = 61.25;
    // The count of running transcriptions must be back where it was afterwards, on an error as
    // much as on a success.
    const auto before = mt::processing();
    auto out = mt::transcribe_meeting(r);
    EXPECT_EQ(mt::processing(), before);
    return out;
  }
  // True if any of the three files exists, so a failed run that wrote even one of them is noticed.
  bool stored() { return fs::exists(dir() / (ID + ".json")) || fs::exists(dir() / (ID + ".md")) ||
                         fs::exists(dir() / "index.json"); }

  FakeService api;
  fs::path track = dir() / (ID + ".wav");
};

// Three utterances by speakers 0 and 2, so the index must count two: distinct speakers, neither
// the utterances nor the highest number.
constexpr const char* GOOD = R"({"success":true,"text":"hello there","language":["en","de"],
  "utterances":[{"speaker":0,"text":"hello","start":0.5,"end":1.0},{"speaker":2,"text":"there","start":1,"end":2},
                {"speaker":0,"text":"x","start":2,"end":3}],"unknown":1})";

TEST_F(MeetingTranscription, StoresRecordMarkdownAndIndex) {
  transcript(GOOD);
  // Mixes value types on purpose: the object among the decisions gives its text, the number in the
  // actions becomes a text, and the suggested name that is not a text is dropped.
  summary(R"({"success":true,"title":"Sync","summary":"S.","key_decisions":["A",{"b":"B"}],"action_items":[1],
              "suggested_speaker_names":{"0":"Ana","1":5}})");
  const auto mic = dir() / ("candidate-" + OTHER + ".wav");
  write_wav(mic, ramp(32000, 5));
  LogCapture log;
  // The id carries blanks. The files and the stored record use the trimmed id, while the service
  // gets it as passed, which the summary request below shows.
  auto r = run({.meeting_id = "  " + ID + " ", .wav_path = track.string(), .candidate_wav_path = mic.string()});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->meeting_id, ID);
  EXPECT_EQ(r->title, "Sync");
  EXPECT_EQ(r->summary, "S.");
  EXPECT_FALSE(r->summary_error);
  EXPECT_EQ(r->key_decisions, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(r->action_items, (std::vector<std::string>{"1"}));
  EXPECT_EQ(r->suggested_speaker_names, (mt::Names{{"0", "Ana"}}));
  EXPECT_TRUE(r->speaker_names.empty());
  EXPECT_EQ(r->transcript, "hello there");
  EXPECT_EQ(r->utterances.size(), 3u);
  EXPECT_EQ(r->language, (std::vector<std::string>{"en", "de"}));
  // With two tracks the record points to the mix, since that is the audio that was uploaded and
  // that the utterance times belong to.
  EXPECT_EQ(r->capture_audio_path, (dir() / ("mix-" + ID + ".wav")).string());
  EXPECT_EQ(r->markdown_path, (dir() / (ID + ".md")).string());
  EXPECT_EQ(r->duration_secs, 61.25);
  EXPECT_TRUE(config::parse_rfc3339(r->timestamp)) << r->timestamp;
  EXPECT_TRUE(r->timestamp.ends_with("+00:00"));
  EXPECT_NE(r->display_time.find(" \u00b7 "), std::string::npos) << r->display_time;

  // the request: the mix, two channels, the id as passed; the summary's body compact with sorted keys
  auto up = api.requests("/api/meeting/transcribe");
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].header("X-Dual-Channel"), "true");
  // sent as passed; the server drops the blanks around a header value, as HTTP has it
  EXPECT_EQ(up[0].header("X-Meeting-Id"), ID);
  EXPECT_EQ(up[0].header("X-Email"), "ana@example.com");
  EXPECT_EQ(up[0].header("X-Token"), "tok");
  EXPECT_EQ(up[0].header("Content-Type"), "audio/wav");
  EXPECT_EQ(up[0].body, slurp(dir() / ("mix-" + ID + ".wav")));
  auto sum = api.requests("/api/meeting/summarize");
  ASSERT_EQ(sum.size(), 1u);
  EXPECT_EQ(sum[0].body, R"({"capture_id":"  )" + ID + R"( ","email":"ana@example.com","token":"tok","transcript":"hello there"})");
  // The summary request carries its token in the body, unlike the upload, which sends it as a
  // header.
  EXPECT_FALSE(sum[0].header("X-Token"));

  // the three files
  EXPECT_EQ(*mt::summary_record().read_text(slurp(dir() / (ID + ".json"))), *r);
  EXPECT_EQ(slurp(dir() / (ID + ".md")), mt::format_markdown(*r));
  auto index = read_index();
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index[0], mt::index_entry(*r));
  EXPECT_EQ(index[0].speaker_count, 2u);
  // the tracks stay
  EXPECT_TRUE(fs::exists(track));
  EXPECT_TRUE(fs::exists(mic));

  const auto lines = log.lines_with("[meeting_transcription]");
  // The WAV size follows the longer track: the microphone's 32000 samples make 32000 frames of 4
  // bytes. The duration of 61.25 lies exactly halfway and is printed as 61.2.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[meeting_transcription] called meeting_id=  " + ID + "  wav_path=" + track.string() +
                           " duration=61.2s",
                       "[meeting_transcription] WAV size: " + std::to_string(44 + 32000 * 4) + " bytes",
                       "[meeting_transcription] Transcript: 11 chars, utterances: 3, languages: Some([\"en\", \"de\"])",
                       "[meeting_transcription] Summary title: 4 chars, decisions: 2, action items: 1",
                       "[meeting_transcription] Complete: " + ID}));
  // what was said stays out of the log: neither the title, the summary nor a suggested name
  for (const auto& line : log.lines_with("")) {
    for (const char* said : {"Sync", "S.", "Ana", "hello"}) EXPECT_EQ(line.find(said), std::string::npos) << line;
  }
}

TEST_F(MeetingTranscription, WithoutAMicrophoneTrackTheMonoTrackGoesUp) {
  transcript(R"({"success":true,"text":"hi","language":"es"})");
  summary(R"({"success":true})");
  // A missing microphone path and an empty one mean the same: there is no second track and no mix
  // is made.
  for (std::optional<std::string> mic : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    // A blank path to the main track is allowed, and the track is then found from the meeting id.
    auto r = run({.wav_path = "  ", .candidate_wav_path = mic});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->capture_audio_path, track.string());
    // A successful summary without a title gets this one. It differs from the title used when the
    // summary fails, so the two can be told apart.
    EXPECT_EQ(r->title, "Untitled Meeting");
    EXPECT_EQ(r->summary, "");
    EXPECT_EQ(r->language, (std::vector<std::string>{"es"}));
  }
  EXPECT_FALSE(fs::exists(dir() / ("mix-" + ID + ".wav")));
  EXPECT_EQ(api.requests("/api/meeting/transcribe")[0].header("X-Dual-Channel"), "false");
  EXPECT_EQ(read_index().size(), 1u);  // the second call replaced the entry
}

TEST_F(MeetingTranscription, AFailedSummaryStillStoresTheTranscript) {
  transcript(GOOD);
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // The service's own error text comes first, then the status, then a general message. A 401 is an
  // ordinary failure here, unlike in the transcription. Success must be the boolean true; the text
  // "true" does not count.
  const Case cases[] = {
      {401, "", "Summarization failed (401)"},
      {500, R"({"error":"model down"})", "model down"},
      {502, "<html>", "Summarization failed (502)"},
      {200, R"({"success":"true"})", "Summarization failed"},
      {200, R"({"success":false,"error":"too short"})", "too short"},
      {200, R"([1])", "Summarization failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    summary(c.body, c.status);
    LogCapture log;
    auto r = run();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->summary_error, c.error);
    EXPECT_EQ(r->title, "Meeting transcript");
    EXPECT_EQ(r->summary, "Summary unavailable. Your transcript has been saved.");
    EXPECT_TRUE(r->key_decisions.empty());
    // The error goes into the index as well, so a list of meetings can show it without opening
    // each record.
    EXPECT_EQ(read_index()[0].summary_error, c.error);
    EXPECT_EQ(log.lines_with("[meeting_transcription] Summary unavailable; saving transcript: " + c.error).size(), 1u);
  }
  summary("{not json");
  auto r = run();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->summary_error->rfind("Failed to parse summarization response: ", 0), 0u) << *r->summary_error;
}

TEST_F(MeetingTranscription, TranscriptionFailuresStoreNothing) {
  struct Case {
    int status;
    std::string body;
    std::string error;  // a prefix
  };
  // A 401 gives session-expired whatever the body says; for other statuses the body's error is
  // used if there is one. A text of blanks counts as no speech even when utterances came with it.
  const Case cases[] = {
      {401, R"({"error":"x"})", "session-expired"},
      {500, R"({"error":"Upstream down"})", "Upstream down"},
      {502, "<html>", "Server error (502)"},
      {200, R"({"success":true,"text":"a","text":"b"})", "Failed to parse transcription response: duplicate field `text`"},
      {200, R"({"success":true,"text":"a","utterances":null})",
       "Failed to parse transcription response: invalid type: null, expected a sequence"},
      {200, R"({"success":true,"text":"a","utterances":[{"speaker":0,"text":"a","start":0}]})",
       "Failed to parse transcription response: missing field `end`"},
      {200, R"({"success":true,"text":"a","utterances":[3]})",
       "Failed to parse transcription response: invalid type: integer `3`, expected struct UtteranceResponse"},
      {200, R"({"text":"a"})", "Failed to parse transcription response: missing field `success`"},
      {200, R"(7)", "Failed to parse transcription response: invalid type: integer `7`, expected struct TranscribeResponse"},
      {200, R"({"success":false})", "Transcription failed"},
      {200, R"({"success":false,"error":"bad audio"})", "bad audio"},
      {200, R"({"success":true,"text":"   ","utterances":[{"speaker":0,"text":"a","start":0,"end":1}]})",
       "No speech detected. Your recording has been kept locally for recovery."},
      {200, R"({"success":true})", "No speech detected. Your recording has been kept locally for recovery."},
  };
  // The summary is scripted to succeed, so the count of zero requests at the end means that it was
  // never asked for, not that it failed.
  summary(R"({"success":true})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    transcript(c.body, c.status);
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
    EXPECT_FALSE(stored());
  }
  EXPECT_EQ(api.count("/api/meeting/summarize"), 0u);
  // The messages promise that the recording is kept, so no failure may remove the track.
  EXPECT_TRUE(fs::exists(track));
}

TEST_F(MeetingTranscription, RefusedBeforeTheUpload) {
  // Serves two cases: as the microphone track its 48 kHz format is refused, and as the main track
  // it fails on the id in its name before the format is looked at.
  const auto mic48 = dir() / ("candidate-" + OTHER + ".wav");
  write_wav(mic48, ramp(100), 1, 48000);
  struct Case {
    mt::TranscribeRequest req;
    std::string error;
  };
  // A main path with no id in its name gives an invalid id, while one with another meeting's id
  // gives a mismatch. The microphone track may carry a different id, but it must lie in the
  // meetings folder.
  const Case cases[] = {
      {{.meeting_id = "not-a-uuid"}, "Invalid meeting ID"},
      {{.wav_path = (dir() / (OTHER + ".wav")).string()}, "Meeting audio path does not match meeting ID"},
      {{.wav_path = mic48.string()}, "Meeting audio path does not match meeting ID"},
      {{.wav_path = "/tmp/x.wav"}, "Invalid meeting ID"},
      {{.candidate_wav_path = mic48.string()}, "Recording tracks must be 16 kHz mono PCM"},
      {{.candidate_wav_path = "/tmp/" + ID + ".wav"}, "Unexpected meeting audio path"},
  };
  for (const auto& c : cases) {
    auto r = run(c.req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  fs::remove(track);
  EXPECT_EQ(run().error(), "WAV file not found: " + track.string());
  // Counts the requests of all the cases above together: each refusal has to come before anything
  // is sent.
  EXPECT_EQ(api.count(), 0u);
  EXPECT_FALSE(stored());
}

TEST_F(MeetingTranscription, NetworkFailuresHaveTheirOwnTexts) {
  // A port that nobody listens on makes the connection fail at once, without waiting for a time
  // limit.
  service_client::configure("http://127.0.0.1:" + std::to_string(testing_support::closed_port()));
  mt::configure(mt::Settings{});
  EXPECT_EQ(run().error(), "Could not connect to server — check your connection");
  service_client::configure(api.origin());
  mt::configure(mt::Settings{.upload_timeout = 300ms, .summary_timeout = 300ms});
  // The service holds back its answer for 5 s against a limit of 300 ms, so the limit ends the
  // call.
  api.script("/api/meeting/transcribe", {FakeService::stall(5s)});
  EXPECT_EQ(run().error(), "Transcription timed out — the recording may be too long");
  // the summary's timeout is an ordinary summary failure (the upload's own limit generous: a busy machine
  // takes more than 300 ms to send it)
  mt::configure(mt::Settings{.upload_timeout = 60s, .summary_timeout = 300ms});
  transcript(GOOD);
  api.script("/api/meeting/summarize", {FakeService::stall(5s)});
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->summary_error->rfind("Summarization network error: ", 0), 0u) << *r->summary_error;
}

TEST_F(MeetingTranscription, UploadHeadersGoInTheirOrder) {
  // Used in place of the fake service because this test needs the header names in the order they
  // arrived.
  testing_support::RawPeer peer;
  service_client::configure(peer.origin());
  mt::configure(mt::Settings{});
  (void)run();
  std::vector<std::string> ours;
  // The HTTP client adds headers of its own. Only the ones this program sets are compared, so the
  // library's may change.
  for (const auto& name : peer.names())
    if (name.starts_with("X-") || name == "Content-Type") ours.push_back(name);
  EXPECT_EQ(ours, (std::vector<std::string>{"X-Email", "X-Token", "X-Meeting-Id", "X-Dual-Channel", "Content-Type"}));
}

TEST_F(MeetingTranscription, TheGateRefusesDuringAnUpdateInstall) {
  ASSERT_TRUE(platform::begin_update_install());
  auto r = run();
  // Ends the install before the result is checked, because a failed ASSERT leaves the test at once
  // and would keep the install open for the tests that follow.
  ASSERT_TRUE(platform::end_update_install());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), platform::UPDATE_IN_PROGRESS);
  EXPECT_EQ(api.count(), 0u);
}

// An update is not installed while a transcription is in flight.
TEST_F(MeetingTranscription, CountsItselfWhileInFlight) {
  service_client::configure(api.origin());
  // The limit is long so that the upload does not time out while its answer is held back.
  mt::configure(mt::Settings{.upload_timeout = 60s});
  // the answer waits until the test has looked
  api.script("/api/meeting/transcribe", {testing_support::Reply{.stream = {R"({"text":"late"})"}, .hold_before = 0}});
  // Calls the function directly instead of run(), whose checks of the running count belong to a
  // call that nothing else watches.
  std::jthread worker([&] { (void)mt::transcribe_meeting({.meeting_id = ID, .email = "e", .token = "t"}); });
  // Once the request has arrived the worker is certainly inside the transcription, so the checks
  // below do not depend on how fast it started.
  ASSERT_TRUE(testing_support::eventually([&] { return api.count() > 0; }));
  EXPECT_EQ(mt::processing(), 1u);
  EXPECT_TRUE(platform::get_capture_activity());
  EXPECT_FALSE(platform::begin_update_install());
  api.release();
  // The count may be read only after the call has returned. The late reply lacks its success
  // field, so this call fails, and even then it must be counted out.
  worker.join();
  EXPECT_EQ(mt::processing(), 0u);
  EXPECT_FALSE(platform::get_capture_activity());
}

}  // namespace

namespace {

// ---- the commands ---------------------------------------------------------------------------------------

TEST_F(Clips, CommandsReadTheirArgumentsAndAnswerInTheirKeyOrder) {
  write_wav(track, ramp(16000 * 4));
  // The second utterance is given as a list of its fields in order, which is accepted. Its one
  // second is too short for a clip, so a single clip comes back.
  const lib::json said = lib::json::parse(R"([{"speaker":1,"text":"a","start":0,"end":3},[0,"b",0,1]])");
  auto r = lib::call("extract_speaker_clips", {{"wavPath", track.string()}, {"utterances", said}}, {"main"});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].begin().key(), "speaker_id");
  EXPECT_EQ((*r)[0]["speaker_id"], 1);

  r = lib::call("extract_speaker_clips",
                {{"wavPath", track.string()}, {"utterances", lib::json::parse(R"([{"speaker":1,"text":"a","start":0}])")}},
                {"main"});
  ASSERT_FALSE(r);
  // The error names the argument and the position of the bad item, so the caller can tell which
  // utterance was wrong.
  EXPECT_EQ(r.error(), "invalid arguments for command extract_speaker_clips: key utterances item 0: missing field `end`");

  // Holds a value for each argument the commands below take, so that a refusal cannot be due to a
  // missing one.
  const lib::json every = {{"wavPath", ""},      {"utterances", lib::json::array()}, {"meetingId", ID},
                           {"durationSecs", 1}, {"email", "e"},                    {"token", "t"}};
  for (std::string_view name : {"extract_speaker_clips", "cleanup_meeting_wav", "get_meetings", "transcribe_meeting"}) {
    lib::json args = lib::json::object();
    // Takes the argument names from the command's own definition, so each call carries the keys
    // that command declares and no others.
    for (const auto& a : commands::find(name)->args) args[std::string(a.key)] = every.value(std::string(a.key), lib::json());
    auto refused = lib::call(name, args, {"copilot"});
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error(), "This action is not available from this window.") << name;
  }
  auto listed = lib::call("get_meetings", lib::json::object(), {"main"});
  ASSERT_TRUE(listed) << listed.error();
  // With no index in the folder the answer is an empty list, not an error.
  EXPECT_EQ(*listed, lib::json::array());
  EXPECT_TRUE(lib::call("cleanup_meeting_wav", {{"wavPath", track.string()}}, {"main"}));
  EXPECT_FALSE(fs::exists(track));
}

}  // namespace
