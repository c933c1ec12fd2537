#pragma once
// The Google Calendar connection and its events.
//
// connect_calendar runs Google's authorization-code flow for installed applications with PKCE (S256) and
// a loopback redirect: a loopback server on 127.0.0.1 (a port the system picks) waits for the browser's
// GET /cb, the consent page opens in the default browser, the helper window stands by meanwhile, and the
// code is exchanged for tokens, which go into the settings record. Only a redirect carrying the flow's
// `state` ends the wait; 300 s, or cancel_waiting_connections (the helper window's Cancel), end it too.
//
// fetch_calendar_events lists the next 30 days of the primary calendar, refreshing the access token first
// when it expires within 60 s. Every request to Google is limited to 30 s. The connection is the three
// google_calendar_* keys of the settings record, read afresh on every call.
//
// Origins and the OAuth client come from the application description (configure() for tests).

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace calendar_oauth {

inline constexpr std::chrono::seconds WAIT_LIMIT{300};
inline constexpr std::chrono::seconds REQUEST_LIMIT{30};
inline constexpr std::chrono::seconds REFRESH_MARGIN{60};
inline constexpr std::int64_t WINDOW_SECONDS = 2'592'000;  // 30 days
inline constexpr std::uint32_t DEFAULT_MAX_RESULTS = 10;
inline constexpr std::uint32_t MAX_MAX_RESULTS = 50;
inline constexpr std::string_view SCOPE = "https://www.googleapis.com/auth/calendar.events.readonly";
inline constexpr std::string_view AUTH_PATH = "/o/oauth2/v2/auth";
inline constexpr std::string_view TOKEN_PATH = "/token";
inline constexpr std::string_view EVENTS_PATH = "/calendar/v3/calendars/primary/events";

inline constexpr std::string_view CANCELLED = "Calendar connection cancelled.";
inline constexpr std::string_view TIMED_OUT = "OAuth timed out";
inline constexpr std::string_view NOT_CONNECTED = "calendar not connected";
inline constexpr std::string_view RECONNECT_REQUIRED = "calendar reconnect required";
inline constexpr std::string_view DECODE_FAILED = "error decoding response body";

struct Settings {
  std::string authorize_origin;  // the consent page's origin
  std::string token_origin;      // the token endpoint's origin
  std::string calendar_origin;   // the Calendar API's origin
  std::string client_id;
  std::string client_secret;  // never logged
  std::chrono::milliseconds request_limit = REQUEST_LIMIT;  // each request to Google, whole
};
Settings settings();
void configure(std::optional<Settings> settings);  // nothing: back to the description's

// ---- the flow's pieces ------------------------------------------------------------------------------

std::string gen_verifier();                           // 32 random bytes, base64url: 43 characters
std::string challenge(std::string_view verifier);     // SHA-256 of the verifier, base64url: 43 characters
std::string gen_state();                              // 24 random bytes, base64url: 32 characters
std::string base64url(std::string_view bytes);        // without padding
// application/x-www-form-urlencoded: A-Z a-z 0-9 * - . _ kept, space as +, every other byte %XX
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);
// A query (without "?") read as form pairs, percent-decoded, "+" as space; a repeated key keeps its last value.
std::map<std::string, std::string> parse_query(std::string_view query);
// The consent address: the ten pairs, in order, on the description's authorize origin.
std::string build_authorize_url(std::string_view redirect_uri, std::string_view code_challenge, std::string_view state);

struct GoogleTokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::int64_t expires_in = 0;
};
// Strict: "missing field `access_token`", "duplicate field `…`", "trailing characters", an expires_in
// that is no integer fails.
std::expected<GoogleTokenResponse, std::string> read_token_response(std::string_view body);

// Google's refusal of a token request: a JSON object whose "error" is a string code ("invalid_grant",
// "invalid_client", …); its other fields are not read. Strict like the token reply.
struct GoogleTokenError {
  std::string error;
};
std::expected<GoogleTokenError, std::string> read_token_error(std::string_view body);
// The code with which Google says a refresh token is no longer honoured: the connection is over.
inline constexpr std::string_view INVALID_GRANT = "invalid_grant";

// The browser's redirect, read from the query. The wait ends only when `state` is the flow's: then the
// outcome is the code, or a failure text (error_description, else error, else "missing code").
struct Callback {
  bool state_matches = false;
  std::optional<std::string> code;
  std::optional<std::string> failure;  // "state mismatch" when the state is missing or another
};
Callback read_callback(const std::map<std::string, std::string>& query, std::string_view expected_state);
// The page the browser gets for it: the success page for a code, else the failure page.
std::string callback_page(const Callback& callback);

std::expected<GoogleTokenResponse, std::string> exchange_code(std::string_view code, std::string_view verifier,
                                                              std::string_view redirect_uri);
// Stores the tokens: the refresh token only when the reply carries a non-empty one (an empty one would
// silently disconnect the calendar), the expiry as now + expires_in.
std::expected<void, std::string> persist_tokens(const GoogleTokenResponse& reply);

// ---- commands (the window check is the command table's) ---------------------------------------------

std::expected<void, std::string> connect_calendar();
// Ends every connection waiting for the browser; each then fails with CANCELLED.
void cancel_waiting_connections();
// Connections waiting for the browser right now (tests).
std::size_t waiting_connections();

struct CalendarEvent {
  std::string id;
  std::string title;
  std::string start;
  std::string end;
  bool all_day = false;
  std::optional<std::string> hangout_link;
  std::optional<std::string> location;
};
nlohmann::ordered_json to_json(const CalendarEvent& event);

// The events reply read strictly and turned into CalendarEvents (an event whose start has neither form
// is left out); any fault fails the whole list with DECODE_FAILED.
std::expected<std::vector<CalendarEvent>, std::string> read_events(std::string_view body);
// timeMin, timeMax (RFC 3339 in UTC, "+00:00"), singleEvents, orderBy, maxResults, form-encoded.
std::string events_query(std::chrono::system_clock::time_point now, std::uint32_t max_results);

std::expected<std::vector<CalendarEvent>, std::string> fetch_calendar_events(std::optional<std::uint32_t> max_results);
bool calendar_connection_status();
std::expected<void, std::string> disconnect_calendar();

}  // namespace calendar_oauth
