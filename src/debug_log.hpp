#pragma once
// The one diagnostic channel: every line goes to standard error and is appended to debug.log in the
// application folder. Never pass a token, password or other secret here (a length at most).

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

// "[YYYY-MM-DD HH:MM:SS.mmm] message\n" in local time; milliseconds truncated.
std::string format_line(std::chrono::system_clock::time_point when, std::string_view message);

// Control characters as visible escapes: \n, \r, \t, else \xHH.
std::string escape_controls(std::string_view text);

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

 private:
  void open_rotating();

  std::mutex mu_;
  std::filesystem::path path_;
  int fd_ = -1;
  std::uintmax_t size_ = 0;
};

}  // namespace debug_log
