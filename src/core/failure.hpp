#pragma once
// A failure its callers tell apart by its kind, never by its wording: the text is only for the page or
// the log, so rewording one changes no behaviour.

#include <string>
#include <string_view>
#include <utility>

namespace failure {

enum class Kind {
  other,
  // the service answered 401 to a request made for the signed-in user: the page renews the sign-in
  session_expired,
  // a newer answer or question (or an interview's start or stop) overtook this one: logged, never shown
  superseded,
};

// Their texts, as the page and the log get them.
inline constexpr std::string_view SESSION_EXPIRED = "session-expired";
inline constexpr std::string_view SUPERSEDED = "superseded";

struct Failure {
  Kind kind = Kind::other;
  std::string message;

  // Any other failure: its text.
  Failure(std::string text) : message(std::move(text)) {}
  Failure(const char* text) : message(text) {}
  static Failure session_expired() { return Failure(Kind::session_expired, std::string(SESSION_EXPIRED)); }
  static Failure superseded() { return Failure(Kind::superseded, std::string(SUPERSEDED)); }

  bool operator==(const Failure&) const = default;

 private:
  Failure(Kind k, std::string text) : kind(k), message(std::move(text)) {}
};

}  // namespace failure
