// Interview coaching and the copilot: the interview settings (bodies in config), the start and stop of an
// interview with the lines around its start, the analysis of a finished one, the meeting copilot's answers
// and copilot questions.

#include "commands/handlers.hpp"

#include "core/config.hpp"
#include "interviews/copilot_window.hpp"
#include "core/debug_log.hpp"
#include "interviews/interview_analysis.hpp"
#include "interviews/interview_answers.hpp"
#include "interviews/interview_copilot.hpp"
#include "interviews/interview_force.hpp"
#include "interviews/interview_session.hpp"
#include "interviews/screen_capture.hpp"

#include <fmt/format.h>

namespace commands::handlers {

using namespace keys;

// The getters in this group have no error branch: config hands back a plain value, which is
// wrapped directly. Each has a peek_ twin further down that may decline to answer.
Result get_interview_engine(const Args&, const Caller&) { return json(config::get_interview_engine()); }
// The setters answer null on success, so a page that wants the stored value has to ask the getter
// again.
Result set_interview_engine(const Args& a, const Caller&) { return unit(config::set_interview_engine(a.text(ENGINE))); }
Result get_interview_answer_mode(const Args&, const Caller&) { return json(config::get_interview_answer_mode()); }
Result set_interview_answer_mode(const Args& a, const Caller&) {
  return unit(config::set_interview_answer_mode(a.text(MODE)));
}
Result get_interview_answer_language(const Args&, const Caller&) {
  return json(config::get_interview_answer_language());
}
Result set_interview_answer_language(const Args& a, const Caller&) {
  return unit(config::set_interview_answer_language(a.text(LANGUAGE)));
}
Result get_interview_profile(const Args&, const Caller&) {
  // A record can't be wrapped like the plain text settings: to_ordered first turns it into JSON,
  // then answer() makes that a Result.
  return answer(config::to_ordered(config::get_interview_profile()));
}
Result save_interview_profile(const Args& a, const Caller&) {
  // Both texts go in one call and both are read as required, so a page that changes one has to
  // send the other along with it.
  return unit(config::save_interview_profile(a.text(ABOUT_ME), a.text(RESUME)));
}

// The reply is null or an error, and does not carry the generated answer, because unit() drops any
// success value. The four optional texts become empty strings when absent, so the module sees a
// missing role and an empty role as the same thing.
Result generate_meeting_answer(const Args& a, const Caller&) {
  return unit(interview_assist::generate_meeting_answer({.question = a.text(QUESTION),
                                                         .meeting_context = a.text(MEETING_CONTEXT),
                                                         .role = a.opt_text(ROLE).value_or(""),
                                                         .objective = a.opt_text(OBJECTIVE).value_or(""),
                                                         .profession = a.opt_text(PROFESSION).value_or(""),
                                                         .about_me = a.opt_text(ABOUT_ME).value_or("")}));
}
// As above, success answers null. Here mode and meeting context stay optional, so the module can
// tell an absent value from an empty one; don't add value_or("") to match generate_meeting_answer
// without checking what ask_copilot does with each.
Result ask_copilot(const Args& a, const Caller&) {
  return unit(copilot_ai::ask_copilot(a.text(QUESTION), a.text(TRANSCRIPT_WINDOW), a.opt_text(MODE),
                                      a.opt_text(MEETING_CONTEXT)));
}

// There are three outcomes in the return type: nullopt means no value is kept, which is not a
// failure, and is different from a Result holding a value or an error. The peeks here produce just
// the first two, leaving the caller to decide what follows a nullopt.
std::optional<Result> peek_interview_engine(const Args&, const Caller&) {
  if (auto v = config::kept_interview_engine()) return json(*v);
  return std::nullopt;
}
std::optional<Result> peek_interview_answer_mode(const Args&, const Caller&) {
  if (auto v = config::kept_interview_answer_mode()) return json(*v);
  return std::nullopt;
}
std::optional<Result> peek_interview_answer_language(const Args&, const Caller&) {
  if (auto v = config::kept_interview_answer_language()) return json(*v);
  return std::nullopt;
}
std::optional<Result> peek_interview_profile(const Args&, const Caller&) {
  // Uses the same conversion as get_interview_profile, so both routes give the page the same
  // shape.
  if (auto v = config::kept_interview_profile()) return answer(config::to_ordered(*v));
  return std::nullopt;
}

Result start_interview_assist(const Args& a, const Caller&) {
  // Three texts passed by position: swapping two would still compile, so keep the order job
  // description, email, session id.
  return unit(interview_assist::start_session_inner(a.text(JOB_DESCRIPTION), a.text(EMAIL), a.text(SESSION_ID)));
}

// The capture id may be absent and is then passed on as absent. Unlike the start, a successful
// stop has something to report, so its result is converted and returned instead of null.
Result stop_interview_assist(const Args& a, const Caller&) {
  auto r = interview_assist::stop_session_inner(a.opt_text(CAPTURE_ID));
  if (!r) return std::unexpected(r.error());
  return answer(interview_assist::to_json(*r));
}

Result force_interview_answer(const Args&, const Caller&) { return unit(interview_assist::do_force_interview_answer()); }

Result analyze_interview_session(const Args& a, const Caller&) {
  // Designated initializers must follow the order in which the struct declares its fields, so a
  // new field can't be put just anywhere. All ten values are read as required, including role and
  // about_me, which generate_meeting_answer accepts as optional.
  auto r = interview_assist::analyze_interview_session({.interviewer_wav_path = a.text(INTERVIEWER_WAV_PATH),
                                                        .candidate_wav_path = a.text(CANDIDATE_WAV_PATH),
                                                        .role = a.text(ROLE),
                                                        .job_description = a.text(JOB_DESCRIPTION),
                                                        .about_me = a.text(ABOUT_ME),
                                                        .resume = a.text(RESUME),
                                                        .mode = a.text(MODE),
                                                        .email = a.text(EMAIL),
                                                        .token = a.text(TOKEN),
                                                        .session_id = a.text(SESSION_ID)});
  if (!r) return std::unexpected(r.error());
  return json(*r);
}

// ---- the copilot window and its clones --------------------------------------------------------------------

Result show_copilot_window(const Args&, const Caller&) { return unit(copilot_window::show_copilot_window()); }
Result hide_copilot_window(const Args&, const Caller&) { return unit(copilot_window::hide_copilot_window()); }
Result open_meeting_copilot(const Args& a, const Caller&) {
  // The braces fill the struct by position. The last three values share one type, so a wrong order
  // would compile and quietly mix up role, profession and about-me. Absent ones stay absent.
  return unit(copilot_window::open_meeting_copilot(
      {a.text(MEETING_CONTEXT), a.opt_text(ROLE), a.opt_text(PROFESSION), a.opt_text(ABOUT_ME)}));
}
Result spawn_copilot_clone(const Args& a, const Caller&) {
  // The label is the page's handle on the new clone: close_copilot_clone takes a label to say
  // which one to close.
  auto label = copilot_window::spawn_copilot_clone(a.opt_text(THEME));
  if (!label) return std::unexpected(label.error());
  return json(*label);
}
Result close_copilot_clone(const Args& a, const Caller&) {
  return unit(copilot_window::close_copilot_clone(a.text(LABEL)));
}

// ---- screen analysis ---------------------------------------------------------------------------------------

Result list_monitors(const Args&, const Caller&) {
  auto all = screen_capture::list_monitors();
  if (!all) return std::unexpected(all.error());
  // Started as an array so that an empty list of monitors answers [] and not null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& m : *all) out.push_back(screen_capture::to_json(m));
  return answer(out);
}
Result capture_and_analyze_screen(const Args& a, const Caller&) {
  // The cast is needed because whole() covers numbers wider than 32 bits, and braces reject an
  // implicit narrowing. MONITOR_ID declares U32_MAX as its limit, so 4294967295 still fits;
  // without that limit 4294967296 would wrap to 0 and name another monitor. The remaining values
  // are filled by position.
  auto text = screen_capture::capture_and_analyze_screen({static_cast<std::uint32_t>(a.whole(MONITOR_ID)), a.text(EMAIL),
                                                          a.text(TOKEN), a.opt_text(PROMPT)});
  if (!text) return std::unexpected(text.error());
  return json(*text);
}

void interview_start_called(const Args& a) {
  // Only the length of the address: the log is handed over for support.
  debug_log::log(fmt::format("[interview] start_interview_assist called, email_len={}", a.text(EMAIL).size()));
}
// Writes the error text into the log as given. It builds no reply; the refusal has to reach the
// page through the caller.
void interview_start_refused(const std::string& error) {
  debug_log::log("[interview] window access denied: " + error);
}

}  // namespace commands::handlers
