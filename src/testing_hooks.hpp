#pragma once
// Hooks that exist only for tests: they put process-wide state back as a new process has it, or say
// when it has settled. Included by tests only; the program never calls them. Each is defined beside
// the state it touches.

#include <string>
#include <vector>

namespace config::keychain {
// Empties the token cache and the failed-store latch.
void reset_cache();
}  // namespace config::keychain

namespace hotkey {
// Back to the state at start: no registration, no shell, nothing held.
void reset_for_tests();
}  // namespace hotkey

namespace net::ws_testing {
// Trusts a certificate (PEM) for every WebSocket opened after this, besides the system's authorities:
// the loopback TLS peers of the tests present one they made.
void trust_certificate_pem(std::string pem);
}  // namespace net::ws_testing

namespace copilot_ai {
// The terms of the cards shown in this interview, oldest first.
std::vector<std::string> known_terms();
// A concepts request handed to the pool has not finished yet (its next pass is not scheduled yet).
bool concepts_request_in_flight();
}  // namespace copilot_ai
