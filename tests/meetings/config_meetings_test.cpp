// The meeting library: the id and recording-path checks every meeting command goes through, and the
// listing, reading, renaming, deleting and opening of stored meetings on a real folder; saves cut short
// by a kill, and folders that refuse writes (read-only, full).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include <fmt/format.h>

#include "core/config.hpp"
#include "meetings/config_meetings.hpp"
#include "core/json_read.hpp"
#include "meetings/meeting_transcription.hpp"
#include "core/paths.hpp"
#include "support/eventually.hpp"
#include "support/mounts.hpp"
#include "support/os_memory.hpp"

// The kill test copies these pointers to build its child's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

const std::string ID = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string OTHER = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// SetUp removes this folder and the tests then write straight into it, so they rely on this call
// to create it again. Asking on each call also lets the kill test's child, which sets
// XDG_DATA_HOME first, write where its parent looks.
fs::path dir() { return *config::meetings_dir(); }

// Writes in place and unchecked, which lets a test plant garbled or cut files; binary mode keeps
// the bytes exact. The stream does not create a missing folder.
void put(const fs::path& p, std::string_view bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << bytes;
}
// The result is dereferenced unchecked, so the file must exist and be readable.
std::string slurp(const fs::path& p) { return *paths::read_file(p); }

// A record as the transcription stores it, and its Markdown.
meeting_transcription::MeetingSummary record(const std::string& id, const std::string& timestamp,
                                             const std::string& title = "Meeting") {
  // Only the id, timestamp and title vary. Two calls with the same arguments in the same folder
  // give equal records, so a test can rebuild an expected index entry with entry_text(record(...))
  // instead of keeping the one it stored.
  meeting_transcription::MeetingSummary m;
  m.meeting_id = id;
  m.title = title;
  m.summary = "s";
  m.transcript = "t";
  m.duration_secs = 61;
  m.timestamp = timestamp;
  // Fixed text that does not follow the timestamp; ordering in these tests rests on the timestamp
  // alone.
  m.display_time = "Mar 5, 2026 · 3:07 PM";
  m.markdown_path = (dir() / (id + ".md")).string();
  return m;
}
// Leaves index.json alone, so a meeting stored this way is unlisted until something adds its
// entry. A failed ASSERT here ends this helper but not the calling test.
void store_record(const meeting_transcription::MeetingSummary& m) {
  ASSERT_TRUE(paths::write_file_atomic(dir() / (m.meeting_id + ".md"), meeting_transcription::format_markdown(m)));
  ASSERT_TRUE(paths::write_file_atomic(dir() / (m.meeting_id + ".json"),
                                       *meeting_transcription::to_pretty(meeting_transcription::to_ordered(m))));
}
// Compact JSON, comparable with dump() of a listed entry; the index file that the library writes
// uses two-space indentation instead.
std::string entry_text(const meeting_transcription::MeetingSummary& m) {
  return meeting_transcription::to_ordered(meeting_transcription::index_entry(m)).dump();
}
// An entry without an id shows as "?", so its place in the order can be checked too.
std::vector<std::string> listed_ids(const ojson& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.value("meeting_id", std::string("?")));
  return out;
}
// Looks for leftovers of writes that failed before their new copy took the place of the old file.
std::vector<fs::path> temporaries(const fs::path& d) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(d))
    if (e.path().extension() == ".tmp") out.push_back(e.path());
  return out;
}

class MeetingLibrary : public ::testing::Test {
 protected:
  // Runs before each test, so files left by the previous one do not show up as records. The error
  // code keeps a failed removal from throwing.
  void SetUp() override {
    std::error_code ec;
    fs::remove_all(dir(), ec);
  }
};

// Only surrounding white space is dropped: case, braces and prefix come back as given. The row
// with the misplaced hyphen still has 36 characters and 32 digits, but in groups of 9-3-4-4-12, so
// counting alone would let it through.
TEST_F(MeetingLibrary, MeetingIdsInTheirFourFormsAreTrimmedNotNormalised) {
  struct Case {
    std::string in;
    std::optional<std::string> want;  // nothing: "Invalid meeting ID"
  };
  const Case cases[] = {
      {ID, ID},
      {"  " + ID + "\t\n", ID},
      {"0F8FAD5BD9CB469FA16570867728950E", "0F8FAD5BD9CB469FA16570867728950E"},  // 32 digits, either case
      {"{" + ID + "}", "{" + ID + "}"},
      {"urn:uuid:" + ID, "urn:uuid:" + ID},
      {"URN:UUID:" + ID, std::nullopt},  // the prefix only in lower case
      {"0f8fad5bd9cb469fa16570867728950", std::nullopt},  // 31 digits
      {"0f8fad5b-d9cb-469f-a165-70867728950g", std::nullopt},
      {"0f8fad5bd-9cb-469f-a165-70867728950e", std::nullopt},  // a hyphen out of place
      {"{" + ID, std::nullopt},
      {"(" + ID + ")", std::nullopt},
      {"../" + ID, std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = config::validate_meeting_id(c.in);
    if (c.want) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "Invalid meeting ID");
    }
  }
}

