#pragma once
// Hooks that exist only for tests: they put process-wide state back as a new process has it, set it as a
// moment of the program has it, hold it as a test needs while a scope object lives, or say when it has
// settled. The program never calls them. Each is defined beside the state it touches.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace config::keychain {
// Empties the token cache and the failed-store latch.
void reset_cache();
}  // namespace config::keychain

namespace config {
// Forgets that the secret store could not be read, as a new process has it.
void reset_secret_storage_unavailable();
}  // namespace config

namespace press {
// Forgets every press (none pushed out, no paste forward), as before the first dictation.
void forget_presses();
}  // namespace press

namespace audio {
// Dictation's recording flag as a start under way raises it (true) and its end lowers it.
void pretend_recording(bool recording);
// The level back to 0.
void reset_level();
// Threads waiting for a recording to start (the level meter).
int recording_waiters();
// Throws away every recording the recorder holds, the ones ended for their presses too.
void forget_recordings();
}  // namespace audio

namespace meeting_capture {
// The capture flag as a start under way raises it (true) and its end lowers it.
void pretend_capturing(bool capturing);
// Threads waiting for a capture to start (the level meter).
int capturing_waiters();
}  // namespace meeting_capture

namespace hotkey {
// Back to the state at start: no registration, no shell, nothing held.
void reset_for_tests();
}  // namespace hotkey

namespace clipboard {
// What a paste may set aside is `bytes` while this lives, in place of SET_ASIDE_CAP: a test meets the cap
// without holding its size.
class SetAsideCap {
 public:
  explicit SetAsideCap(std::size_t bytes);
  ~SetAsideCap();
  SetAsideCap(const SetAsideCap&) = delete;
  SetAsideCap& operator=(const SetAsideCap&) = delete;

 private:
  std::size_t before_;
};
}  // namespace clipboard

namespace net::ws_testing {
// Trusts a certificate (PEM) for every WebSocket opened while this lives, besides the system's
// authorities: the loopback TLS peers of the tests present one they made. Of two trusted self-signed
// certificates of one name the first is taken as the issuer of both, so none may outlive its test.
class TrustedCertificate {
 public:
  explicit TrustedCertificate(std::string pem);
  ~TrustedCertificate();
  TrustedCertificate(const TrustedCertificate&) = delete;
  TrustedCertificate& operator=(const TrustedCertificate&) = delete;

 private:
  std::string pem_;
};
}  // namespace net::ws_testing

namespace copilot_ai {
// The terms of the cards shown in this interview, oldest first.
std::vector<std::string> known_terms();
// A concepts request handed to the pool has not finished yet (its next pass is not scheduled yet).
bool concepts_request_in_flight();
// The words no concepts request has taken yet; the seconds of back-off; the worker has been started.
std::uint64_t words_since_extract();
std::uint64_t extract_backoff_secs();
bool concepts_worker_started();
}  // namespace copilot_ai
