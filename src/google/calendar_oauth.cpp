/*
 * Connects a Google calendar through a browser sign-in, keeps its tokens in the config store and
 * reads upcoming events with them. Connecting opens a loopback server and the browser, blocks
 * until a redirect, a cancel or the time limit settles the shared wait, then trades the code for
 * tokens and stores them. Fetching starts from the stored tokens, refreshes the access token when
 * it is close to expiry, and turns Google's reply into calendar events. A non-empty stored refresh
 * token is what counts as being connected. Settings and the list of waiting connections are shared
 * between threads, each under its own mutex.
 */
#include "google/calendar_oauth.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <stop_token>

#include <fmt/format.h>

#include "core/app_manifest.hpp"
#include "core/config.hpp"
#include "core/crypto.hpp"
#include "core/debug_log.hpp"
#include "core/json_read.hpp"
#include "net/http.hpp"
#include "net/loopback.hpp"
#include "google/oauth_hint_window.hpp"
#include "google/oauth_page.hpp"
#include "os/os.hpp"
#include "core/text.hpp"
#include "core/timing.hpp"

namespace calendar_oauth {
namespace {

std::mutex SETTINGS_MU;
// While this is empty, settings() builds its answer from the app manifest on each call.
// configure() with a value overrides the manifest as a whole, and with nullopt goes back to it.
std::optional<Settings> SETTINGS;

std::int64_t unix_seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The HTTP client's one-line description of a request that got no answer (no token in it: the address
// carries none).
std::string request_failure(const net::Error&, std::string_view url) {
  return fmt::format("error sending request for url ({})", url);
}

net::Request form_post(std::string url, const std::vector<std::pair<std::string, std::string>>& pairs,
                       std::chrono::milliseconds limit) {
  net::Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  r.body = form_encode(pairs);
  r.timeout = limit;
  return r;
}

// ---- strict readers of Google's replies ----

const json_read::Record<GoogleTokenResponse>& token_record() {
  static const json_read::Record<GoogleTokenResponse> r{
      "GoogleTokenResponse",
      {
          json_read::field("access_token", &GoogleTokenResponse::access_token),
          json_read::field("refresh_token", &GoogleTokenResponse::refresh_token),
          json_read::field("expires_in", &GoogleTokenResponse::expires_in).or_default(),
      }};
  return r;
}

const json_read::Record<GoogleTokenError>& token_error_record() {
  static const json_read::Record<GoogleTokenError> r{"GoogleTokenError",
                                                     {json_read::field("error", &GoogleTokenError::error)}};
  return r;
}

struct GoogleEventTime {
  // A timed event carries date_time and an all-day event carries date. read_events() looks at
  // date_time first, so it wins if both are present.
  std::optional<std::string> date_time;
  std::optional<std::string> date;
};
struct GoogleEvent {
  std::string id;
  std::optional<std::string> summary;
  GoogleEventTime start;
  GoogleEventTime end;
  std::optional<std::string> hangout_link;
  std::optional<std::string> location;
};
struct GoogleEventsList {
  std::vector<GoogleEvent> items;
};

// The records are function-local statics, so building the outer one first builds the nested ones
// it refers to, whatever the order of first use. They then last until the process exits.
const json_read::Record<GoogleEventTime>& time_record() {
  static const json_read::Record<GoogleEventTime> r{"GoogleEventTime",
                                                    {
                                                        json_read::field("dateTime", &GoogleEventTime::date_time),
                                                        json_read::field("date", &GoogleEventTime::date),
                                                    }};
  return r;
}
const json_read::Record<GoogleEvent>& event_record() {
  static const json_read::Record<GoogleEvent> r{"GoogleEvent",
                                                {
                                                    json_read::field("id", &GoogleEvent::id),
                                                    json_read::field("summary", &GoogleEvent::summary),
                                                    json_read::field("start", &GoogleEvent::start, time_record()),
                                                    json_read::field("end", &GoogleEvent::end, time_record()),
                                                    json_read::field("hangoutLink", &GoogleEvent::hangout_link),
                                                    json_read::field("location", &GoogleEvent::location),
                                                }};
  return r;
}
const json_read::Record<GoogleEventsList>& events_record() {
  static const json_read::Record<GoogleEventsList> r{
      "GoogleEventsList",
      {json_read::field("items", &GoogleEventsList::items, json_read::list(event_record())).or_default()}};
  return r;
}

// ---- the connections waiting for the browser ----

struct Wait {
  explicit Wait(std::string s) : state(std::move(s)) {}
  // Constant after construction, which lets the redirect handler compare against it without taking
  // mu. The fields below change and are read under mu.
  const std::string state;
  std::mutex mu;
  bool taken = false;  // a redirect with the right state, a cancel or the time limit came first
  std::optional<std::string> code;
  std::optional<std::string> failure;
  // Serves as a wake-up signal for the sleep in connect_calendar(). A stop request stays set once
  // made, so an outcome that arrives before the sleep begins is still seen through the token.
  std::stop_source wake;