TEST_F(MeetingLibrary, FilePathsTakeThreeExtensionsAfterTheIdCheck) {
  for (std::string_view ext : {"json", "md", "wav"}) {
    auto p = config::meeting_file_path(" " + ID + " ", ext);
    ASSERT_TRUE(p) << p.error();
    // The file name is built from the trimmed id, so the blanks passed in above do not reach the
    // disk.
    EXPECT_EQ(*p, dir() / (ID + "." + std::string(ext)));
  }
  // Extensions are compared exactly, without a dot, case folding or trimming: "wav " fails
  // although blanks around the id are accepted.
  for (std::string_view ext : {"JSON", ".json", "txt", "", "wav "}) {
    auto p = config::meeting_file_path(ID, ext);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), "Unsupported meeting file extension");
  }
  // the id is refused before the extension is looked at
  EXPECT_EQ(config::meeting_file_path("nope", "txt").error(), "Invalid meeting ID");
}

TEST_F(MeetingLibrary, RecordingPathsMustBeThePipelinesNamesInTheFolder) {
  const fs::path d = dir();
  struct Case {
    std::string path;
    std::optional<std::string> error;  // nothing: passes
  };
  // The rows separate three rules: a .wav file name, an id after an optional known prefix, and the
  // folder itself as parent. "candidate- " plus the id fails although validate_meeting_id alone
  // would trim that blank. The ".." row leads back to the same folder and is still refused, so the
  // path is judged as written, while a doubled separator makes no difference to fs::path
  // comparison.
  const Case cases[] = {
      {(d / (ID + ".wav")).string(), std::nullopt},
      {(d / ("candidate-" + OTHER + ".wav")).string(), std::nullopt},  // the mic track carries its own UUID
      {(d / ("mix-" + ID + ".wav")).string(), std::nullopt},
      {"  " + (d / (ID + ".wav")).string() + " ", std::nullopt},
      {d.string() + "//" + ID + ".wav", std::nullopt},  // repeated separators do not matter
      {"", "Missing meeting audio path"},
      {" \t ", "Missing meeting audio path"},
      {(d / (ID + ".WAV")).string(), "Invalid meeting audio path"},
      {(d / ID).string(), "Invalid meeting audio path"},
      {(d / ".wav").string(), "Invalid meeting audio path"},
      {(d / (ID + ".wav")).string() + "/", "Invalid meeting audio path"},
      {(d / ("clip-" + ID + ".wav")).string(), "Invalid meeting ID"},
      {(d / ("candidate- " + ID + ".wav")).string(), "Invalid meeting ID"},
      {(d / "recording.wav").string(), "Invalid meeting ID"},
      {ID + ".wav", "Unexpected meeting audio path"},  // relative
      {"/tmp/" + ID + ".wav", "Unexpected meeting audio path"},
      {(d / ".." / "meetings" / (ID + ".wav")).string(), "Unexpected meeting audio path"},
      {(d / "." / (ID + ".wav")).string(), "Unexpected meeting audio path"},
  };
  // None of these recordings exists, as SetUp emptied the folder: a passing path need not name a
  // file yet.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = config::validate_meeting_wav_path(c.path);
    if (!c.error) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->parent_path(), d);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    }
  }
}

TEST_F(MeetingLibrary, ExistingRecordingsMustReallyLieInTheFolder) {
  const fs::path d = dir();
  const fs::path outside = fs::path(getenv("HOME")) / "elsewhere.wav";
  // The target exists, so the refusal below comes from where the link leads and not from a missing
  // file.
  put(outside, "RIFF");
  fs::create_symlink(outside, d / (ID + ".wav"));
  auto r = config::validate_meeting_wav_path((d / (ID + ".wav")).string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Audio path resolves outside the meetings directory");

  // a link to nowhere cannot be resolved: the system's text
  fs::create_symlink(d / "gone.wav", d / ("mix-" + ID + ".wav"));
  // An absent recording passes, but a dangling link does not. A plain existence check follows
  // links and would report both as absent, so the link itself has to be noticed.
  r = config::validate_meeting_wav_path((d / ("mix-" + ID + ".wav")).string());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("No such file"), std::string::npos) << r.error();

  // a real file in the folder passes
  put(d / ("candidate-" + ID + ".wav"), "RIFF");
  EXPECT_TRUE(config::validate_meeting_wav_path((d / ("candidate-" + ID + ".wav")).string()));
}

