// The meeting library: the id and recording-path checks every meeting command goes through, and the
// listing, reading, renaming, deleting and opening of stored meetings on a real folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config.hpp"
#include "json_read.hpp"
#include "paths.hpp"
#include "support/os_memory.hpp"

namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

const std::string ID = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string OTHER = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Dereferenced without a check, so every test assumes the folder can be resolved.
fs::path dir() { return *config::meetings_dir(); }

// Binary mode keeps "\r\n" and "\n" exactly as given, and truncation lets a test overwrite a file
// it wrote earlier. The stream closes on return, so the bytes are on file before the next call
// reads them.
void put(const fs::path& p, std::string_view bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << bytes;
}
// The result is dereferenced unchecked: call it only for a file that must exist at that point.
std::string slurp(const fs::path& p) { return *paths::read_file(p); }

// Each test starts without stored meetings. The tests write straight into dir() without creating
// it, so they rely on meetings_dir() making the folder again after SetUp has removed it.
class MeetingLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of SetUp.
    fs::remove_all(dir(), ec);
  }
};

// Only outer whitespace is dropped. Case, braces and the urn prefix come back as given, so two
// spellings of one UUID stay two different strings.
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
      // ASSERT rather than EXPECT: error() may only be read once the result is known to hold one.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "Invalid meeting ID");
    }
  }
}

// The file name is built from the trimmed id, so the blanks around ID here never reach the path.
TEST_F(MeetingLibrary, FilePathsTakeThreeExtensionsAfterTheIdCheck) {
  for (std::string_view ext : {"json", "md", "wav"}) {
    auto p = config::meeting_file_path(" " + ID + " ", ext);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(*p, dir() / (ID + "." + std::string(ext)));
  }
  // The extension is matched exactly: no case folding, no leading dot and, unlike the id, no
  // trimming.
  for (std::string_view ext : {"JSON", ".json", "txt", "", "wav "}) {
    auto p = config::meeting_file_path(ID, ext);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), "Unsupported meeting file extension");
  }
  // the id is refused before the extension is looked at
  EXPECT_EQ(config::meeting_file_path("nope", "txt").error(), "Invalid meeting ID");
}

// The folder is empty here, so the passing cases also show that a recording need not exist yet.
// The id after a prefix gets no trimming: "candidate- " plus an id is refused, though blanks
// around the whole path are fine. Dot segments are not collapsed either, so a path through ".." is
// refused even where it leads back to the same folder.
TEST_F(MeetingLibrary, RecordingPathsMustBeThePipelinesNamesInTheFolder) {
  const fs::path d = dir();
  struct Case {
    std::string path;
    std::optional<std::string> error;  // nothing: passes
  };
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = config::validate_meeting_wav_path(c.path);
    if (!c.error) {
      ASSERT_TRUE(r) << r.error();
      // Holds for the padded and the double-slash input too, so callers get a path directly under
      // the folder.
      EXPECT_EQ(r->parent_path(), d);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    }
  }
}