  // The first outcome wins; later ones find it taken.
  bool settle(std::optional<std::string> c, std::optional<std::string> f) {
    {
      std::lock_guard lock(mu);
      if (taken) return false;
      taken = true;
      code = std::move(c);
      failure = std::move(f);
    }
    // Requested only after the outcome is stored and mu is released, so the woken thread finds the
    // result in place and doesn't have to wait for this one to let go of the lock.
    wake.request_stop();
    return true;
  }
};

std::mutex WAITS_MU;
// Ownership is shared: connect_calendar(), the redirect handler and this list each hold a pointer,
// and a cancel holds temporary copies. A wait therefore outlives its removal by forget() for as
// long as someone still uses it.
std::vector<std::shared_ptr<Wait>> WAITS;

void forget(const std::shared_ptr<Wait>& wait) {
  std::lock_guard lock(WAITS_MU);
  std::erase(WAITS, wait);
}

// "/cb?state=a&code=b" gives "state=a&code=b". A target without '?' gives an empty view, which
// leads to an empty map and then to a state mismatch in read_callback(). The view points into the
// target, so it must not outlive it.
std::string_view query_of(std::string_view target) {
  auto q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

}  // namespace

// Returns a copy made under the lock, so callers can keep using one consistent set of values
// through a long request while configure() replaces the stored one.
Settings settings() {
  std::lock_guard lock(SETTINGS_MU);
  if (SETTINGS) return *SETTINGS;
  const auto& m = app_manifest::manifest();
  return Settings{m.services.google_accounts, m.services.google_oauth, m.services.google_calendar,
                  m.google_client.client_id, m.google_client.client_secret};
}

void configure(std::optional<Settings> s) {
  std::lock_guard lock(SETTINGS_MU);
  SETTINGS = std::move(s);
}

// Ordinary base64 with the padding removed and '+' and '/' replaced by '-' and '_', so the result
// needs no escaping in a URL. A 32-byte SHA-256 digest makes 44 base64 characters ending in one
// '=', hence 43 here.
std::string base64url(std::string_view bytes) {
  std::string b64;
  text::append_base64(b64, bytes);
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  for (char& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return b64;
}

std::string gen_verifier() { return crypto::random_base64url(32); }
std::string gen_state() { return crypto::random_base64url(24); }

// Hashes the verifier's text exactly as it is later sent, not the random bytes behind it. Google
// repeats this calculation on the verifier from exchange_code() and compares the result, so both
// sides must work on the same characters.
std::string challenge(std::string_view verifier) {
  return base64url(crypto::sha256(verifier));
}

// Builds both URL queries and POST bodies. Names and values are encoded separately before '=' and
// '&' are added, so those characters inside a value cannot be taken for separators: "a b/c"
// becomes "a+b%2Fc".
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto encode = [](std::string_view s) {
    std::string out;
    // The unsigned type keeps bytes of 0x80 and above positive, so each byte of a UTF-8 character
    // prints as two hex digits, for example 0xC3 as "%C3".
    for (unsigned char c : s) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
          c == '.' || c == '_')
        out += static_cast<char>(c);
      else if (c == ' ')
        out += '+';
      else
        out += fmt::format("%{:02X}", c);
    }
    return out;
  };
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += encode(k) + "=" + encode(v);
  }
  return out;
}

std::map<std::string, std::string> parse_query(std::string_view query) {
  auto decode = [](std::string_view s) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        out += ' ';
      } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
        // "%2F" gives 2 * 16 + 15 = 47, which is '/'. The extra step of 2 skips the digits just
        // used. An escape that is cut short or has a non-hex digit falls to the branch below,
        // which copies its '%' unchanged.
        out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    // Splitting happens before decoding, so an encoded "%26" or "%3D" stays part of its value.
    // Only the first '=' separates, so "a=b=c" maps "a" to "b=c". A name without '=' gets an empty
    // value, and a repeated name keeps its last one.
    out.insert_or_assign(decode(pair.substr(0, eq)),
                         eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1)));
  }
  return out;
}