TEST_F(MeetingLibrary, ListingAnswersTheIndexAsItStandsOrNothing) {
  EXPECT_EQ(*config::get_meetings(), ojson::array());
  const fs::path index = dir() / "index.json";
  // An object instead of a list, a list cut short and an empty file. With no records to rebuild
  // from, each gives an empty list and no error.
  for (std::string_view broken : {R"({"meeting_id":"x"})", "[{", ""}) {
    put(index, broken);
    EXPECT_EQ(*config::get_meetings(), ojson::array()) << broken;
  }
  // "zeta" stands before "alpha" to show that keys keep their stored order; a sorting JSON type
  // would swap them. The entry without an id is passed through as well.
  put(index, R"([{"meeting_id":"b","zeta":1,"alpha":2},{"title":"no id"}])");
  auto listed = config::get_meetings();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->dump(), R"([{"meeting_id":"b","zeta":1,"alpha":2},{"title":"no id"}])");
}

TEST_F(MeetingLibrary, OneMeetingIsAnsweredAsStored) {
  auto r = config::get_meeting("  " + ID);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Meeting not found: " + ID);

  // There is no meeting_id and there is an unknown key: the record is answered as it is, without
  // being fitted to the fields of a summary.
  put(dir() / (ID + ".json"), R"({"title":"T","extra":[1]})");
  r = config::get_meeting(ID);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"title":"T","extra":[1]})");

  put(dir() / (ID + ".json"), R"({"title":)");
  r = config::get_meeting(ID);
  ASSERT_FALSE(r);
  // rfind with position 0 is a prefix test, which leaves the column in the parser's message open.
  EXPECT_EQ(r.error().rfind("Failed to parse meeting: EOF while parsing a value at line 1", 0), 0u) << r.error();
  EXPECT_EQ(config::get_meeting("x").error(), "Invalid meeting ID");
}

TEST_F(MeetingLibrary, RenameChangesRecordIndexAndMarkdownTitleOnOneLine) {
  const fs::path d = dir();
  // "keep" stands for a field that rename does not know; it has to survive the rewrite in its
  // place.
  put(d / (ID + ".json"), R"({"meeting_id":")" + ID + R"(","title":"Old","keep":true})");
  put(d / "index.json", R"([{"meeting_id":")" + OTHER + R"(","title":"Other"},{"meeting_id":")" + ID +
                            R"(","title":"Old"},{"title":"no id"}])");
  put(d / (ID + ".md"), "# Old\n\n**Date:** x  \nrest\n");

  ASSERT_TRUE(config::rename_meeting(ID, "Plan\r\nfor Q3\nnow"));
  // the record keeps the text as sent; the Markdown's title line stays one line
  auto record = json_read::parse_ordered_json(slurp(d / (ID + ".json")));
  // The raw string holds the backslash escapes as JSON writes them, so this compares the escaped
  // title in the compact dump, not real line breaks.
  EXPECT_EQ(record->dump(), R"({"meeting_id":")" + ID + R"(","title":"Plan\r\nfor Q3\nnow","keep":true})");
  // CR LF counts as one break and becomes one blank, and the lone LF another. Only the first line
  // is replaced; the two trailing blanks after the date are kept.
  EXPECT_EQ(slurp(d / (ID + ".md")), "# Plan for Q3 now\n\n**Date:** x  \nrest\n");
  auto index = json_read::parse_ordered_json(slurp(d / "index.json"));
  EXPECT_EQ((*index)[0]["title"], "Other");
  EXPECT_EQ((*index)[1]["title"], "Plan\r\nfor Q3\nnow");
  // The entry without an id matches no meeting and must not gain a key from the lookup.
  EXPECT_FALSE((*index)[2].contains("meeting_id"));
  // written in the pretty file form
  EXPECT_EQ(slurp(d / "index.json"), index->dump(2));
}

TEST_F(MeetingLibrary, RenameWithoutARecordStillRenamesIndexAndMarkdown) {
  const fs::path d = dir();
  put(d / "index.json", R"([{"meeting_id":")" + ID + R"(","title":"Old"}])");
  put(d / (ID + ".md"), "# Old");  // no line break at all
  ASSERT_TRUE(config::rename_meeting(ID, "New"));
  // Renaming changes what is there and does not create a record for a meeting that has none.
  EXPECT_FALSE(fs::exists(d / (ID + ".json")));
  // The title line is written with its line break even where the old file had none.
  EXPECT_EQ(slurp(d / (ID + ".md")), "# New\n");
  EXPECT_EQ((*json_read::parse_ordered_json(slurp(d / "index.json")))[0]["title"], "New");
}

