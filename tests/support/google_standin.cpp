/*
 * Answers a small part of Google's OAuth and Calendar HTTP API inside the test process. A
 * browser's consent turns into a short-lived code in codes_, the code is traded in token() or
 * redeem() for tokens or the account name, and events() takes the access token and builds a
 * calendar from the current hour. The maps and the request log are shared between server threads
 * and guarded by mu_, which is not recursive, so helpers either take it themselves or rely on the
 * caller holding it. keep_in() comes before mount(), and later token changes go through save().
 */
#include "support/google_standin.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "support/hosted_auth_standin.hpp"

namespace testing_support {
namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::system_clock;

// URL-safe base64 without "=" padding: each full group of 3 bytes gives 4 characters, a remainder
// of 1 gives 2 and a remainder of 2 gives 3. A 32-byte digest is 10 groups and 2 bytes over, so 40
// + 3 = 43 characters, the length consent() demands of a challenge.
std::string base64url(const unsigned char* p, std::size_t n) {
  static constexpr char A[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < n rather than i < n - 2, since n is unsigned and n - 2 would wrap for
  // inputs of 0 or 1 byte.
  for (; i + 2 < n; i += 3) {
    unsigned v = p[i] << 16 | p[i + 1] << 8 | p[i + 2];
    out += {A[v >> 18], A[(v >> 12) & 63], A[(v >> 6) & 63], A[v & 63]};
  }
  if (n - i == 1) {
    unsigned v = p[i] << 16;
    out += {A[v >> 18], A[(v >> 12) & 63]};
  } else if (n - i == 2) {
    unsigned v = p[i] << 16 | p[i + 1] << 8;
    out += {A[v >> 18], A[(v >> 12) & 63], A[(v >> 6) & 63]};
  }
  return out;
}

// The argument counts bytes, not characters: the 24 bytes asked for codes and tokens come out as
// 32 characters. Throws rather than hand out a guessable value when the generator fails.
std::string random_text(std::size_t bytes) {
  std::vector<unsigned char> b(bytes);
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) throw std::runtime_error("no random bytes");
  return base64url(b.data(), b.size());
}

// The PKCE S256 transform: base64url of the SHA-256 of the verifier text. Both redeem() and
// token() compare its result with the challenge stored at consent, so its alphabet and missing
// padding must match what clients send.
std::string s256(const std::string& verifier) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(verifier.data(), verifier.size(), md, &len, EVP_sha256(), nullptr);
  return base64url(md, len);
}

// For text placed in HTML, both between tags and inside quoted attributes, which is why the two
// quote characters are replaced as well. Working character by character keeps the "&" of an
// inserted entity from being escaped again.
std::string escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Percent-encodes everything outside the unreserved set, so the "4/" that starts a code travels as
// "4%2F".
std::string url_encode(const std::string& s) {
  static constexpr char H[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: a negative char is not a valid argument for isalnum and would give
  // a negative index into H.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
    else out += {'%', H[c >> 4], H[c & 15]};
  }
  return out;
}

// rfind with position 0 is a prefix test. The colon belongs to the prefix, so an address without
// an explicit port is refused, as is https.
bool loopback_redirect(const std::string& uri) {
  return uri.rfind("http://127.0.0.1:", 0) == 0 || uri.rfind("http://localhost:", 0) == 0;
}

// UTC with whole seconds. gmtime_r fills a local tm, where gmtime would share one static buffer
// between the server's threads.
std::string rfc3339(Clock::time_point t) {
  std::time_t s = Clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}
// The first 10 characters of the UTC form: "2026-12-14T09:30:00Z" gives "2026-12-14".
std::string date_of(Clock::time_point t) { return rfc3339(t).substr(0, 10); }

