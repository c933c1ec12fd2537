// The debug log: line format, the file's rotations and permissions, on a real temporary folder.

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "core/debug_log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_bytes(const fs::path& p, size_t n, char fill = 'a') {
  std::ofstream(p, std::ios::binary) << std::string(n, fill);
}

class LogFolder : public ::testing::Test {
 protected:
  void SetUp() override {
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
  tm.tm_isdst = -1;
  auto t = system_clock::from_time_t(std::mktime(&tm)) + microseconds(123999);
  EXPECT_EQ(debug_log::format_line(t, "[x] hello"), "[2026-12-12 21:07:55.123] [x] hello\n");
  EXPECT_EQ(debug_log::format_line(t, ""), "[2026-12-12 21:07:55.123] \n");
  EXPECT_EQ(debug_log::format_line(system_clock::from_time_t(std::mktime(&tm)), "m"), "[2026-12-12 21:07:55.000] m\n");
}

TEST(DebugLogLine, ControlCharactersAreEscaped) {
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

// A line, its line feed included, is at most 64 KB. A longer message is cut at a character's start and
// marked with the number of its bytes left out, so the line stays valid UTF-8 and says that it was cut.
constexpr std::size_t LINE_CAP = 64 * 1024;
constexpr std::size_t STAMP = 26;  // "[YYYY-MM-DD HH:MM:SS.mmm] "

// The line's message as written, and the bytes the marker says were left out (0: no marker).
std::pair<std::string, std::size_t> read_cut(const std::string& line) {
  constexpr std::string_view marker = " … [cut: ", tail = " bytes]";
  std::string body = line.substr(STAMP, line.size() - STAMP - 1);
  const auto at = body.rfind(marker);
  if (at == std::string::npos || !body.ends_with(tail)) return {body, 0};
  const auto digits = body.substr(at + marker.size(), body.size() - tail.size() - at - marker.size());
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return {body, 0};
  return {body.substr(0, at), std::stoul(digits)};
}

TEST(DebugLogLine, ALineOverTheCapIsCutAtACharacterAndMarked) {
  const std::size_t room = LINE_CAP - STAMP - 1;  // the most a message keeps whole
  auto repeat = [](std::string_view unit, std::size_t bytes, std::string_view lead = "") {
    std::string s(lead);
    while (s.size() < bytes) s += unit;
    return s;
  };
  struct Case {
    std::string name, message;
    bool cut;
  };
  std::vector<Case> cases = {
      {"short", "[x] hello", false},
      {"exactly the room", std::string(room, 'a'), false},
      {"one byte over", std::string(room + 1, 'a'), true},
      {"megabytes of speaker numbers", repeat("\"speaker\":12,", 4'000'000, "[deepgram] "), true},
  };
  // every place a cut can fall in a two-, three- and four-byte character
  for (std::string_view unit : {"é", "€", "😀"})
    for (std::size_t lead = 0; lead < 4; ++lead)
      cases.push_back({fmt::format("{} after {} bytes", unit, lead), repeat(unit, 3 * room, std::string(lead, 'a')), true});

  const auto t = std::chrono::system_clock::now();
  for (const auto& c : cases) {
    const std::string line = debug_log::format_line(t, c.message);
    EXPECT_LE(line.size(), LINE_CAP) << c.name;
    ASSERT_TRUE(line.ends_with('\n')) << c.name;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << c.name;
    EXPECT_TRUE(text::valid_utf8(line)) << c.name;
    const auto [kept, left_out] = read_cut(line);
    if (!c.cut) {
      EXPECT_EQ(kept, c.message) << c.name;
      EXPECT_EQ(left_out, 0u) << c.name;
      continue;
    }
    EXPECT_TRUE(c.message.starts_with(kept)) << c.name;
    EXPECT_EQ(kept.size() + left_out, c.message.size()) << c.name;
    EXPECT_GE(kept.size(), room - 40) << c.name << ": cut far more than the marker needs";
  }
}

TEST(DebugLog, ALongMessageIsCutOnStandardErrorAndInTheFile) {
  const std::string message = "[test] " + std::string(200'000, 'w');
  // standard error into a file of the test's while the line is written
  const auto err_path = fs::path(std::getenv("HOME")) / "stderr.txt";
  const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(err, 0);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(err, STDERR_FILENO);
  const auto log_path = *paths::app_folder() / "debug.log";
  const std::uintmax_t start = fs::exists(log_path) ? fs::file_size(log_path) : 0;
  debug_log::log(message);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(err);

  const std::string in_file = read(log_path).substr(start);
  for (const auto& [where, line] : {std::pair{"stderr", read(err_path)}, std::pair{"debug.log", in_file}}) {
    EXPECT_LE(line.size(), LINE_CAP) << where;
    ASSERT_GT(line.size(), STAMP) << where;
    const auto [kept, left_out] = read_cut(line);
    EXPECT_TRUE(message.starts_with(kept)) << where;
    EXPECT_EQ(kept.size() + left_out, message.size()) << where;
  }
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
  EXPECT_TRUE(old.ends_with("akept\n"));
  EXPECT_EQ(fs::file_size(file()), 0u);

  write_bytes(prev(), 10, 'o');  // an older generation is replaced
  write_bytes(file(), debug_log::ROTATE_BYTES + 1, 'b');
  { debug_log::File(file()).append("fresh\n"); }
  EXPECT_EQ(read(file()), "fresh\n");
  EXPECT_EQ(fs::file_size(prev()), debug_log::ROTATE_BYTES + 1);
  EXPECT_EQ(read(prev()).front(), 'b');
}

TEST_F(LogFolder, RotatesOnceTheFilePassesTheLimitWhileRunning) {
  fs::create_directories(dir);
  write_bytes(file(), debug_log::ROTATE_BYTES - 10);
  debug_log::File f(file());
  f.append("123456789\n");  // exactly at the limit: kept
  EXPECT_FALSE(fs::exists(prev()));
  f.append("x\n");  // past it: this line ends the old generation
  EXPECT_EQ(fs::file_size(prev()), debug_log::ROTATE_BYTES + 2);
  EXPECT_EQ(fs::file_size(file()), 0u);
  f.append("next\n");
  EXPECT_EQ(read(file()), "next\n");
  // the descriptor a crash line would use is the new file's
  struct stat by_fd {}, by_name {};
  ASSERT_EQ(::fstat(f.current_fd(), &by_fd), 0);
  ASSERT_EQ(::stat(file().c_str(), &by_name), 0);
  EXPECT_EQ(by_fd.st_ino, by_name.st_ino);
}

TEST_F(LogFolder, AnUnopenableFileIsIgnored) {
  fs::create_directories(file());  // a folder where the file should be
  debug_log::File f(file());
  EXPECT_FALSE(f.is_open());
  f.append("lost\n");  // must not crash or throw
}

TEST_F(LogFolder, LinesFromManyThreadsNeverInterleave) {
  {
    debug_log::File f(file());
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&f, t] {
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
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[test\] first line\n)")));
  EXPECT_EQ(path.parent_path().filename(), "Zandorvine");
}

// --- the crash line ------------------------------------------------------------------------------------
// Each case is a child process (a death test) that installs the handler and then dies of one fatal signal,
// caused the way it happens in a program where the sanitizers let it happen.

void segv() { *reinterpret_cast<volatile int*>(std::uintptr_t{16}) = 1; }

void bus() {
  // a page mapped past the end of an empty file
  char name[] = "/tmp/zdv-bus-XXXXXX";
  const int fd = ::mkstemp(name);
  ::unlink(name);
  auto* page = static_cast<volatile char*>(::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
  (void)page[0];
}

void ill() { __builtin_trap(); }

// a real division by zero is reported (and ended) by the undefined-behaviour sanitizer before it traps
void fpe() { ::raise(SIGFPE); }

void abrt() { std::abort(); }

// the breakpoint instruction WebKit's allocator ends the process with when its heap is corrupt
void trap() {
#if defined(__x86_64__) || defined(__i386__)
  __asm__ volatile("int3");
#else
  ::raise(SIGTRAP);
#endif
}

// a system call the kernel does not know, where a seccomp filter answers with SIGSYS
void sys() { ::raise(SIGSYS); }

void segv_in_a_named_thread() {
  std::thread t([] {
    ::pthread_setname_np(::pthread_self(), "zdv-worker");
    segv();
  });
  t.join();
}

struct Crash {
  const char* what;
  int sig;
  const char* name;
  void (*cause)();
  const char* detail;  // what the line says between the signal's name and the thread
  const char* thread;  // the thread's name in the line (nullptr: this program's name, as the main thread's)
};

// Whether something (the address sanitizer, in the sanitizer build) handles the signal before us.
bool handled_before(int sig) {
  struct sigaction now {};
  ::sigaction(sig, nullptr, &now);
  return (now.sa_flags & SA_SIGINFO) ? now.sa_sigaction != nullptr
                                     : now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN;
}

TEST(CrashLine, EachFatalSignalLeavesOneLineWithItsBacktraceThenEndsAsBefore) {
  GTEST_FLAG_SET(death_test_style, "fast");  // a fork: the child writes to this process's debug.log
  const std::vector<Crash> cases = {
      {"a bad address", SIGSEGV, "SIGSEGV", segv, " at address 0x10", nullptr},
      {"a page past the end of its file", SIGBUS, "SIGBUS", bus, " at address 0x", nullptr},
      {"a trap instruction", SIGILL, "SIGILL", ill, " at address 0x", nullptr},
      {"a raised SIGFPE", SIGFPE, "SIGFPE", fpe, "", nullptr},
      {"abort()", SIGABRT, "SIGABRT", abrt, "", nullptr},
      {"a breakpoint instruction", SIGTRAP, "SIGTRAP", trap, " at address 0x", nullptr},
      {"a raised SIGSYS", SIGSYS, "SIGSYS", sys, "", nullptr},
      {"another thread", SIGSEGV, "SIGSEGV", segv_in_a_named_thread, " at address 0x10", "zdv-worker"},
  };
  debug_log::log("[test] before the crashes");  // the process's log is open, as in the program
  const auto log_path = *paths::app_folder() / "debug.log";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool chained = handled_before(c.sig);
    // the line first; then, where a sanitizer handled the signal before us, its own report follows
    const std::string program = program_invocation_short_name;
    std::string pattern = std::string("\\[crash\\] ") + c.name + c.detail + "[0-9a-f]* in thread [0-9]+ \\(" +
                          (c.thread ? c.thread : program.substr(0, 15)) +
                          "\\); backtrace: [^|]+ \\| ";
#if defined(__SANITIZE_ADDRESS__)
    if (chained) pattern += ".*AddressSanitizer";
#endif
    const auto before = debug_log::format_line(std::chrono::system_clock::now(), "").substr(0, 17);
    EXPECT_EXIT(
        {
          debug_log::install_crash_handler();
          c.cause();
        },
        [&](int status) {
          // the default action ends the process by the signal; a sanitizer's handler exits with its code
          return chained ? (WIFEXITED(status) && WEXITSTATUS(status) != 0) || (WIFSIGNALED(status) && WTERMSIG(status) == c.sig)
                         : WIFSIGNALED(status) && WTERMSIG(status) == c.sig;
        },
        pattern);
    const auto after = debug_log::format_line(std::chrono::system_clock::now(), "").substr(0, 17);

    // the last crash line of debug.log is this one, a whole line with the log's time stamp
    const auto text = read(log_path);
    const auto at = text.rfind("] [crash] ");
    ASSERT_NE(at, std::string::npos) << text;
    const auto begin = text.rfind('\n', at) + 1;
    const auto line = text.substr(begin, text.find('\n', at) - begin);
    EXPECT_TRUE(line.starts_with(before) || line.starts_with(after)) << line << " (between " << before << " and " << after << ")";
    EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[crash\] )"))) << line;
    EXPECT_NE(line.find(std::string("[crash] ") + c.name), std::string::npos) << line;
    // a short backtrace: several frames, module and place each, this program's among them
    const auto frames = std::count(line.begin(), line.end(), '|') + 1;
    EXPECT_GE(frames, 3) << line;
    EXPECT_LE(frames, 16) << line;
    EXPECT_NE(line.find(program + "("), std::string::npos) << line;
    if (c.sig != SIGABRT && c.sig != SIGFPE && c.sig != SIGSYS) {
      EXPECT_NE(line.find("; backtrace: " + program + "("), std::string::npos) << "the first frame is the one that faulted: " << line;
    }
    EXPECT_EQ(line.find('/'), std::string::npos) << "frames name files, not paths: " << line;
    EXPECT_TRUE(text.ends_with('\n'));
  }
}

}  // namespace