TEST_F(MeetingLibrary, RenameRefusesWhatItCannotTitleAndLeavesAnUnreadableIndexAlone) {
  const fs::path d = dir();
  // Valid JSON, but an array has no place for a title, so it is refused like a parse failure and
  // the file keeps its bytes.
  put(d / (ID + ".json"), "[1,2]");
  auto r = config::rename_meeting(ID, "New");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Failed to parse meeting: ", 0), 0u);
  EXPECT_EQ(slurp(d / (ID + ".json")), "[1,2]");

  put(d / (ID + ".json"), "{\"title\":");
  r = config::rename_meeting(ID, "New");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Failed to parse meeting: EOF", 0), 0u) << r.error();

  // With the broken record gone, rename gets past that step and reaches the index.
  fs::remove(d / (ID + ".json"));
  put(d / "index.json", "[{broken");
  // An unreadable index does not fail a rename or a delete, and neither rewrites it: replacing it
  // with a fresh list here would lose whatever entries it still holds.
  ASSERT_TRUE(config::rename_meeting(ID, "New"));
  EXPECT_EQ(slurp(d / "index.json"), "[{broken");
  ASSERT_TRUE(config::delete_meeting(ID));
  EXPECT_EQ(slurp(d / "index.json"), "[{broken");
}

TEST_F(MeetingLibrary, DeleteRemovesTheMeetingsFilesAndEntryOnly) {
  const fs::path d = dir();
  for (const auto& name : {ID + ".json", ID + ".md", ID + ".wav", "candidate-" + ID + ".wav", "mix-" + ID + ".wav",
                           OTHER + ".json"}) {
    // The content is not JSON, so a delete that had to parse the record first would fail here.
    put(d / name, "x");
  }
  // The meeting is listed twice, and both entries must go; removing just the first match would
  // leave it in the list.
  put(d / "index.json", R"([{"meeting_id":")" + OTHER + R"("},{"meeting_id":")" + ID + R"("},{"title":"t"},)" +
                            R"({"meeting_id":")" + ID + R"("}])");
  ASSERT_TRUE(config::delete_meeting(" " + ID));
  for (const auto& name : {ID + ".json", ID + ".md", ID + ".wav", "mix-" + ID + ".wav"})
    EXPECT_FALSE(fs::exists(d / name)) << name;
  // a microphone track is not named by its meeting, and other meetings stay
  for (const auto& name : {"candidate-" + ID + ".wav", OTHER + ".json"}) EXPECT_TRUE(fs::exists(d / name)) << name;
  EXPECT_EQ(json_read::parse_ordered_json(slurp(d / "index.json"))->dump(),
            R"([{"meeting_id":")" + OTHER + R"("},{"title":"t"}])");
  // gone already: still a success, twice over
  EXPECT_TRUE(config::delete_meeting(ID));
  EXPECT_TRUE(config::delete_meeting(ID));
  EXPECT_EQ(config::delete_meeting("nope").error(), "Invalid meeting ID");
}

// ---- saves cut short -----------------------------------------------------------------------------------

const std::string A = "11111111-1111-4111-8111-111111111111";
const std::string B = "22222222-2222-4222-8222-222222222222";
const std::string C = "33333333-3333-4333-8333-333333333333";
const std::string D = "44444444-4444-4444-8444-444444444444";
const std::string E = "55555555-5555-4555-8555-555555555555";

