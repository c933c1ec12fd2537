/*
 * Gives tests folders whose file system refuses writes, by mounting over them as root. Both mount
 * functions first go through private_mounts(), so a mount is not made unless the thread has its
 * own namespace. fill_up() then uses up the space of such a folder. Failures come back as text
 * built from errno.
 */
#include "support/mounts.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

namespace testing_support {

namespace {

std::string why(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

}  // namespace

std::expected<void, std::string> private_mounts() {
  // Kept for each thread because unshare moves only the calling thread into the new namespace.
  thread_local bool done = false;
  if (done) return {};
  if (::unshare(CLONE_NEWNS) != 0) return std::unexpected(why("cannot make a mount namespace of our own"));
  // what is mounted here from now on is not propagated back to the machine's namespace
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::unexpected(why("cannot make the mounts private"));
  done = true;
  return {};
}

std::expected<void, std::string> mount_read_only(const std::filesystem::path& dir) {
  if (auto ok = private_mounts(); !ok) return ok;
  if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) return std::unexpected(why("cannot bind-mount"));
  // The first bind mount ignores the read-only flag, so a second call has to remount it.
  if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    // The text is built before the clean-up call, which may change errno.
    auto e = why("cannot remount read-only");
    ::umount2(dir.c_str(), MNT_DETACH);
    return std::unexpected(e);
  }
  return {};
}

std::expected<void, std::string> mount_small_tmpfs(const std::filesystem::path& dir, std::uint64_t bytes) {
  if (auto ok = private_mounts(); !ok) return ok;
  const std::string options = fmt::format("size={},mode=0700", bytes);
  if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
    return std::unexpected(why("cannot mount a tmpfs"));
  return {};
}

void unmount(const std::filesystem::path& dir) { ::umount2(dir.c_str(), MNT_DETACH); }

std::expected<std::uint64_t, std::string> fill_up(const std::filesystem::path& dir, std::uint64_t leave) {
  const auto filler = dir / "filler";
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(why("cannot create the filler"));
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::string block(static_cast<std::size_t>(page), 'f');
  off_t size = 0;
  for (;;) {
    const ssize_t n = ::write(fd, block.data(), block.size());
    if (n > 0) {
      size += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != ENOSPC) {
      auto e = why("cannot fill");
      ::close(fd);
      return std::unexpected(e);
    }
    break;
  }
  // Rounds up to whole pages: with 4096-byte pages, a `leave` of 5000 gives 9095 / 4096 = 2 pages,
  // so 8192 bytes.
  const off_t give_back = static_cast<off_t>((leave + page - 1) / page * page);
  // A filler smaller than the amount to give back is cut to nothing, not to a negative size.
  if (::ftruncate(fd, size > give_back ? size - give_back : 0) != 0) {
    auto e = why("cannot give space back");
    ::close(fd);
    return std::unexpected(e);
  }
  ::close(fd);
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return std::unexpected(why("statvfs"));
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

}  // namespace testing_support
