/*
 * Runs a hosted sign-in service and a small row store in memory behind an httplib server, for
 * tests and local runs. mount() wires the routes; a sign-in path ends in new_session(), which
 * signs an HMAC access token and records a session and a refresh token, and later requests come
 * back through bearer() and verify() to learn whose rows they may touch. One mutex, mu_, guards
 * the shared maps: verify() takes it itself, so handlers call bearer() before locking, while
 * helpers such as send_mail() and save() expect it held. keep_in() loads earlier state and names
 * the file save() rewrites.
 */
#include "support/hosted_auth_standin.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {

using nlohmann::json;

namespace {

std::string random_bytes(std::size_t n) {
  // RAND_bytes fills the string in place and returns 1 on success; any other result throws, so no
  // token, salt or key is ever built from the zero bytes the string starts with.
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("no random bytes");
  }
  return out;
}

// Two lower-case digits per byte, high half first: 16 bytes become 32 characters. unhex() reads
// back exactly this form.
std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string uuid() {
  std::string h = hex(random_bytes(16));
  // Digit 12 opens the third group, where a UUID carries its version, so it is forced to 4 over
  // the random digit. The 32 digits are then cut 8-4-4-4-12.
  h[12] = '4';
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// The URL alphabet, with - and _ as the last two characters, so tokens and codes can stand in a
// query string without escaping. A character's position here is its 6-bit value for both
// directions.
constexpr std::string_view B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string base64url(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  // Three bytes give 24 bits, written as four characters of 6 bits, highest first. The bound i + 2
  // < size leaves one or two trailing bytes for the branches below.
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += B64[v >> 18 & 63];
    out += B64[v >> 12 & 63];
    out += B64[v >> 6 & 63];
    out += B64[v & 63];
  }
  // A short tail is written without = padding: one byte becomes two characters, two bytes become
  // three. For the single byte 0x66, v is 0x660000, the first index is 25 (Z) and the second 32
  // (g), giving "Zg".
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += B64[v >> 18 & 63];
    out += B64[v >> 12 & 63];
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += B64[v >> 18 & 63];
    out += B64[v >> 12 & 63];
    out += B64[v >> 6 & 63];
  }
  return out;
}

std::optional<std::string> from_base64url(std::string_view in) {
  // A length of 4n+1 would leave one character with just 6 bits, too few for a byte, so no encoder
  // produces it.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : in) {
    auto pos = B64.find(c);
    if (pos == std::string_view::npos) return std::nullopt;
    // The accumulator is never cleared; bits that were already written out shift off the top of
    // the unsigned value, and the mask with 0xff keeps them out of the next byte. "Zg" gives 25 <<
    // 6 | 32 = 1632 with 12 bits; 1632 >> 4 is 102, the byte 0x66, and the 4 bits left over are
    // dropped.
    acc = acc << 6 | static_cast<unsigned>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  return out;
}

// Returns the 32 raw bytes of HMAC-SHA256, not text; sign() encodes them, and verify() compares
// them after decoding the token's last part.
std::string hmac(const std::string& key, std::string_view data) {
  std::array<unsigned char, 32> mac{};
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac.data(), &len);
  return std::string(reinterpret_cast<const char*>(mac.data()), len);
}

long long now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string rfc3339_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

void send_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// The service's refusal shape: the client shows `msg` and branches on `error_code`.
void refuse(httplib::Response& res, int status, std::string_view code, std::string_view msg) {
  send_json(res, status, json{{"code", status}, {"error_code", code}, {"msg", msg}});
}

// Parsing runs with exceptions off, so bad text comes back as a discarded value. On nullopt the
// 400 answer is already in res and the caller has just to return.
std::optional<json> body_of(const httplib::Request& req, httplib::Response& res) {
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    refuse(res, 400, "bad_json", "Could not parse request body as JSON");
    return std::nullopt;
  }
  return body;
}

