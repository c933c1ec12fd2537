/*
 * Finds a newer release in a version feed, downloads its package, checks it against an Ed25519 key
 * in minisign's format and renames it over the program file. A page's command enters through
 * run(), which hands it to a pool worker, where the process-wide Updater dispatches it. A check
 * that finds a release stores it under a numeric id tied to the page's label; download, install
 * and close must name that id, and install needs the package a download left. One mutex guards the
 * table of updates and another in each update admits one download or install at a time. A stop
 * source in each update ends its work when the page closes it or goes away.
 */
#include "shell/updater.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "core/debug_log.hpp"
#include "core/exec.hpp"
#include "core/json_read.hpp"
#include "core/paths.hpp"
#include "core/timing.hpp"
#include "shell/shell.hpp"

namespace shell::updater {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

void note(std::string_view text) { debug_log::log(fmt::format("[updater] {}", text)); }

// Reads errno as it stands, so a caller must build its message before another system call, such as
// a close(), can overwrite it.
std::string errno_text() { return std::strerror(errno); }

void sodium_ready() {
  // A function-local static is initialised once, and threads that arrive meanwhile wait for it, so
  // any code about to use libsodium can call this cheaply.
  static const int once = sodium_init();
  (void)once;
}

// Base64 (standard alphabet, padded); line breaks are ignored. Nothing unless the whole text decodes.
std::optional<std::string> from_base64(std::string_view text) {
  sodium_ready();
  // Four characters give at most three bytes; the extra 3 covers what the integer division drops.
  // A 42-byte key is 56 characters, which gives a buffer of 45.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // When it is given an end pointer, sodium_base642bin reports where it stopped instead of failing
  // on trailing characters, so the comparison with the end of the text is what refuses them.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), "\r\n",
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// Lines split at "\n" (a "\r" before it dropped); one final empty line after a last "\n" is not counted.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, whose owner must outlive them. "a\r\nb\n" gives "a" and "b"; a
  // last line without a newline is still taken.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

constexpr std::string_view UNTRUSTED = "untrusted comment:";
constexpr std::string_view TRUSTED = "trusted comment: ";

// `from` must hold at least N bytes, as nothing is checked here; the callers compare the decoded
// size with 42, 74 or 64 first.
template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& to, std::string_view from) {
  std::memcpy(to.data(), from.data(), N);
}

}  // namespace

// ---- minisign ------------------------------------------------------------------------------------------

std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
  // minisign shows the id as a little-endian number in hexadecimal, without leading zeros
  std::uint64_t n = 0;
  // Runs from the last byte to the first, so the first ends up lowest: an id of 01 02 followed by
  // six zero bytes becomes 0x201 and prints as "201".
  for (std::size_t i = id.size(); i-- > 0;) n = (n << 8) | id[i];
  return fmt::format("{:X}", n);
}

// The setting is Base64 twice over: the outer layer holds a whole key file, and the second line of
// that file is Base64 again, holding the key itself.
std::expected<PublicKey, std::string> read_public_key(std::string_view base64_file) {
  auto bad = [](std::string_view why) {
    return std::unexpected(fmt::format("The update public key is invalid: {}", why));
  };
  auto file = from_base64(base64_file);
  if (!file) return bad("the setting is not Base64");
  auto lines = lines_of(*file);
  if (lines.size() != 2 || !lines[0].starts_with(UNTRUSTED)) return bad("expected a comment line and a key line");
  auto raw = from_base64(lines[1]);
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, which fixes the offsets
  // 2 and 10 used below.
  if (!raw || raw->size() != 42) return bad("the key line does not hold a key");
  if (raw->substr(0, 2) != "Ed") return bad("the key is not an Ed25519 key");
  PublicKey key;
  copy_bytes(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_bytes(key.key, std::string_view(*raw).substr(10, 32));
  return key;
}

std::expected<Signature, std::string> read_signature(std::string_view text) {
  auto bad = [](std::string_view why) {
    return std::unexpected(fmt::format("The update signature is invalid: {}", why));
  };
  // Declared outside the branch because `text`, and later the views in `lines`, point into it
  // until the function returns.
  std::string decoded;
  // A signature file is recognised by its first line; anything else is taken for the Base64 of
  // such a file and has to decode to one.
  if (!text.starts_with(UNTRUSTED)) {
    auto d = from_base64(text);
    if (!d) return bad("it is neither a signature file nor its Base64");
    decoded = std::move(*d);
    text = decoded;
  }
  auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(UNTRUSTED) || !lines[2].starts_with(TRUSTED))
    return bad("expected four lines: comment, signature, trusted comment, global signature");
  auto sig = from_base64(lines[1]);
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature; the global
  // signature on the last line has no such header and is just 64.
  if (!sig || sig->size() != 74) return bad("the signature line does not hold a signature");
  auto global = from_base64(lines[3]);
  if (!global || global->size() != 64) return bad("the last line does not hold a signature");
  Signature s;
  const std::string_view alg = std::string_view(*sig).substr(0, 2);
  // The two tags differ only in the case of the second letter: "ED" signs a hash of the file, "Ed"
  // the file itself. The flag decides which path verify() and verify_file() take.
  if (alg == "ED") s.prehashed = true;
  else if (alg != "Ed") return bad("unknown signature algorithm");
  copy_bytes(s.key_id, std::string_view(*sig).substr(2, 8));
  copy_bytes(s.signature, std::string_view(*sig).substr(10, 64));
  // The prefix is cut off because the global signature covers only the text after it.
  s.trusted_comment = lines[2].substr(TRUSTED.size());
  copy_bytes(s.global_signature, *global);
  return s;
}

