#pragma once
// The file store of the settings: the
// process-wide settings lock, the parsed record kept between reads, the copy of an unreadable file kept
// aside, and the whole-file write.
//
// The parsed record is kept with the file's identity (device, inode, size, modification time in
// nanoseconds) and used again while the file keeps that identity, so a getter costs a stat() instead of
// a parse; every write in this process replaces it under the lock, and a change by another process (a
// new identity) is read afresh. A read-modify-write reads under the file lock (Lock), so the identity it
// checks there is the one it modifies. The tokens are kept only in their stored forms: each read resolves them
// through the secret store's cache, whose latched failures and retries stay as they are.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <functional>
#include <string_view>

#include "core/config_record.hpp"
#include "core/config_tokens.hpp"

namespace config {

// ---- the store ----------------------------------------------------------------------------------------

inline constexpr std::string_view NO_APP_FOLDER = "Could not determine AppData directory";
inline constexpr std::string_view WRITE_REFUSED =
    "Your saved sign-in could not be read, so nothing can be saved yet. Sign in again.";
inline constexpr std::string_view LOAD_REFUSED = "Your saved sign-in could not be read. Sign in again to continue.";
inline constexpr std::string_view PREFERENCES_UNREADABLE = "Could not read your saved preferences. Please try again.";
inline constexpr std::string_view PREFERENCES_UNPARSABLE =
    "Could not read your saved preferences. Your setup has not been reset.";

// True while a saved token cannot be read from the secret store, or a token kept in plain in the file
// cannot be moved into it; write_config and load_config refuse meanwhile.
bool secret_storage_unavailable();
// A sign-in's write replaces what could not be read: it lowers the flag (answering whether it was up) and
// raises it again when that write fails.
bool lower_secret_storage_unavailable();
void raise_secret_storage_unavailable();

// config.json in the application folder; creates nothing.
std::expected<std::filesystem::path, std::string> config_path();

// Never fails: on any trouble it logs one "[config]" line and answers the default record (or, when a
// token cannot be resolved, the parsed record with every token empty and the calendar expiry 0).
Config read_config();
// read_config without the tokens (empty; expiries kept): never asks the secret store, so the main thread
// may call it at start-up.
Config read_config_without_tokens();

// Stores the tokens in the secret store and replaces config.json whole (temporary file and rename).
// A file that could not be read as a Config is first kept as config.json.corrupt-<time>.
Status write_config(const Config& config);

// One read, edit and write of the whole record under the settings lock, which every writer of
// config.json takes: in this process, and across processes by an flock on config.json.lock beside it. The edit may refuse (nothing is written) by returning
// an error. The lock is recursive: an edit may call read_config or update again.
Status update(const std::function<Status(Config&)>& edit);

}  // namespace config

namespace config::store {

// The settings lock, which every writer of config.json in this process takes; recursive.
std::recursive_mutex& mutex();

// The settings lock across processes: mutex(), then (by the outermost holder only) an advisory flock on
// config.json.lock beside the file (0600), so that two processes' read-modify-writes never interleave
// and neither loses the other's change. Every read-modify-write of config.json holds one for its whole
// length; a getter does not (the file is replaced whole by a rename, so a reader never sees half of it).
// The folder is made first when it is missing.
class Lock {
 public:
  Lock();
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  // Whether the file lock is held (by this holder or an outer one); else why it could not be taken.
  const Status& file_lock() const { return file_; }

 private:
  std::unique_lock<std::recursive_mutex> in_process_;
  bool counted_ = false;
  Status file_;
};

std::string quoted(const std::filesystem::path& p);

// Keeps the bytes of a file that could not be read (config.json, the meetings index) before anything
// replaces it: a hard link "<name>.corrupt-<UTC time>" beside it (the file itself stays until it is
// replaced), else a rename; a number follows a name already taken. Where it was kept (`linked` says how),
// or nothing (logged).
std::optional<std::filesystem::path> keep_unreadable(const std::filesystem::path& path, bool& linked);

// The whole file, or the OS's description of the failure (and its errno). read_file_into reuses the
// capacity of `out`, sized once from the file: a long history makes this many megabytes, and growing a
// buffer step by step copies it over and over into fresh memory.
using ReadError = std::pair<int, std::string>;
std::expected<void, ReadError> read_file_into(const std::filesystem::path& path, std::string& out);
std::expected<std::string, ReadError> read_file(const std::filesystem::path& path);

// The record as read_config answers it, without copying the record.
struct Current {
  std::shared_ptr<const Config> stored;  // the file's record in its stored forms; null: the default record
  tokens::Values tokens;                 // the resolved tokens, unless dropped
  bool tokens_dropped = false;           // a token could not be resolved or moved: none is answered
  bool expiry_zeroed = false;            // ... and their expiries are answered as 0

  const Config& record() const;  // the stored record, or the default one (tokens in their stored forms)
  const std::string& token(std::string Config::*field) const;  // resolved; empty when dropped
  Config config() const;                                       // a copy: what read_config answers
  void assign_to(Config& c) const;  // the same copy assigned to `c`, whose buffers it reuses
};
// Reads (or reuses) the record and resolves the tokens, with read_config's log lines, flag and the move of
// plain tokens into the secret store. The tokens are resolved outside the settings lock.
Current current();
// The record kept from the last read or write, while the file still has the identity it had then (one
// stat()); null when none is kept, it is not settled yet, or the file has changed. Never reads the file,
// never waits for the settings lock or the secret store: for answers that must not wait (the getters'
// commands answered where the call arrives). Its tokens are in their stored forms.
std::shared_ptr<const Config> kept_record();
// The record with its tokens left empty (their expiries kept), read without asking the secret store: for
// start-up on the main thread, which must never wait for that store.
Config without_tokens();
// The same record uncopied, its tokens in their stored forms (never to be used as tokens); null: the
// default record.
std::shared_ptr<const Config> stored();

// Room in `c`'s history for more than `entries` entries, made before a record of that many is copied into
// it: a copy fills its list exactly, and the append that then outgrows it moves every entry into fresh
// memory (a long history's tens of megabytes, a page fault a page). update and write_config make it in
// the records they hand the store, so those that updates take turns in grow once in a long while.
void make_room(Config& c, std::size_t entries);

// A record whose memory an update may reuse (assign_to): that of an earlier record no one holds any more,
// or a default one.
Config spare();

// write_config, where `verbatim` marks token slots that already hold their stored form.
Status write(Config config, const tokens::Flags& verbatim = {});

// How many times the file has been read and parsed for the record (not answered from the kept one).
std::uint64_t file_reads();

}  // namespace config::store