// Once something exists at the path, its name is not enough: links are followed and the real
// location must be inside the folder.
TEST_F(MeetingLibrary, ExistingRecordingsMustReallyLieInTheFolder) {
  const fs::path d = dir();
  // HOME must be set. This file lies outside what SetUp clears, so it may survive from an earlier
  // run; put() simply overwrites it.
  const fs::path outside = fs::path(getenv("HOME")) / "elsewhere.wav";
  put(outside, "RIFF");
  fs::create_symlink(outside, d / (ID + ".wav"));
  auto r = config::validate_meeting_wav_path((d / (ID + ".wav")).string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Audio path resolves outside the meetings directory");

  // a link to nowhere cannot be resolved: the system's text
  fs::create_symlink(d / "gone.wav", d / ("mix-" + ID + ".wav"));
  // Differs from a plain missing file, which passes: the link itself exists, so it gets resolved,
  // and that fails.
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
  // Valid JSON that is not an array, cut-off JSON and an empty file all count as no meetings, not
  // as an error.
  for (std::string_view broken : {R"({"meeting_id":"x"})", "[{", ""}) {
    put(index, broken);
    EXPECT_EQ(*config::get_meetings(), ojson::array()) << broken;
  }
  put(index, R"([{"meeting_id":"b","zeta":1,"alpha":2},{"title":"no id"}])");
  auto listed = config::get_meetings();
  ASSERT_TRUE(listed);
  // Comparing the dumped text pins the key order too: "zeta" must stay ahead of "alpha", which a
  // sorting JSON type would swap. The entry without an id is kept.
  EXPECT_EQ(listed->dump(), R"([{"meeting_id":"b","zeta":1,"alpha":2},{"title":"no id"}])");
}

TEST_F(MeetingLibrary, OneMeetingIsAnsweredAsStored) {
  auto r = config::get_meeting("  " + ID);
  ASSERT_FALSE(r);
  // The message carries the trimmed id, without the two leading blanks.
  EXPECT_EQ(r.error(), "Meeting not found: " + ID);

  put(dir() / (ID + ".json"), R"({"title":"T","extra":[1]})");
  r = config::get_meeting(ID);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"title":"T","extra":[1]})");

  put(dir() / (ID + ".json"), R"({"title":)");
  r = config::get_meeting(ID);
  ASSERT_FALSE(r);
  // rfind(text, 0) == 0 tests for a prefix, so the rest of the parser's message, such as the
  // column, may vary.
  EXPECT_EQ(r.error().rfind("Failed to parse meeting: EOF while parsing a value at line 1", 0), 0u) << r.error();
  EXPECT_EQ(config::get_meeting("x").error(), "Invalid meeting ID");
}

TEST_F(MeetingLibrary, RenameChangesRecordIndexAndMarkdownTitleOnOneLine) {
  const fs::path d = dir();
  // Each raw string ends at )" so the quote just before it belongs to the JSON and opens the id's
  // value.
  put(d / (ID + ".json"), R"({"meeting_id":")" + ID + R"(","title":"Old","keep":true})");
  put(d / "index.json", R"([{"meeting_id":")" + OTHER + R"(","title":"Other"},{"meeting_id":")" + ID +
                            R"(","title":"Old"},{"title":"no id"}])");
  put(d / (ID + ".md"), "# Old\n\n**Date:** x  \nrest\n");

  ASSERT_TRUE(config::rename_meeting(ID, "Plan\r\nfor Q3\nnow"));
  // the record keeps the text as sent; the Markdown's title line stays one line
  auto record = json_read::parse_ordered_json(slurp(d / (ID + ".json")));
  EXPECT_EQ(record->dump(), R"({"meeting_id":")" + ID + R"(","title":"Plan\r\nfor Q3\nnow","keep":true})");
  // "\r\n" gives one space, not two, and everything below the title line stays byte for byte,
  // including the two blanks after "x".
  EXPECT_EQ(slurp(d / (ID + ".md")), "# Plan for Q3 now\n\n**Date:** x  \nrest\n");
  auto index = json_read::parse_ordered_json(slurp(d / "index.json"));
  EXPECT_EQ((*index)[0]["title"], "Other");
  EXPECT_EQ((*index)[1]["title"], "Plan\r\nfor Q3\nnow");
  // Asked with contains(), since indexing a missing key on a non-const object would insert it.
  // Renaming must not give this entry an id.
  EXPECT_FALSE((*index)[2].contains("meeting_id"));
  // written in the pretty file form
  EXPECT_EQ(slurp(d / "index.json"), index->dump(2));
}

// A missing record is no error, and renaming must not create one.
TEST_F(MeetingLibrary, RenameWithoutARecordStillRenamesIndexAndMarkdown) {
  const fs::path d = dir();
  put(d / "index.json", R"([{"meeting_id":")" + ID + R"(","title":"Old"}])");
  put(d / (ID + ".md"), "# Old");  // no line break at all
  ASSERT_TRUE(config::rename_meeting(ID, "New"));
  EXPECT_FALSE(fs::exists(d / (ID + ".json")));
  // The title line is written with its line break even where the old file had none.
  EXPECT_EQ(slurp(d / (ID + ".md")), "# New\n");
  EXPECT_EQ((*json_read::parse_ordered_json(slurp(d / "index.json")))[0]["title"], "New");
}