// A missing key and a value that is not a string both read as empty, so handlers test for one case
// and never meet a type error from the client's body.
std::string text(const json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool loopback_page(const std::string& origin) {
  for (std::string_view host : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
    if (!origin.starts_with(host)) continue;
    // What follows the host must be nothing or a colon with digits. ":5173" is accepted; ":" alone
    // and ".example" are refused, so a longer host name that merely begins with a loopback name
    // does not pass.
    std::string_view rest = std::string_view(origin).substr(host.size());
    if (rest.empty()) return true;
    if (rest[0] != ':' || rest.size() == 1) return false;
    return std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  return false;
}

std::optional<std::string> unhex(const std::string& h) {
  // Lower-case digits only, matching what hex() writes; an upper-case digit gives -1 and the whole
  // string is refused. "a3" becomes 10 << 4 | 3 = 163.
  auto nibble = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
  if (h.size() % 2) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < h.size(); i += 2) {
    int a = nibble(h[i]), b = nibble(h[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    out += static_cast<char>(a << 4 | b);
  }
  return out;
}

// Passwords are kept only as a salted PBKDF2 hash: the state file of `make run` may hold what a newcomer
// typed, and that may be a password they use elsewhere.

std::string pbkdf2(std::string_view password, std::string_view salt, int rounds) {
  unsigned char out[32];
  // OpenSSL returns 1 on success. The output is 32 bytes, the length password_matches() requires
  // of the stored hash.
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), rounds,
                        EVP_sha256(), sizeof out, out) != 1) {
    throw std::runtime_error("PBKDF2 failed");
  }
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

std::string hash_password(std::string_view password, int rounds) {
  // A fresh salt for each call makes two equal passwords hash differently. Rounds and salt are
  // written into the result, so a later change of the configured rounds leaves hashes already kept
  // readable.
  const std::string salt = random_bytes(16);
  return "pbkdf2-sha256$" + std::to_string(rounds) + "$" + hex(salt) + "$" + hex(pbkdf2(password, salt, rounds));
}

bool password_matches(const std::string& kept, std::string_view password) {
  // pbkdf2-sha256$<rounds>$<salt>$<hash>
  std::vector<std::string_view> parts;
  // Splits on $ without dropping empty pieces, so a missing field still counts as a part and fails
  // in the checks below. The last piece has no $ after it and is added once the loop ends.
  std::string_view rest = kept;
  for (std::size_t at; (at = rest.find('$')) != std::string_view::npos; rest.remove_prefix(at + 1))
    parts.push_back(rest.substr(0, at));
  parts.push_back(rest);
  if (parts.size() != 4 || parts[0] != "pbkdf2-sha256") return false;
  int rounds = 0;
  for (char c : parts[1]) {
    // The limit is tested before the multiplication: at most 10000000 * 10 + 9 = 100000009 is
    // reached, which fits an int, and one more digit after that is refused.
    if (c < '0' || c > '9' || rounds > 10000000) return false;
    rounds = rounds * 10 + (c - '0');
  }
  // A field that is not valid hex turns into an empty string here and is then rejected by the
  // length checks, so damaged text means no match instead of an exception.
  const std::string salt = unhex(std::string(parts[2])).value_or(""), want = unhex(std::string(parts[3])).value_or("");
  if (rounds <= 0 || salt.empty() || want.size() != 32) return false;
  const std::string got = pbkdf2(password, salt, rounds);
  // The comparison takes the same time wherever the bytes differ. Both sides are 32 bytes by now,
  // which the call needs since it is given one length.
  return CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

}  // namespace

// Replaces the file in one step: the text goes to a neighbour file, is flushed, and is then
// renamed over the target. A failure along the way leaves the earlier file as it was. The
// neighbour sits in the same directory because rename does not cross file systems.
bool write_whole(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The mode given to open applies only when the file is created, so a leftover .tmp file would
  // keep its old permissions without this call. The state holds the signing key and live tokens,
  // hence owner access only.
  fchmod(fd, 0600);
  std::size_t at = 0;
  while (at < text.size()) {
    ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    // A write interrupted by a signal is tried again, and a short write continues from at. Another
    // error or a zero result leaves the loop with at below the size, which the next check reports
    // as failure.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so that the new name does not point at contents the disk has not
  // received yet.
  bool ok = at == text.size() && fsync(fd) == 0;
  // close stands first in the expression so the descriptor is released even when an earlier step
  // failed; its own error also counts against the result.
  ok = ::close(fd) == 0 && ok;
  if (ok && std::rename(tmp.c_str(), path.c_str()) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
}

// Loads the state an earlier run kept and makes path the file that save() writes from now on.
// Meant to be called before requests are served, since what it reads replaces the key and is
// merged into the maps.
std::expected<void, std::string> HostedAuthStandIn::keep_in(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(path).parent_path();
  std::error_code ec;
  if (!dir.empty() && !fs::exists(dir, ec)) {
    if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
    // Only the last directory gets owner-only access; missing parents are made with the default
    // mode. EEXIST is accepted because another process may have made it after the exists check.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected("cannot make " + dir.string() + ": " + std::strerror(errno));
    }
  }
  std::lock_guard lock(mu_);
  // Set before the file is opened, so a first run with no file yet still has a place for save() to
  // create one.
  state_file_ = path;
  std::ifstream in(path, std::ios::binary);
  // A file that does not exist is a fresh start and keeps the random key from the constructor. One
  // that exists but cannot be opened is an error, so the caller hears that earlier state was not
  // loaded.
  if (!in) return fs::exists(path, ec) ? std::unexpected(path + " cannot be read") : std::expected<void, std::string>{};
  std::stringstream text;
  text << in.rdbuf();
  json state = json::parse(text.str(), nullptr, false);
  auto key = state.is_object() ? unhex(state.value("key", std::string())) : std::nullopt;
  // The order of the tests matters: key is set only when state is an object, and value() on
  // anything else would throw. The key must be 32 bytes, the length the constructor makes.
  if (!key || key->size() != 32 || state.value("version", 0) != 1) return std::unexpected(path + " is not a stand-in state file");
  try {
    // With the old key back, access tokens signed before the restart still verify, as long as
    // their session is loaded too and they have not expired.
    key_ = *key;
    // at() throws on a missing field and the conversions throw on a wrong type; both end in the
    // catch below and become an error text. The password field is the salted hash.
    for (const json& u : state.at("users")) {
      User user{u.at("id"), u.at("email"), u.at("password"), u.at("created_at"), std::nullopt, u.at("metadata")};
      if (u.at("confirmed_at").is_string()) user.confirmed_at = u.at("confirmed_at").get<std::string>();
      users_[user.id] = std::move(user);
    }
    // Spent tokens are loaded as well, so a second use of one is recognised after a restart just
    // as before it.
    for (const auto& [token, r] : state.at("refresh").items()) refresh_[token] = Refresh{r.at("user_id"), r.at("session_id"), r.at("spent")};
    for (const auto& [sid, uid] : state.at("sessions").items()) sessions_[sid] = uid.get<std::string>();
    for (const auto& [token, l] : state.at("links").items()) links_[token] = {l.at(0), l.at(1)};
    for (const auto& [uid, row] : state.at("accounts").items()) accounts_[uid] = row;
    for (const auto& [table, rows] : state.at("tables").items()) tables_[table] = rows.get<std::vector<json>>();
    // Continues the numbering where it stopped; starting again from the beginning would hand out
    // ids that kept rows already have.
    next_row_id_ = state.at("next_row_id").get<long long>();
  } catch (const json::exception& e) {
    return std::unexpected(path + " is damaged: " + e.what());
  }
  return {};
}

// Builds the form keep_in() reads, so a field added on one side has to be added on the other. The
// outbox, the request log, open Google flows and unredeemed codes are left out and end with the
// process. Called with mu_ held.
json HostedAuthStandIn::state_json() const {
  json users = json::array();
  for (const auto& [id, u] : users_) {
    users.push_back({{"id", u.id}, {"email", u.email}, {"password", u.password}, {"created_at", u.created_at},
                     {"confirmed_at", u.confirmed_at ? json(*u.confirmed_at) : json()}, {"metadata", u.metadata}});
  }
  json refresh = json::object();
  for (const auto& [token, r] : refresh_) refresh[token] = {{"user_id", r.user_id}, {"session_id", r.session_id}, {"spent", r.spent}};
  json links = json::object();
  // Stored as a two-element array, user id then kind, which keep_in() reads back by position.
  for (const auto& [token, l] : links_) links[token] = {l.first, l.second};
  // The key goes out as hex because it is raw bytes, and dump() throws on strings that are not
  // valid UTF-8.
  return {{"version", 1},         {"key", hex(key_)},   {"users", users},       {"refresh", refresh},
          {"sessions", sessions_}, {"links", links},     {"accounts", accounts_}, {"tables", tables_},
          {"next_row_id", next_row_id_}};
}

// Does nothing until keep_in() has named a file. A failed write is reported on stderr and goes no
// further, so the request that caused it is still answered normally. The caller holds mu_.
void HostedAuthStandIn::save() {
  if (state_file_.empty()) return;
  if (!write_whole(state_file_, state_json().dump())) {
    std::fprintf(stderr, "standin: cannot write %s: %s\n", state_file_.c_str(), std::strerror(errno));
  }
}

// The signing key is new for each object, so a token from another run fails verification unless
// keep_in() restores the key that signed it.
HostedAuthStandIn::HostedAuthStandIn(HostedAuthOptions options)
    : options_(std::move(options)), key_(random_bytes(32)) {}

// Loopback pages pass on any port; origins from the options must equal the header exactly,
// including scheme and port.
bool HostedAuthStandIn::origin_allowed(const std::string& origin) const {
  if (origin == "zandorvine://localhost" || loopback_page(origin)) return true;
  return std::find(options_.allowed_origins.begin(), options_.allowed_origins.end(), origin) !=
         options_.allowed_origins.end();
}

// The signature covers the encoded header, the dot and the encoded claims as text, which is the
// same range verify() hashes again.
std::string HostedAuthStandIn::sign(const json& claims) const {
  std::string head = base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url(claims.dump());
  return head + "." + base64url(hmac(key_, head));
}

// Returns the claims only when the signature, the expiry and the session all hold. The signature
// is checked before the payload is decoded, so unsigned JSON is never parsed. It locks mu_ for the
// session lookup, so callers must not hold it yet.
std::optional<json> HostedAuthStandIn::verify(const std::string& token) const {
  auto dot1 = token.find('.');
  auto dot2 = dot1 == std::string::npos ? std::string::npos : token.find('.', dot1 + 1);
  // Fewer than two dots is no token. A third dot falls into the signature part, where the decoder
  // refuses it as a character outside its alphabet.
  if (dot2 == std::string::npos) return std::nullopt;
  auto signature = from_base64url(std::string_view(token).substr(dot2 + 1));
  if (!signature || *signature != hmac(key_, std::string_view(token).substr(0, dot2))) return std::nullopt;
  auto payload = from_base64url(std::string_view(token).substr(dot1 + 1, dot2 - dot1 - 1));
  if (!payload) return std::nullopt;
  json claims = json::parse(*payload, nullptr, false);
  if (!claims.is_object() || !claims.contains("exp") || !claims["exp"].is_number()) return std::nullopt;
  // A token is already expired in the second its exp names: with exp 4600 it passes at 4599 and
  // fails at 4600.
  if (claims["exp"].get<long long>() <= now_seconds()) return std::nullopt;
  std::lock_guard lock(mu_);
  auto sid = claims.value("session_id", std::string());
  // This is what makes a logout take effect at once: the signature and expiry of the token stay
  // good, but its session is gone from the map.
  if (!sessions_.contains(sid)) return std::nullopt;
  return claims;
}

std::optional<json> HostedAuthStandIn::bearer(const httplib::Request& req) const {
  std::string auth = req.get_header_value("Authorization");
  // The prefix is matched with its exact case and one space; the token starts at character 7. A
  // missing header reads as empty and gives nullopt like a bad token.
  if (!auth.starts_with("Bearer ")) return std::nullopt;
  return verify(auth.substr(7));
}

// The public view of a user: the password hash is left out. updated_at repeats created_at, as no
// separate change time is kept.
json HostedAuthStandIn::user_json(const User& u) const {
  json j = {{"id", u.id},
            {"aud", "authenticated"},
            {"role", "authenticated"},
            {"email", u.email},
            {"created_at", u.created_at},
            {"updated_at", u.created_at},
            {"app_metadata", {{"provider", "email"}, {"providers", {"email"}}}},
            {"user_metadata", u.metadata},
            {"identities", json::array()}};
  // Both confirmation fields are absent, not null, for a user who has not confirmed yet.
  if (u.confirmed_at) {
    j["email_confirmed_at"] = *u.confirmed_at;
    j["confirmed_at"] = *u.confirmed_at;
  }
  return j;
}

// A scan of the users with the wanted address in lower case; it relies on insert_user() storing
// addresses that way. The pointer leads to the stored record, so changes through it are kept, and
// it may be used only while mu_ is held.
HostedAuthStandIn::User* HostedAuthStandIn::find_by_email(const std::string& email) {
  std::string want = lower(email);
  for (auto& [id, u] : users_) {
    if (u.email == want) return &u;
  }
  return nullptr;
}

HostedAuthStandIn::User* HostedAuthStandIn::find_by_id(const std::string& id) {
  auto it = users_.find(id);
  return it == users_.end() ? nullptr : &it->second;
}

// Used by every sign-in and by refreshes: a sign-in passes a new uuid, while a refresh passes the
// session it belongs to, which keeps that session alive under a new token pair. The caller holds
// mu_.
json HostedAuthStandIn::new_session(const User& u, const std::string& session_id) {
  long long now = now_seconds();
  // The same value goes into the signed claims and the answer, so client and server agree on it.
  // At now = 1000 with 3600 seconds to live, both say 4600.
  long long exp = now + options_.access_ttl_seconds;
  sessions_[session_id] = u.id;
  // 18 random bytes divide evenly by three and encode to 24 characters. The refresh token carries
  // no claims; it is just a key into refresh_.
  std::string refresh = base64url(random_bytes(18));
  refresh_[refresh] = Refresh{u.id, session_id, false};
  json claims = {{"iss", origin_ + "/auth/v1"}, {"sub", u.id},         {"aud", "authenticated"},
                 {"exp", exp},                  {"iat", now},          {"email", u.email},
                 {"role", "authenticated"},     {"session_id", session_id}, {"user_metadata", u.metadata}};
  return {{"access_token", sign(claims)}, {"token_type", "bearer"}, {"expires_in", options_.access_ttl_seconds},
          {"expires_at", exp},           {"refresh_token", refresh}, {"user", user_json(u)}};
}

// Delivers nothing: the mail is put in the outbox, where tests read its link. An address without a
// user is passed over silently. The caller holds mu_.
void HostedAuthStandIn::send_mail(const std::string& to, const std::string& kind) {
  std::string token = hex(random_bytes(16));
  auto* u = find_by_email(to);
  if (!u) return;
  // The kind is stored beside the user so that a link only works for the purpose it was sent for;
  // the verify route compares it with the type in the link.
  links_[token] = {u->id, kind};
  outbox_.push_back(Mail{u->email, kind, origin_ + "/auth/v1/verify?token=" + token + "&type=" + kind});
  // The hook runs on the request's thread with mu_ still held, so it must not call back into
  // methods that lock it.
  if (options_.on_mail) options_.on_mail(outbox_.back().to, kind, outbox_.back().link);
}

// Does not look for an existing address; callers do that first, under the same lock, or two users
// would share one. The returned reference points into users_.
HostedAuthStandIn::User& HostedAuthStandIn::insert_user(const std::string& email, const std::string& password,
                                                        const std::string& full_name, bool confirmed) {
  User u{uuid(), lower(email), hash_password(password, options_.password_rounds), rfc3339_now(), std::nullopt, json::object()};
  // A user confirmed from the start gets the creation time as confirmation time. Otherwise the
  // field stays empty and the password sign-in is refused until a signup link is followed.
  if (confirmed) u.confirmed_at = u.created_at;
  if (!full_name.empty()) u.metadata["full_name"] = full_name;
  std::string id = u.id;
  return users_[id] = std::move(u);
}

// A known address is returned as it stands: the password, name and confirmation passed in are
// ignored. The new user reaches the state file with the next save, as nothing is written here.
json HostedAuthStandIn::add_user(const std::string& email, const std::string& password, const std::string& full_name,
                                 bool confirmed) {
  std::lock_guard lock(mu_);
  if (User* known = find_by_email(email)) return user_json(*known);  // seeded again over a kept state
  return user_json(insert_user(email, password, full_name, confirmed));
}

void HostedAuthStandIn::password_grant(const json& body, httplib::Response& res) {
  std::lock_guard lock(mu_);
  User* u = find_by_email(text(body, "email"));
  // An unknown address, an empty password and a wrong one share one answer, so the client cannot
  // tell them apart. The missing confirmation is mentioned only after the password matched.
  if (!u || text(body, "password").empty() || !password_matches(u->password, text(body, "password"))) {
    return refuse(res, 400, "invalid_credentials", "Invalid login credentials");
  }
  if (!u->confirmed_at) return refuse(res, 400, "email_not_confirmed", "Email not confirmed");
  send_json(res, 200, new_session(*u, uuid()));
}

// Exchanges a refresh token for a new pair. Each token works once; its successor belongs to the
// same session.
void HostedAuthStandIn::refresh_grant(const json& body, httplib::Response& res) {
  std::lock_guard lock(mu_);
  auto it = refresh_.find(text(body, "refresh_token"));
  // Tokens are not removed at logout, so one whose session has ended is still found here and is
  // answered as if it were unknown.
  if (it == refresh_.end() || !sessions_.contains(it->second.session_id)) {
    return refuse(res, 400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
  }
  if (it->second.spent) {
    // a spent token used again: someone else may hold it, so the whole session ends
    sessions_.erase(it->second.session_id);
    return refuse(res, 400, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
  }
  // The token is marked instead of erased, because an erased one would look unknown and a second
  // use could not be told from a random string.
  it->second.spent = true;
  User* u = find_by_id(it->second.user_id);
  if (!u) return refuse(res, 400, "user_not_found", "User from sub claim in JWT does not exist");
  send_json(res, 200, new_session(*u, it->second.session_id));
}

// --- the Google path ---------------------------------------------------------------------------------

namespace {
// The PKCE transform: SHA-256 of the verifier in unpadded base64url, 43 characters for the 32
// bytes. It makes the challenge sent to Google and checks the client's own verifier in
// pkce_grant().
std::string s256(const std::string& verifier) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(verifier.data(), verifier.size(), md, &len, EVP_sha256(), nullptr);
  return base64url(std::string_view(reinterpret_cast<const char*>(md), len));
}
std::string query_encode(const std::string& s) {
  static constexpr char H[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // Letters, digits and - . _ ~ pass as they are; other bytes become a percent sign and two
    // upper-case digits. A slash, 0x2F, becomes %2F and a space %20.
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
    else out += {'%', H[c >> 4], H[c & 15]};
  }
  return out;
}
std::string with_query(const std::string& url, const std::string& pairs) {
  // The client's redirect target may already carry a query, in which case the pairs are appended
  // with & so its own parameters survive.
  return url + (url.find('?') == std::string::npos ? "?" : "&") + pairs;
}
}  // namespace

// Starts a sign-in with two separate PKCE exchanges: the client's challenge is kept until
// pkce_grant(), and a verifier made here covers the step between this server and Google. The
// random state ties the callback to this request.
void HostedAuthStandIn::google_authorize(const httplib::Request& req, httplib::Response& res) {
  if (req.get_param_value("provider") != "google")
    return refuse(res, 400, "validation_failed", "Unsupported provider: provider is not enabled");
  const std::string redirect_to = req.get_param_value("redirect_to");
  if (options_.google_origin.empty() || !options_.google_redeem)
    return refuse(res, 400, "validation_failed", "Unsupported provider: provider is not enabled");
  if (redirect_to.empty()) return refuse(res, 400, "validation_failed", "redirect_to is required");
  // The client names the method in lower case, while the request to Google below uses S256.
  if (req.get_param_value("code_challenge").empty() || req.get_param_value("code_challenge_method") != "s256")
    return refuse(res, 400, "validation_failed", "PKCE flow requires code_challenge and code_challenge_method s256");
  const std::string state = base64url(random_bytes(18));
  const std::string verifier = base64url(random_bytes(32));
  {
    std::lock_guard lock(mu_);
    // The lock covers just this insertion; the checks above and the redirect below use only the
    // request and the options.
    google_flows_[state] = GoogleFlow{redirect_to, req.get_param_value("code_challenge"), verifier};
  }
  std::string consent = options_.google_origin + "/o/oauth2/v2/auth?client_id=" +
                        query_encode("hosted-auth-standin")  /* GoogleOptions::hosted_client */ + "&redirect_uri=" +
                        query_encode(origin_ + "/auth/v1/callback") + "&response_type=code&scope=" +
                        query_encode("openid email profile") + "&code_challenge=" + s256(verifier) +
                        "&code_challenge_method=S256&state=" + state;
  if (req.has_param("prompt")) consent += "&prompt=" + query_encode(req.get_param_value("prompt"));
  res.set_redirect(consent, 302);
}

// Finishes the browser's round trip: state to flow, Google's code to an address, address to a
// user, and then a code of our own for the client to redeem.
void HostedAuthStandIn::google_callback(const httplib::Request& req, httplib::Response& res) {
  GoogleFlow flow;
  {
    std::lock_guard lock(mu_);
    auto it = google_flows_.find(req.get_param_value("state"));
    if (it == google_flows_.end()) return refuse(res, 400, "bad_oauth_state", "OAuth state is missing or invalid");
    flow = it->second;
    // Copied and erased before anything else can fail, so a state works once even when the sign-in
    // was cancelled or the exchange goes wrong; the client then begins again at authorize.
    google_flows_.erase(it);
  }
  if (req.has_param("error")) {
    // Once the flow is known, failures go back to the client's page as query parameters instead of
    // being shown in the browser as JSON.
    return res.set_redirect(with_query(flow.redirect_to, "error=" + query_encode(req.get_param_value("error")) +
                                                             "&error_description=" +
                                                             query_encode("The Google sign-in was not completed")),
                            302);
  }
  // Called without mu_, so a slow exchange does not hold up other requests. It gets the same
  // redirect address that was sent to the consent page.
  auto email = options_.google_redeem(req.get_param_value("code"), origin_ + "/auth/v1/callback", flow.google_verifier);
  if (!email) {
    return res.set_redirect(with_query(flow.redirect_to, "error=server_error&error_description=" +
                                                             query_encode("Unable to exchange external code")),
                            302);
  }
  std::string code = base64url(random_bytes(18));
  {
    std::lock_guard lock(mu_);
    User* u = find_by_email(*email);
    // A first sign-in creates a user who is confirmed at once. The random password is kept nowhere
    // in plain form, so the account cannot be entered with a password.
    if (!u) u = &insert_user(*email, base64url(random_bytes(24)), "", true);
    // The code is bound to the challenge the client sent at the start, so the code alone, without
    // the client's verifier, buys no session.
    auth_codes_[code] = AuthCode{u->id, flow.challenge};
  }
  res.set_redirect(with_query(flow.redirect_to, "code=" + code), 302);
}

void HostedAuthStandIn::pkce_grant(const json& body, httplib::Response& res) {
  std::lock_guard lock(mu_);
  auto it = auth_codes_.find(text(body, "auth_code"));
  if (it == auth_codes_.end()) return refuse(res, 404, "flow_state_not_found", "invalid flow state, no valid flow state found");
  // A copy, since the entry is erased before its fields are used. Erasing ahead of the verifier
  // check means a wrong verifier uses the code up as well.
  AuthCode code = it->second;
  auth_codes_.erase(it);  // good once
  if (s256(text(body, "code_verifier")) != code.challenge)
    return refuse(res, 400, "bad_code_verifier", "code challenge does not match previously saved code verifier");
  User* u = find_by_id(code.user_id);
  if (!u) return refuse(res, 400, "user_not_found", "User from sub claim in JWT does not exist");
  send_json(res, 200, new_session(*u, uuid()));
}

// --- kept tables ---------------------------------------------------------------------------------------
//
// vandu_events, vandu_snapshots, meetings, meeting_outputs, kestrove_accounts and interview_sessions live
// in memory (saved to the state file when there is one), one list per table. Every row
// carries the user_id of the caller who wrote it, and a caller reads, changes and removes only rows with
// its own user_id (the hosted service's access rules do the same); filters narrow that further.
// interview_sessions rows are named by a UUID and stamped with started_at, as that table does.

namespace {

// One filter of the query string, "column=op.value".
struct Filter {
  // "age=gte.21" gives age, gte and 21. The value runs from the first dot to the end and may hold
  // dots itself: "id=not.in.(1,2)" has op "not" and value "in.(1,2)".
  std::string column, op, value;
};

bool reserved_param(const std::string& key) {
  // Parameters that steer the answer and are not columns. Taken as a filter, limit=10 would test a
  // column named limit and rule out rows that have none.
  return key == "select" || key == "order" || key == "limit" || key == "offset" || key == "on_conflict" ||
         key == "columns";
}

std::vector<std::string> split(const std::string& s, char by) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The bound includes size() so that the last piece is taken; start then becomes size + 1 and
  // ends the loop. Pieces are trimmed of spaces and empty ones dropped: "a, b,,c" gives a, b and
  // c, and an empty string gives no pieces.
  while (start <= s.size()) {
    auto end = s.find(by, start);
    if (end == std::string::npos) end = s.size();
    std::string part = s.substr(start, end - start);
    auto b = part.find_first_not_of(' ');
    auto e = part.find_last_not_of(' ');
    if (b != std::string::npos) out.push_back(part.substr(b, e - b + 1));
    start = end + 1;
  }
  return out;
}

// The order of a cell and a filter value: numbers as numbers, everything else as its text.
int compare(const json& cell, const std::string& value) {
  // Numbers compare by value, so cell 10 is above "9", whereas the text "10" would sort below it.
  // This needs the whole filter value to be a number; an empty or partly numeric one falls through
  // to the text comparison.
  if (cell.is_number()) {
    char* end = nullptr;
    double v = std::strtod(value.c_str(), &end);
    if (end && !*end && !value.empty()) {
      double c = cell.get<double>();
      return c < v ? -1 : c > v ? 1 : 0;
    }
  }
  // Strings compare without their JSON quotes; other cells use their JSON text, so the boolean
  // true equals the filter value "true".
  std::string text = cell.is_string() ? cell.get<std::string>() : cell.dump();
  return text.compare(value) < 0 ? -1 : text == value ? 0 : 1;
}

// Three results: true, false, or nullopt for a filter that cannot be read. filters_of() turns
// nullopt into a 400, and all_match() counts it as no match.
std::optional<bool> matches(const json& row, const Filter& f) {
  // "not.<op>.<value>": the opposite of the filter it wraps
  if (f.op == "not") {
    auto dot = f.value.find('.');
    if (dot == std::string::npos) return std::nullopt;
    // The wrapped filter is split at its own first dot and evaluated recursively: value "in.(1,2)"
    // becomes op "in" with value "(1,2)". An unreadable inner filter stays unreadable instead of
    // being negated to true.
    auto inner = matches(row, Filter{f.column, f.value.substr(0, dot), f.value.substr(dot + 1)});
    if (!inner) return std::nullopt;
    return !*inner;
  }
  // A column the row does not have is treated like one holding null.
  const json cell = row.contains(f.column) ? row[f.column] : json();
  if (f.op == "is") {
    if (f.value == "null") return cell.is_null();
    if (f.value == "true" || f.value == "false") return cell.is_boolean() && cell.get<bool>() == (f.value == "true");
    return std::nullopt;
  }
  if (f.op == "in") {
    if (f.value.size() < 2 || f.value.front() != '(' || f.value.back() != ')') return std::nullopt;
    for (const auto& v : split(f.value.substr(1, f.value.size() - 2), ',')) {
      // Quotes around a listed value are removed before comparing, so "a" and a name the same
      // value. An empty list "()" yields no pieces and matches nothing.
      std::string bare = v.size() >= 2 && v.front() == '"' && v.back() == '"' ? v.substr(1, v.size() - 2) : v;
      if (!cell.is_null() && compare(cell, bare) == 0) return true;
    }
    return false;
  }
  // Null fits none of the comparisons below, neq included; rows with a null cell are found through
  // "is.null".
  if (cell.is_null()) return false;
  int c = compare(cell, f.value);
  if (f.op == "eq") return c == 0;
  if (f.op == "neq") return c != 0;
  if (f.op == "gt") return c > 0;
  if (f.op == "gte") return c >= 0;
  if (f.op == "lt") return c < 0;
  if (f.op == "lte") return c <= 0;
  return std::nullopt;
}

// The request's filters; nullopt (and an answer in `res`) when one is not understood.
std::optional<std::vector<Filter>> filters_of(const httplib::Request& req, httplib::Response& res) {
  std::vector<Filter> out;
  // The parameters can repeat a name, so one column may have several filters: ts=gte.5 with
  // ts=lt.9 keeps the range 5 up to but not including 9.
  for (const auto& [key, value] : req.params) {
    if (reserved_param(key)) continue;
    auto dot = value.find('.');
    Filter f{key, dot == std::string::npos ? "" : value.substr(0, dot),
             dot == std::string::npos ? "" : value.substr(dot + 1)};
    // A trial run on an empty row: a malformed "is", "in" or "not" shows itself here, before a row
    // is read or changed.
    if (!matches(json::object(), f)) {
      send_json(res, 400, json{{"code", "PGRST100"}, {"message", "failed to parse filter (" + value + ")"}});
      return std::nullopt;
    }
    out.push_back(std::move(f));
  }
  return out;
}

bool all_match(const json& row, const std::vector<Filter>& filters) {
  // With no filters this is true, so a request without them covers the caller's rows in full.
  return std::all_of(filters.begin(), filters.end(), [&](const Filter& f) { return matches(row, f).value_or(false); });
}

json project(const json& row, const std::string& select) {
  // No select or a star gives the whole row. Otherwise the answer holds the named columns, and one
  // the row lacks appears as null so the client finds the key.
  if (select.empty() || select == "*") return row;
  json out = json::object();
  for (const auto& column : split(select, ',')) {
    if (column == "*") return row;
    out[column] = row.contains(column) ? row[column] : json();
  }
  return out;
}

void no_token(httplib::Response& res) {
  send_json(res, 401, json{{"code", "PGRST301"}, {"message", "JWT expired or invalid"}});
}

}  // namespace

// Decides which tables hold rows. Reads of other names give an empty list, apart from accounts,
// and writes to them are acknowledged and dropped.
bool HostedAuthStandIn::kept_table(const std::string& table) {
  return table == "vandu_events" || table == "vandu_snapshots" || table == "meetings" || table == "meeting_outputs" ||
         table == "kestrove_accounts" ||
         table == "interview_sessions";
}

// The hosted meetings and their write-ups are keyed by UUIDs, as the service's are; the page passes them
// on as text (in the processing request, in the web site's /meetings/<id>).
json HostedAuthStandIn::new_row_id(const std::string& table) {
  if (table == "meetings" || table == "meeting_outputs" || table == "interview_sessions") return uuid();
  // Tables without UUIDs share one counter, so their ids rise across tables and not within each.
  // The counter is saved with the state; callers hold mu_.
  return ++next_row_id_;
}

namespace {

// An id as the service reads it from a query or a body: 7 and "7" are the same row.
bool same_id(const json& cell, const json& id) {
  if (cell == id) return true;
  // Both sides are brought to text so that cell 7 fits "7" and cell "7" fits 7. Null, boolean and
  // fractional cells pass only through the exact comparison above.
  const std::string want = id.is_string() ? id.get<std::string>() : id.dump();
  return (cell.is_string() || cell.is_number_integer()) && compare(cell, want) == 0;
}

}  // namespace

// Gives a copy, so the result stays valid after the lock is released and changing it does not
// touch the table. Another user's row is reported as missing.
std::optional<json> HostedAuthStandIn::find_row(const std::string& table, const std::string& user_id,
                                                const json& id) const {
  std::lock_guard lock(mu_);
  auto kept = tables_.find(table);
  if (kept == tables_.end()) return std::nullopt;
  for (const json& row : kept->second) {
    if (row.value("user_id", std::string()) == user_id && row.contains("id") && same_id(row["id"], id)) return row;
  }
  return std::nullopt;
}

// Changes the first row that fits both user and id, and returns false when there is none. Locks
// mu_ itself.
bool HostedAuthStandIn::update_row(const std::string& table, const std::string& user_id, const json& id,
                                   const json& change) {
  std::lock_guard lock(mu_);
  for (json& row : tables_[table]) {
    if (row.value("user_id", std::string()) != user_id || !row.contains("id") || !same_id(row["id"], id)) continue;
    // A shallow merge: keys in change replace the old values whole, nested objects included, and
    // keys it does not name stay.
    row.update(change);
    row["user_id"] = user_id;  // a change never moves a row to another user
    save();
    return true;
  }
  return false;
}

// The given user_id replaces one already in the row, while an id or created_at in the row is
// respected. Returns the row as stored, so the caller learns what was filled in.
json HostedAuthStandIn::add_row(const std::string& table, const std::string& user_id, json row) {
  std::lock_guard lock(mu_);
  row["user_id"] = user_id;
  if (!row.contains("id")) row["id"] = new_row_id(table);
  if (!row.contains("created_at")) row["created_at"] = rfc3339_now();
  tables_[table].push_back(row);
  // Written here because a call made outside a request does not pass the post-routing handler that
  // saves after HTTP writes.
  save();
  return row;
}

// Answers in a fixed order: filter, sort, cut to the limit, then pick columns. Sorting before the
// cut makes the limit keep the first rows of the requested order, and picking last allows sorting
// by a column that is not selected.
void HostedAuthStandIn::read_rows(const std::string& table, const httplib::Request& req, httplib::Response& res) {
  auto filters = filters_of(req, res);
  if (!filters) return;
  auto claims = bearer(req);
  json rows = json::array();
  // Without a good token the list stays empty and the answer is still 200; writes, by contrast,
  // are refused with 401.
  if (claims) {
    std::string uid = claims->value("sub", std::string());
    std::lock_guard lock(mu_);
    for (const json& row : tables_[table]) {
      if (row.value("user_id", std::string()) == uid && all_match(row, *filters)) rows.push_back(row);
    }
  }
  // order=a.desc,b.asc — a stable sort on the last key first gives the whole order
  auto order = split(req.get_param_value("order"), ',');
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    auto parts = split(*it, '.');
    if (parts.empty()) continue;
    bool desc = std::find(parts.begin(), parts.end(), "desc") != parts.end();
    std::stable_sort(rows.begin(), rows.end(), [&](const json& a, const json& b) {
      // A missing column sorts as null, which the JSON ordering puts before other values: first
      // when ascending, last when descending.
      const json& x = a.contains(parts[0]) ? a[parts[0]] : json();
      const json& y = b.contains(parts[0]) ? b[parts[0]] : json();
      return desc ? y < x : x < y;
    });
  }
  if (req.has_param("limit")) {
    std::size_t limit = std::strtoul(req.get_param_value("limit").c_str(), nullptr, 10);
    if (rows.size() > limit) rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(limit), rows.end());
  }
  json out = json::array();
  for (const json& row : rows) out.push_back(project(row, req.get_param_value("select")));
  // The empty case is handled apart because fmt_range() subtracts one from the count.
  res.set_header("Content-Range", out.empty() ? "*/0" : fmt_range(out.size()));
  if (req.get_header_value("Accept").find("vnd.pgrst.object") != std::string::npos) {
    // A client that asks for a single object gets it bare, without the array; none or several rows
    // are an error, so it never receives an arbitrary one.
    if (out.size() != 1) {
      return send_json(res, 406, json{{"code", "PGRST116"},
                                      {"message", "JSON object requested, multiple (or no) rows returned"},
                                      {"details", "The result contains " + std::to_string(out.size()) + " rows"}});
    }
    return send_json(res, 200, out[0]);
  }
  send_json(res, 200, out);
}