namespace {

// Matching ids only show that the right key is at hand; the proof is in the signature checks.
// Testing this first gives a message that names both keys rather than a bare mismatch.
std::expected<void, std::string> check_key_id(const PublicKey& key, const Signature& sig) {
  if (sig.key_id != key.key_id)
    return std::unexpected(fmt::format("The update is signed with the key {}, not with the trusted key {}",
                                       key_id_text(sig.key_id), key_id_text(key.key_id)));
  return {};
}

constexpr std::string_view DATA_MISMATCH = "The update's signature does not match the downloaded package";

// The trusted comment's global signature, over the data's signature and the comment.
std::expected<void, std::string> verify_comment(const PublicKey& key, const Signature& sig) {
  // The signed message is the 64 raw signature bytes followed directly by the comment, which ties
  // the comment to this one package: a comment moved from another signature fails here.
  std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0)
    return std::unexpected(std::string("The update's trusted comment does not match its signature"));
  return {};
}

// The signed message is ready (the data itself, or its hash for a prehashed signature).
std::expected<void, std::string> verify_message(const PublicKey& key, const Signature& sig,
                                                const unsigned char* msg, std::size_t len) {
  // Both signatures have to hold. The data is checked first, so a damaged package is reported as
  // such and not as a bad comment.
  sodium_ready();
  if (crypto_sign_verify_detached(sig.signature.data(), msg, len, key.key.data()) != 0)
    return std::unexpected(std::string(DATA_MISMATCH));
  return verify_comment(key, sig);
}

// A legacy signature signs the file itself, and Ed25519 hashes the signature's R, the key and then the
// message: the file goes through that hash as it is read, so it is never held whole. The check is the
// one the one-shot verification makes ([S]B = R + [h]A), with S below the group's order and R and the
// key points of the main group, not of small order (as every honest signature and key are).
class LegacyCheck {
 public:
  LegacyCheck(const PublicKey& key, const Signature& sig) : key_(key), sig_(sig) {
    sodium_ready();
    crypto_hash_sha512_init(&state_);
    // Only R, the first 32 bytes of the signature, goes into the hash; S, the other half, is used
    // in passes().
    crypto_hash_sha512_update(&state_, sig.signature.data(), 32);
    crypto_hash_sha512_update(&state_, key.key.data(), key.key.size());
  }
  // The bytes must come in file order, but the size of the pieces makes no difference to the hash.
  void update(const unsigned char* bytes, std::size_t n) { crypto_hash_sha512_update(&state_, bytes, n); }
  // Call it once, after the last update(): finalising uses up the hash state.
  bool passes() {
    const unsigned char* r = sig_.signature.data();
    const unsigned char* s = r + 32;
    const unsigned char* a = key_.key.data();
    // The reduction takes 64 bytes, so S is widened with zeros. An S already below the group's
    // order comes back unchanged; order + 5 comes back as 5 and is refused, so one signature has
    // only one accepted form of S.
    std::array<unsigned char, 64> wide{};
    std::memcpy(wide.data(), s, 32);
    std::array<unsigned char, 32> reduced{};
    crypto_core_ed25519_scalar_reduce(reduced.data(), wide.data());
    if (sodium_memcmp(reduced.data(), s, 32) != 0) return false;
    if (!crypto_core_ed25519_is_valid_point(r) || !crypto_core_ed25519_is_valid_point(a)) return false;
    std::array<unsigned char, crypto_hash_sha512_BYTES> hash{};
    crypto_hash_sha512_final(&state_, hash.data());
    // Solves the equation for R: with h the reduced hash, [S]B - [h]A must give the very bytes of
    // R. The noclamp calls use the scalars as they are, since clamping would change bits and break
    // the equation.
    std::array<unsigned char, 32> h{}, sb{}, ha{}, expected{};
    crypto_core_ed25519_scalar_reduce(h.data(), hash.data());
    if (crypto_scalarmult_ed25519_base_noclamp(sb.data(), s) != 0 ||
        crypto_scalarmult_ed25519_noclamp(ha.data(), h.data(), a) != 0 ||
        crypto_core_ed25519_sub(expected.data(), sb.data(), ha.data()) != 0)
      return false;
    return sodium_memcmp(expected.data(), r, 32) == 0;
  }

 private:
  // Held by reference, so the key and the signature must outlive this object; in verify_file()
  // both belong to the caller.
  const PublicKey& key_;
  const Signature& sig_;
  crypto_hash_sha512_state state_;
};

}  // namespace

// Works on data already in memory. A legacy signature is checked over the data itself, a prehashed
// one over its BLAKE2b hash.
std::expected<void, std::string> verify(const PublicKey& key, const Signature& sig, std::string_view data) {
  if (auto ok = check_key_id(key, sig); !ok) return ok;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  if (!sig.prehashed) return verify_message(key, sig, bytes, data.size());
  sodium_ready();
  // Uses the full 64-byte digest. The length is one of BLAKE2b's parameters, so a shorter digest
  // would be a different value and not a prefix of this one.
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash(hash.data(), hash.size(), bytes, data.size(), nullptr, 0);
  return verify_message(key, sig, hash.data(), hash.size());
}

// Reaches the same verdict as verify() but reads the file 64 KiB at a time, so memory use does not
// grow with the package.
std::expected<void, std::string> verify_file(const PublicKey& key, const Signature& sig, const fs::path& file) {
  if (auto ok = check_key_id(key, sig); !ok) return ok;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("Could not read the update package: {}", errno_text()));
  sodium_ready();
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  LegacyCheck legacy(key, sig);
  std::vector<unsigned char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The text is built before close(), which could change errno.
      auto err = fmt::format("Could not read the update package: {}", errno_text());
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    // Both hash states were set up above, but only the one the signature calls for is fed and
    // finalised.
    if (sig.prehashed) crypto_generichash_update(&state, buf.data(), std::size_t(n));
    else legacy.update(buf.data(), std::size_t(n));
  }
  ::close(fd);
  if (!sig.prehashed) {
    if (!legacy.passes()) return std::unexpected(std::string(DATA_MISMATCH));
    return verify_comment(key, sig);
  }
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash_final(&state, hash.data(), hash.size());
  return verify_message(key, sig, hash.data(), hash.size());
}

