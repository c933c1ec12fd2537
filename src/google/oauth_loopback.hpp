#pragma once
// The sign-in catcher: the loopback page the browser lands on after a Google sign-in at the hosted auth
// service. The main window's page starts it (its port goes into the redirect address
// "http://127.0.0.1:<port>/cb"), the browser lands on GET /cb, whose script posts the code (POST /code)
// or the failure (POST /error) back; the catcher brings the main window forward and hands the code on as
// "oauth-callback". It never sees a token.
//
// Only the page the catcher served, reached through the hosted service's redirect, may deliver: every
// start makes a fresh random token that the landing script sends back in a header, and a fresh state
// that the page puts into the redirect address ("…/cb?catcher=<state>"; the hosted service keeps the
// redirect's query) and the script sends back too; the POSTs must come from the catcher's own origin.
// A page elsewhere that frames or opens /cb has no state, so its delivery is refused and the wait goes
// on; the landing page may not be framed at all. Only the first delivery counts. A server waits 300 s
// at most ("oauth-timeout" to the main window).
//
// Each server is one Catcher in the slot OAUTH_STATE: its loopback server and a watch thread, both joined
// when the next start or a cancel takes it out (or at the end of the process). A server that ended by
// itself stays in the slot, so the next cancel still says "oauth-cancelled" once.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace oauth_loopback {

inline constexpr std::chrono::seconds WAIT_LIMIT{300};
// The header the landing script carries the start's token in.
inline constexpr std::string_view TOKEN_HEADER = "X-Zandorvine-Catcher";
// The header the landing script carries the redirect address's state in.
inline constexpr std::string_view STATE_HEADER = "X-Zandorvine-State";
// The redirect address's query key for the state.
inline constexpr std::string_view STATE_KEY = "catcher";

inline constexpr std::string_view PAGE_TITLE = "Connecting to Zandorvine…";
inline constexpr std::string_view PAGE_TAG = "Google sign-in";
inline constexpr std::string_view PAGE_MESSAGE = "This tab will update in a moment.";
inline constexpr std::string_view DECLINED = "Google sign-in was declined. You can try again.";
inline constexpr std::string_view NOT_COMPLETED = "Google could not complete sign-in. Please try again.";

struct LoopbackHandle {
  std::uint16_t port = 0;
  std::string state;  // base64url characters only
};

// Stops the server before (without "oauth-cancelled") and starts a new one on a port the system picks.
std::expected<LoopbackHandle, std::string> start_oauth_loopback();

// Stops the newest server, if the slot holds one ("oauth-cancelled" to the main window), and ends every
// calendar connection still waiting for the browser. caller_label is the calling window's label.
void cancel_oauth_loopback(std::string_view caller_label);

// The landing script with the start's token (base64url characters only) in place.
std::string landing_script(std::string_view token);

}  // namespace oauth_loopback