std::string HostedAuthStandIn::fmt_range(std::size_t count) {
  return "0-" + std::to_string(count - 1) + "/*";
}

// Handles PATCH, DELETE and POST for kept tables. The affected rows are collected in changed, and
// answer() sends them back if the client asked for them. The file is not saved here; the
// post-routing handler does that.
void HostedAuthStandIn::write_rows(const std::string& table, const httplib::Request& req, httplib::Response& res) {
  auto claims = bearer(req);
  if (!claims) return no_token(res);
  std::string uid = claims->value("sub", std::string());
  std::string prefer = req.get_header_value("Prefer");
  bool representation = prefer.find("return=representation") != std::string::npos;
  json changed = json::array();
  // Reads changed by reference, so it is called after the rows are collected. The status passed in
  // is used only when rows are returned; otherwise POST gives 201 and the others 204 with no body.
  auto answer = [&](int status) {
    if (representation) {
      for (json& row : changed) row = project(row, req.get_param_value("select"));
      return send_json(res, status, changed);
    }
    res.status = req.method == "POST" ? 201 : 204;
  };
  auto refuse_row = [&] {
    send_json(res, 403, json{{"code", "42501"},
                             {"message", "new row violates row-level security policy for table \"" + table + "\""}});
  };

  if (req.method == "DELETE" || req.method == "PATCH") {
    auto filters = filters_of(req, res);
    if (!filters) return;
    json patch;
    if (req.method == "PATCH") {
      patch = json::parse(req.body, nullptr, false);
      if (!patch.is_object()) return send_json(res, 400, json{{"code", "PGRST102"}, {"message", "Invalid body"}});
      // Checked before the table is touched, so a patch that would give rows to another user
      // changes none of them.
      if (patch.contains("user_id") && patch["user_id"] != uid) return refuse_row();
    }
    std::lock_guard lock(mu_);
    auto& rows = tables_[table];
    for (auto it = rows.begin(); it != rows.end();) {
      // Rows of other users are stepped over without a sign, so a filter that names one answers as
      // if nothing had matched.
      if (it->value("user_id", std::string()) != uid || !all_match(*it, *filters)) {
        ++it;
        continue;
      }
      if (req.method == "PATCH") {
        it->update(patch);
        changed.push_back(*it++);
      } else {
        // Copied before erase, which destroys the row; erase returns the next position, and that
        // is why the loop has no increment of its own.
        changed.push_back(*it);
        it = rows.erase(it);
      }
    }
    return answer(200);
  }

  // POST: insert, or upsert when Prefer names a resolution; the conflict key is on_conflict (else the id)
  json body = json::parse(req.body, nullptr, false);
  if (body.is_object()) body = json::array({body});
  if (!body.is_array() || body.empty() ||
      !std::all_of(body.begin(), body.end(), [](const json& r) { return r.is_object(); })) {
    return send_json(res, 400, json{{"code", "PGRST102"}, {"message", "Invalid body"}});
  }
  // The whole body is checked before anything is stored: one row naming another user refuses the
  // batch. A row without a user_id is given the caller's.
  for (json& row : body) {
    if (!row.contains("user_id")) row["user_id"] = uid;
    if (row["user_id"] != uid) return refuse_row();
  }
  bool merge = prefer.find("resolution=merge-duplicates") != std::string::npos;
  bool ignore = prefer.find("resolution=ignore-duplicates") != std::string::npos;
  // Several columns form one key: with "user_id,day" both must be equal for a conflict.
  auto key = split(req.has_param("on_conflict") ? req.get_param_value("on_conflict") : "id", ',');
  std::lock_guard lock(mu_);
  auto& rows = tables_[table];
  for (json row : body) {
    auto same = std::find_if(rows.begin(), rows.end(), [&](const json& old) {
      return std::all_of(key.begin(), key.end(), [&](const std::string& c) {
        // A row that lacks a key column conflicts with nothing, so a row sent without an id under
        // the default key is inserted with a new one. Rows added earlier in the same body are
        // compared too.
        return row.contains(c) && old.contains(c) && old[c] == row[c];
      });
    });
    if (same != rows.end()) {
      // A skipped row is also missing from changed, so the returned rows show what was really
      // stored.
      if (ignore) continue;
      if (!merge) {
        return send_json(res, 409, json{{"code", "23505"},
                                        {"message", "duplicate key value violates unique constraint \"" + table +
                                                        "_key\""}});
      }
      // Columns the new row does not name keep their stored values, and the full merged row is
      // returned.
      same->update(row);
      changed.push_back(*same);
      continue;
    }
    if (!row.contains("id")) row["id"] = new_row_id(table);
    if (!row.contains("created_at")) row["created_at"] = rfc3339_now();
    // Must follow the created_at line, whose value it copies; both times are then equal for a new
    // session.
    if (table == "interview_sessions" && !row.contains("started_at")) row["started_at"] = row["created_at"];
    rows.push_back(row);
    changed.push_back(row);
  }
  answer(201);
}

