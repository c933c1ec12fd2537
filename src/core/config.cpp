#include "core/config.hpp"

// The public face of the settings store. The parts live beside it: config_record (the record and its JSON
// forms), config_store (the file store), config_tokens (the token slots and the secret store),
// config_history (the dictation history) and config_time (time stamps). Here: the commands, the
// recordings folder, the interview and copilot settings, and the move of the former application folder.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>

#include <fmt/format.h>

#include "core/config_store.hpp"
#include "core/config_time.hpp"
#include "core/config_tokens.hpp"
#include "core/debug_log.hpp"
#include "os/os.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/timing.hpp"

namespace config {

namespace fs = std::filesystem;

Status copy_dir_recursive(const fs::path& source, const fs::path& target) {
  if (auto d = paths::ensure_private_dir(target); !d) {
    return std::unexpected(fmt::format("Failed to create directory {}: {}", store::quoted(target), d.error()));
  }
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return std::unexpected(fmt::format("Failed to read directory {}: {}", store::quoted(source), ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(fmt::format("Failed to read dir entry: {}", ec.message()));
    const auto& from = it->path();
    auto to = target / from.filename();
    std::error_code dir_ec;
    if (fs::is_directory(from, dir_ec)) {
      if (auto r = copy_dir_recursive(from, to); !r) return r;
      continue;
    }
    std::error_code copy_ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, copy_ec);
    if (copy_ec) {
      return std::unexpected(fmt::format("Failed to copy {} → {}: {}", store::quoted(from), store::quoted(to), copy_ec.message()));
    }
  }
  if (ec) return std::unexpected(fmt::format("Failed to read dir entry: {}", ec.message()));
  return {};
}

void migrate_appdata() {
  auto current = paths::app_folder();
  if (!current) return;
  auto former = current->parent_path() / "Kestrove";
  std::error_code ec;
  if (!fs::is_directory(former, ec)) return;
  if (fs::symlink_status(*current, ec).type() != fs::file_type::not_found) return;
  std::fputs(fmt::format("[migration] Migrating AppData from {} to {}\n", store::quoted(former), store::quoted(*current)).c_str(),
             stderr);
  if (auto r = copy_dir_recursive(former, *current); !r) {
    std::fputs(fmt::format("[migration] ERROR copying AppData: {}\n", r.error()).c_str(), stderr);
    fs::remove_all(*current, ec);
    return;
  }
  std::fputs("[migration] AppData migration complete (old dir left intact)\n", stderr);
}

void tidy_app_folder() {
  auto folder = paths::app_folder();
  std::error_code ec;
  if (!folder || !fs::is_directory(*folder, ec)) return;
  if (auto ok = paths::ensure_private_tree(*folder); !ok) debug_log::log("[config] " + ok.error());
  int removed = 0;
  // every folder the program writes whole files into: settings, meetings, kept dictations
  for (const auto& dir : {*folder, *folder / "meetings", *folder / "audio"})
    removed += paths::remove_stale_temporaries(dir);
  if (removed > 0) debug_log::log(fmt::format("[config] removed {} temporary file(s) left by interrupted writes", removed));
}

// ---- commands: settings and credentials ---------------------------------------------------------

std::expected<Config, std::string> load_config() {
  Config c = read_config();
  if (secret_storage_unavailable()) return std::unexpected(std::string(LOAD_REFUSED));
  // No page needs the calendar's tokens (the back end alone talks to Google), so none receives them; they
  // stay stored, and save_config keeps the stored ones whatever a page sends back.
  c.google_calendar_access_token.clear();
  c.google_calendar_refresh_token.clear();
  c.google_calendar_expires_at = 0;
  return c;
}

// The page sends back a whole record it loaded earlier. The tokens (owned by save_session and the
// calendar code) and the history (owned by the history commands) may have changed since, so the stored
// ones are kept: writing the page's copies would bring back a rotated token or drop a new dictation.
Status save_config(Config config) {
  return update([&](Config& stored) -> Status {
    if (config.history_days == 0) config.history_days = 1;
    for (const auto& slot : tokens::SLOTS) {
      config.*slot.field = std::move(stored.*slot.field);
      if (slot.expires_at) config.*slot.expires_at = stored.*slot.expires_at;
    }
    config.history = std::move(stored.history);
    prune_history(config);
    stored = std::move(config);
    return {};
  });
}

std::expected<StartupPreferences, std::string> load_startup_preferences() {
  auto path = config_path();
  if (!path) return std::unexpected(path.error());
  std::string text;
  if (auto r = store::read_file(*path)) {
    text = std::move(*r);
  } else if (r.error().first == ENOENT) {
    text = "{}";
  } else {
    return std::unexpected(std::string(PREFERENCES_UNREADABLE));
  }
  auto prefs = parse_startup_preferences(text);
  if (!prefs) return std::unexpected(std::string(PREFERENCES_UNPARSABLE));
  return *prefs;
}

Status save_session(std::string_view access_token, std::string_view refresh_token, std::string_view email) {
  store::Lock lock;  // a read-modify-write
  const store::Current read = store::current();
  const bool was_unavailable = lower_secret_storage_unavailable();
  Config c = read.config();
  c.saved_access_token = std::string(access_token);
  c.saved_refresh_token = std::string(refresh_token);
  if (!email.empty()) c.last_email = std::string(email);

  // When the stored tokens could not be read, the record came back without the ones a sign-in does not
  // replace (the calendar's): resolve them on their own, and keep the reference itself while the store
  // cannot be asked, so that a new sign-in does not disconnect the calendar. A reference to an item that
  // is gone is dropped. A token kept keeps its expiry.
  tokens::Flags verbatim{};
  if (read.tokens_dropped && read.stored) {
    for (std::size_t i = 0; i < tokens::SLOTS.size(); ++i) {
      const auto& slot = tokens::SLOTS[i];
      if (slot.replaced_by_sign_in) continue;
      const std::string& stored = *read.stored.*slot.field;
      std::string& field = c.*slot.field;
      auto r = tokens::resolve(stored);
      bool kept = false;
      if (r.decoded) {
        field = std::move(r.decoded->token);
        kept = !field.empty();
      } else if (r.unreachable) {
        field = stored;
        verbatim[i] = true;
        kept = true;
      } else {
        field.clear();
      }
      if (kept && slot.expires_at) c.*slot.expires_at = *read.stored.*slot.expires_at;
    }
  }

  auto w = store::write(std::move(c), verbatim);
  if (!w && was_unavailable) raise_secret_storage_unavailable();
  return w;
}

bool has_saved_session() { return !get_saved_access_token().empty(); }
std::string get_saved_access_token() { return store::current().token(&Config::saved_access_token); }

void retry_credential_storage() {
  keychain::forget_failures();
  (void)store::current();
}

// ---- recordings folder ----------------------------------------------------------------------------

std::expected<fs::path, std::string> audio_dir() {
  auto folder = paths::app_folder();
  if (!folder) return std::unexpected(std::string(NO_APP_FOLDER));
  auto dir = *folder / "audio";
  if (auto d = paths::ensure_private_dir(dir); !d) {
    return std::unexpected(fmt::format("Could not create audio dir: {}", d.error()));
  }
  if (std::error_code ec; !fs::is_directory(dir, ec)) {
    return std::unexpected(fmt::format("Could not create audio dir: {} is not a folder", dir.string()));
  }
  return dir;
}

void prune_audio_dir(std::uint32_t days) {
  auto dir = audio_dir();
  if (!dir) return;
  Instant now = when::instant(timing::clock().now());
  Instant cutoff{now.seconds - static_cast<std::int64_t>(days) * 86400, now.nanos};
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    Instant mtime{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int32_t>(st.st_mtim.tv_nsec)};
    if (now < mtime) continue;
    if (mtime < cutoff) ::unlink(it->path().c_str());
  }
}