// "2026-12-14T09:30:00.125+00:00" or "…Z": seconds since 1970 (the fraction dropped), only UTC forms
std::optional<Clock::time_point> read_time(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!end) return std::nullopt;
  std::string rest = end;
  // For ".125+00:00" the first non-digit after the dot is at 4, so "+00:00" is left. A fraction
  // with no zone behind it erases the whole rest, and the next check then refuses it.
  if (!rest.empty() && rest[0] == '.') rest.erase(0, rest.find_first_not_of("0123456789", 1));
  if (rest != "Z" && rest != "+00:00") return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift them by the machine's own time zone.
  return Clock::from_time_t(timegm(&tm));
}

void answer(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json; charset=utf-8");
}

}  // namespace

GoogleStandIn::GoogleStandIn(GoogleOptions options) : options_(std::move(options)) {}

Clock::time_point GoogleStandIn::now() const { return options_.now ? options_.now() : Clock::now(); }

// Takes mu_ itself, so call it before locking, as token() and events() do. redeem() already holds
// the lock and appends to requests_ directly.
void GoogleStandIn::note(std::string line) {
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(line));
}

std::vector<std::string> GoogleStandIn::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::optional<std::string> GoogleStandIn::redeem(const std::string& code, const std::string& redirect_uri,
                                                 const std::string& verifier) {
  std::lock_guard lock(mu_);
  requests_.push_back("redeem");
  auto it = codes_.find(code);
  if (it == codes_.end()) return std::nullopt;
  Grant g = it->second;
  // Erased before the checks, so an attempt with the wrong redirect address or verifier uses the
  // code up too.
  codes_.erase(it);
  if (g.redirect_uri != redirect_uri || s256(verifier) != g.challenge) return std::nullopt;
  return options_.account;
}

// Access tokens are left alone: one already handed out keeps working until it expires, and only
// the next refresh fails.
void GoogleStandIn::revoke() {
  std::lock_guard lock(mu_);
  refresh_tokens_.clear();
  save();
}

std::expected<void, std::string> GoogleStandIn::keep_in(const std::string& path) {
  std::lock_guard lock(mu_);
  state_file_ = path;
  std::error_code ec;
  std::ifstream in(path, std::ios::binary);
  // A file that can't be opened is an error only if it exists; a missing one is a first start, and
  // save() creates it later.
  if (!in) return std::filesystem::exists(path, ec) ? std::unexpected(path + " cannot be read") : std::expected<void, std::string>{};
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions off, text that isn't JSON gives a discarded value, which is not an object and
  // so fails the next test.
  const json state = json::parse(text.str(), nullptr, false);
  if (!state.is_object() || state.value("version", 0) != 1) return std::unexpected(path + " is not a Google stand-in state file");
  try {
    // at() throws for a missing key and get() for a wrong type; both end in the catch below as a
    // "damaged" error.
    for (const auto& token : state.at("refresh_tokens")) refresh_tokens_[token.get<std::string>()] = true;
    for (const auto& [token, expires] : state.at("access_tokens").items())
      access_tokens_[token] = {Clock::time_point(std::chrono::seconds(expires.get<long long>()))};
  } catch (const json::exception& e) {
    return std::unexpected(path + " is damaged: " + e.what());
  }
  return {};
}

// Pending codes are not written, so a consent not yet redeemed is lost on a restart. A failed
// write is only reported on stderr: the tokens in memory still work and the request is answered as
// usual.
void GoogleStandIn::save() {
  if (state_file_.empty()) return;
  const auto t = now();
  // The explicit array and object make empty token sets come out as [] and {} instead of null.
  json refresh = json::array(), access = json::object();
  for (const auto& [token, live] : refresh_tokens_) refresh.push_back(token);
  for (const auto& [token, a] : access_tokens_) {
    // an expired one answers as an unknown one: not worth keeping
    if (a.expires > t) access[token] = std::chrono::duration_cast<std::chrono::seconds>(a.expires.time_since_epoch()).count();
  }
  const json state = {{"version", 1}, {"refresh_tokens", refresh}, {"access_tokens", access}};
  if (!write_whole(state_file_, state.dump())) {
    std::fprintf(stderr, "standin: cannot write %s: %s\n", state_file_.c_str(), std::strerror(errno));
  }
}