// ---- the version feed ----------------------------------------------------------------------------------

Settings settings_of(const app_manifest::AppManifest& m) {
  // The fields are filled by position, so this order has to follow the declaration of Settings.
  return {m.updater.endpoints, m.updater.pubkey, m.identity.version};
}

std::string endpoint_url(std::string_view templ, std::string_view current_version) {
  const std::pair<std::string_view, std::string_view> values[] = {
      {"current_version", current_version}, {"target", TARGET}, {"arch", ARCH}, {"bundle_type", KIND}};
  std::string out(templ);
  auto replace_all = [&](const std::string& from, std::string_view to) {
    // The search resumes after the inserted value, so a value that contains its own placeholder
    // cannot make the loop run forever.
    for (std::size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size()))
      out.replace(at, from.size(), to);
  };
  for (const auto& [name, value] : values) {
    // In a format string a doubled brace stands for one, so this yields the name between two
    // braces on each side; "feed/{{current_version}}" becomes "feed/1.2.0" for version 1.2.0. The
    // next line handles the same placeholder with its braces percent-encoded.
    replace_all(fmt::format("{{{{{}}}}}", name), value);
    replace_all(fmt::format("%7B%7B{}%7D%7D", name), value);
  }
  return out;
}

// The order matters: read_release() takes the first key the feed has, so an entry for this kind of
// package wins over the general one for the platform.
std::vector<std::string> platform_keys() {
  return {fmt::format("{}-{}-{}", TARGET, ARCH, KIND), fmt::format("{}-{}", TARGET, ARCH)};
}

namespace {

struct PlatformEntry {
  std::string url;
  std::string signature;
};

// Holds both shapes a feed can have: a map of platforms, or one url and signature at the top
// level. The parts that depend on the shape are optional here, and read_release() decides which
// must be present.
struct ReleaseDoc {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

const json_read::Record<PlatformEntry>& platform_record() {
  static const json_read::Record<PlatformEntry> r{"ReleasePlatform",
                                                  {
                                                      json_read::field("url", &PlatformEntry::url),
                                                      json_read::field("signature", &PlatformEntry::signature),
                                                  }};
  return r;
}

// "2025-03-01T10:00:00Z", "2025-03-01 10:00:00.25+02:00": digits are only counted, not range-checked, as
// before. Read by hand and in one pass: the feed is outside input, and a backtracking matcher recursed once
// per digit of a long fraction until the stack ran out.
bool is_rfc3339(std::string_view s) {
  // Like one_of below, it either consumes what it matched from the front of `s` or leaves `s`
  // untouched, so the checks can be chained with && and read left to right.
  auto digits = [&s](std::size_t n) {
    if (s.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i)
      if (s[i] < '0' || s[i] > '9') return false;
    s.remove_prefix(n);
    return true;
  };
  auto one_of = [&s](std::string_view chars) {
    if (s.empty() || chars.find(s.front()) == std::string_view::npos) return false;
    s.remove_prefix(1);
    return true;
  };
  // For "2025-03-01T10:00:00.25+02:00" this leaves ".25+02:00"; the fraction step then leaves
  // "+02:00" and the offset step nothing.
  if (!(digits(4) && one_of("-") && digits(2) && one_of("-") && digits(2) && one_of("Tt ") && digits(2) &&
        one_of(":") && digits(2) && one_of(":") && digits(2)))
    return false;
  if (one_of(".")) {
    if (!digits(1)) return false;
    while (!s.empty() && s.front() >= '0' && s.front() <= '9') s.remove_prefix(1);
  }
  // A zone is required, either Z or a numeric offset, and nothing may follow it.
  if (one_of("Zz")) return s.empty();
  return one_of("+-") && digits(2) && one_of(":") && digits(2) && s.empty();
}

// A null clears the date. A valid one is kept as the feed wrote it, without conversion.
json_read::Status read_date(json_read::Value v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_string()) return std::unexpected(v.invalid_type("a string"));
  if (!is_rfc3339(v.string())) return std::unexpected(v.invalid_value("an RFC 3339 date and time"));
  out = std::string(v.string());
  return {};
}

const json_read::Record<ReleaseDoc>& release_record() {
  static const json_read::Record<ReleaseDoc> r{
      "RemoteRelease",
      {
          json_read::field("version", &ReleaseDoc::version),
          json_read::field("notes", &ReleaseDoc::notes),
          json_read::field("pub_date", &ReleaseDoc::pub_date, &read_date),
          json_read::field("platforms", &ReleaseDoc::platforms,
                           json_read::nullable(json_read::map_of(platform_record()))),
          json_read::field("url", &ReleaseDoc::url),
          json_read::field("signature", &ReleaseDoc::signature),
      }};
  return r;
}

// Drops every leading "v", so "v1.2.0" and "vv1.2.0" both give "1.2.0"; a capital V stays. The
// result points into the argument.
std::string_view without_v(std::string_view version) {
  while (version.starts_with('v')) version.remove_prefix(1);
  return version;
}

}  // namespace

