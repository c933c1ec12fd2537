#include "core/paths.hpp"

#include <fcntl.h>
#include <signal.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <ctime>
#include <random>
#include <set>
#include <vector>

#include <fmt/format.h>

namespace paths {

namespace fs = std::filesystem;

std::optional<fs::path> app_folder() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
    return fs::path(xdg) / "Zandorvine";
  }
  if (const char* home = std::getenv("HOME"); home && home[0] != '\0') {
    return fs::path(home) / ".local" / "share" / "Zandorvine";
  }
  return std::nullopt;
}

std::expected<void, std::string> ensure_private_dir(const fs::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (auto parent = dir.parent_path(); !parent.empty() && parent != dir) {
    if (auto r = ensure_private_dir(parent); !r) return r;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(fmt::format("cannot create folder {}: {}", dir.string(), std::strerror(errno)));
  }
  return {};
}

std::expected<void, std::string> ensure_private_tree(const fs::path& dir) {
  if (auto r = ensure_private_dir(dir); !r || dir.empty()) return r;
  auto tighten = [](const fs::path& p, fs::file_status st) -> std::expected<void, std::string> {
    const auto mode = fs::is_directory(st) ? fs::perms(0700) : fs::perms(0600);
    if (!fs::is_directory(st) && !fs::is_regular_file(st)) return {};  // links, sockets: as they are
    if ((st.permissions() & fs::perms::mask) == mode) return {};
    // no link is followed, not even one put in the entry's place since it was listed
    if (::fchmodat(AT_FDCWD, p.c_str(), static_cast<mode_t>(mode), AT_SYMLINK_NOFOLLOW) != 0)
      return std::unexpected(fmt::format("cannot make {} private: {}", p.string(), std::strerror(errno)));
    return {};
  };
  std::error_code ec;
  if (auto r = tighten(dir, fs::symlink_status(dir, ec)); !r) return r;
  // one entry that cannot be changed (another user's file) leaves the rest to be closed all the same
  std::expected<void, std::string> first_failure;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (auto r = tighten(it->path(), it->symlink_status(ec)); !r && first_failure) first_failure = r;
  }
  if (ec) return std::unexpected(fmt::format("cannot make {} private: {}", dir.string(), ec.message()));
  return first_failure;
}

namespace {

// The mask the user started us with, once restrict_umask() has replaced it; -1 before.
std::atomic<int> USER_UMASK{-1};
std::mutex UMASK_MU;

}  // namespace

void restrict_umask() {
  const mode_t old = ::umask(077);
  int expected = -1;
  USER_UMASK.compare_exchange_strong(expected, static_cast<int>(old));
}

void apply_user_umask() {
  if (const int m = USER_UMASK.load(); m >= 0) ::umask(static_cast<mode_t>(m));
}

// The mask belongs to the whole process: holders take turns, and 077 is back as soon as the program has
// been started.
UserUmask::UserUmask() : lock_(UMASK_MU) { apply_user_umask(); }
UserUmask::~UserUmask() {
  if (USER_UMASK.load() >= 0) ::umask(077);
}

namespace {

std::int64_t coarse_real_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::atomic<FileClock> FILE_CLOCK{nullptr};

// The clock is read before the stat: a change after the reading is stamped no earlier than it.
FileIdentity identity(const struct stat& st, std::int64_t clock_before) {
  FileIdentity id;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.inode = static_cast<std::uint64_t>(st.st_ino);
  id.size = static_cast<std::int64_t>(st.st_size);
  id.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  id.settled = id.mtime_ns < clock_before;
  return id;
}

std::int64_t file_clock() {
  const FileClock c = FILE_CLOCK.load();
  return c ? c() : coarse_real_time();
}

}  // namespace

void set_file_clock(FileClock clock) { FILE_CLOCK.store(clock); }

std::optional<FileIdentity> file_identity(int fd) {
  const std::int64_t now = file_clock();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return identity(st, now);
}

std::optional<FileIdentity> file_identity(const fs::path& path) {
  const std::int64_t now = file_clock();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return identity(st, now);
}

bool name_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

std::string random_uuid() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const std::uint64_t hi = rng(), lo = rng();
  std::uint8_t b[16];
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<std::uint8_t>(hi >> (56 - 8 * i));
    b[8 + i] = static_cast<std::uint8_t>(lo >> (56 - 8 * i));
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // the RFC 4122 variant
  std::string out;
  out.reserve(36);
  static constexpr char hex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0x0f]);
  }
  return out;
}