std::expected<std::string, std::string> write_dictation_audio(std::span<const std::uint8_t> wav, std::string_view name) {
  auto dir = audio_dir();
  if (!dir) return std::unexpected(dir.error());
  std::string file(name);
  for (char& c : file) {
    if (std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) c = '-';
  }
  const fs::path path = *dir / (file + ".wav");
  auto ok = paths::write_file_atomic(path, std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()));
  if (!ok) return std::unexpected(fmt::format("Failed to write audio: {}", ok.error()));
  return text::replace_invalid_per_byte(path.string());
}

Status open_local_file(const fs::path& path) {
  auto r = tokens::guarded([&]() -> Status { return os::backend().opener.open_path(path); });
  if (!r) return std::unexpected(fmt::format("Could not open file: {}", r.error()));
  return {};
}

namespace {

bool has_wav_extension(const fs::path& file) {
  const std::string ext = file.extension().string();
  if (ext.size() != 4 || ext[0] != '.') return false;
  return text::ascii_iequals(ext, ".wav");
}

}  // namespace

// Only a recording this app kept may be handed to the desktop's opener, read again or removed: a regular
// .wav file inside the recordings folder, after every link is resolved. The texts never echo the path,
// which is the caller's and may carry control characters.
std::expected<fs::path, std::string> kept_recording(std::string_view path) {
  // A NUL would silently cut the path short at the system call: refuse it rather than use a prefix.
  if (path.empty()) return std::unexpected(std::string("Audio path is empty"));
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string("Audio path contains a NUL character"));
  }
  auto dir = audio_dir();
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  auto file = fs::canonical(fs::path(path), ec);
  if (ec) return std::unexpected(fmt::format("Cannot resolve path: {}", ec.message()));
  auto folder = fs::canonical(*dir, ec);
  if (ec) return std::unexpected(fmt::format("Cannot resolve audio dir: {}", ec.message()));
  auto f = file.begin();
  for (auto d = folder.begin(); d != folder.end(); ++d, ++f) {
    if (f == file.end() || *f != *d) return std::unexpected(std::string("Audio path is outside the audio directory"));
  }
  // The canonical path has no links left, so lstat sees the file itself.
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return std::unexpected(std::string("Audio file no longer exists"));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("Audio path is not a regular file"));
  if (!has_wav_extension(file)) return std::unexpected(std::string("Audio path is not a .wav file"));
  return file;
}