// There are three outcomes: an error for a feed that cannot be used, an empty optional when
// nothing newer is offered, or the release to install.
std::expected<std::optional<Release>, std::string> read_release(std::string_view body,
                                                                const app_manifest::SemVer& current) {
  auto doc = release_record().read_text(body);
  if (!doc) return std::unexpected(doc.error());
  Release r;
  r.version = without_v(doc->version);
  auto version = app_manifest::parse_semver(r.version);
  if (!version) return std::unexpected(version.error());
  // Only a strictly newer version counts: with 1.4.0 running, a feed that offers v1.4.0 or 1.3.9
  // gives nothing. Since this comes before the platform lookup, a feed without this platform is an
  // error only when it has something newer.
  if (!(current < *version)) return std::optional<Release>();
  r.notes = doc->notes.value_or("");
  r.date = doc->pub_date;
  // Once a platforms object is present, a top-level url and signature are not considered, even if
  // no key matches.
  if (doc->platforms) {
    const auto keys = platform_keys();
    auto found = doc->platforms->end();
    // Once a key is found the later ones are skipped, which keeps the order of platform_keys().
    for (const auto& k : keys)
      if (found == doc->platforms->end()) found = doc->platforms->find(k);
    if (found == doc->platforms->end())
      return std::unexpected(fmt::format("None of the platforms `{}` was found in the response `platforms` object",
                                         fmt::join(keys, "`, `")));
    r.url = found->second.url;
    r.signature = found->second.signature;
  } else {
    if (!doc->url) return std::unexpected(std::string("missing field `url`"));
    if (!doc->signature) return std::unexpected(std::string("missing field `signature`"));
    r.url = *doc->url;
    r.signature = *doc->signature;
  }
  return std::optional<Release>(std::move(r));
}

// Tries the endpoints in order. The first usable answer ends the search, including one that says
// nothing is newer; a failure moves on to the next endpoint, and only the last failure is
// returned.
std::expected<std::optional<Release>, std::string> check(net::Http& http, const Settings& settings) {
  auto current = app_manifest::parse_semver(settings.current_version);
  if (!current) return std::unexpected(current.error());
  if (settings.endpoints.empty()) return std::unexpected(std::string("No update endpoint is configured"));
  std::string last_error;
  for (const auto& templ : settings.endpoints) {
    net::Request request;
    request.url = endpoint_url(templ, settings.current_version);
    request.headers = {{"Accept", "application/json"}};
    auto reply = http.send(request);
    if (!reply) {
      note(fmt::format("update endpoint unreachable: {}", reply.error().message));
      last_error = reply.error().message;
      continue;
    }
    // 204 No Content is the server's way to say there is no update, so the remaining endpoints are
    // not asked.
    if (reply->status == 204) return std::optional<Release>();
    if (reply->status < 200 || reply->status > 299) {
      note(fmt::format("{} (status {})", BAD_STATUS_LOG, reply->status));
      last_error = FETCH_FAILED;
      continue;
    }
    auto release = read_release(reply->body, *current);
    // A reply that cannot be read counts as a failed endpoint, so a broken feed does not hide a
    // working one after it.
    if (!release) {
      last_error = release.error();
      continue;
    }
    return release;
  }
  return std::unexpected(last_error);
}

// ---- download and install ------------------------------------------------------------------------------

namespace {

// write() may take only part of the bytes, so the rest is offered again. A result of 0 counts as a
// failure, as it would otherwise loop without progress.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(std::size_t(n));
  }
  return true;
}

// Gives nothing for a header that is absent, empty, too large for 64 bits or not digits
// throughout: "12, 12" stops at the comma and is refused. Without a value, download() has no
// declared length to enforce.
std::optional<std::uint64_t> content_length(const net::Response& head) {
  auto text = head.header("content-length");
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return n;
}

// An empty function means the caller offers no way to cancel.
bool asked(const std::function<bool()>& cancelled) { return cancelled && cancelled(); }

constexpr std::string_view CLOSED = "The update was closed";

}  // namespace