// Registers the handlers before the server starts to listen. They hold this object's address, so
// it has to outlive the server's last request.
void HostedAuthStandIn::mount(httplib::Server& server, const std::string& origin) {
  // The public address of the server, used for mail links, the callback address and the issuer
  // claim, so it must be the one clients can reach.
  origin_ = origin;

  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    std::string from = req.get_header_value("Origin");
    bool cors = !from.empty() && origin_allowed(from);
    if (cors) {
      // The caller's own origin is echoed, and Vary tells caches that the answer depends on it.
      // Expose-Headers lets a page's script read Content-Range.
      res.set_header("Access-Control-Allow-Origin", from);
      res.set_header("Vary", "Origin");
      res.set_header("Access-Control-Expose-Headers", "Content-Range, X-Supabase-Api-Version");
    }
    // Preflights are finished here, before the log and the key check: browsers send them without
    // the apikey header, so they would otherwise be refused.
    if (req.method == "OPTIONS") {
      if (!cors) {
        res.status = 403;
        return httplib::Server::HandlerResponse::Handled;
      }
      std::string asked = req.get_header_value("Access-Control-Request-Headers");
      res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
      // The headers the browser asks about are allowed as named; the fixed list serves a preflight
      // that names none.
      res.set_header("Access-Control-Allow-Headers",
                     asked.empty() ? "authorization, apikey, content-type, x-client-info" : asked);
      res.set_header("Access-Control-Max-Age", "600");
      res.status = 204;
      return httplib::Server::HandlerResponse::Handled;
    }
    // Logged ahead of the key check, so refused requests appear too. The test hooks are left out,
    // so reading the log does not add to it. The block ends the lock before routing goes on.
    if (!req.path.starts_with("/_standin/")) {
      std::lock_guard lock(mu_);
      std::string line = req.method + " " + req.path;
      if (req.has_param("grant_type")) line += " grant_type=" + req.get_param_value("grant_type");
      if (req.has_param("scope")) line += " scope=" + req.get_param_value("scope");
      requests_.push_back(std::move(line));
    }
    // a browser's navigations (a mail's link, the Google path) carry no key
    bool navigation = req.path == "/auth/v1/verify" || req.path == "/auth/v1/authorize" || req.path == "/auth/v1/callback";
    bool keyed = (req.path.starts_with("/auth/v1/") && !navigation) || req.path.starts_with("/rest/v1/");
    // An empty public_key turns the check off. Otherwise the key must be sent even with a good
    // bearer token, as it stands for the client program and not the user.
    if (keyed && !options_.public_key.empty() && req.get_header_value("apikey") != options_.public_key) {
      send_json(res, 401, json{{"message", "Invalid API key"}});
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // every change comes by a write or by following a mail's link: the state file follows those
  server.set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    if (req.method == "GET" && req.path != "/auth/v1/verify") return;
    if (req.method == "OPTIONS") return;
    // The route's handler has returned by now and given up its lock, so it can be taken again
    // here.
    std::lock_guard lock(mu_);
    save();
  });

  // --- sign-in ---------------------------------------------------------------------------------------

  server.Post("/auth/v1/token", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = body_of(req, res);
    if (!body) return;
    // The grant type is read from the query string, the credentials from the JSON body.
    std::string grant = req.get_param_value("grant_type");
    if (grant == "password") return password_grant(*body, res);
    if (grant == "refresh_token") return refresh_grant(*body, res);
    if (grant == "pkce") return pkce_grant(*body, res);
    refuse(res, 400, "unsupported_grant_type", "unsupported_grant_type");
  });

  server.Get("/auth/v1/authorize", [this](const httplib::Request& req, httplib::Response& res) { google_authorize(req, res); });
  server.Get("/auth/v1/callback", [this](const httplib::Request& req, httplib::Response& res) { google_callback(req, res); });

  server.Get("/auth/v1/user", [this](const httplib::Request& req, httplib::Response& res) {
    auto claims = bearer(req);
    if (!claims) return refuse(res, 403, "bad_jwt", "invalid JWT: unable to parse or verify signature, token is expired");
    // Taken after bearer(), which locks the same mutex for its session lookup.
    std::lock_guard lock(mu_);
    User* u = find_by_id(claims->value("sub", std::string()));
    if (!u) return refuse(res, 403, "user_not_found", "User from sub claim in JWT does not exist");
    send_json(res, 200, user_json(*u));
  });

  server.Post("/auth/v1/logout", [this](const httplib::Request& req, httplib::Response& res) {
    auto claims = bearer(req);
    if (!claims) return refuse(res, 401, "bad_jwt", "invalid JWT: unable to parse or verify signature, token is expired");
    std::string scope = req.has_param("scope") ? req.get_param_value("scope") : "global";
    std::string sid = claims->value("session_id", std::string());
    std::string uid = claims->value("sub", std::string());
    std::lock_guard lock(mu_);
    // For a user with sessions A and B and a token from A, local ends A, others ends B, and global
    // ends both. Ending a session disables its access tokens through verify() and its refresh
    // tokens through refresh_grant().
    std::erase_if(sessions_, [&](const auto& s) {
      if (scope == "local") return s.first == sid;
      if (scope == "others") return s.second == uid && s.first != sid;
      return s.second == uid;
    });
    res.status = 204;
  });

  server.Post("/auth/v1/signup", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = body_of(req, res);
    if (!body) return;
    std::string email = text(*body, "email");
    std::string password = text(*body, "password");
    // A light check of form only: there must be an @ with something before and after it.
    if (email.find('@') == std::string::npos || email.find('@') == 0 || email.ends_with('@')) {
      return refuse(res, 400, "validation_failed", "Unable to validate email address: invalid format");
    }
    if (password.size() < 6) {
      // Written out by hand because refuse() has no place for the weak_password reasons in this
      // answer.
      res.status = 422;
      res.set_content(json{{"code", 422},
                           {"error_code", "weak_password"},
                           {"msg", "Password should be at least 6 characters."},
                           {"weak_password", {{"reasons", {"length"}}}}}
                          .dump(),
                      "application/json");
      return;
    }
    // One lock covers the lookup and the insertion, so two simultaneous signups for an address
    // cannot both succeed.
    std::lock_guard lock(mu_);
    if (find_by_email(email)) return refuse(res, 422, "user_already_exists", "User already registered");
    User* u = &insert_user(email, password, "", false);
    // Replaces the metadata as a whole. It precedes user_json(), so the answer already shows it.
    if (body->contains("data") && (*body)["data"].is_object()) u->metadata = (*body)["data"];
    send_mail(u->email, "signup");
    json answer = user_json(*u);
    answer["confirmation_sent_at"] = rfc3339_now();
    send_json(res, 200, answer);
  });

  server.Post("/auth/v1/resend", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = body_of(req, res);
    if (!body) return;
    if (text(*body, "type") != "signup") return refuse(res, 400, "validation_failed", "Unsupported type");
    std::lock_guard lock(mu_);
    // An unknown or already confirmed address gets no mail but the same empty answer, so the reply
    // does not tell whether a user exists.
    if (User* u = find_by_email(text(*body, "email")); u && !u->confirmed_at) send_mail(u->email, "signup");
    send_json(res, 200, json::object());
  });

  server.Post("/auth/v1/recover", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = body_of(req, res);
    if (!body) return;
    std::lock_guard lock(mu_);
    if (find_by_email(text(*body, "email"))) send_mail(lower(text(*body, "email")), "recovery");
    send_json(res, 200, json::object());
  });

  server.Get("/auth/v1/verify", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    auto it = links_.find(req.get_param_value("token"));
    // The type in the link must equal the kind it was sent for, so a recovery token cannot be
    // turned into a confirmation by editing the link.
    if (it == links_.end() || it->second.second != req.get_param_value("type")) {
      res.status = 403;
      res.set_content("<p>This link is invalid or has expired.</p>", "text/html");
      return;
    }
    // Only signup links confirm the address; a recovery link is used up without changing the user.
    // The token is erased last, since it still supplies the user id here.
    if (User* u = find_by_id(it->second.first); u && it->second.second == "signup") u->confirmed_at = rfc3339_now();
    links_.erase(it);
    res.set_content("<p>Your address is confirmed. You can return to Zandorvine.</p>", "text/html");
  });

  // --- the hosted database ---------------------------------------------------------------------------

  server.Get(R"(/rest/v1/([A-Za-z0-9_]+))", [this](const httplib::Request& req, httplib::Response& res) {
    std::string table = req.matches[1];
    // Kept tables have the full query handling; below it, accounts has its own rule and other
    // names answer with an empty list.
    if (kept_table(table)) return read_rows(table, req, res);
    json rows = json::array();
    if (table == "accounts") {
      auto claims = bearer(req);
      std::string want = req.get_param_value("user_id");
      std::lock_guard lock(mu_);
      if (claims) {
        // only the caller's own row, and only when the filter names it
        std::string uid = claims->value("sub", std::string());
        auto it = accounts_.find(uid);
        if (it != accounts_.end() && (want.empty() || want == "eq." + uid)) rows.push_back(it->second);
      }
    }
    send_json(res, 200, rows);
  });

  server.Post(R"(/rest/v1/rpc/([A-Za-z0-9_]+))", [this](const httplib::Request& req, httplib::Response& res) {
    if (req.matches[1] != "ensure_account_row") {
      return send_json(res, 404, json{{"code", "PGRST202"}, {"message", "Could not find the function"}});
    }
    auto claims = bearer(req);
    if (!claims) return send_json(res, 401, json{{"code", "PGRST301"}, {"message", "JWT expired or invalid"}});
    std::string uid = claims->value("sub", std::string());
    std::lock_guard lock(mu_);
    // Safe to repeat in effect: an existing row keeps its vocabulary, and the answer is 204 both
    // times.
    if (!accounts_.contains(uid)) accounts_[uid] = json{{"user_id", uid}, {"custom_vocabulary", json::array()}};
    res.status = 204;
  });

  auto accept_write = [this](const httplib::Request& req, httplib::Response& res) {
    std::string table = req.matches[1];
    if (kept_table(table)) return write_rows(table, req, res);
    // A table that is not kept gets the success status of its method while the body is ignored, so
    // a client's write to it does not fail.
    res.status = req.method == "POST" ? 201 : 204;
  };
  // The pattern has no slash in its character class and must fit the whole path, so calls under
  // /rpc/ do not land here.
  server.Post(R"(/rest/v1/([A-Za-z0-9_]+))", accept_write);
  server.Patch(R"(/rest/v1/([A-Za-z0-9_]+))", accept_write);
  server.Delete(R"(/rest/v1/([A-Za-z0-9_]+))", accept_write);

  // --- test hooks ------------------------------------------------------------------------------------

  server.Post("/_standin/users", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = body_of(req, res);
    if (!body) return;
    std::string email = text(*body, "email");
    if (email.empty()) return refuse(res, 400, "validation_failed", "email missing");
    std::lock_guard lock(mu_);
    if (find_by_email(email)) return refuse(res, 422, "user_already_exists", "User already registered");
    send_json(res, 200,
              user_json(insert_user(email, text(*body, "password"), text(*body, "full_name"), body->value("confirmed", true))));
  });

  server.Get("/_standin/mail", [this](const httplib::Request& req, httplib::Response& res) {
    // Lower-cased because outbox addresses come from stored users. Without the parameter the full
    // outbox is listed, oldest mail first.
    std::string to = lower(req.get_param_value("to"));
    json list = json::array();
    std::lock_guard lock(mu_);
    for (const Mail& m : outbox_) {
      if (to.empty() || m.to == to) list.push_back({{"to", m.to}, {"kind", m.kind}, {"link", m.link}});
    }
    send_json(res, 200, list);
  });

  // The log in arrival order, one "METHOD path" line per request, with grant_type and scope
  // appended where given.
  server.Get("/_standin/requests", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    send_json(res, 200, requests_);
  });
}

}  // namespace testing_support