// The redirect address and the challenge given here bind the later exchange: exchange_code() has
// to send the same address and the verifier behind this challenge. Offline access asks Google for
// a refresh token, and the consent prompt makes it issue one again for an account that has already
// agreed.
std::string build_authorize_url(std::string_view redirect_uri, std::string_view code_challenge, std::string_view state) {
  const Settings s = settings();
  return s.authorize_origin + std::string(AUTH_PATH) + "?" +
         form_encode({{"client_id", s.client_id},
                      {"redirect_uri", std::string(redirect_uri)},
                      {"response_type", "code"},
                      {"scope", std::string(SCOPE)},
                      {"access_type", "offline"},
                      {"include_granted_scopes", "true"},
                      {"prompt", "consent"},
                      {"code_challenge", std::string(code_challenge)},
                      {"code_challenge_method", "S256"},
                      {"state", std::string(state)}});
}

std::expected<GoogleTokenResponse, std::string> read_token_response(std::string_view body) {
  return json_read::read_text<GoogleTokenResponse>(body, token_record());
}

std::expected<GoogleTokenError, std::string> read_token_error(std::string_view body) {
  return json_read::read_text<GoogleTokenError>(body, token_error_record());
}

// The state is compared before anything else is looked at, so a request that doesn't belong to
// this flow leaves state_matches unset and cannot end the wait. With the right state the result
// holds either a code or a failure, not both.
Callback read_callback(const std::map<std::string, std::string>& query, std::string_view expected_state) {
  Callback cb;
  auto get = [&](const char* key) -> const std::string* {
    auto it = query.find(key);
    return it == query.end() ? nullptr : &it->second;
  };
  const std::string* state = get("state");
  if (!state || *state != expected_state) {
    cb.failure = "state mismatch";
    return cb;
  }
  cb.state_matches = true;
  // An error outranks a code, and its description outranks the short error name. A query with both
  // "error=access_denied" and "code=x" is therefore a failure reading "access_denied".
  if (auto* d = get("error_description")) cb.failure = *d;
  else if (auto* e = get("error")) cb.failure = *e;
  else if (auto* c = get("code")) cb.code = *c;
  else cb.failure = "missing code";
  return cb;
}

// The browser gets this page before the code is exchanged, so even the success text can only say
// that the connection is being finished. A failed exchange is reported through the result of
// connect_calendar() instead.
std::string callback_page(const Callback& callback) {
  // Google's error text is not shown here: it reaches the web UI as the command's error
  if (callback.code)
    return oauth_page::render("Return to Zandorvine", "Google Calendar",
                              "You can close this tab. Zandorvine is finishing your calendar connection.");
  return oauth_page::render("Calendar connection failed", "Google Calendar",
                            "Return to Zandorvine and try connecting your calendar again.");
}

std::expected<GoogleTokenResponse, std::string> exchange_code(std::string_view code, std::string_view verifier,
                                                              std::string_view redirect_uri) {
  const Settings s = settings();
  const std::string url = s.token_origin + std::string(TOKEN_PATH);
  net::Http http;
  auto reply = http.send(form_post(url, {{"client_id", s.client_id},
                                         {"client_secret", s.client_secret},
                                         {"code", std::string(code)},
                                         {"code_verifier", std::string(verifier)},
                                         {"grant_type", "authorization_code"},
                                         {"redirect_uri", std::string(redirect_uri)}},
                                   s.request_limit));
  if (!reply) return std::unexpected("token request failed: " + request_failure(reply.error(), url));
  if (reply->status < 200 || reply->status > 299)
    return std::unexpected(fmt::format("token exchange {}: {}", net::status_text(reply->status), reply->body));
  auto tokens = read_token_response(reply->body);
  if (!tokens) return std::unexpected("token parse failed: " + tokens.error());
  return tokens;
}

// Stores the expiry as an absolute time: at now = 1000, a reply with expires_in = 3600 gives 4600.
// A missing or empty refresh token leaves the stored one alone, since an empty one would read as
// not connected.
std::expected<void, std::string> persist_tokens(const GoogleTokenResponse& reply) {
  const std::int64_t now = unix_seconds(timing::clock().now());
  return config::update([&](config::Config& c) -> config::Status {
    c.google_calendar_access_token = reply.access_token;
    if (reply.refresh_token && !reply.refresh_token->empty()) c.google_calendar_refresh_token = *reply.refresh_token;
    c.google_calendar_expires_at = now + reply.expires_in;
    return {};
  });
}