// Blocks until the package is on disk and verified. Once `dest` has been opened, any failure
// removes it, so the file is left only when this succeeds.
std::expected<void, std::string> download(net::Http& http, const Release& release, const PublicKey& key,
                                          const fs::path& dest, const std::function<void(const Progress&)>& on_progress,
                                          std::stop_token stop, std::chrono::milliseconds timeout, std::size_t limit) {
  auto sig = read_signature(release.signature);
  if (!sig) return std::unexpected(sig.error());
  // a package signed with another key cannot pass: do not fetch it at all
  if (auto ok = check_key_id(key, *sig); !ok) return ok;

  // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link, and O_TRUNC
  // discards the bytes of an earlier attempt. Only the user can read the file.
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(fmt::format("Could not save the update: {}", errno_text()));
  auto emit = [&](const Progress& p) {
    if (on_progress) on_progress(p);
  };
  // The callbacks set this before they return false, so their own reason is reported rather than
  // the client's error for the transfer they cut short.
  std::optional<std::string> failure;
  std::optional<std::uint64_t> declared;
  std::uint64_t taken = 0;

  // The request ends at the caller's stop, or when the watch finds that nothing came for STALL_LIMIT, or
  // less than LEAST_RATE over a STALL_LIMIT from the first byte (each such span a window of its own).
  std::stop_source request_stop;
  // The watch needs a way to end the request without touching the caller's stop, hence a second
  // source. If the caller has already asked to stop, this callback runs right here, so
  // request_stop must exist before it.
  std::stop_callback forward(stop, [&] { request_stop.request_stop(); });
  using steady = std::chrono::steady_clock;
  auto now = [] { return timing::clock().steady_now(); };
  auto ticks = [&] { return now().time_since_epoch().count(); };
  auto at = [](steady::rep t) { return steady::time_point(steady::duration(t)); };
  // Starts at the current time, so the stall limit also covers connecting and waiting for the
  // head. Times are kept as tick counts in atomics because the watch thread reads them as well.
  std::atomic<steady::rep> last_byte{ticks()};
  constexpr steady::rep NOT_YET = std::numeric_limits<steady::rep>::min();
  std::atomic<steady::rep> first_byte{NOT_YET};
  std::atomic<std::uint64_t> received{0};
  auto got_bytes = [&](std::size_t n) {
    steady::rep t = ticks();
    last_byte = t;
    received += n;
    // The exchange succeeds only while first_byte is still NOT_YET, so later calls leave it alone.
    // A failed exchange overwrites its first argument, hence a fresh copy on each call.
    steady::rep none = NOT_YET;
    first_byte.compare_exchange_strong(none, t);
  };
  auto stall_due = [&] { return at(last_byte.load()) + STALL_LIMIT; };
  enum class Ended { no, stalled, too_slow };
  std::atomic<Ended> watch_ended{Ended::no};
  // The thread uses the locals above by reference, so it is declared after them and joined before
  // its verdict is read.
  std::jthread watch([&](std::stop_token done) {
    std::optional<steady::time_point> window;  // the first from the first byte
    std::uint64_t window_base = 0;
    auto open_window = [&] {
      // The first window starts when the first byte came, not when this thread noticed it. on_head
      // calls got_bytes(0), so a reply's head already opens the window.
      if (const auto t = first_byte.load(); !window && t != NOT_YET) window = at(t);
    };
    auto due = [&] {
      open_window();
      // Wakes at the nearer deadline. In a later window the last byte may be older than the
      // window's start, and then the stall comes first.
      return window ? std::min(stall_due(), *window + STALL_LIMIT) : stall_due();
    };
    // bytes that came meanwhile move the deadlines on
    while (timing::clock().sleep_until(due(), done)) {
      open_window();
      const auto t = now();
      Ended why = Ended::no;
      // The deadline is worked out again because bytes may have come during the wait; then neither
      // branch applies and the loop sleeps until the new one.
      if (t >= stall_due()) {
        why = Ended::stalled;
      } else if (window && t >= *window + STALL_LIMIT) {
        const std::uint64_t got = received.load();
        // The rate is in bytes a second and the limit in seconds. If they were 1024 and 30, a
        // window would need 30720 bytes; exactly that many is enough.
        if (got - window_base < LEAST_RATE * STALL_LIMIT.count()) why = Ended::too_slow;
        // The next window counts only bytes received from here on, so a fast start cannot make up
        // for a later crawl.
        window = t;
        window_base = got;
      }
      if (why != Ended::no) {
        // The reason is stored before the stop is requested, so it is already there when the
        // request ends because of it.
        watch_ended = why;
        request_stop.request_stop();
        return;
      }
    }
  });

  auto on_head = [&](const net::Response& head) {
    got_bytes(0);
    // Refused before any body is written, so an error page never reaches the file as if it were
    // the package.
    if (head.status < 200 || head.status > 299) {
      failure = fmt::format("Download request failed with status: {}", head.status);
      return false;
    }
    declared = content_length(head);
    Progress p;
    p.kind = Progress::Kind::started;
    p.content_length = declared;
    emit(p);
    return true;
  };
  auto on_chunk = [&](std::string_view chunk) {
    got_bytes(chunk.size());
    if (stop.stop_requested()) {
      failure = std::string(CLOSED);
      return false;
    }
    // the client stops at the declared length of what it is sent; a package sent compressed all the same
    // is held to it once unpacked
    taken += chunk.size();
    // Tested before the write: with 1000 bytes declared and 900 taken, a chunk of 200 makes 1100
    // and ends the download without any of that chunk being written.
    if (declared && taken > *declared) {
      failure = fmt::format("The update is longer than the {} bytes its server declared", *declared);
      return false;
    }
    if (!write_all(fd, chunk)) {
      failure = fmt::format("Could not save the update: {}", errno_text());
      return false;
    }
    Progress p;
    p.kind = Progress::Kind::progress;
    p.chunk_length = chunk.size();
    emit(p);
    return true;
  };
  net::Request request;
  request.url = release.url;
  // Asking for no compression makes the declared length count the bytes of the package itself,
  // which is what on_chunk compares.
  request.headers = {{"Accept", "application/octet-stream"}, {"Accept-Encoding", "identity"}};
  request.timeout = timeout;
  request.max_body = limit;
  request.stop = request_stop.get_token();
  auto reply = http.stream(request, on_head, on_chunk);
  // The watch is stopped before the file is synced and verified, so a slow disk cannot be taken
  // for a stalled server. After the join its verdict is final.
  watch.request_stop();
  watch.join();
  // The order decides the message: a callback's own reason first, then the watch's verdict, then
  // the caller's stop. The watch also ends the request through a stop, so testing for a stop first
  // would report a stall as a closed update.
  if (!reply && !failure) {
    if (watch_ended == Ended::stalled && received == 0)
      // a head, or 100 Continue lines, may have trickled meanwhile: what did not come is the package
      failure = fmt::format("The download of the update stalled: its server did not begin to send it within {} s",
                            STALL_LIMIT.count());
    else if (watch_ended == Ended::stalled)
      failure = fmt::format("The download of the update stalled: nothing came for {} s", STALL_LIMIT.count());
    else if (watch_ended == Ended::too_slow)
      failure = fmt::format("The download of the update was too slow: less than {} KB a second for {} s",
                            LEAST_RATE / 1024, STALL_LIMIT.count());
    else if (reply.error().kind == net::ErrorKind::stopped) failure = std::string(CLOSED);
    else failure = reply.error().message;
  }
  // A delayed write error can surface only here, so the file is not accepted until the sync
  // succeeds.
  if (!failure && ::fsync(fd) != 0) failure = fmt::format("Could not save the update: {}", errno_text());
  ::close(fd);
  if (!failure) {
    Progress p;
    // Marks the end of the transfer, not of the check: verification comes after it, and an error
    // can still follow this notice.
    p.kind = Progress::Kind::finished;
    emit(p);
    if (auto ok = verify_file(key, *sig, dest); !ok) failure = ok.error();
  }
  if (failure) {
    std::error_code ec;
    fs::remove(dest, ec);
    return std::unexpected(*failure);
  }
  return {};
}

