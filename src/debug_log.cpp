/*
 * Stamps each message once and sends the same line to standard error and then to a log file that
 * is opened on first use. The file's descriptor and running size are shared by all logging threads
 * and change under its mutex once it is constructed. When the size passes the limit, the append
 * that crossed it also moves the file aside and opens a new one.
 */
#include "debug_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <memory>

#include <fmt/format.h>

#include "paths.hpp"

namespace debug_log {

namespace fs = std::filesystem;

std::string format_line(std::chrono::system_clock::time_point when, std::string_view message) {
  using namespace std::chrono;
  auto since = when.time_since_epoch();
  // floor, not a cast, keeps the milliseconds in 0..999 before 1970 too: -0.5 s splits into second
  // -1 and 500 ms.
  auto secs = floor<seconds>(since);
  auto millis = duration_cast<milliseconds>(since - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  return fmt::format("[{}.{:03}] {}\n", stamp, millis, message);
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Unsigned, so bytes from 0x80 up, as in UTF-8 text, do not compare as negative and get escaped
  // as controls.
  for (unsigned char c : text) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

namespace {

// One write may take only part of the line, so the rest is retried; an interrupted call is
// repeated, and any other error drops what remains.
void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

File::File(fs::path path) : path_(std::move(path)) {
  (void)paths::ensure_private_dir(path_.parent_path());
  open_rotating();
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

bool File::is_open() const { return fd_ >= 0; }

void File::open_rotating() {
  std::error_code ec;
  auto size = fs::file_size(path_, ec);
  if (!ec && size > ROTATE_BYTES) {
    auto prev = path_.parent_path() / "debug.prev.log";
    // The rename replaces an earlier debug.prev.log, which keeps the older generations at one.
    fs::rename(path_, prev, ec);
  }
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  size_ = 0;
  if (fd_ >= 0) {
    struct stat st {};
    // An existing file is appended to, so counting starts from its present length.
    if (::fstat(fd_, &st) == 0) size_ = static_cast<std::uintmax_t>(st.st_size);
  }
}

void File::append(std::string_view line) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  write_all(fd_, line);
  size_ += line.size();
  if (size_ > ROTATE_BYTES) {
    ::close(fd_);
    // If reopening fails, the descriptor stays negative and later appends return at once.
    fd_ = -1;
    open_rotating();
  }
}

namespace {

File* log_file() {
  // Opened at the first line of the process and kept until exit; never destroyed, so threads that log
  // during static destruction still find it.
  static File* file = [] () -> File* {
    auto dir = paths::app_folder();
    // This null is kept as well: the folder is not looked up again, and lines go to standard error
    // only.
    if (!dir) return nullptr;
    return new File(*dir / "debug.log");
  }();
  return file;
}

}  // namespace

void log(std::string_view message) {
  auto line = format_line(std::chrono::system_clock::now(), message);
  write_all(STDERR_FILENO, line);
  if (auto* f = log_file()) f->append(line);
}

void frontend_log(std::string_view message) { log("[frontend] " + escape_controls(message)); }

}  // namespace debug_log