// A record that is not an object has no place for a title, so renaming fails and its bytes stay as
// they were.
TEST_F(MeetingLibrary, RenameRefusesWhatItCannotTitleAndLeavesAnUnreadableIndexAlone) {
  const fs::path d = dir();
  put(d / (ID + ".json"), "[1,2]");
  auto r = config::rename_meeting(ID, "New");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Failed to parse meeting: ", 0), 0u);
  EXPECT_EQ(slurp(d / (ID + ".json")), "[1,2]");

  put(d / (ID + ".json"), "{\"title\":");
  r = config::rename_meeting(ID, "New");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Failed to parse meeting: EOF", 0), 0u) << r.error();

  // The broken record has to go first, or renaming would stop at it and never reach the index.
  fs::remove(d / (ID + ".json"));
  put(d / "index.json", "[{broken");
  ASSERT_TRUE(config::rename_meeting(ID, "New"));
  // Renaming still succeeds, but the index is not rewritten: replacing it with a fresh one would
  // lose whatever entries could still be rescued by hand.
  EXPECT_EQ(slurp(d / "index.json"), "[{broken");
  ASSERT_TRUE(config::delete_meeting(ID));
  EXPECT_EQ(slurp(d / "index.json"), "[{broken");
}

// The index holds ID twice and both entries must go, while the entry without an id stays. The
// records contain just "x", so deleting must not depend on parsing them.
TEST_F(MeetingLibrary, DeleteRemovesTheMeetingsFilesAndEntryOnly) {
  const fs::path d = dir();
  for (const auto& name : {ID + ".json", ID + ".md", ID + ".wav", "candidate-" + ID + ".wav", "mix-" + ID + ".wav",
                           OTHER + ".json"}) {
    put(d / name, "x");
  }
  put(d / "index.json", R"([{"meeting_id":")" + OTHER + R"("},{"meeting_id":")" + ID + R"("},{"title":"t"},)" +
                            R"({"meeting_id":")" + ID + R"("}])");
  ASSERT_TRUE(config::delete_meeting(" " + ID));
  for (const auto& name : {ID + ".json", ID + ".md", ID + ".wav"}) EXPECT_FALSE(fs::exists(d / name)) << name;
  // the tracks the screen cleans up itself, and other meetings, stay
  for (const auto& name : {"candidate-" + ID + ".wav", "mix-" + ID + ".wav", OTHER + ".json"})
    EXPECT_TRUE(fs::exists(d / name)) << name;
  EXPECT_EQ(json_read::parse_ordered_json(slurp(d / "index.json"))->dump(),
            R"([{"meeting_id":")" + OTHER + R"("},{"title":"t"}])");
  // gone already: still a success, twice over
  EXPECT_TRUE(config::delete_meeting(ID));
  EXPECT_TRUE(config::delete_meeting(ID));
  EXPECT_EQ(config::delete_meeting("nope").error(), "Invalid meeting ID");
}

// The memory backend must be in place before the first call, so that opening is recorded there for
// the test to inspect.
TEST_F(MeetingLibrary, OpeningTheMarkdownNeedsTheFile) {
  auto& mem = os::install_memory_backend();
  auto r = config::open_meeting_file(ID);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Markdown file not found for meeting: " + ID);
  put(dir() / (ID + ".md"), "# T\n");
  ASSERT_TRUE(config::open_meeting_file(ID));
  // Exactly one also shows that the refused call above opened nothing.
  ASSERT_EQ(mem.opener.opened().size(), 1u);
  EXPECT_NE(mem.opener.opened()[0].find(ID + ".md"), std::string::npos);
}

// Each line break becomes one space, with "\r\n" counted as a single break. Runs are not merged
// and ends are not trimmed: "a\n\nb\n" gives "a", two spaces, "b", one space.
TEST_F(MeetingLibrary, OneLineTitles) {
  const std::pair<const char*, const char*> cases[] = {
      {"plain", "plain"}, {"a\nb", "a b"}, {"a\r\nb", "a b"}, {"a\rb", "a b"}, {"a\n\nb\n", "a  b "}, {"", ""}};
  for (auto [in, want] : cases) EXPECT_EQ(config::one_line_title(in), want) << in;
}

}  // namespace