TEST_F(MeetingLibrary, RecordsTheIndexLacksAreListedAgainAndWhatWasListedKeepsItsPlaceAndText) {
  const fs::path d = dir();
  // listed: A at 15:00 and B at 13:00, B with a key of a newer writer and in an order the sort would change
  const std::string a = R"({"meeting_id":")" + A + R"(","title":"A","timestamp":"2026-03-05T15:00:00Z"})";
  const std::string b = R"({"meeting_id":")" + B + R"(","title":"B","timestamp":"2026-03-05T13:00:00Z","newer":1})";
  const std::string odd = R"({"title":"no id","timestamp":"2026-03-05T17:00:00Z"})";
  // The stored order is 13:00, 15:00, 17:00, oldest first, so sorting the whole list newest first
  // would move all three entries.
  put(d / "index.json", "[" + b + "," + a + "," + odd + "]");
  // what kills between the record and the index left: C (14:00), D (16:00), E (12:00) unlisted
  for (const auto& [id, ts] : {std::pair{C, "2026-03-05T14:00:00Z"}, {D, "2026-03-05T16:00:00Z"}, {E, "2026-03-05T12:00:00Z"}})
    store_record(record(id, ts, "Meeting " + id.substr(0, 1)));
  // not to be listed: a garbled record, a copy under another meeting's name, a name that is no id
  put(d / "66666666-6666-4666-8666-666666666666.json", "{\"meeting_id\":");
  // The file name and the id inside disagree, and A is listed already: going by the content would
  // list A a second time, and going by the name would list a meeting whose record belongs to
  // another.
  put(d / "77777777-7777-4777-8777-777777777777.json", *meeting_transcription::to_pretty(meeting_transcription::to_ordered(
                                                           record(A, "2026-03-05T18:00:00Z"))));
  put(d / "notes.json", *meeting_transcription::to_pretty(meeting_transcription::to_ordered(record("notes", "2026-03-05T19:00:00Z"))));

  auto listed = config::get_meetings();
  ASSERT_TRUE(listed) << listed.error();
  // each goes before the first older entry; B, A and the entry without an id keep their order and text
  EXPECT_EQ(listed_ids(*listed), (std::vector<std::string>{D, C, B, A, "?", E}));
  // Comparing the dump shows that the unknown "newer" key survived; rebuilding the entry from the
  // record's known fields would drop it.
  EXPECT_EQ((*listed)[2].dump(), b);
  EXPECT_EQ((*listed)[3].dump(), a);
  EXPECT_EQ((*listed)[4].dump(), odd);
  // The title comes from the first digit of the id, hence "Meeting 4" for D. The added entry is
  // the one update_index would have been given.
  EXPECT_EQ((*listed)[0].dump(), entry_text(record(D, "2026-03-05T16:00:00Z", "Meeting 4")));
  // stored so, in the file form, and listed once however often the list is read
  EXPECT_EQ(slurp(d / "index.json"), listed->dump(2));
  EXPECT_EQ(config::get_meetings()->dump(), listed->dump());
  // the listed meeting opens
  EXPECT_TRUE(config::get_meeting(C));
}

TEST_F(MeetingLibrary, WithoutAnIndexTheRecordsAreListedNewestFirst) {
  // The older meeting is stored first, so the expected order cannot come from the order of
  // storing.
  store_record(record(A, "2026-03-05T10:00:00Z"));
  store_record(record(B, "2026-03-05T11:00:00Z"));
  auto listed = config::get_meetings();
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed_ids(*listed), (std::vector<std::string>{B, A}));
  EXPECT_TRUE(fs::exists(dir() / "index.json"));
}

// An index that cannot be read (cut short, or not a list) does not hide the library: it is kept aside as
// index.json.corrupt-<time>, as an unreadable settings file is, and the list is rebuilt from the records.
TEST_F(MeetingLibrary, AnUnreadableIndexIsKeptAsideAndTheListRebuiltFromTheRecords) {
  store_record(record(A, "2026-03-05T10:00:00Z"));
  store_record(record(B, "2026-03-05T11:00:00Z"));
  const std::string whole = "[" + entry_text(record(B, "2026-03-05T11:00:00Z")) + "," +
                            entry_text(record(A, "2026-03-05T10:00:00Z")) + "]";
  // A strict prefix of a JSON array is not valid JSON, so wherever the middle falls, this text
  // cannot be parsed.
  const std::string cut = whole.substr(0, whole.size() / 2);
  for (const std::string& broken : {cut, std::string(R"({"meeting_id":"x"})"), std::string()}) {
    SCOPED_TRACE(broken);
    put(dir() / "index.json", broken);
    auto listed = config::get_meetings();
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed_ids(*listed), (std::vector<std::string>{B, A}));
    // the index reads again, and the unreadable one is kept for a look
    EXPECT_EQ(slurp(dir() / "index.json"), listed->dump(2));
    std::vector<fs::path> kept;
    for (const auto& f : fs::directory_iterator(dir()))
      if (f.path().filename().string().starts_with("index.json.corrupt-")) kept.push_back(f.path());
    // One copy for this round, as the previous round's was removed at the end of the loop.
    ASSERT_EQ(kept.size(), 1u);
    // The copy holds the unreadable bytes unchanged, even when there are none.
    EXPECT_EQ(slurp(kept[0]), broken);
    // read again, nothing more is kept aside
    EXPECT_EQ(config::get_meetings()->dump(), listed->dump());
    fs::remove(kept[0]);
  }
}