namespace {

// Longer than any whole-file write of ours takes, even of a large settings file on a slow disk.
constexpr std::int64_t STALE_TEMPORARY_NS = 15LL * 60 * 1'000'000'000;

// The process id in "<name>.<pid>.<16 hex digits>.tmp", or 0 when the name is not of that form.
pid_t temporary_writer(std::string_view name) {
  if (!name.ends_with(".tmp")) return 0;
  name.remove_suffix(4);
  if (name.size() < 17 || name[name.size() - 17] != '.') return 0;
  for (char c : name.substr(name.size() - 16))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return 0;
  name.remove_suffix(17);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size() || name.size() - dot > 11) return 0;
  std::int64_t pid = 0;
  for (char c : name.substr(dot + 1)) {
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + (c - '0');
  }
  return pid > 0 && pid <= 0x7fffffff ? static_cast<pid_t>(pid) : 0;
}

bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

std::mutex SWEPT_MU;
std::set<std::string> SWEPT;  // folders write_file_atomic has swept in this process
std::set<std::string> WRITING;  // this process's temporaries being written now (a pid may be reused)

struct Writing {
  std::string name;
  explicit Writing(std::string n) : name(std::move(n)) {
    std::lock_guard lock(SWEPT_MU);
    WRITING.insert(name);
  }
  ~Writing() {
    std::lock_guard lock(SWEPT_MU);
    WRITING.erase(name);
  }
  Writing(const Writing&) = delete;
  Writing& operator=(const Writing&) = delete;
};

}  // namespace

int remove_stale_temporaries(const fs::path& dir) {
  int removed = 0;
  const std::int64_t now = file_clock();
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const pid_t writer = temporary_writer(it->path().filename().native());
    if (writer == 0) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    if (now - mtime < STALE_TEMPORARY_NS) continue;
    if (writer == ::getpid()) {
      std::lock_guard lock(SWEPT_MU);
      if (WRITING.contains(it->path().native())) continue;
    } else if (process_alive(writer)) {
      continue;
    }
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

std::expected<std::string, std::string> read_file(const fs::path& file) {
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  std::string out;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  const int error = std::ferror(f) ? errno : 0;
  std::fclose(f);
  if (error != 0) return std::unexpected(std::error_code(error, std::generic_category()).message());
  return out;
}

std::expected<void, std::string> write_file_atomic(const fs::path& file, std::string_view bytes,
                                                   FileIdentity* written) {
  return write_file_atomic(file, std::span<const std::string_view>(&bytes, 1), written);
}

std::expected<void, std::string> write_file_atomic(const fs::path& file, std::span<const std::string_view> pieces,
                                                   FileIdentity* written) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // A forked child draws the same numbers as its parent, and a writer killed before its rename leaves
  // its temporary file behind: the process id goes into the name, and a name taken is drawn again.
  fs::path tmp;
  int fd = -1;
  std::optional<Writing> writing;  // named before it exists: a sweep never takes it for a killed writer's
  for (int attempt = 0; fd < 0 && attempt < 8; ++attempt) {
    tmp = file;
    tmp += fmt::format(".{}.{:016x}.tmp", ::getpid(), rng());
    writing.reset();
    writing.emplace(tmp.native());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    return std::unexpected(fmt::format("cannot create {}: {}", tmp.string(), std::strerror(errno)));
  }
  auto fail = [&](std::string_view what) -> std::expected<void, std::string> {
    auto err = fmt::format("cannot {} {}: {}", what, tmp.string(), std::strerror(errno));
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  };
  // At most IOV_MAX pieces a call; a short write goes on from where it stopped.
  std::vector<iovec> left;
  for (auto piece : pieces) {
    if (!piece.empty()) left.push_back({const_cast<char*>(piece.data()), piece.size()});
  }
  for (std::size_t first = 0; first < left.size();) {
    const int count = static_cast<int>(std::min<std::size_t>(left.size() - first, IOV_MAX));
    ssize_t n = ::writev(fd, &left[first], count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    for (auto done = static_cast<std::size_t>(n); done > 0;) {
      iovec& v = left[first];
      const std::size_t step = std::min(done, v.iov_len);
      v.iov_base = static_cast<char*>(v.iov_base) + step;
      v.iov_len -= step;
      done -= step;
      if (v.iov_len == 0) ++first;
    }
  }
  if (::fsync(fd) != 0) return fail("flush");
  // Taken before the rename: until then no one else changes this file.
  if (written) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail("stat");
    *written = identity(st, file_clock());
  }
  if (::close(fd) != 0) {
    auto err = fmt::format("cannot close {}: {}", tmp.string(), std::strerror(errno));
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    auto err = fmt::format("cannot replace {}: {}", file.string(), std::strerror(errno));
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  // What a killed writer left here goes once the folder is written again.
  bool first = false;
  {
    std::lock_guard lock(SWEPT_MU);
    first = SWEPT.insert(file.parent_path().native()).second;
  }
  if (first) remove_stale_temporaries(file.parent_path().empty() ? fs::path(".") : file.parent_path());
  return {};
}

}  // namespace paths