// Blocks its thread until the browser answers, a cancel comes or WAIT_LIMIT passes, then through
// the token request. Nothing is stored before the exchange succeeds, so a failure on the way
// leaves an earlier connection as it was.
std::expected<void, std::string> connect_calendar() {
  const std::string verifier = gen_verifier();
  const std::string code_challenge = challenge(verifier);
  const std::string state = gen_state();
  // Stops before a server or browser is opened, because an empty verifier or state would leave
  // nothing to tie the redirect and the exchange to this flow.
  if (verifier.empty() || state.empty()) return std::unexpected(std::string("no secure random source"));

  // The server is bound before the authorize URL is built, because its origin becomes part of the
  // redirect address. It starts serving only once the route is set and the wait is listed.
  auto server = net::LoopbackServer::bind();
  if (!server) return std::unexpected(server.error());
  const std::string redirect_uri = (*server)->origin() + "/cb";
  auto wait = std::make_shared<Wait>(state);
  (*server)->route("GET", "/cb", [wait](const net::LoopbackRequest& req, net::LoopbackResponse& res) {
    const Callback cb = read_callback(parse_query(query_of(req.target)), wait->state);
    // only the flow's own state ends the wait; anything else is answered and changes nothing
    if (cb.state_matches) wait->settle(cb.code, cb.failure);
    res.set_header("Cache-Control", "no-store");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_content(callback_page(cb), "text/html; charset=utf-8");
  });
  {
    std::lock_guard lock(WAITS_MU);
    // Listed before the browser opens, so cancel_waiting_connections() can reach this wait from
    // the moment the user sees the sign-in page.
    WAITS.push_back(wait);
  }
  (*server)->start();
  // Needed on both ways out once the server has started: when the browser fails to open and when
  // the wait is over. It runs before the token exchange, so the hint window and the listener don't
  // stay up during that request.
  auto cleanup = [&] {
    (*server)->stop();  // the answer being sent is finished first
    forget(wait);
    (void)oauth_hint_window::hide_oauth_hint_window_internal();
  };

  const std::string url = build_authorize_url(redirect_uri, code_challenge, state);
  if (auto opened = os::backend().opener.open_uri(url); !opened) {
    cleanup();
    return std::unexpected("opener failed: " + opened.error());
  }
  (void)oauth_hint_window::show_oauth_hint_window_internal();

  // A true result means that the full time went by without a wake-up. If a redirect or cancel
  // settles the wait at that same moment, the settle() call below finds it taken and the earlier
  // outcome stands.
  if (timing::clock().sleep_for(WAIT_LIMIT, wait->wake.get_token()))
    wait->settle(std::nullopt, std::string(TIMED_OUT));
  cleanup();

  std::optional<std::string> code, failure;
  {
    // The lock is still needed after cleanup, because a cancel may have copied the list before
    // forget() and can be calling settle() on this wait right now.
    std::lock_guard lock(wait->mu);
    code = wait->code;
    failure = wait->failure;
  }
  if (failure) return std::unexpected(*failure);
  if (!code) return std::unexpected(std::string("callback channel dropped"));
  auto tokens = exchange_code(*code, verifier, redirect_uri);
  if (!tokens) return std::unexpected(tokens.error());
  if (auto stored = persist_tokens(*tokens); !stored) return stored;
  debug_log::log("[calendar-oauth] connected");
  return {};
}

// Copies the list and settles outside WAITS_MU, so that lock isn't held while each wait's own
// mutex is taken or while a woken connect_calendar() calls forget(). Entries are not removed here;
// each connection takes out its own. A wait that already has an outcome keeps it.
void cancel_waiting_connections() {
  std::vector<std::shared_ptr<Wait>> waiting;
  {
    std::lock_guard lock(WAITS_MU);
    waiting = WAITS;
  }
  for (auto& w : waiting) w->settle(std::nullopt, std::string(CANCELLED));
}

// A settled connection still counts until its own cleanup has stopped the server and removed it,
// so the number can stay above zero for a moment after a cancel.
std::size_t waiting_connections() {
  std::lock_guard lock(WAITS_MU);
  return WAITS.size();
}

