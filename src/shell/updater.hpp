#pragma once
// The shell's updater: asks the service's version feed whether a newer release exists, downloads the
// release package, checks its minisign signature against the public key of the application description
// and puts the package in place of the program. The main page drives it with plugin commands:
//
//   plugin:updater|check                       -> null, or {rid, currentVersion, version, date, notes}
//   plugin:updater|download {rid, channel?}    -> null; progress goes to the calling window as the event
//                                                 PROGRESS_EVENT {channel, event: "Started",
//                                                 data: {contentLength: n | null}}, {channel, event:
//                                                 "Progress", data: {chunkLength: n}}, {channel, event:
//                                                 "Finished"}
//   plugin:updater|install {rid}               -> null once the program file has been replaced
//   plugin:updater|download_and_install {rid, channel?}
//   plugin:resources|close {rid}               -> null; forgets the update and its downloaded file, and ends
//                                                 a download of it under way at once
//
// On Linux the program is one file (an AppImage). Installing copies the verified package beside it,
// verifies the copy once more, and renames it over the program: the program file is at every moment
// either the old one or the new one, never half-written, and nothing unverified is ever put in place or
// run. The restart is the process plugin's; it must start program_file(), which still names the new
// program after the swap (the running process's own image is the old, now unlinked, file).

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_manifest.hpp"
#include "net/http.hpp"

namespace shell::updater {

inline constexpr std::string_view TARGET = "linux";
// The processor the compiler built this program for, by the names the release feed uses (as `uname -m`
// gives them, with 32-bit ARM as "armv7" and 32-bit x86 as "i686"). A build for a processor not named here
// stops: a guessed name would fetch another processor's package.
#if defined(__x86_64__)
inline constexpr std::string_view ARCH = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view ARCH = "aarch64";
#elif defined(__i386__)
inline constexpr std::string_view ARCH = "i686";
#elif defined(__arm__)
inline constexpr std::string_view ARCH = "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
inline constexpr std::string_view ARCH = "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
inline constexpr std::string_view ARCH = "ppc64le";
#elif defined(__s390x__)
inline constexpr std::string_view ARCH = "s390x";
#elif defined(__loongarch64)
inline constexpr std::string_view ARCH = "loongarch64";
#else
#error "the updater has no release-feed name for this processor: add it beside the others"
#endif
inline constexpr std::string_view KIND = "appimage";

inline constexpr std::string_view FETCH_FAILED = "Could not fetch a valid release JSON from the remote";
inline constexpr std::string_view BAD_STATUS_LOG = "update endpoint did not respond with a successful status code";
inline constexpr std::string_view PROGRESS_EVENT = "updater-download-progress";

// ---- minisign ------------------------------------------------------------------------------------------

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};
// The setting's form: Base64 of the two-line public-key file (untrusted comment, then Base64 of "Ed",
// the key id and the Ed25519 key).
std::expected<PublicKey, std::string> read_public_key(std::string_view base64_file);

struct Signature {
  bool prehashed = false;  // "ED": signs the BLAKE2b-512 hash of the file; "Ed": signs the file itself
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};  // over signature + trusted comment
};
// The four-line signature file, as text or as Base64 of the text (the feed carries the latter).
std::expected<Signature, std::string> read_signature(std::string_view text);

// Key id first, then the signature of the data, then the trusted comment's global signature.
std::expected<void, std::string> verify(const PublicKey& key, const Signature& sig, std::string_view data);
// The same for a file, read once in pieces and never held whole, in the legacy form too.
std::expected<void, std::string> verify_file(const PublicKey& key, const Signature& sig,
                                             const std::filesystem::path& file);

// Key id as minisign prints it: 16 upper-case hexadecimal digits.
std::string key_id_text(const std::array<std::uint8_t, 8>& id);

// ---- the version feed ----------------------------------------------------------------------------------

struct Settings {
  std::vector<std::string> endpoints;  // service origins already in place; {{...}} placeholders left
  std::string pubkey;                  // Base64 of the public-key file
  std::string current_version;         // "2.7.1"
};
Settings settings_of(const app_manifest::AppManifest& manifest);

// The endpoint with {{current_version}}, {{target}}, {{arch}} and {{bundle_type}} filled in, in plain and
// in percent-encoded form.
std::string endpoint_url(std::string_view templ, std::string_view current_version);

// "linux-<ARCH>-appimage", then "linux-<ARCH>" (e.g. "linux-x86_64-appimage", "linux-x86_64").
std::vector<std::string> platform_keys();

struct Release {
  std::string version;  // leading "v" characters removed
  std::string notes;    // empty when the feed gives none
  std::optional<std::string> date;
  std::string url;
  std::string signature;
};

// A 2xx body of the feed: nothing when it offers no release newer than `current`.
std::expected<std::optional<Release>, std::string> read_release(std::string_view body,
                                                                const app_manifest::SemVer& current);

