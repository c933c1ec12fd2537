#pragma once
// The copilot's questions: a question typed in a copilot window, answered about the running interview
// (streamed) or about a meeting (whole). A newer question silences an older one; an interview's end
// silences them all.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/failure.hpp"

namespace copilot_ai {

// The newest copilot question (ASK_GEN); an ask is current while this still equals its number. A newer
// question and an interview's end advance it.
std::uint64_t ask_generation();
// The copilot session (SESSION_GEN): advanced by each interview start and end.
std::uint64_t session_generation();
// The copilot exchanges of the current interview sent back as context (ASK_HISTORY), oldest first, at
// most ASK_HISTORY_PAIRS.
inline constexpr std::size_t ASK_HISTORY_PAIRS = 6;
std::vector<std::pair<std::string, std::string>> ask_history();
// An answered question joins the exchanges (the oldest goes beyond ASK_HISTORY_PAIRS).
void record_exchange(std::string question, std::string answer);

// The copilot's questions at an interview start: a new session and no exchanges kept.
void start_asks();
// ... and at its end: a new session, and the questions in flight silenced. (The exchanges stay until the
// next start.)
void end_asks();

// ask_copilot's failures, answered to the page.
inline constexpr std::string_view EMPTY_QUESTION = "Empty question";
inline constexpr std::string_view NOT_LOGGED_IN = "Not logged in";
inline constexpr std::string_view NO_INTERVIEW = "Start an interview before asking the interview copilot";
// What the page is shown for a failed question.
inline constexpr std::string_view EXPIRED_MESSAGE = "Session expired — please restart the session";
inline constexpr std::string_view RETRY_MESSAGE = "Couldn't get an answer — try again";

// A question typed in a copilot window (the window was checked by the command): meeting mode when
// `mode` is exactly "meeting", else about the running interview. Emits "interview-ask-start" and
// starts the ask on a worker of its own; the answer comes as "interview-ask-chunk" pieces, then
// "interview-ask-done" (or "-error" then "-done"), unless a newer question overtook it.
std::expected<void, std::string> ask_copilot(std::string_view question, std::string transcript_window,
                                             std::optional<std::string> mode,
                                             std::optional<std::string> meeting_context);
// The interview request of question number `generation`, streamed to the page as it comes.
std::expected<std::string, failure::Failure> stream_ask(std::string_view question, std::string_view transcript_window,
                                                        std::uint64_t generation, std::string_view session_id);
// The meeting request: the whole trimmed answer or the failure; emits nothing.
std::expected<std::string, std::string> request_meeting_chat(std::string_view question,
                                                             std::string_view transcript_window,
                                                             std::string_view meeting_context);

}  // namespace copilot_ai