// ---- events ----

nlohmann::ordered_json to_json(const CalendarEvent& e) {
  // The ordered type keeps the keys in the order written here. Absent optional values are written
  // as null, so each event object has the same seven keys.
  nlohmann::ordered_json o;
  o["id"] = e.id;
  o["title"] = e.title;
  o["start"] = e.start;
  o["end"] = e.end;
  o["all_day"] = e.all_day;
  o["hangout_link"] = e.hangout_link ? nlohmann::ordered_json(*e.hangout_link) : nlohmann::ordered_json(nullptr);
  o["location"] = e.location ? nlohmann::ordered_json(*e.location) : nlohmann::ordered_json(nullptr);
  return o;
}

// One unreadable reply fails the whole list, and the reader's detail is replaced by the fixed
// DECODE_FAILED text. Events keep Google's order, which events_query() asks to be by start time.
std::expected<std::vector<CalendarEvent>, std::string> read_events(std::string_view body) {
  auto list = json_read::read_text<GoogleEventsList>(body, events_record());
  if (!list) return std::unexpected(std::string(DECODE_FAILED));
  std::vector<CalendarEvent> out;
  for (auto& g : list->items) {
    CalendarEvent e;
    if (g.start.date_time) {
      e.start = *g.start.date_time;
    } else if (g.start.date) {
      e.start = *g.start.date;
      e.all_day = true;
    } else {
      continue;  // no start at all: left out
    }
    // The end is chosen on its own, timed value first, then date, then the start itself, so an
    // event without an end gets zero length. This must come after start is filled in. For all-day
    // events Google's end date is exclusive: a Monday-only event ends on Tuesday.
    e.end = g.end.date_time ? *g.end.date_time : g.end.date ? *g.end.date : e.start;
    e.id = std::move(g.id);
    e.title = g.summary ? std::move(*g.summary) : std::string("(No title)");
    e.hangout_link = std::move(g.hangout_link);
    e.location = std::move(g.location);
    out.push_back(std::move(e));
  }
  return out;
}

// Asks for the span from now to WINDOW_SECONDS later. singleEvents turns a recurring event into
// its separate occurrences, and Google accepts ordering by startTime only with it, so the two
// parameters must stay together.
std::string events_query(std::chrono::system_clock::time_point now, std::uint32_t max_results) {
  return form_encode({{"timeMin", config::rfc3339_utc(now)},
                      {"timeMax", config::rfc3339_utc(now + std::chrono::seconds(WINDOW_SECONDS))},
                      {"singleEvents", "true"},
                      {"orderBy", "startTime"},
                      {"maxResults", std::to_string(max_results)}});
}