// Nothing when the feed has no newer release. Errors are the texts the dialog shows.
std::expected<std::optional<Release>, std::string> check(net::Http& http, const Settings& settings);

// ---- download and install ------------------------------------------------------------------------------

struct Progress {
  enum class Kind { started, progress, finished };
  Kind kind = Kind::started;
  std::optional<std::uint64_t> content_length;  // started: when the server gives one
  std::uint64_t chunk_length = 0;               // progress
};

// The most a package download may bring (the program's package is a small part of it).
inline constexpr std::size_t DOWNLOAD_LIMIT = 512u << 20;
// A download that receives no byte for this long fails (on the injectable clock): a server that goes quiet
// would otherwise hold the dialog's "Downloading" for the whole time limit.
inline constexpr std::chrono::seconds STALL_LIMIT{30};
// Nor may it bring less than this, in bytes a second, over each STALL_LIMIT from its first byte: a server
// that sends a byte now and then would hold the dialog as long. At this rate not even a 7 MB package would
// come within the request's 30 minutes; but each span is judged alone, so a download that went fast and
// then falls below the rate for one span is cut, although it might still have ended well.
inline constexpr std::size_t LEAST_RATE = 4096;

// Streams the package into `dest` (created 0600) and verifies it; on any failure `dest` is removed.
// A stop ends it at once, the request under way too ("The update was closed"); so does STALL_LIMIT without
// a byte of the package ("The download of the update stalled: its server did not begin to send it within
// 30 s", whatever of the answer's head came meanwhile) or without a byte after some came ("The download of
// the update stalled: nothing came for 30 s"), and less than LEAST_RATE over it ("The download of the
// update was too slow: less than 4 KB a second for 30 s").
// The package is asked for as it is stored (no content coding) and held to the length its server declares
// and to `limit`: a longer one is refused as it comes ("The update is longer than the N bytes its server
// declared", or the HTTP client's "the answer is larger than the 512 MB allowed"), a declared length over
// `limit` before any of it is read.
std::expected<void, std::string> download(net::Http& http, const Release& release, const PublicKey& key,
                                          const std::filesystem::path& dest,
                                          const std::function<void(const Progress&)>& on_progress,
                                          std::stop_token stop = {},
                                          std::chrono::milliseconds timeout = std::chrono::minutes(30),
                                          std::size_t limit = DOWNLOAD_LIMIT);

// Puts the package in place of `program`: copy beside it, verify the copy, give it the program's mode,
// rename over. `cancelled` is asked last before the rename. The program is untouched on any failure.
std::expected<void, std::string> install(const std::filesystem::path& package, const Signature& sig,
                                         const PublicKey& key, const std::filesystem::path& program,
                                         const std::function<bool()>& cancelled = {});

// The program file to replace and to restart: the AppImage the runtime names in APPIMAGE when it is an
// existing file, else this process's executable (a " (deleted)" suffix, left by a swap, is dropped).
std::optional<std::filesystem::path> program_file();

// ---- the plugin ----------------------------------------------------------------------------------------

class Updater {
 public:
  struct Options {
    Settings settings;
    std::filesystem::path downloads;  // private folder for packages being downloaded
    std::function<std::optional<std::filesystem::path>()> program = program_file;
    // Sends a progress payload to the window that asked for the download.
    std::function<void(std::string_view label, const nlohmann::json& payload)> emit;
    std::chrono::milliseconds check_timeout{30000};
    std::chrono::milliseconds download_timeout = std::chrono::minutes(30);
  };
  explicit Updater(Options options);
  ~Updater();

  // Runs one command for the window `label`; blocks for the network and the disk.
  std::expected<nlohmann::json, std::string> command(std::string_view label, std::string_view plugin,
                                                     std::string_view command, const nlohmann::json& args);
  // The page of the window went away or reloads: its updates are closed, a running download stops.
  void page_gone(std::string_view label);
  // Updates open for the window (tests).
  std::size_t open_updates(std::string_view label) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// ---- the shell's hooks ---------------------------------------------------------------------------------

// The install flag of the capture and update gate, which the modules keep (the shell includes none of
// them): handed in at start-up, like emit. Until then page_gone leaves the flag alone.
struct UpdateGate {
  std::function<bool()> installing;
  std::function<std::expected<void, std::string>()> end_install;
};
void set_update_gate(UpdateGate gate);

// Is this a command that the updater answers (updater's own, and resources|close)?
bool handles(std::string_view plugin, std::string_view command);

// Runs the command on the worker pool with the process-wide updater and answers through `done` from there.
void run(std::string label, std::string plugin, std::string command, nlohmann::json args,
         std::function<void(std::expected<nlohmann::json, std::string>)> done);

// The page of the window went away or reloads. Its updates are closed; for the main window, whose page
// alone may take the install flag of the update gate, the flag is released, so that an install begun by
// a page that is gone cannot keep captures refused. Never blocks (safe on the main thread).
void page_gone(std::string_view label);

}  // namespace shell::updater
