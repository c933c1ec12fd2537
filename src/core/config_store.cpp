#include "core/config_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "core/config_record.hpp"
#include "core/config_time.hpp"
#include "core/debug_log.hpp"
#include "core/events.hpp"
#include "core/paths.hpp"
#include "shell/shell.hpp"
#include "core/timing.hpp"

namespace config {

namespace fs = std::filesystem;

namespace {
std::atomic<bool> SECRET_STORAGE_UNAVAILABLE{false};
}  // namespace

bool secret_storage_unavailable() { return SECRET_STORAGE_UNAVAILABLE.load(); }
bool lower_secret_storage_unavailable() { return SECRET_STORAGE_UNAVAILABLE.exchange(false); }
void raise_secret_storage_unavailable() { SECRET_STORAGE_UNAVAILABLE.store(true); }
void reset_secret_storage_unavailable() { SECRET_STORAGE_UNAVAILABLE.store(false); }

std::expected<fs::path, std::string> config_path() {
  auto folder = paths::app_folder();
  if (!folder) return std::unexpected(std::string(NO_APP_FOLDER));
  return *folder / "config.json";
}

namespace store {

namespace {

// Reads an open file to its end into `out`, sized from `size` (the file's size when it was opened).
std::expected<void, ReadError> read_open_file(int fd, std::int64_t size, std::string& out) {
  out.clear();
  std::size_t want = size > 0 ? static_cast<std::size_t>(size) + 1 : 4096;
  for (;;) {
    const std::size_t filled = out.size();
    if (filled == want) want *= 2;  // the file grew meanwhile
    ssize_t n = -1;
    out.resize_and_overwrite(want, [&](char* p, std::size_t) {
      n = ::read(fd, p + filled, want - filled);
      return filled + static_cast<std::size_t>(n > 0 ? n : 0);
    });
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      return std::unexpected(ReadError{e, std::strerror(e)});
    }
    if (n == 0) return {};
  }
}

// An open file, closed when it goes.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

ReadError last_error() { return {errno, std::strerror(errno)}; }

// The parsed record kept from the last read or write, under mutex(), with its history's written form once
// this process has written it (a write then serialises only the entries that changed).
struct Kept {
  std::string path;
  paths::FileIdentity identity;
  std::expected<std::shared_ptr<const Config>, std::string> record;  // or the reader's text
  std::optional<record::WrittenHistory> written;
};
std::optional<Kept> KEPT;

// KEPT's parsed record and identity as readers that must not wait see them (kept_record()): replaced
// whenever KEPT is, under a mutex of its own that is held only to copy a pointer, never across a read,
// a write or a call to the secret store as mutex() may be.
struct Published {
  std::string path;
  paths::FileIdentity identity;
  std::shared_ptr<const Config> record;
};
std::mutex PUBLISHED_MU;
std::shared_ptr<const Published> PUBLISHED;

// Called with mutex() held, after every change of KEPT.
void publish() {
  std::shared_ptr<const Published> next;
  if (KEPT && KEPT->record) next = std::make_shared<const Published>(KEPT->path, KEPT->identity, *KEPT->record);
  std::lock_guard lock(PUBLISHED_MU);
  PUBLISHED = std::move(next);
}
std::atomic<std::uint64_t> FILE_READS{0};

// The memory of a record no one holds any more, for the next read-modify-write to copy the kept record
// into (update): assigning reuses its buffers (a long history's tens of megabytes), where a fresh copy pays
// a page fault for each new page and leaves the allocator's heap to grow. Under mutex().
std::optional<Config> SPARE;

struct LoadError {
  bool unparsable = false;  // else unreadable: `read` holds why
  ReadError read;
  std::string parse;
};

// The file's record in its stored forms: the kept one while the file keeps its identity (and that
// identity is settled, see paths::FileIdentity), else read and parsed afresh and kept. Under mutex().
std::expected<std::shared_ptr<const Config>, LoadError> load(const fs::path& path) {
  if (KEPT && KEPT->identity.settled && KEPT->path == path.native()) {
    if (auto id = paths::file_identity(path); id && id->same_content_as(KEPT->identity)) {
      if (KEPT->record) return *KEPT->record;
      return std::unexpected(LoadError{true, {}, KEPT->record.error()});
    }
  }
  KEPT.reset();
  publish();
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(LoadError{false, last_error(), {}});
  auto id = paths::file_identity(file.fd);
  if (!id) return std::unexpected(LoadError{false, last_error(), {}});
  std::string text;
  if (auto r = read_open_file(file.fd, id->size, text); !r) return std::unexpected(LoadError{false, r.error(), {}});
  FILE_READS.fetch_add(1);
  auto parsed = record::parse_taking(std::move(text));
  if (!parsed) {
    KEPT = Kept{path.native(), *id, std::unexpected(parsed.error()), std::nullopt};
    publish();
    return std::unexpected(LoadError{true, {}, std::move(parsed.error())});
  }
  std::shared_ptr<const Config> kept = std::make_shared<Config>(std::move(*parsed));  // not const: see SPARE
  KEPT = Kept{path.native(), *id, kept, std::nullopt};
  publish();
  return kept;
}

// "config.json.corrupt-20260305T140709Z" beside the file; a number follows when that name is taken.
fs::path corrupt_name(const fs::path& path, int attempt) {
  auto name = fmt::format("{}.corrupt-{}", path.filename().string(), when::compact_utc(timing::clock().now()));
  if (attempt > 0) name += fmt::format("-{}", attempt);
  return path.parent_path() / name;
}

}  // namespace

std::optional<fs::path> keep_unreadable(const fs::path& path, bool& linked) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto aside = corrupt_name(path, attempt);
    if (::link(path.c_str(), aside.c_str()) == 0) {
      linked = true;
      return aside;
    }
    if (errno == EEXIST) continue;
    std::error_code ec;
    if (fs::exists(aside, ec)) continue;
    if (::rename(path.c_str(), aside.c_str()) == 0) {
      linked = false;
      return aside;
    }
    debug_log::log(fmt::format("[config] could not keep unreadable {}: {}", quoted(path), std::strerror(errno)));
    return std::nullopt;
  }
  return std::nullopt;
}