namespace {

// Why a refresh failed: Google no longer honours the refresh token, or anything else.
struct RefreshError {
  // The kind decides what happens to the stored tokens: revoked makes ensure_fresh_access_token()
  // clear them, while other leaves them for a later attempt. A network failure must therefore stay
  // other, or a short outage would end the connection.
  enum class Kind { revoked, other } kind;
  std::string message;
};

std::expected<GoogleTokenResponse, RefreshError> refresh_access_token(std::string_view refresh_token) {
  using Fail = std::unexpected<RefreshError>;
  const Settings s = settings();
  const std::string url = s.token_origin + std::string(TOKEN_PATH);
  net::Http http;
  auto reply = http.send(form_post(url, {{"client_id", s.client_id},
                                         {"client_secret", s.client_secret},
                                         {"refresh_token", std::string(refresh_token)},
                                         {"grant_type", "refresh_token"}},
                                   s.request_limit));
  if (!reply) return Fail({RefreshError::Kind::other, "refresh request failed: " + request_failure(reply.error(), url)});
  if (reply->status < 200 || reply->status > 299) {
    auto refusal = read_token_error(reply->body);
    // Only a readable error body naming INVALID_GRANT counts as revoked. A refusal with another
    // error name, or a body that doesn't parse, such as a proxy's HTML page, stays other.
    const bool revoked = refusal && refusal->error == INVALID_GRANT;
    return Fail({revoked ? RefreshError::Kind::revoked : RefreshError::Kind::other,
                 fmt::format("token refresh {}: {}", net::status_text(reply->status), reply->body)});
  }
  auto tokens = read_token_response(reply->body);
  if (!tokens) return Fail({RefreshError::Kind::other, "refresh parse failed: " + std::string(DECODE_FAILED)});
  return *tokens;
}

// Clears all three fields together, inside a config::update() by its callers. The empty refresh
// token is what marks the calendar as disconnected; the other two go with it so that no old access
// token is left to be used.
void clear_connection(config::Config& c) {
  c.google_calendar_access_token.clear();
  c.google_calendar_refresh_token.clear();
  c.google_calendar_expires_at = 0;
}

// The access token to use: the stored one while it has 60 s or more left, else a refreshed one (stored).
std::expected<std::string, std::string> ensure_fresh_access_token(const config::CalendarTokens& c, std::int64_t now) {
  // With expires_at = 1000, now = 940 leaves 60 seconds and the token is still used, while now =
  // 941 leaves 59 and it is refreshed. The margin keeps a token from running out during the
  // request that follows.
  const bool stale = c.access_token.empty() || c.expires_at == 0 || c.expires_at - now < REFRESH_MARGIN.count();
  if (!stale) return c.access_token;
  auto reply = refresh_access_token(c.refresh_token);
  if (!reply) {
    if (reply.error().kind == RefreshError::Kind::revoked) {
      // Google no longer honours the refresh token: the connection is over
      (void)config::update([](config::Config& stored) -> config::Status {
        clear_connection(stored);
        return {};
      });
      return std::unexpected(std::string(RECONNECT_REQUIRED));
    }
    return std::unexpected(std::move(reply.error().message));
  }
  // The expiry counts from the time read before the refresh request was sent, so the stored moment
  // comes early by the length of that request rather than late. If storing fails, the caller gets
  // the error and not the new token.
  auto stored = config::update([&](config::Config& s) -> config::Status {
    s.google_calendar_access_token = reply->access_token;
    // an empty refresh token in a reply would disconnect the calendar silently: keep the stored one
    if (reply->refresh_token && !reply->refresh_token->empty()) s.google_calendar_refresh_token = *reply->refresh_token;
    s.google_calendar_expires_at = now + reply->expires_in;
    return {};
  });
  if (!stored) return std::unexpected(stored.error());
  return reply->access_token;
}

}  // namespace

// Works from a snapshot of the stored tokens, and the refresh token is checked first because
// without it there is no connection to renew. The call may make two requests in turn, a refresh
// and then the event list, each with its own request_limit.
std::expected<std::vector<CalendarEvent>, std::string> fetch_calendar_events(std::optional<std::uint32_t> max_results) {
  const config::CalendarTokens c = config::get_calendar_tokens();
  if (c.refresh_token.empty()) return std::unexpected(std::string(NOT_CONNECTED));
  auto token = ensure_fresh_access_token(c, unix_seconds(timing::clock().now()));
  if (!token) return std::unexpected(token.error());

  const std::uint32_t count = max_results ? std::min(*max_results, MAX_MAX_RESULTS) : DEFAULT_MAX_RESULTS;
  const Settings s = settings();
  net::Request r;
  r.url = s.calendar_origin + std::string(EVENTS_PATH) + "?" + events_query(timing::clock().now(), count);
  // The stored or refreshed token is checked before it goes into a header line. A refused one is
  // reported with the same text as a request that got no answer, and nothing is sent.
  if (net::header_is_unsafe(*token)) return std::unexpected("calendar fetch failed: " + request_failure({}, r.url));
  r.headers = {{"Authorization", "Bearer " + *token}, {"Accept", "application/json"}};
  r.timeout = s.request_limit;
  net::Http http;
  auto reply = http.send(r);
  if (!reply) return std::unexpected("calendar fetch failed: " + request_failure(reply.error(), r.url));
  if (reply->status < 200 || reply->status > 299)
    return std::unexpected(fmt::format("calendar API {}: {}", net::status_text(reply->status), reply->body));
  auto events = read_events(reply->body);
  if (!events) return std::unexpected("calendar parse failed: " + events.error());
  return events;
}

// Looks only at the store and doesn't ask Google. An expired access token still counts as
// connected, and access withdrawn at Google shows here only after a refresh has been refused and
// the tokens cleared.
bool calendar_connection_status() { return !config::get_calendar_tokens().refresh_token.empty(); }

std::expected<void, std::string> disconnect_calendar() {
  return config::update([](config::Config& c) -> config::Status {
    clear_connection(c);
    return {};
  });
}

}  // namespace calendar_oauth