// Copies the package to a temporary file beside the program, verifies that copy and renames it
// over the program. Until the rename the old program is untouched, and each failure before it
// removes the copy.
std::expected<void, std::string> install(const fs::path& package, const Signature& sig, const PublicKey& key,
                                         const fs::path& program, const std::function<bool()>& cancelled) {
  if (auto ok = check_key_id(key, sig); !ok) return ok;
  std::error_code ec;
  // Links are resolved so that the rename replaces the real file and not a link to it. If that
  // fails, the path is used as given.
  fs::path target = fs::weakly_canonical(program, ec);
  if (ec || target.empty()) target = program;
  const fs::path dir = target.parent_path();

  mode_t mode = 0755;
  // An existing program passes on its permission bits; a missing one gets 0755. A directory or
  // device at that path is refused.
  if (struct stat st; ::stat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("The program {} is not a file", target.string()));
    mode = st.st_mode & 07777;
  }

  int in = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(fmt::format("Could not read the update package: {}", errno_text()));
  // It has to be in the program's own folder, because rename() cannot move a file across file
  // systems.
  std::string tmpl = (dir / fmt::format(".{}.update-XXXXXX", target.filename().string())).string();
  int out = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (out < 0) {
    auto err = fmt::format("Could not write the update beside the program: {}", errno_text());
    ::close(in);
    return std::unexpected(err);
  }
  // Taken only now because mkostemp() writes the name it chose over the X characters in `tmpl`.
  const fs::path temp = tmpl;
  // Closes whatever is still open; descriptors are set to -1 once closed so that they are not
  // closed twice. The message is built as the argument, before these calls can change errno.
  auto give_up = [&](std::string err) -> std::expected<void, std::string> {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    std::error_code ignored;
    fs::remove(temp, ignored);
    return std::unexpected(std::move(err));
  };

  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return give_up(fmt::format("Could not read the update package: {}", errno_text()));
    if (n == 0) break;
    if (!write_all(out, std::string_view(buf.data(), std::size_t(n))))
      return give_up(fmt::format("Could not write the update beside the program: {}", errno_text()));
  }
  ::close(in);
  in = -1;
  // mkostemp() creates the file as 0600, so the program's mode is set here. The sync comes before
  // the rename; otherwise a power cut could leave the program's name on incomplete contents.
  if (::fchmod(out, mode) != 0 || ::fsync(out) != 0)
    return give_up(fmt::format("Could not write the update beside the program: {}", errno_text()));
  ::close(out);
  out = -1;

  // what is verified is the very file that is renamed into place
  if (auto ok = verify_file(key, sig, temp); !ok) return give_up(ok.error());
  // The last point at which a cancel counts; after the rename the new program is in place.
  if (asked(cancelled)) return give_up(std::string(CLOSED));
  if (::rename(temp.c_str(), target.c_str()) != 0)
    return give_up(fmt::format("Could not put the update in place of {}: {}", target.string(), errno_text()));
  // Syncing the folder makes the rename itself last through a power cut. The result is ignored
  // because the update is already in place.
  if (int d = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    ::fsync(d);
    ::close(d);
  }
  return {};
}

std::optional<fs::path> program_file() {
  std::error_code ec;
  // Inside an AppImage the running executable lies in a mounted image, so the file to replace is
  // the one its runtime names in this variable. It is used only when it is an absolute path to a
  // regular file.
  if (const char* image = std::getenv("APPIMAGE"); image && image[0] == '/' && fs::is_regular_file(image, ec))
    return fs::path(image);
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  std::string text = exe.string();
  // Linux adds this suffix to the link once the running file has been removed or replaced, as
  // after an install in this process. Without it the path names the new file, so a further update
  // still finds its target.
  constexpr std::string_view deleted = " (deleted)";
  if (text.ends_with(deleted)) text.resize(text.size() - deleted.size());
  return fs::path(text);
}

// ---- the plugin ----------------------------------------------------------------------------------------

namespace {

// Shared between the table and the workers: closing an update takes it out of the table, but a
// running worker keeps it alive, and the package is deleted when the last holder lets go.
struct Update {
  std::uint64_t id = 0;
  std::string label;
  Release release;
  std::stop_source closed;         // a running download or install ends
  std::mutex op;                  // one download or install at a time
  std::optional<fs::path> package;  // downloaded and verified; under op

  ~Update() { drop_package(); }
  void drop_package() {
    if (!package) return;
    std::error_code ec;
    fs::remove(*package, ec);
    package.reset();
  }
};

constexpr std::string_view PACKAGE_PREFIX = "package-";
constexpr std::uint64_t PROGRESS_STEP = 64 * 1024;  // progress notices are gathered up to this many bytes

net::ClientOptions client_options(std::chrono::milliseconds timeout) {
  net::ClientOptions o;
  o.timeout = timeout;
  return o;
}

}  // namespace

// `mu` guards the table and next_id and is held only for short lookups and changes, not during
// network or install work.
struct Updater::Impl {
  Options options;
  net::Http http;
  mutable std::mutex mu;
  std::map<std::uint64_t, std::shared_ptr<Update>> updates;
  std::uint64_t next_id = 1;

  explicit Impl(Options o)
      : options(std::move(o)), http(client_options(options.check_timeout)) {}

  using Result = std::expected<json, std::string>;

  static std::string bad_arg(std::string_view plugin, std::string_view command, std::string_view key,
                             std::string_view what) {
    return fmt::format("invalid arguments for command plugin:{}|{}: key {} {}", plugin, command, key, what);
  }