namespace {

// An unreadable settings file's bytes, kept aside once for one content, and the main window told once;
// under mutex().
struct Aside {
  std::string file;
  paths::FileIdentity identity;
  std::optional<fs::path> where;  // nothing: it could not be kept
  bool linked = false;
  bool told = false;
};
std::optional<Aside> ASIDE;

// Keeps the unreadable file at `path` aside unless this content was kept already; `made_now` says this
// call kept it.
Aside& keep_aside(const fs::path& path, bool& made_now) {
  const auto id = paths::file_identity(path).value_or(paths::FileIdentity{});
  made_now = false;
  if (ASIDE && ASIDE->file == path.native()) {
    // A copy kept by a link is the very file, whose inode no other file can take while the link lasts.
    const auto kept = ASIDE->where && ASIDE->linked ? paths::file_identity(*ASIDE->where) : std::nullopt;
    if (kept ? kept->device == id.device && kept->inode == id.inode
             : !ASIDE->where && ASIDE->identity.same_content_as(id)) {
      return *ASIDE;
    }
  }
  ASIDE = Aside{.file = path.native(), .identity = id};
  ASIDE->where = keep_unreadable(path, ASIDE->linked);
  made_now = true;
  if (ASIDE->where) {
    debug_log::log(fmt::format("[config] {} could not be read as settings; kept it as {}", quoted(path),
                               quoted(*ASIDE->where)));
  }
  return *ASIDE;
}

// Without a word the user would only find an empty history and default settings.
void tell(Aside& aside) {
  if (aside.told) return;
  aside.told = true;
  shell::emit_to("main", events::SETTINGS_UNREADABLE,
                 {{"keptAs", aside.where ? nlohmann::json(aside.where->string()) : nlohmann::json(nullptr)}});
}

bool unreadable(const LoadError& e, const fs::path& path) {
  std::error_code ec;
  return e.unparsable || (e.read.first != ENOENT && fs::is_regular_file(path, ec));
}

}  // namespace

std::recursive_mutex& mutex() {
  static std::recursive_mutex m;
  return m;
}

namespace {

// The open lock file while a Lock holds it, and how many Locks (nested in this process) share it; under
// mutex().
int LOCK_FD = -1;
int LOCK_DEPTH = 0;

Status take_file_lock() {
  auto path = config_path();
  if (!path) return std::unexpected(path.error());
  if (auto d = paths::ensure_private_dir(path->parent_path()); !d) return std::unexpected(d.error());
  const fs::path lock_path = path->string() + ".lock";
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(fmt::format("{}: {}", quoted(lock_path), std::strerror(errno)));
  // Waits for the other process's read-modify-write, which is short: nothing under it waits on the user.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int e = errno;
    ::close(fd);
    return std::unexpected(fmt::format("{}: {}", quoted(lock_path), std::strerror(e)));
  }
  LOCK_FD = fd;
  return {};
}

}  // namespace

