// The debug log: line format, the file's rotations and permissions, on a real temporary folder.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "debug_log.hpp"
#include "paths.hpp"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces whatever the file held. The stream is a temporary, so it is closed and its bytes are
// written by the end of the statement.
void write_bytes(const fs::path& p, size_t n, char fill = 'a') {
  std::ofstream(p, std::ios::binary) << std::string(n, fill);
}

class LogFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test has a folder of its own, named after it. The folder is removed but not made again:
    // the log has to create it, and a test that needs a file beforehand creates the folder first.
    dir = fs::path(std::getenv("HOME")) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir);
  }
  fs::path dir;
  fs::path file() const { return dir / "debug.log"; }
  fs::path prev() const { return dir / "debug.prev.log"; }
};

TEST(DebugLogLine, HasTheLocalTimeWithTruncatedMilliseconds) {
  using namespace std::chrono;
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 12;
  tm.tm_hour = 21;
  tm.tm_min = 7;
  tm.tm_sec = 55;
  // Years count from 1900 and months from 0, so 11 is December. The -1 lets mktime() find out
  // whether daylight saving applies to that local time.
  tm.tm_isdst = -1;
  // 123999 microseconds are 123.999 ms: cutting gives .123, where rounding would give .124.
  auto t = system_clock::from_time_t(std::mktime(&tm)) + microseconds(123999);
  EXPECT_EQ(debug_log::format_line(t, "[x] hello"), "[2026-12-12 21:07:55.123] [x] hello\n");
  EXPECT_EQ(debug_log::format_line(t, ""), "[2026-12-12 21:07:55.123] \n");
  EXPECT_EQ(debug_log::format_line(system_clock::from_time_t(std::mktime(&tm)), "m"), "[2026-12-12 21:07:55.000] m\n");
}

TEST(DebugLogLine, ControlCharactersAreEscaped) {
  // Escaping keeps an entry on one line. Newline, return and tab have short forms, other control
  // characters become \x and two hex digits, and the bytes of UTF-8 letters pass unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text", "plain text"},
      {"a\nb", "a\\nb"},
      {"a\r\nb", "a\\r\\nb"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"esc\x1b[31m", "esc\\x1b[31m"},
      {"del\x7f", "del\\x7f"},
      {"ünïcode ✓", "ünïcode ✓"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(debug_log::escape_controls(in), out);
}

TEST_F(LogFolder, CreatesTheFolderAndAPrivateFile) {
  {
    debug_log::File f(file());
    ASSERT_TRUE(f.is_open());
    f.append("one\n");
    f.append("two\n");
  }
  EXPECT_EQ(read(file()), "one\ntwo\n");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask leaves out the file type bits. 0600 and 0700 give access to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(LogFolder, RotatesAtOpenOnlyWhenLargerThanOneMebibyte) {
  fs::create_directories(dir);
  write_bytes(file(), debug_log::ROTATE_BYTES);
  {
    debug_log::File f(file());
    EXPECT_FALSE(fs::exists(prev())) << "a file of exactly the limit is kept at open";
    f.append("kept\n");
  }
  // The line went into that file, which then passed the limit and moved aside.
  auto old = read(prev());
  EXPECT_EQ(old.size(), debug_log::ROTATE_BYTES + 5);
  // The last a of the old content stands before the line, so the line was appended and nothing was
  // overwritten.
  EXPECT_TRUE(old.ends_with("akept\n"));
  // The new file is there, empty, right after the rotation and does not wait for the next line.
  EXPECT_EQ(fs::file_size(file()), 0u);

  write_bytes(prev(), 10, 'o');  // an older generation is replaced
  // One byte over the limit is enough to rotate at open. The b file then takes the place of the o
  // file, so only one older generation is kept.
  write_bytes(file(), debug_log::ROTATE_BYTES + 1, 'b');
  { debug_log::File(file()).append("fresh\n"); }
  EXPECT_EQ(read(file()), "fresh\n");
  EXPECT_EQ(fs::file_size(prev()), debug_log::ROTATE_BYTES + 1);
  EXPECT_EQ(read(prev()).front(), 'b');
}

TEST_F(LogFolder, RotatesOnceTheFilePassesTheLimitWhileRunning) {
  fs::create_directories(dir);
  // This leaves room for 10 bytes, which the first line fills with its newline. The second line
  // adds 2, hence the old file of ROTATE_BYTES + 2.
  write_bytes(file(), debug_log::ROTATE_BYTES - 10);
  debug_log::File f(file());
  f.append("123456789\n");  // exactly at the limit: kept
  EXPECT_FALSE(fs::exists(prev()));
  f.append("x\n");  // past it: this line ends the old generation
  EXPECT_EQ(fs::file_size(prev()), debug_log::ROTATE_BYTES + 2);
  EXPECT_EQ(fs::file_size(file()), 0u);
  f.append("next\n");
  EXPECT_EQ(read(file()), "next\n");
}

TEST_F(LogFolder, AnUnopenableFileIsIgnored) {
  fs::create_directories(file());  // a folder where the file should be
  // The constructor does not report the failure by throwing; is_open() is where it shows.
  debug_log::File f(file());
  EXPECT_FALSE(f.is_open());
  f.append("lost\n");  // must not crash or throw
}

TEST_F(LogFolder, LinesFromManyThreadsNeverInterleave) {
  {
    debug_log::File f(file());
    // Declared after f, so the threads are joined before the file is closed.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&f, t] {
        // Each line repeats one letter, so a mixed line shows as a wrong length or a second
        // letter. The 1600 lines of 101 bytes make 161600 bytes, well under a mebibyte, so no
        // rotation moves a part of them away before the count.
        for (int i = 0; i < 200; ++i) f.append(std::string(100, static_cast<char>('a' + t)) + "\n");
      });
    }
  }
  std::ifstream in(file());
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    ASSERT_EQ(line.size(), 100u);
    ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos);
  }
  EXPECT_EQ(count, 1600);
}

TEST(DebugLog, TheProcessLogLivesInTheApplicationFolder) {
  debug_log::log("[test] first line");
  auto path = *paths::app_folder() / "debug.log";
  auto text = read(path);
  // Searched for rather than compared in full, because the process log may hold other lines too.
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[test\] first line\n)")));
  EXPECT_EQ(path.parent_path().filename(), "Zandorvine");
}

}  // namespace