  // Negative and fractional ids are refused. An id that belongs to another label gets the same
  // answer as an unknown one, so a page reaches only its own updates. The returned pointer stays
  // valid after the entry is erased.
  std::expected<std::shared_ptr<Update>, std::string> find(std::string_view label, std::string_view plugin,
                                                          std::string_view command, const json& args) const {
    auto rid = args.find("rid");
    if (rid == args.end() || !rid->is_number_unsigned())
      return std::unexpected(bad_arg(plugin, command, "rid", "must be a whole number"));
    const auto id = rid->get<std::uint64_t>();
    std::lock_guard lock(mu);
    auto it = updates.find(id);
    if (it == updates.end() || it->second->label != label)
      return std::unexpected(fmt::format("resource id {} is invalid", id));
    return it->second;
  }

  Result check(std::string_view label) {
    note("checking for a newer release");
    auto found = updater::check(http, options.settings);
    if (!found) {
      note(fmt::format("check failed: {}", found.error()));
      return std::unexpected(found.error());
    }
    if (!*found) {
      note("no newer release");
      return json(nullptr);
    }
    auto u = std::make_shared<Update>();
    u->label = label;
    u->release = std::move(**found);
    {
      // Taken only after the feed has answered, so a slow server does not hold up other commands.
      // Ids start at 1 and are not reused, and each successful check adds an entry of its own.
      std::lock_guard lock(mu);
      u->id = next_id++;
      updates.emplace(u->id, u);
    }
    note(fmt::format("release {} is available", u->release.version));
    json answer = {{"rid", u->id},
                   {"currentVersion", options.settings.current_version},
                   {"version", u->release.version},
                   {"date", u->release.date ? json(*u->release.date) : json(nullptr)},
                   {"notes", u->release.notes}};
    return answer;
  }

  // Under u.op.
  std::expected<void, std::string> download(Update& u, std::string_view label, const json& args) {
    std::optional<std::int64_t> channel;
    // Without a channel the download still runs; it only sends no progress.
    if (auto c = args.find("channel"); c != args.end() && !c->is_null()) {
      if (!c->is_number_integer()) return std::unexpected(bad_arg("updater", "download", "channel", "must be a whole number"));
      channel = c->get<std::int64_t>();
    }
    auto key = read_public_key(options.settings.pubkey);
    if (!key) return std::unexpected(key.error());
    if (auto ok = paths::ensure_private_dir(options.downloads); !ok) return std::unexpected(ok.error());
    // The new download writes to the same path, so the old package is given up first; otherwise a
    // failed attempt would leave `package` naming a file that is gone.
    u.drop_package();
    // Process id and update id keep names apart, as in "package-4321-7"; the prefix is what the
    // constructor looks for when it clears out old packages.
    const fs::path dest = options.downloads / fmt::format("{}{}-{}", PACKAGE_PREFIX, ::getpid(), u.id);

    std::uint64_t gathered = 0;
    auto send = [&](json payload) {
      if (!channel || !options.emit) return;
      payload["channel"] = *channel;
      options.emit(label, payload);
    };
    auto flush = [&] {
      if (gathered == 0) return;
      send({{"event", "Progress"}, {"data", {{"chunkLength", gathered}}}});
      gathered = 0;
    };
    auto on_progress = [&](const Progress& p) {
      switch (p.kind) {
        case Progress::Kind::started:
          send({{"event", "Started"},
                {"data", {{"contentLength", p.content_length ? json(*p.content_length) : json(nullptr)}}}});
          break;
        case Progress::Kind::progress:
          gathered += p.chunk_length;
          // With chunks of 16384 bytes, three gather 49152 and the fourth reaches 65536, so one
          // notice stands for four chunks.
          if (gathered >= PROGRESS_STEP) flush();
          break;
        case Progress::Kind::finished:
          // Sends the remainder first, so the chunk lengths the page has added up match the whole
          // download before it sees Finished.
          flush();
          send({{"event", "Finished"}});
          break;
      }
    };
    note(fmt::format("downloading release {}", u.release.version));
    auto ok = updater::download(http, u.release, *key, dest, on_progress, u.closed.get_token(),
                                options.download_timeout);
    if (!ok) {
      note(fmt::format("download failed: {}", ok.error()));
      return ok;
    }
    u.package = dest;
    // The stop is not looked at while the package is verified, so a close during that time is
    // caught here and the package dropped.
    if (u.closed.stop_requested()) {
      u.drop_package();
      return std::unexpected(std::string(CLOSED));
    }
    std::error_code ec;
    note(fmt::format("downloaded and verified release {} ({} bytes)", u.release.version, fs::file_size(dest, ec)));
    return {};
  }

  // Under u.op.
  std::expected<void, std::string> install(Update& u) {
    if (!u.package) return std::unexpected(std::string("The update has not been downloaded"));
    auto key = read_public_key(options.settings.pubkey);
    if (!key) return std::unexpected(key.error());
    auto sig = read_signature(u.release.signature);
    if (!sig) return std::unexpected(sig.error());
    auto program = options.program ? options.program() : std::nullopt;
    if (!program) return std::unexpected(std::string("The program file could not be determined"));
    auto ok = updater::install(*u.package, *sig, *key, *program, [&u] { return u.closed.stop_requested(); });
    if (!ok) {
      note(fmt::format("install failed: {}", ok.error()));
      // The package is kept after a failure, so the page can try the install again without a new
      // download.
      return ok;
    }
    u.drop_package();
    note(fmt::format("installed release {} as {}", u.release.version, program->string()));
    return {};
  }