Lock::Lock() : in_process_(mutex()) {
  if (LOCK_FD < 0) {
    file_ = take_file_lock();
    if (!file_) return;
  }
  ++LOCK_DEPTH;
  counted_ = true;
}

Lock::~Lock() {
  if (counted_ && --LOCK_DEPTH == 0) {
    ::close(LOCK_FD);  // releases the flock
    LOCK_FD = -1;
  }
}

std::string quoted(const fs::path& p) { return fmt::format("\"{}\"", p.string()); }

std::expected<void, ReadError> read_file_into(const fs::path& path, std::string& out) {
  out.clear();
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return std::unexpected(last_error());
  return read_open_file(file.fd, static_cast<std::int64_t>(st.st_size), out);
}

std::expected<std::string, ReadError> read_file(const fs::path& path) {
  std::string out;
  if (auto r = read_file_into(path, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

const Config& Current::record() const {
  static const Config defaults;
  return stored ? *stored : defaults;
}

const std::string& Current::token(std::string Config::*field) const {
  static const std::string none;
  if (!stored || tokens_dropped) return none;
  for (std::size_t i = 0; i < tokens::SLOTS.size(); ++i) {
    if (tokens::SLOTS[i].field == field) return tokens[i];
  }
  return none;
}

Config Current::config() const {
  Config c;
  assign_to(c);
  return c;
}

void Current::assign_to(Config& c) const {
  if (!stored) {
    c = Config{};
    return;
  }
  c = *stored;
  if (tokens_dropped) {
    tokens::clear(c, expiry_zeroed);
  } else {
    tokens::put(c, tokens::Values(tokens));
  }
}

void make_room(Config& c, std::size_t entries) {
  if (c.history.capacity() <= entries) c.history.reserve(entries + entries / 8 + 16);
}

Config spare() {
  std::lock_guard lock(mutex());
  if (!SPARE) return Config{};
  Config c = std::move(*SPARE);
  SPARE.reset();
  return c;
}

namespace {

// The file's record in its stored forms, with read_config's log lines; null: the default record.
std::shared_ptr<const Config> stored_record() {
  std::lock_guard lock(mutex());
  auto path = config_path();
  if (!path) {
    debug_log::log(fmt::format("[config] config_path() failed: {}, using defaults", path.error()));
    return nullptr;
  }
  auto loaded = load(*path);
  if (!loaded) {
    if (loaded.error().unparsable) {
      debug_log::log(fmt::format("[config] parse failed: {}, using defaults", loaded.error().parse));
    } else {
      debug_log::log(
          fmt::format("[config] read failed {}: {}, using defaults", quoted(*path), loaded.error().read.second));
    }
    if (unreadable(loaded.error(), *path)) {
      bool made_now = false;
      tell(keep_aside(*path, made_now));
    }
    return nullptr;
  }
  return std::move(*loaded);
}

}  // namespace

std::shared_ptr<const Config> stored() { return stored_record(); }

Config without_tokens() {
  auto stored = stored_record();
  if (!stored) return Config{};
  Config c = *stored;
  tokens::clear(c, false);
  return c;
}

Current current() {
  Current out;
  out.stored = stored_record();
  if (!out.stored) return out;
  // Resolving may wait on the secret store (up to its limit): not under the settings lock, so that a
  // reader that needs no token (without_tokens) never waits behind it.
  auto resolved = tokens::resolve_all(*out.stored);
  if (!resolved) {
    if (!SECRET_STORAGE_UNAVAILABLE.exchange(true)) {
      debug_log::log(fmt::format("[config] saved session unavailable: {} (disk preserved)", resolved.error()));
    }
    out.tokens_dropped = true;
    out.expiry_zeroed = true;
    return out;
  }
  out.tokens = std::move(resolved->values);
  SECRET_STORAGE_UNAVAILABLE.store(false);
  if (resolved->plain) {
    // Moving plain tokens rewrites the file: once more under the file lock, where the identity checked
    // is the one written over (another process may have written since this read).
    std::lock_guard in_process(mutex());
    if (LOCK_FD < 0) {
      Lock held;
      if (held.file_lock()) return current();
    }
    if (auto w = write(out.config()); !w) {
      SECRET_STORAGE_UNAVAILABLE.store(true);
      debug_log::log(fmt::format("[config] credential migration failed (disk preserved): {}", w.error()));
      out.tokens_dropped = true;
    }
  }
  return out;
}

std::shared_ptr<const Config> kept_record() {
  std::shared_ptr<const Published> p;
  {
    std::lock_guard lock(PUBLISHED_MU);
    p = PUBLISHED;
  }
  if (!p || !p->identity.settled) return nullptr;
  auto path = config_path();
  if (!path || path->native() != p->path) return nullptr;
  auto id = paths::file_identity(*path);
  if (!id || !id->same_content_as(p->identity)) return nullptr;
  return p->record;
}

Status write(Config stored, const tokens::Flags& verbatim) {
  std::lock_guard in_process(mutex());
  if (SECRET_STORAGE_UNAVAILABLE.load()) return std::unexpected(std::string(WRITE_REFUSED));
  auto path = config_path();
  if (!path) return std::unexpected(path.error());
  if (auto d = paths::ensure_private_dir(path->parent_path()); !d) {
    debug_log::log(fmt::format("[config] failed to create directory: {}", d.error()));
    return std::unexpected(fmt::format("Failed to create config directory: {}", d.error()));
  }
  Lock lock;
  if (!lock.file_lock()) {
    debug_log::log(fmt::format("[config] failed to lock {}: {}", quoted(*path), lock.file_lock().error()));
    return std::unexpected(fmt::format("Failed to lock config: {}", lock.file_lock().error()));
  }

  if (auto s = tokens::store_all(stored, verbatim); !s) return s;

  std::shared_ptr<const Config> previous;
  bool aside_now = false;  // kept aside by this write (not by a read before it)
  if (auto loaded = load(*path)) {
    previous = std::move(*loaded);
  } else if (unreadable(loaded.error(), *path)) {
    keep_aside(*path, aside_now);
  }

  // The file in pieces, never whole in memory: the history's piece is the kept one (that of `previous`,
  // which load() has just checked against the file) brought up to date, else written whole.
  record::WrittenHistory history;
  std::span<const HistoryEntry> before;
  if (previous && KEPT && KEPT->written) {
    history = std::move(*KEPT->written);
    KEPT->written.reset();
    before = previous->history;
  }
  record::PrettyParts parts;
  try {
    record::rewrite(history, before, stored.history);
    parts = record::pretty_parts(stored);
  } catch (const std::exception& e) {
    debug_log::log(fmt::format("[config] failed to serialize: {}", e.what()));
    return std::unexpected(fmt::format("Failed to serialize config: {}", e.what()));
  }

  paths::FileIdentity written;
  const std::string_view pieces[] = {parts.head, history.entries(), parts.tail};
  if (auto w = paths::write_file_atomic(*path, pieces, &written); !w) {
    KEPT.reset();
    publish();
    debug_log::log(fmt::format("[config] failed to write {}: {}", quoted(*path), w.error()));
    if (aside_now && ASIDE->where && ASIDE->linked) {
      ::unlink(ASIDE->where->c_str());  // config.json still holds those bytes
      ASIDE.reset();
    }
    return std::unexpected(fmt::format("Failed to write config: {}", w.error()));
  }
  if (aside_now) tell(*ASIDE);
  std::shared_ptr<const Config> now_stored = std::make_shared<Config>(std::move(stored));  // not const: see SPARE
  KEPT = Kept{path->native(), written, now_stored, std::move(history)};
  publish();

  if (previous) tokens::drop_unreferenced(*previous, *now_stored);
  // No one holds the old record now, nor can get it (neither kept nor published): its memory is the next
  // update's. The store made it as a Config that is not const.
  if (previous && previous.use_count() == 1) SPARE = std::move(const_cast<Config&>(*previous));
  return {};
}

std::uint64_t file_reads() { return FILE_READS.load(); }

}  // namespace store

Config read_config() { return store::current().config(); }

Config read_config_without_tokens() { return store::without_tokens(); }

Status write_config(const Config& config) {
  Config stored;
  store::make_room(stored, config.history.size());
  stored = config;
  return store::write(std::move(stored));
}

Status update(const std::function<Status(Config&)>& edit) {
  // Read, edit and write under one file lock: another process's write in between would be lost. When the
  // lock cannot be taken, write() says why.
  store::Lock lock;
  Config c = store::spare();
  {
    const store::Current now = store::current();  // gone before the write, which reuses the record's memory
    store::make_room(c, now.record().history.size());
    now.assign_to(c);  // read_config's answer, into memory that is already there
  }
  if (auto s = edit(c); !s) return s;
  return store::write(std::move(c));
}

}  // namespace config