// Started as a separate process by the kill test: stores meetings the way the transcription does
// (Markdown, record, then the index entry) one after another until killed.
TEST(MeetingSaveChild, DISABLED_SaveForever) {
  const char* data = std::getenv("ZDV_KILL_DATA_HOME");
  // Turning on disabled tests without this variable must stop here: the lines below delete HOME
  // and then loop without end.
  if (!data) GTEST_SKIP();
  fs::remove_all(std::getenv("HOME"));  // this process's own empty home: it will not get to clean it
  ::setenv("XDG_DATA_HOME", data, 1);
  for (int i = 0;; ++i) {
    // One second per meeting, so pass 75 gives 14:01:15; the times start over after 3600 passes.
    auto m = record(paths::random_uuid(), fmt::format("2026-03-05T14:{:02}:{:02}Z", i / 60 % 60, i % 60));
    m.transcript.assign(20000, 'w');  // a record of some size, so a kill often lands inside a write
    // Held over both the record and the index entry, and released at the end of each pass because
    // it is declared inside the loop.
    auto lock = config::lock_meetings();
    // A kill after this line and before the index update leaves a complete record that no entry
    // names, the state the parent's listing has to mend.
    store_record(m);
    (void)meeting_transcription::update_index(dir(), meeting_transcription::index_entry(m));
  }
}

TEST(MeetingSaveKilled, EveryStoredRecordIsListedAfterAKill) {
  std::string tmpl = (fs::temp_directory_path() / "zdv-meetkill-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so the template has to be a writable string.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path data = tmpl;
  // Put together by hand, because the parent's own XDG_DATA_HOME points elsewhere while it watches
  // the child. It has to match the folder that config derives from that variable.
  const fs::path meetings = data / "Zandorvine" / "meetings";
  // The child is this same test binary, found through Linux's /proc and started with a filter for
  // the one disabled test.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string env_dir = "ZDV_KILL_DATA_HOME=" + data.string();
  // Holds bare pointers into environ and env_dir, so env_dir must outlive every spawn below;
  // posix_spawn finds the end by the null pointer.
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(env_dir.data());
  env.push_back(nullptr);
  std::string filter = "--gtest_filter=MeetingSaveChild.DISABLED_SaveForever";
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  // Counts finished records by file name, leaving out the index. The error codes matter: before
  // the first round the folder does not exist, which gives an empty set instead of an exception.
  auto records = [&] {
    std::set<std::string> ids;
    std::error_code ec;
    for (fs::directory_iterator it(meetings, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".json" && it->path().stem() != "index") ids.insert(it->path().stem().string());
    return ids;
  };
  // The fixed seed repeats the same counts to wait for, while the exact instant of each kill still
  // varies.
  std::mt19937 rng(2026);
  const char* saved = std::getenv("XDG_DATA_HOME");
  // Copied, since setenv may invalidate the pointer that getenv returned.
  const std::string own = saved ? saved : "";
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    // Records pile up over the rounds, so the goal is relative: with 7 present and 4 more drawn,
    // the kill waits for at least 11.
    const std::size_t before = records().size();
    const std::size_t more = std::uniform_int_distribution<std::size_t>(1, 12)(rng);
    pid_t pid;
    ASSERT_EQ(::posix_spawn(&pid, self.c_str(), &quiet, nullptr, argv, env.data()), 0);
    // EXPECT and not ASSERT: returning here on a time-out would leave the child running and
    // writing.
    EXPECT_TRUE(testing_support::eventually([&] { return records().size() >= before + more; }));
    ::kill(pid, SIGKILL);
    // The child is waited for before anything is read, so the listing and the comparison below see
    // a folder that no longer changes.
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver ended on its own";

    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    // Listing happens in this process with the variable pointed at the child's data for this one
    // call. It is restored before the ASSERT, which could otherwise return with it still changed.
    auto listed = config::get_meetings();
    ::setenv("XDG_DATA_HOME", own.c_str(), 1);
    ASSERT_TRUE(listed) << listed.error();
    auto ids = listed_ids(*listed);
    // Equality checks both directions: every record is listed, and no entry is left without its
    // record.
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), records());
    // The set above hides duplicates, so the sizes are compared as well.
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size()) << "a meeting listed twice";
  }
  posix_spawn_file_actions_destroy(&quiet);
  fs::remove_all(data);
}

// ---- folders that refuse writes ---------------------------------------------------------------------