// Returns an empty string on success, with location filled, or else the reason for refusal with
// location untouched. With allow false nothing is stored, which lets the page handler use it as a
// dry run. Refusals come back as text and not as a redirect, because the redirect address itself
// may be what is wrong.
std::string GoogleStandIn::consent(const std::map<std::string, std::string>& q, bool allow, std::string& location) {
  auto get = [&](const char* k) {
    auto it = q.find(k);
    return it == q.end() ? std::string() : it->second;
  };
  const std::string redirect = get("redirect_uri");
  // An empty configured client_id takes any client. Otherwise hosted_client is accepted here as
  // well, though token() knows only client_id; codes of the hosted client are meant for redeem().
  if (!options_.client_id.empty() && get("client_id") != options_.client_id && get("client_id") != options_.hosted_client)
    return "unknown client";
  if (!loopback_redirect(redirect)) return "redirect_uri must be a loopback http address";
  if (get("response_type") != "code") return "response_type must be code";
  if (get("code_challenge_method") != "S256" || get("code_challenge").size() != 43) return "a S256 code_challenge is required";
  const std::string sep = redirect.find('?') == std::string::npos ? "?" : "&";
  const std::string state = get("state").empty() ? "" : "&state=" + url_encode(get("state"));
  if (!allow) {
    location = redirect + sep + "error=access_denied" + state;
    return {};
  }
  const std::string code = "4/" + random_text(24);
  {
    std::lock_guard lock(mu_);
    // The redirect address and challenge are kept with the code, so whoever redeems it must show
    // the same address and the matching verifier.
    codes_[code] = Grant{redirect, get("code_challenge"), get("scope")};
  }
  location = redirect + sep + "code=" + url_encode(code) + state + "&scope=" + url_encode(get("scope"));
  return {};
}

// The handlers capture this, so the object must outlive the server's use of them.
void GoogleStandIn::mount(httplib::Server& server) {
  server.Get("/o/oauth2/v2/auth", [this](const httplib::Request& req, httplib::Response& res) {
    note("GET /o/oauth2/v2/auth");
    std::map<std::string, std::string> q;
    // Assigning by key keeps one value per name; for a repeated parameter the last one iterated
    // wins.
    for (const auto& [k, v] : req.params) q[k] = v;
    std::string location;
    // checked as the decision would check it, so a bad request shows here and not after a click
    if (std::string why = consent(q, false, location); !why.empty()) {
      res.status = 400;
      res.set_content("<!doctype html><title>Error</title><h1>Authorization error</h1><p>" + escape(why) + "</p>",
                      "text/html; charset=utf-8");
      return;
    }
    // the page says what the scope asks: the hosted sign-in wants the account, the calendar its events
    const bool asks_calendar = q["scope"].find("calendar") != std::string::npos;
    std::string hidden;
    // The query travels in the form itself, as nothing is remembered between page and decision;
    // the POST handler therefore runs all the checks again.
    for (const auto& [k, v] : q) hidden += "<input type=\"hidden\" name=\"" + escape(k) + "\" value=\"" + escape(v) + "\">";
    res.set_content(
        "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Sign in – Google stand-in</title>"
        "<style>body{font-family:sans-serif;max-width:420px;margin:64px auto;padding:0 16px}"
        "button{font-size:16px;padding:8px 20px;margin-right:12px}</style></head><body>"
        "<p>Loopback stand-in of Google (no real account is involved)</p>"
        "<h1>" + std::string(asks_calendar ? "Zandorvine wants to see your calendar events"
                                           : "Zandorvine wants to know who you are (your name and e-mail address)") +
        "</h1>"
        "<p>Signed in as " + escape(options_.account) + ". Scope: " + escape(q["scope"]) + "</p>"
        "<form method=\"post\" action=\"/o/oauth2/v2/auth/decide\">" + hidden +
        "<button name=\"decision\" value=\"deny\">Deny</button>"
        "<button name=\"decision\" value=\"allow\">Allow</button></form></body></html>",
        "text/html; charset=utf-8");
  });
  server.Post("/o/oauth2/v2/auth/decide", [this](const httplib::Request& req, httplib::Response& res) {
    note("POST /o/oauth2/v2/auth/decide");
    std::map<std::string, std::string> q;
    for (const auto& [k, v] : req.params) q[k] = v;
    std::string location;
    // Any decision other than "allow", a missing one included, counts as a denial.
    if (std::string why = consent(q, q["decision"] == "allow", location); !why.empty()) {
      res.status = 400;
      res.set_content(why, "text/plain");
      return;
    }
    res.set_redirect(location, 302);
  });
  server.Post("/token", [this](const httplib::Request& req, httplib::Response& res) { token(req, res); });
  server.Get("/calendar/v3/calendars/primary/events",
             [this](const httplib::Request& req, httplib::Response& res) { events(req, res); });
}

