#pragma once
// The one diagnostic channel: every line goes to standard error and is appended to debug.log in the
// application folder. Never pass a token, password or other secret here (a length at most).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace debug_log {

inline constexpr std::uintmax_t ROTATE_BYTES = 1048576;

void log(std::string_view message);

// Body of the command frontend_log: one "[frontend] " line per call; the page's CR, LF and other control
// characters are written escaped so a page cannot forge or split lines.
void frontend_log(std::string_view message);

// "[YYYY-MM-DD HH:MM:SS.mmm] message\n" in local time; milliseconds truncated. A line is at most 64 KB, its
// line feed included: a longer message is cut at the start of a character and ends " … [cut: N bytes]".
std::string format_line(std::chrono::system_clock::time_point when, std::string_view message);

// Control characters as visible escapes: \n, \r, \t, else \xHH.
std::string escape_controls(std::string_view text);

// On a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS) writes one "[crash]" line to standard error
// and debug.log: the signal, the fault's address, the thread, and a short backtrace (module and offset
// per frame). A handler that was there before ours (the sanitizers' in their builds) then runs as before;
// else the signal's default action ends the process (a core dump where they are on). Only async-signal-
// safe calls run in the handler: the log's descriptor, a pipe, the backtrace's library and an alternate
// stack for the calling thread are all made here. Call once, early, on the main thread; later calls do
// nothing.
void install_crash_handler();

// debug.log and its one older generation debug.prev.log. Opening moves a file larger than ROTATE_BYTES
// aside; appending does the same once the file passes ROTATE_BYTES, so one run cannot grow it without
// bound. Files are private (0600). Every failure is swallowed: logging never fails its caller.
class File {
 public:
  explicit File(std::filesystem::path path);
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  void append(std::string_view line);
  bool is_open() const;
  // The descriptor a line goes to now (-1: none), readable without the lock, for the crash handler.
  int current_fd() const { return published_fd_.load(std::memory_order_acquire); }

 private:
  void open_rotating();

  std::mutex mu_;
  std::filesystem::path path_;
  int fd_ = -1;
  std::atomic<int> published_fd_{-1};
  std::uintmax_t size_ = 0;
};

}  // namespace debug_log