// The meetings folder mounted read-only, or on a small tmpfs; skipped where this program may not mount.
class RefusingFolder : public MeetingLibrary {
 protected:
  void TearDown() override {
    // A read-only mount left behind would keep the next SetUp from emptying the folder, and that
    // error is ignored there.
    if (mounted_) testing_support::unmount(dir());
  }
  // A tmpfs holding `files` (name, bytes) with `free_bytes` left.
  std::expected<void, std::string> full_disk(const std::vector<std::pair<std::string, std::string>>& files,
                                             std::uint64_t free_bytes) {
    // 512 KiB is 128 pages of 4096 bytes; tmpfs hands out space in whole pages, which the byte
    // counts of the callers rely on.
    if (auto ok = testing_support::mount_small_tmpfs(dir(), 512 * 1024); !ok) return ok;
    // Set as soon as the mount stands, so TearDown unmounts it even when filling it up fails
    // below.
    mounted_ = true;
    for (const auto& [name, bytes] : files) put(dir() / name, bytes);
    auto left = testing_support::fill_up(dir(), free_bytes);
    if (!left) return std::unexpected(left.error());
    return {};
  }
  bool mounted_ = false;
};

// A macro because GTEST_SKIP returns from the function it stands in: it has to be the test body
// that ends. TearDown still runs afterwards.
#define SKIP_UNLESS(ok) \
  if (auto r = (ok); !r) GTEST_SKIP() << "this program may not mount here, so the case is not run: " << r.error()

TEST_F(RefusingFolder, DeleteInAReadOnlyFolderAnswersTheErrorAndRemovesNothing) {
  const fs::path d = dir();
  store_record(record(A, "2026-03-05T10:00:00Z"));
  put(d / (A + ".wav"), "RIFF");
  put(d / "index.json", "[" + entry_text(record(A, "2026-03-05T10:00:00Z")) + "]");
  const std::string index = slurp(d / "index.json");
  // The files are written before this, since nothing can be put into the folder once it is
  // mounted.
  SKIP_UNLESS(testing_support::mount_read_only(d));
  // Reached only after a successful mount; unlike full_disk, this helper does not set the flag.
  mounted_ = true;

  auto r = config::delete_meeting(A);
  ASSERT_FALSE(r) << "a delete that removed nothing answered success";
  EXPECT_TRUE(r.error().starts_with("Failed to delete meeting: ")) << r.error();
  EXPECT_NE(r.error().find("Read-only file system"), std::string::npos) << r.error();
  for (const auto& name : {A + ".json", A + ".md", A + ".wav"}) EXPECT_TRUE(fs::exists(d / name)) << name;
  EXPECT_EQ(slurp(d / "index.json"), index);
  EXPECT_EQ(listed_ids(*config::get_meetings()), std::vector<std::string>{A});

  r = config::rename_meeting(A, "New");
  ASSERT_FALSE(r);
  // The record is written before the index, so the message names the meeting and not the index.
  EXPECT_TRUE(r.error().starts_with("Failed to write meeting: ")) << r.error();
  EXPECT_EQ(config::get_meeting(A)->at("title"), "Meeting");
}

TEST_F(RefusingFolder, RenameOnAFullDiskLeavesRecordAndIndexAgreeing) {
  // the record is small and the index large: the record's new copy fits, the index's does not
  std::string index = "[";
  // The 60 fillers have ids such as 00000007-0000-4000-8000-000000000000 and no record files; they
  // are there to make the index large.
  for (int i = 0; i < 60; ++i) index += entry_text(record(fmt::format("{:08d}-0000-4000-8000-000000000000", i), "2026-03-05T09:00:00Z")) + ",";
  index += entry_text(record(A, "2026-03-05T10:00:00Z")) + "]";
  const auto m = record(A, "2026-03-05T10:00:00Z");
  const std::string rec = *meeting_transcription::to_pretty(meeting_transcription::to_ordered(m));
  // One page stays free. The record plus 200 bytes of room for a longer title fits in it, while an
  // index of more than 12,288 bytes needs at least four pages. Rename therefore gets past the
  // record and fails at the index.
  ASSERT_LT(rec.size() + 200, 4096u);
  ASSERT_GT(index.size(), 3 * 4096u);
  SKIP_UNLESS(full_disk({{A + ".json", rec}, {A + ".md", "# Meeting\n"}, {"index.json", index}}, 4096));

  auto r = config::rename_meeting(A, "New title");
  ASSERT_FALSE(r) << "the list would keep the old title while the record has the new one";
  EXPECT_TRUE(r.error().starts_with("Failed to write meetings index: ")) << r.error();
  EXPECT_NE(r.error().find("No space left on device"), std::string::npos) << r.error();
  // The record had already been replaced when the index failed, so its old bytes must be written
  // back for the two to agree.
  EXPECT_EQ(slurp(dir() / (A + ".json")), rec) << "the record's old title is put back";
  EXPECT_EQ(slurp(dir() / "index.json"), index);
  EXPECT_TRUE(temporaries(dir()).empty());
}

