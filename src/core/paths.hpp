#pragma once
// The application folder and the private file-system helpers every module uses for user data.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace paths {

// "Zandorvine" inside the user's data folder: $XDG_DATA_HOME when it is an absolute path, else
// ~/.local/share. Empty when neither can be determined.
std::optional<std::filesystem::path> app_folder();

// A new random version-4 UUID in its 36-character lowercase hyphenated form (names of recordings).
std::string random_uuid();

// Creates the folder and its missing ancestors; the folders it creates are private (0700).
std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir);

// ensure_private_dir, and what the folder holds already is made private too: folders 0700, files 0600.
// Links are left as they are and never followed. For folders that libraries fill with modes of their
// own choosing (the web engine's data and cache) and that older versions left open.
std::expected<void, std::string> ensure_private_tree(const std::filesystem::path& dir);

// The program's file-creation mask is 077: whatever a library or the web engine's helper processes
// (which inherit it) create with their default modes is private as well. The user's own mask is kept
// for the programs we start: hold a UserUmask around starting one, or call apply_user_umask() in a
// child before it runs the program.
void restrict_umask();
void apply_user_umask();  // async-signal-safe: for a spawn's child setup
class UserUmask {
 public:
  UserUmask();
  ~UserUmask();
  UserUmask(const UserUmask&) = delete;
  UserUmask& operator=(const UserUmask&) = delete;

 private:
  std::unique_lock<std::mutex> lock_;
};

// What tells one content of a file from another without reading it: a rewrite in place changes the size
// or the modification time, a replacement the inode. File times are stamped from the system's coarse
// clock, so two rewrites within one of its ticks can leave the same time; an identity is `settled` when
// its time was already older than that clock when it was taken: no later change can then keep it.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool settled = false;
  bool same_content_as(const FileIdentity& o) const {
    return device == o.device && inode == o.inode && size == o.size && mtime_ns == o.mtime_ns;
  }
};
// The identity of an open file (fstat), or nothing when fstat fails.
std::optional<FileIdentity> file_identity(int fd);
// The identity of the file at `path` (stat, following links), or nothing when there is none.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);
// Whether the folder holds a name `path`, whatever it is (a link is not followed).
bool name_exists(const std::filesystem::path& path);
// The clock file times are stamped from, in nanoseconds since 1970; tests replace it (nullptr: the system's).
using FileClock = std::int64_t (*)();
void set_file_clock(FileClock clock);

// Writes the file whole: a uniquely named temporary file (0600) in the same folder, then a rename over
// the target, so readers see either the old or the new content and a crash never leaves half a file.
// `written`, when given, receives the new file's identity.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& file, std::string_view bytes,
                                                   FileIdentity* written = nullptr);
// The same with the bytes given in pieces, written one after the other (no whole copy is made).
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& file,
                                                   std::span<const std::string_view> pieces,
                                                   FileIdentity* written = nullptr);

// Removes what write_file_atomic left in `dir` when its writer was killed before the rename: files named
// "<name>.<pid>.<16 hex digits>.tmp" that are older than any write takes (a quarter of an hour, on the file
// clock) and whose process is gone. Another process's write under way is never touched, nor any other
// name. write_file_atomic does this itself the first time it writes into a folder in this process.
// Answers how many it removed.
int remove_stale_temporaries(const std::filesystem::path& dir);

// Reads the whole file; the error is the system's text.
std::expected<std::string, std::string> read_file(const std::filesystem::path& file);

}  // namespace paths