Status open_dictation_audio(std::string_view path) {
  auto file = kept_recording(path);
  if (!file) return std::unexpected(file.error());
  return open_local_file(*file);
}

std::expected<std::vector<std::uint8_t>, std::string> read_dictation_audio(std::string_view path) {
  auto file = kept_recording(path);
  if (!file) return std::unexpected(file.error());
  std::ifstream in(*file, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(std::string("Could not read the recording"));
  return bytes;
}

Status remove_dictation_audio(std::string_view path) {
  auto file = kept_recording(path);
  if (!file) return std::unexpected(file.error());
  std::error_code ec;
  if (!fs::remove(*file, ec) || ec) return std::unexpected(fmt::format("Could not remove the recording: {}", ec.message()));
  return {};
}

// ---- interview and copilot settings -----------------------------------------------------------------

namespace {

// Trimmed of Unicode white space and lower-cased. Only ASCII letters are folded: every word compared
// against is ASCII, and no other letter lower-cases to an ASCII letter that these words contain.
std::string normalise(std::string_view s) {
  return text::ascii_lower(text::trim(s));
}

}  // namespace

std::string coerce_answer_mode(std::string_view text) {
  auto t = normalise(text);
  if (t == "technical" || t == "recruiter" || t == "project") return t;
  return "manager";
}
std::string coerce_interview_engine(std::string_view text) {
  return normalise(text) == "current" ? "current" : "hybrid";
}
std::string coerce_answer_language(std::string_view text) { return normalise(text) == "es" ? "es" : "en"; }

namespace {

// Each getter reads one field of the record; the same reading serves the record kept in memory.
template <class Read>
auto from_kept(Read read) -> std::optional<decltype(read(std::declval<const Config&>()))> {
  auto kept = store::kept_record();
  if (!kept) return std::nullopt;
  return read(*kept);
}

std::string engine_of(const Config& c) { return coerce_interview_engine(c.interview_engine); }
std::string answer_mode_of(const Config& c) { return coerce_answer_mode(c.interview_answer_mode); }
std::string answer_language_of(const Config& c) { return coerce_answer_language(c.interview_answer_language); }
InterviewProfile profile_of(const Config& c) { return c.interview_profile; }
bool stealth_of(const Config& c) { return c.stealth_mode; }

}  // namespace

std::optional<std::string> kept_interview_engine() { return from_kept(engine_of); }
std::optional<std::string> kept_interview_answer_mode() { return from_kept(answer_mode_of); }
std::optional<std::string> kept_interview_answer_language() { return from_kept(answer_language_of); }
std::optional<InterviewProfile> kept_interview_profile() { return from_kept(profile_of); }
std::optional<bool> kept_stealth_mode() { return from_kept(stealth_of); }

std::uint32_t get_audio_retention_days() { return store::current().record().audio_retention_days; }
std::string get_last_email() { return store::current().record().last_email; }
std::string get_last_company() { return store::current().record().last_company; }
std::string get_last_project() { return store::current().record().last_project; }
std::string get_stored_answer_mode() { return store::current().record().interview_answer_mode; }

CalendarTokens get_calendar_tokens() {
  const auto now = store::current();
  // as read_config answers them: empty, and the expiry 0, when the tokens could not be resolved
  return {now.token(&Config::google_calendar_access_token), now.token(&Config::google_calendar_refresh_token),
          now.expiry_zeroed ? 0 : now.record().google_calendar_expires_at};
}

std::string get_interview_engine() { return engine_of(store::current().record()); }
Status set_interview_engine(std::string_view engine) {
  auto v = coerce_interview_engine(engine);
  return update([&](Config& c) -> Status {
    c.interview_engine = v;
    return {};
  });
}

std::string get_interview_answer_mode() { return answer_mode_of(store::current().record()); }
Status set_interview_answer_mode(std::string_view mode) {
  auto v = coerce_answer_mode(mode);
  return update([&](Config& c) -> Status {
    c.interview_answer_mode = v;
    return {};
  });
}

std::string get_interview_answer_language() { return answer_language_of(store::current().record()); }
Status set_interview_answer_language(std::string_view language) {
  auto v = coerce_answer_language(language);
  return update([&](Config& c) -> Status {
    c.interview_answer_language = v;
    return {};
  });
}

InterviewProfile get_interview_profile() { return profile_of(store::current().record()); }
Status save_interview_profile(std::string_view about_me, std::string_view resume) {
  return update([&](Config& c) -> Status {
    c.interview_profile = InterviewProfile{std::string(about_me), std::string(resume)};
    return {};
  });
}

bool get_stealth_mode() { return stealth_of(store::current().record()); }
Status set_stealth_mode(bool enabled) {
  return update([&](Config& c) -> Status {
    c.stealth_mode = enabled;
    return {};
  });
}

}  // namespace config