TEST_F(RefusingFolder, DeleteOnAFullDiskKeepsTheMeetingWholeAndListed) {
  std::string index = "[";
  for (int i = 0; i < 60; ++i) index += entry_text(record(fmt::format("{:08d}-0000-4000-8000-000000000000", i), "2026-03-05T09:00:00Z")) + ",";
  index += entry_text(record(A, "2026-03-05T10:00:00Z")) + "]";
  const std::string rec = *meeting_transcription::to_pretty(meeting_transcription::to_ordered(record(A, "2026-03-05T10:00:00Z")));
  // With nothing free, the shortened index cannot be written. The files survive because the entry
  // is taken out first; removing them before that would leave a listed meeting without a record.
  SKIP_UNLESS(full_disk({{A + ".json", rec}, {A + ".md", "# Meeting\n"}, {"index.json", index}}, 0));

  auto r = config::delete_meeting(A);
  ASSERT_FALSE(r) << "the list would still show a meeting whose files are gone";
  EXPECT_TRUE(r.error().starts_with("Failed to delete meeting: ")) << r.error();
  EXPECT_TRUE(fs::exists(dir() / (A + ".json")));
  EXPECT_TRUE(fs::exists(dir() / (A + ".md")));
  EXPECT_EQ(slurp(dir() / "index.json"), index);
  EXPECT_TRUE(config::get_meeting(A));
  EXPECT_TRUE(temporaries(dir()).empty());
}

TEST_F(RefusingFolder, AnUnlistedRecordIsListedOnAFullDiskThoughTheIndexCannotBeWritten) {
  const auto m = record(A, "2026-03-05T10:00:00Z");
  const std::string rec = *meeting_transcription::to_pretty(meeting_transcription::to_ordered(m));
  // The index is valid but empty, so the record has to be merged in, and there is no room to store
  // the result.
  SKIP_UNLESS(full_disk({{A + ".json", rec}, {A + ".md", "# Meeting\n"}, {"index.json", "[]"}}, 0));
  auto listed = config::get_meetings();
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed_ids(*listed), std::vector<std::string>{A});
  // The merged list is answered from memory, and the failed write leaves the old index whole.
  EXPECT_EQ(slurp(dir() / "index.json"), "[]");
  EXPECT_TRUE(temporaries(dir()).empty());
}

TEST_F(MeetingLibrary, ADeleteWhoseRecordStaysPutsTheEntryBack) {
  // a record that cannot be removed: a non-empty folder in its place
  const fs::path d = dir();
  // fs::remove refuses a directory that is not empty, which makes the removal fail without any
  // change of permissions.
  fs::create_directories(d / (A + ".json") / "inside");
  put(d / (A + ".md"), "# M\n");
  const std::string index = "[" + entry_text(record(B, "2026-03-05T11:00:00Z")) + "," +
                            entry_text(record(A, "2026-03-05T10:00:00Z")) + "]";
  put(d / "index.json", index);
  auto r = config::delete_meeting(A);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to delete meeting: cannot remove ")) << r.error();
  // The index was written in compact form, so equality shows that its original bytes were put
  // back; writing the parsed list again would indent it.
  EXPECT_EQ(slurp(d / "index.json"), index);
  EXPECT_TRUE(fs::exists(d / (A + ".md"))) << "nothing after the record is removed";
}

TEST_F(MeetingLibrary, OpeningTheMarkdownNeedsTheFile) {
  // Opened files are noted in memory instead of being handed to a desktop program.
  auto& mem = os::install_memory_backend();
  auto r = config::open_meeting_file(ID);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Markdown file not found for meeting: " + ID);
  put(dir() / (ID + ".md"), "# T\n");
  ASSERT_TRUE(config::open_meeting_file(ID));
  // One entry after two calls: the refused one did not reach the opener.
  ASSERT_EQ(mem.opener.opened().size(), 1u);
  EXPECT_NE(mem.opener.opened()[0].find(ID + ".md"), std::string::npos);
}

// Each break becomes one blank, with CR LF counted as a single break. Blanks are neither merged
// nor trimmed, so two breaks in a row give two blanks and a final break leaves one at the end.
TEST_F(MeetingLibrary, OneLineTitles) {
  const std::pair<const char*, const char*> cases[] = {
      {"plain", "plain"}, {"a\nb", "a b"}, {"a\r\nb", "a b"}, {"a\rb", "a b"}, {"a\n\nb\n", "a  b "}, {"", ""}};
  for (auto [in, want] : cases) EXPECT_EQ(config::one_line_title(in), want) << in;
}

}  // namespace