void GoogleStandIn::token(const httplib::Request& req, httplib::Response& res) {
  const std::string grant = req.get_param_value("grant_type");
  note("POST /token grant_type=" + grant);
  if (!options_.client_id.empty() && (req.get_param_value("client_id") != options_.client_id ||
                                      req.get_param_value("client_secret") != options_.client_secret))
    return answer(res, 401, {{"error", "invalid_client"}, {"error_description", "The OAuth client was not found."}});
  const json bad_grant = {{"error", "invalid_grant"}, {"error_description", "Bad Request"}};
  // Held to the end, so that finding a code and erasing it are one step and two requests can't
  // both redeem it. save() below relies on this lock too.
  std::lock_guard lock(mu_);
  if (grant == "authorization_code") {
    auto it = codes_.find(req.get_param_value("code"));
    if (it == codes_.end()) return answer(res, 400, bad_grant);
    Grant g = it->second;
    codes_.erase(it);  // a code is good once
    if (g.redirect_uri != req.get_param_value("redirect_uri")) return answer(res, 400, {{"error", "redirect_uri_mismatch"}});
    if (s256(req.get_param_value("code_verifier")) != g.challenge)
      return answer(res, 400, {{"error", "invalid_grant"}, {"error_description", "Invalid code verifier."}});
    const std::string access = "ya29." + random_text(24), refresh = "1//" + random_text(24);
    // With the default 3600 seconds, a token given at 12:00:00 is refused from 13:00:00 on, since
    // events() treats expires <= t as expired.
    access_tokens_[access] = {now() + std::chrono::seconds(options_.access_ttl_seconds)};
    refresh_tokens_[refresh] = true;
    save();
    return answer(res, 200, {{"access_token", access}, {"expires_in", options_.access_ttl_seconds},
                             {"refresh_token", refresh}, {"scope", g.scope}, {"token_type", "Bearer"}});
  }
  // The refresh token is not replaced: it stays valid, and the answer carries only a new access
  // token.
  if (grant == "refresh_token") {
    if (!refresh_tokens_.contains(req.get_param_value("refresh_token")))
      return answer(res, 400, {{"error", "invalid_grant"}, {"error_description", "Token has been expired or revoked."}});
    const std::string access = "ya29." + random_text(24);
    access_tokens_[access] = {now() + std::chrono::seconds(options_.access_ttl_seconds)};
    save();
    return answer(res, 200, {{"access_token", access}, {"expires_in", options_.access_ttl_seconds},
                             {"token_type", "Bearer"}});
  }
  answer(res, 400, {{"error", "unsupported_grant_type"}});
}