  Result run_locked(std::string_view label, std::string_view command, const json& args) {
    auto u = find(label, "updater", command, args);
    if (!u) return std::unexpected(u.error());
    // Refuses at once rather than waiting, so a second command does not tie up a pool worker for a
    // whole download. The lock is declared after `u` and so is released before the update, and the
    // mutex in it, can be destroyed.
    std::unique_lock op((*u)->op, std::try_to_lock);
    if (!op.owns_lock()) return std::unexpected(std::string("Another download or install of this update is running"));
    // download_and_install passes through both branches under one hold of the lock, so no other
    // command can come between them.
    if (command == "download" || command == "download_and_install") {
      if (auto ok = download(**u, label, args); !ok) return std::unexpected(ok.error());
    }
    if (command == "install" || command == "download_and_install") {
      if (auto ok = install(**u); !ok) return std::unexpected(ok.error());
    }
    return json(nullptr);
  }

  // Does not take the update's `op` lock, which a running download holds; the stop request is what
  // ends that download.
  Result close(std::string_view label, const json& args) {
    auto u = find(label, "resources", "close", args);
    if (!u) return std::unexpected(u.error());
    (*u)->closed.request_stop();
    // Declared after `u`, so the mutex is released first, and if this was the last holder the
    // package file is deleted outside it.
    std::lock_guard lock(mu);
    updates.erase((*u)->id);
    return json(nullptr);
  }
};

Updater::Updater(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  // packages left by a run that ended mid-download
  std::error_code ec;
  // A missing folder sets `ec` and ends the loop at once. Only names with the package prefix are
  // removed.
  for (fs::directory_iterator it(impl_->options.downloads, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(PACKAGE_PREFIX)) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

Updater::~Updater() = default;

// Runs the command to its end on the calling thread, which for a download can take long; run()
// calls it from the pool for that reason.
std::expected<json, std::string> Updater::command(std::string_view label, std::string_view plugin,
                                                  std::string_view command, const json& args) {
  if (plugin == "resources" && command == "close") return impl_->close(label, args);
  if (plugin == "updater") {
    if (command == "check") return impl_->check(label);
    if (command == "download" || command == "install" || command == "download_and_install")
      return impl_->run_locked(label, command, args);
  }
  return std::unexpected(fmt::format("plugin:{}|{} is not available on this platform", plugin, command));
}

void Updater::page_gone(std::string_view label) {
  std::lock_guard lock(impl_->mu);
  for (auto it = impl_->updates.begin(); it != impl_->updates.end();) {
    if (it->second->label == label) {
      // A worker still busy with the update holds its own pointer, so erasing the entry is fine;
      // the stop makes that worker finish early.
      it->second->closed.request_stop();
      it = impl_->updates.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t Updater::open_updates(std::string_view label) const {
  std::lock_guard lock(impl_->mu);
  std::size_t n = 0;
  for (const auto& [_, u] : impl_->updates) n += u->label == label;
  return n;
}

// ---- the shell's hooks ---------------------------------------------------------------------------------

namespace {

// Null until the first command has built the Updater, so page_gone() can look for one without
// creating it.
std::atomic<Updater*> INSTANCE{nullptr};

std::mutex GATE_MU;
UpdateGate GATE;  // under GATE_MU

// Returns a copy so that the gate's functions are called without holding GATE_MU.
UpdateGate gate() {
  std::lock_guard lock(GATE_MU);
  return GATE;
}

// Built on first use and kept to the end of the process: pool workers may still use it while it exits.
Updater& instance() {
  static Updater* const made = [] {
    Updater::Options o;
    o.settings = settings_of(app_manifest::manifest());
    auto folder = paths::app_folder();
    o.downloads = folder ? *folder / "updates" : fs::temp_directory_path() / "zandorvine-updates";
    o.emit = [](std::string_view label, const json& payload) { shell::emit_to(label, PROGRESS_EVENT, payload); };
    auto* u = new Updater(std::move(o));
    INSTANCE.store(u);
    return u;
  }();
  return *made;
}

}  // namespace

void set_update_gate(UpdateGate g) {
  std::lock_guard lock(GATE_MU);
  GATE = std::move(g);
}

// Has to agree with what Updater::command() accepts. Every updater command is claimed here, even
// an unknown one, and command() then answers it with an error.
bool handles(std::string_view plugin, std::string_view command) {
  return plugin == "updater" || (plugin == "resources" && command == "close");
}

// Returns at once; `done` is called on a pool worker. The arguments are taken by value because the
// caller's may be gone by the time the work runs.
void run(std::string label, std::string plugin, std::string command, json args,
         std::function<void(std::expected<json, std::string>)> done) {
  exec::post_pool([label = std::move(label), plugin = std::move(plugin), command = std::move(command),
                   args = std::move(args), done = std::move(done)] {
    std::expected<json, std::string> result;
    // An exception becomes an error result, so `done` is called in that case too and the page is
    // not left without an answer.
    try {
      result = instance().command(label, plugin, command, args);
    } catch (const std::exception& e) {
      result = std::unexpected(fmt::format("The updater failed: {}", e.what()));
    }
    done(std::move(result));
  });
}

void page_gone(std::string_view label) {
  if (Updater* u = INSTANCE.load()) u->page_gone(label);
  // Every page's updates are dropped above, but only the main page's departure goes on to release
  // the install flag.
  if (label != "main") return;
  // the gate may be held for a while by a capture that is starting: never wait for it here
  auto g = gate();
  if (!g.installing || !g.end_install) return;
  // The gate's functions may block, so they run on the pool with their own copy of the gate; if no
  // install is under way, nothing is released.
  exec::post_pool([g = std::move(g)] {
    if (!g.installing()) return;
    if (auto ok = g.end_install(); ok)
      note("the page that began an install went away; install flag released");
    else
      note(fmt::format("releasing the install flag failed: {}", ok.error()));
  });
}

}  // namespace shell::updater