void GoogleStandIn::events(const httplib::Request& req, httplib::Response& res) {
  note("GET /calendar/v3/calendars/primary/events");
  const std::string auth = req.get_header_value("Authorization");
  // Read once, so the expiry check and the calendar use the same instant.
  const auto t = now();
  {
    std::lock_guard lock(mu_);
    // A header without the "Bearer " prefix is treated like an unknown token; substr(7) drops that
    // prefix.
    auto it = auth.rfind("Bearer ", 0) == 0 ? access_tokens_.find(auth.substr(7)) : access_tokens_.end();
    if (it == access_tokens_.end() || it->second.expires <= t)
      return answer(res, 401, {{"error", {{"code", 401}, {"message", "Request had invalid authentication credentials."},
                                          {"status", "UNAUTHENTICATED"}}}});
  }
  auto min = read_time(req.get_param_value("timeMin"));
  auto max = read_time(req.get_param_value("timeMax"));
  const std::string max_text = req.get_param_value("maxResults");
  if (!min || !max || max_text.empty() || max_text.find_first_not_of("0123456789") != std::string::npos)
    return answer(res, 400, {{"error", {{"code", 400}, {"message", "Bad Request"}}}});
  // Six digits at most reach stoul, so a very long number can't overflow and throw. "1000000"
  // becomes 100000, still far above the four events there are.
  const std::size_t limit = std::stoul(max_text.substr(0, 6));

  // a calendar made from the hour: one meeting running now, one later today, one tomorrow, an all-day day
  using std::chrono::hours;
  using std::chrono::minutes;
  const auto hour = std::chrono::floor<hours>(t);
  const auto day = std::chrono::floor<std::chrono::days>(t);
  struct E {
    std::string id, summary;
    Clock::time_point start, end;
    bool all_day;
    std::string link, location;
  };
  // The stand-up always covers t: at 10:10 it runs 10:00 to 10:30, at 10:40 it is 10:00 to 11:30.
  // The day-based ones count from UTC midnight, so lunch is tomorrow at 12:00 UTC. Starts are in
  // ascending order, and the limit below depends on that to keep the earliest.
  const std::vector<E> all = {
      {"standin-standup", "Team stand-up", hour, hour + minutes(30) + hours(t - hour >= minutes(30) ? 1 : 0), false,
       "https://meet.example.com/standin-standup", ""},
      {"standin-review", "Design review", hour + hours(2), hour + hours(3), false, "https://meet.example.com/standin-review",
       ""},
      {"standin-lunch", "Lunch with Sam", day + hours(36), day + hours(37), false, "", "Corner café"},
      {"standin-offsite", "Team offsite", day + hours(72), day + hours(96), true, "", "Lisbon"},
  };
  json items = json::array();
  for (const auto& e : all) {
    // Overlap with the window, both ends exclusive: an event ending exactly at timeMin or starting
    // exactly at timeMax is left out. The limit counts matches only, and 0 gives an empty list.
    if (!(e.end > *min && e.start < *max) || items.size() >= limit) continue;
    json item = {{"kind", "calendar#event"}, {"id", e.id}, {"status", "confirmed"}, {"summary", e.summary},
                 {"organizer", {{"email", options_.account}, {"self", true}}}};
    // All-day events carry plain dates, and the end date is the day after the last one: on
    // 2026-12-14 the offsite runs from 2026-12-17 to 2026-12-18, which is one day.
    if (e.all_day) {
      item["start"] = {{"date", date_of(e.start)}};
      item["end"] = {{"date", date_of(e.end)}};
    } else {
      item["start"] = {{"dateTime", rfc3339(e.start)}, {"timeZone", "UTC"}};
      item["end"] = {{"dateTime", rfc3339(e.end)}, {"timeZone", "UTC"}};
    }
    if (!e.link.empty()) item["hangoutLink"] = e.link;
    if (!e.location.empty()) item["location"] = e.location;
    items.push_back(item);
  }
  answer(res, 200, {{"kind", "calendar#events"}, {"summary", options_.account}, {"timeZone", "UTC"}, {"items", items}});
}

}  // namespace testing_support
