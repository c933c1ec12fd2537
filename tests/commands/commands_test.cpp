// The command surface: every command's windows and refusal answers, argument errors, and where bodies run.

#include <algorithm>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <latch>
#include <numeric>
#include <thread>

#include <fmt/format.h>

#include "commands/commands.hpp"
#include "core/config.hpp"
#include "meetings/config_meetings.hpp"
#include "meetings/meeting_records.hpp"
#include "core/config_store.hpp"
#include "core/config_tokens.hpp"
#include "core/exec.hpp"
#include "app/lib.hpp"
#include "core/paths.hpp"
#include "support/headless_shell.hpp"
#include "support/log_capture.hpp"
#include "support/os_memory.hpp"
#include "testing_hooks.hpp"

namespace {

using commands::Access;
using commands::Mode;
using commands::Refusal;
using lib::json;
using testing_support::HeadlessShell;
using testing_support::LogCapture;

// Who may call each command, written out independently of the table under test:
// a comma-separated list of labels, "copilot*" for the copilot family, or "main>copilot*".
// The refusal column says what a refused call answers.
struct Expect {
  // Either a list of exact labels or one of the two family patterns, which the window test
  // compares as whole strings before it falls back to splitting at commas.
  std::string_view windows;
  // "error" stands for a failed call with the common refusal text. Any other value is the JSON
  // dump of a call that succeeds with a neutral answer, such as null, [] or false.
  std::string_view refusal = "error";
};

// A command added to the table needs a row here too: one test reports a name that is absent, and
// the window test looks rows up with at(), which throws for it.
const std::map<std::string_view, Expect> EXPECTED = {
    {"load_config", {"main,copilot"}},
    {"save_config", {"main"}},
    {"load_startup_preferences", {"main"}},
    {"save_session", {"main"}},
    {"has_saved_session", {"main,tray_menu"}},
    {"retry_credential_storage", {"main"}},
    {"get_history", {"main"}},
    {"append_history", {"main"}},
    {"get_stealth_mode", {"main"}},
    {"set_stealth_mode", {"main"}},
    {"get_interview_engine", {"main,copilot"}},
    {"set_interview_engine", {"main,copilot"}},
    {"get_interview_answer_mode", {"main,copilot"}},
    {"set_interview_answer_mode", {"main,copilot"}},
    {"get_interview_answer_language", {"main,copilot"}},
    {"set_interview_answer_language", {"main,copilot"}},
    {"get_interview_profile", {"main"}},
    {"save_interview_profile", {"main"}},
    {"frontend_log", {"main", "null"}},
    {"set_tray_update_status", {"main"}},
    {"get_capture_activity", {"main"}},
    {"begin_update_install", {"main"}},
    {"end_update_install", {"main"}},
    {"resize_main_window", {"main"}},
    {"get_permission_status", {"main"}},
    {"request_permission", {"main"}},
    {"open_privacy_settings", {"main"}},
    {"get_platform_capabilities", {"main,copilot,overlay"}},
    {"get_hotkey", {"main"}},
    {"set_hotkey", {"main"}},
    {"check_hotkey_conflict", {"main", "null"}},
    {"trigger_hotkey_self_heal", {"main"}},
    {"get_last_foreground_app", {"main"}},
    {"restore_foreground_window", {"main"}},
    {"notify_overlay", {"main", "null"}},
    {"check_mic_permission", {"main"}},
    {"list_audio_devices", {"main"}},
    {"start_recording", {"main"}},
    {"stop_recording", {"main"}},
    {"abort_recording", {"main"}},
    {"stop_and_transcribe", {"main"}},
    {"take_failed_dictation_audio", {"main"}},
    {"retry_dictation_audio", {"main"}},
    {"discard_dictation_audio", {"main"}},
    {"transcribe", {"main>copilot*"}},
    {"paste_text", {"main"}},
    {"send_undo_keystroke", {"main"}},
    {"open_dictation_audio", {"main"}},
    {"get_vandu_history", {"main", "[]"}},
    {"compute_vandu_snapshot", {"main", "{}"}},
    {"start_meeting_capture", {"main"}},
    {"stop_meeting_capture", {"main"}},
    {"verify_capture_ready", {"main"}},
    {"is_meeting_capturing_cmd", {"main", "false"}},
    {"list_output_devices", {"main"}},
    {"start_session_mic_recording", {"main"}},
    {"stop_session_mic_recording", {"main"}},
    {"transcribe_meeting", {"main"}},
    {"cleanup_meeting_wav", {"main"}},
    {"extract_speaker_clips", {"main"}},
    {"rename_speaker", {"main"}},
    {"get_meetings", {"main"}},
    {"get_meeting", {"main"}},
    {"rename_meeting", {"main"}},
    {"delete_meeting", {"main"}},
    {"open_meeting_file", {"main"}},
    {"start_interview_assist", {"main"}},
    {"stop_interview_assist", {"main"}},
    {"force_interview_answer", {"main>copilot*"}},
    {"generate_meeting_answer", {"copilot*"}},
    {"analyze_interview_session", {"main"}},
    {"ask_copilot", {"main>copilot*"}},
    {"open_meeting_copilot", {"main"}},
    {"show_copilot_window", {"main"}},
    {"hide_copilot_window", {"main>copilot*"}},
    {"spawn_copilot_clone", {"copilot*"}},
    {"close_copilot_clone", {"copilot*"}},
    {"list_monitors", {"copilot*"}},
    {"capture_and_analyze_screen", {"copilot*"}},
    {"start_oauth_loopback", {"main"}},
    {"cancel_oauth_loopback", {"main,oauth_hint"}},
    {"open_oauth_authorize_url", {"main"}},
    {"connect_calendar", {"main"}},
    {"fetch_calendar_events", {"main"}},
    {"calendar_connection_status", {"main"}},
    {"disconnect_calendar", {"main"}},
    {"show_oauth_hint_window", {"main"}},
    {"hide_oauth_hint_window", {"main,oauth_hint"}},
};

// Besides real windows this holds edge cases: copilot-3 as a clone, copilot- as the prefix with
// nothing after it, and stranger as a label that no row lists.
const std::vector<std::string> LABELS = {"main",       "overlay",   "copilot", "copilot-3", "copilot-",
                                         "oauth_hint", "tray_menu", "stranger"};

// The bare copilot- belongs to the family as well: it has 8 characters, so it passes the size
// test, and nothing has to follow the hyphen.
bool family(const std::string& l) { return l == "copilot" || (l.size() > 7 && l.starts_with("copilot-")); }

// Splits at commas and keeps empty pieces, so an empty text gives one empty label. For
// "main,copilot" the comma at 4 ends the first piece, the end at 12 ends the second, and start
// becomes 13, which stops the loop.
std::vector<std::string> split(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    auto comma = s.find(',', start);
    if (comma == std::string_view::npos) comma = s.size();
    out.emplace_back(s.substr(start, comma - start));
    // Stepping past the end, and not just to it, is what ends the loop after the last piece.
    start = comma + 1;
  }
  return out;
}

// Rebuilds the list as the security log line prints it, for example ["main", "copilot"], with a
// comma and a space between quoted labels. The labels are not escaped, so a test label must not
// contain a quote.
std::string printed_list(const std::vector<std::string>& labels) {
  std::string out = "[";
  for (size_t i = 0; i < labels.size(); ++i) out += (i ? ", \"" : "\"") + labels[i] + "\"";
  return out + "]";
}

// Arguments that satisfy the entry, so only the window check can refuse the call.
json valid_args(const commands::Command& c) {
  // Arguments are read before the window is checked, so one unfit value here would turn the
  // expected refusal into an argument error.
  json args = json::object();
  for (const auto& a : c.args) {
    switch (a.type) {
      case commands::ArgType::text: args[std::string(a.key)] = "x"; break;
      case commands::ArgType::boolean: args[std::string(a.key)] = false; break;
      case commands::ArgType::whole: args[std::string(a.key)] = 0; break;
      case commands::ArgType::number: args[std::string(a.key)] = 1.5; break;
      // The record is given here as a list of eight values by position, not as keys with values,
      // so both their order and their types matter.
      case commands::ArgType::config_record:
        args[std::string(a.key)] = json::array({"x", 7, "", false, false, "", "", json::array()});
        break;
      // The types not named above take a list, and an empty one has no item that could be refused.
      default: args[std::string(a.key)] = json::array(); break;
    }
  }
  return args;
}

TEST(CommandTable, HasEachCommandOnceWithTheExpectedModes) {
  const auto& table = commands::table();
  // The size is asserted first and each name must be new, so 88 rows mean 88 different commands.
  // Adding or removing a command means changing this number and the count of its mode below.
  ASSERT_EQ(table.size(), 88u);
  std::set<std::string_view> names;
  std::map<Mode, int> modes;
  for (const auto& c : table) {
    EXPECT_TRUE(names.insert(c.name).second) << "twice: " << c.name;
    EXPECT_TRUE(EXPECTED.contains(c.name)) << "unexpected command " << c.name;
    ++modes[c.mode];
  }
  // With the modes below this accounts for the whole table: 66 + 3 + 7 + 12 = 88. Of the 66, 6 are
  // memory and 4 are inline_long, which leaves 56 for inline_serial.
  EXPECT_EQ(modes[Mode::inline_serial] + modes[Mode::inline_long] + modes[Mode::memory], 66);
  EXPECT_EQ(modes[Mode::memory], 6);  // the memory readers, below
  // the two network-bound inline commands, and verify_capture_ready and start_session_mic_recording,
  // which wait for a meeting start (its slot, the capture gate) for up to 25 s
  EXPECT_EQ(modes[Mode::inline_long], 4);
  for (std::string_view name : {"verify_capture_ready", "start_session_mic_recording"}) {
    EXPECT_EQ(commands::find(name)->mode, Mode::inline_long) << name;
  }
  EXPECT_EQ(modes[Mode::task_main_thread], 3);
  EXPECT_EQ(modes[Mode::task_blocking], 7);
  EXPECT_EQ(modes[Mode::task], 12);
}

// Tries each command from each label and works out two things from EXPECTED alone: whether the
// call is admitted, and the exact security lines it logs. Nothing is taken from the row's own
// labels, so a mistake in the table cannot confirm itself.
TEST(CommandTable, EveryWindowIsAdmittedOrRefusedAsExpected) {
  HeadlessShell shell;
  for (const auto& c : commands::table()) {
    const auto& expect = EXPECTED.at(c.name);
    for (const auto& label : LABELS) {
      SCOPED_TRACE(fmt::format("{} from '{}'", c.name, label));
      std::vector<std::string> lines;
      bool admitted = false;
      if (expect.windows == "copilot*") {
        admitted = family(label);
        if (!admitted) lines = {fmt::format("[security] blocked copilot-scoped command from window='{}'", label)};
      } else if (expect.windows == "main>copilot*") {
        // Two checks run in turn, and the first logs its refusal even when the second then admits
        // the call. So ask_copilot from main logs nothing, from copilot-3 one line though it is
        // admitted, and from overlay two lines.
        admitted = label == "main" || family(label);
        if (label != "main") lines.push_back(fmt::format("[security] blocked command from window='{}' allowed=[\"main\"]", label));
        if (!admitted) lines.push_back(fmt::format("[security] blocked copilot-scoped command from window='{}'", label));
      } else {
        // The order of the labels in EXPECTED matters, not just which ones are there: the refusal
        // line prints the allowed list in the row's order.
        auto allowed = split(expect.windows);
        admitted = std::find(allowed.begin(), allowed.end(), label) != allowed.end();
        if (!admitted) {
          lines = {fmt::format("[security] blocked command from window='{}' allowed={}", label, printed_list(allowed))};
        }
      }

      LogCapture log;
      if (admitted) {
        // Admitted calls are checked without running their bodies.
        EXPECT_TRUE(commands::check_window(c, {label}).has_value());
      } else {
        // A refused call takes the whole path through lib::call, so its answer is tested together
        // with its log lines.
        auto r = lib::call(c.name, valid_args(c), {label});
        if (expect.refusal == "error") {
          ASSERT_FALSE(r.has_value());
          EXPECT_EQ(r.error(), "This action is not available from this window.");
        } else {
          // For these commands a refusal is not an error to the page: the call succeeds with the
          // neutral value, and only the log tells that it was blocked.
          ASSERT_TRUE(r.has_value()) << r.error();
          EXPECT_EQ(r->dump(), expect.refusal == "null" ? "null" : std::string(expect.refusal));
        }
      }
      // The comparison is exact, so an admitted call that logs a needless security line fails here
      // as well.
      EXPECT_EQ(log.lines_with("[security]"), lines);
    }
  }
}

TEST(CommandTable, RefusedInterviewStartLogsAroundItsCheck) {
  LogCapture log;
  auto r = lib::call("start_interview_assist", {{"jobDescription", "j"}, {"email", "a@b.c"}, {"sessionId", "s"}},
                     {"overlay"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[interview] start_interview_assist called, email_len=5",
                             "[security] blocked command from window='overlay' allowed=[\"main\"]",
                             "[interview] window access denied: This action is not available from this window.",
                         }));
  // Checks each line, so the address cannot slip into one of them even if the wording above is
  // changed.
  for (const auto& l : log.lines()) EXPECT_EQ(l.find("a@b.c"), std::string::npos) << l;
}

TEST(CommandTable, FrontendLogFromAnotherWindowSucceedsWithOnlyTheRefusalLine) {
  LogCapture log;
  // The message itself must not reach the log: a refused window could otherwise write lines there,
  // so the word hello is absent from the expected output.
  auto r = lib::call("frontend_log", {{"message", "hello"}}, {"copilot"});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[security] blocked command from window='copilot' allowed=[\"main\"]"}));
}

TEST(CommandTable, FrontendLogWritesOneEscapedLine) {
  LogCapture log;
  // The newline, the carriage return and the escape byte are written as visible escapes, so one
  // message can neither start a second log line nor send control codes to a terminal. Brackets are
  // left as they are.
  ASSERT_TRUE(lib::call("frontend_log", {{"message", "[x] a\nb\r\x1b"}}, {"main"}).has_value());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[frontend] [x] a\\nb\\r\\x1b"}));
}

struct ArgCase {
  std::string_view name;
  json args;
  std::string error;
};

// Each call comes from a label that no row admits. Getting the argument error, with no security
// line, shows that the arguments were read first; with the order reversed each answer would be a
// window refusal.
TEST(CommandArguments, AreReadBeforeTheWindowCheck) {
  // Item numbers in the errors count from 0, so for the bytes 1 and 256 the fault is at item 1.
  // The monitor id 4294967296 is one more than 32 unsigned bits can hold, and is refused instead
  // of wrapping to 0.
  const std::vector<ArgCase> cases = {
      {"save_session", {{"accessToken", "a"}, {"email", "e"}},
       "invalid arguments for command save_session: missing required key refreshToken"},
      {"save_session", {{"accessToken", "a"}, {"refreshToken", nullptr}, {"email", "e"}},
       "invalid arguments for command save_session: key refreshToken must be a text, got null"},
      {"save_session", {{"accessToken", 5}, {"refreshToken", "r"}, {"email", "e"}},
       "invalid arguments for command save_session: key accessToken must be a text, got a whole number"},
      {"set_stealth_mode", {{"enabled", "yes"}},
       "invalid arguments for command set_stealth_mode: key enabled must be a boolean, got a text"},
      {"start_recording", {{"deviceIndex", -1}},
       "invalid arguments for command start_recording: key deviceIndex must be a whole number, got a negative number"},
      {"start_recording", {{"deviceIndex", 1.5}},
       "invalid arguments for command start_recording: key deviceIndex must be a whole number, got a number with a fraction"},
      {"capture_and_analyze_screen", {{"monitorId", 4294967296ull}, {"email", "e"}, {"token", "t"}},
       "invalid arguments for command capture_and_analyze_screen: key monitorId must be a whole number from 0 to 4294967295, got 4294967296"},
      {"resize_main_window", {{"state", "normal"}, {"width", "1"}, {"height", 2}},
       "invalid arguments for command resize_main_window: key width must be a number, got a text"},
      {"transcribe", {{"wavBytes", {1, 256}}, {"email", "e"}, {"token", "t"}},
       "invalid arguments for command transcribe: key wavBytes item 1 must be a byte value from 0 to 255"},
      {"stop_and_transcribe", {{"email", "e"}, {"token", "t"}, {"customVocabulary", {"a", 1}}},
       "invalid arguments for command stop_and_transcribe: key customVocabulary item 1 must be a text, got a whole number"},
      {"append_history", json::array({"x"}),
       "invalid arguments for command append_history: the arguments must be a record, got a list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    LogCapture log;
    auto r = lib::call(c.name, c.args, {"stranger"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(log.lines_with("[security]").empty());
  }
}

TEST(CommandArguments, OptionalKeysMayBeMissingOrNullAndExtraKeysAreIgnored) {
  const std::vector<std::pair<std::string_view, json>> cases = {
      {"append_history", {{"text", "hi"}}},
      {"append_history", {{"text", "hi"}, {"language", nullptr}, {"translated", nullptr}, {"unknownKey", 3}}},
      {"start_recording", {{"press", 1}}},
      {"start_recording", {{"press", 1}, {"deviceIndex", nullptr}}},
      {"stop_and_transcribe",
       {{"email", "e"}, {"token", "t"}, {"keepAudio", true}, {"customVocabulary", {"a"}}, {"press", 2}}},
  };
  for (const auto& [name, args] : cases) {
    SCOPED_TRACE(args.dump());
    auto c = commands::find(name);
    ASSERT_NE(c, nullptr);
    // Only the reading is tested. The bodies do not run, so no recording starts and no history is
    // written.
    EXPECT_TRUE(commands::read_args(*c, args).has_value());
  }
}

TEST(CommandArguments, NamesMatchExactly) {
  // Neither case nor surrounding spaces are forgiven, and the empty name is an ordinary unknown
  // one. The name is looked up before any window check, hence no security line.
  for (std::string_view name : {"Load_config", "load_config ", " load_config", "LOAD_CONFIG", "plugin:app|version", ""}) {
    LogCapture log;
    auto r = lib::call(name, json::object(), {"main"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), fmt::format("command {} not found", name));
    EXPECT_TRUE(log.lines_with("[security]").empty());
  }
}

TEST(CommandArguments, CommandsWithoutTheirModuleSayWhich) {
  // any row the main window may call whose module has not landed yet
  const commands::Command* waiting = nullptr;
  // The row must pass each earlier step, so that only the missing handler can end the call: it
  // takes no arguments, as the call sends none, and it admits main by label.
  for (const auto& c : commands::table())
    if (!c.handler && c.access == commands::Access::labels &&
        std::find(c.labels.begin(), c.labels.end(), "main") != c.labels.end() && c.args.empty()) {
      waiting = &c;
      break;
    }
  // Once each such row has a handler there is nothing to test, and the test is skipped instead of
  // failing.
  if (!waiting) GTEST_SKIP() << "every command without arguments has its module";
  auto r = lib::call(waiting->name, json::object(), {"main"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), fmt::format("The command {} is not available in this build yet.", waiting->name));
}

// ---- where bodies run -----------------------------------------------------------------------------------

commands::Command probe(Mode mode, commands::Handler h, std::string_view prefix = {}) {
  // The row admits main and declares no arguments, so a call from main with an empty record gets
  // straight to the body and the mode alone decides where it runs.
  return {.name = "probe", .args = {}, .labels = {"main"}, .mode = mode, .handler = h, .job_failure_prefix = prefix};
}

// Turns the callback form of dispatch into a plain call that blocks for the reply. A command that
// never answers therefore hangs the test instead of failing it.
lib::Result run(const commands::Command& c, json args = json::object(), std::string label = "main") {
  std::promise<lib::Result> p;
  auto f = p.get_future();
  lib::dispatch_command(c, std::move(args), {std::move(label)}, [&p](lib::Result r) { p.set_value(std::move(r)); });
  return f.get();
}

TEST(CommandModes, MainThreadBodiesRunThroughTheShell) {
  HeadlessShell shell;
  auto c = probe(Mode::task_main_thread, [](const commands::Args&, const lib::Caller&) -> lib::Result {
    // The body answers where it finds itself, so the value shows the thread it ran on, while the
    // shell's count of 1 shows that the shell put it there and ran it once.
    return json(shell::on_main_thread());
  });
  auto r = run(c);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, json(true));
  EXPECT_EQ(shell.main_thread_runs(), 1);
}

TEST(CommandModes, AFailedBlockingJobHasItsCommandsText) {
  auto throwing = [](const commands::Args&, const lib::Caller&) -> lib::Result { throw std::runtime_error("boom"); };
  // The start of the text depends on the mode: a blocking job uses the row's prefix, or "task
  // failed: " when the row has none, while an inline body uses the command's name. The text of the
  // exception follows in each case.
  auto r = run(probe(Mode::task_blocking, throwing, "Microphone startup task failed: "));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Microphone startup task failed: boom");
  r = run(probe(Mode::task_blocking, throwing));
  EXPECT_EQ(r.error(), "task failed: boom");
  r = run(probe(Mode::inline_serial, throwing));
  EXPECT_EQ(r.error(), "probe failed: boom");
}


// The key that the ordering test sends as n; the body reads its place in the sequence through it.
constexpr commands::Arg N{"n", commands::ArgType::whole};

TEST(CommandModes, InlineBodiesRunOneAtATimeInOrderOffTheCallingThread) {
  static std::vector<int> seen;
  static std::mutex mu;
  // These variables are static so that the body can use them without capturing, and they outlive
  // one run of the test. Clearing the list keeps a repeated run from seeing the earlier numbers.
  seen.clear();
  static std::atomic<int> running{0};
  static std::atomic<bool> overlapped{false};
  auto body = [](const commands::Args& a, const lib::Caller&) -> lib::Result {
    // fetch_add returns the count before the addition, so anything but 0 means another body is
    // still inside. The short sleep keeps each body inside long enough for an overlap to show.
    if (running.fetch_add(1) != 0) overlapped = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
      std::lock_guard lock(mu);
      seen.push_back(static_cast<int>(a.whole(N)));
    }
    running.fetch_sub(1);
    return json(nullptr);
  };
  // No mode is given, so this also tests that a row's default is to run one at a time.
  commands::Command c{.name = "probe", .args = {N}, .labels = {"main"}, .handler = body};
  std::vector<std::future<lib::Result>> done;
  std::vector<std::shared_ptr<std::promise<lib::Result>>> promises;
  for (int i = 0; i < 50; ++i) {
    // Each callback shares ownership of its promise, which therefore lives until the reply has
    // been delivered, whatever this loop has gone on to.
    auto p = std::make_shared<std::promise<lib::Result>>();
    done.push_back(p->get_future());
    lib::dispatch_command(c, {{"n", i}}, {"main"}, [p](lib::Result r) { p->set_value(std::move(r)); });
  }
  // Once the fiftieth reply is in, each body has made its entry, so the list can be read below
  // without the mutex.
  for (auto& f : done) ASSERT_TRUE(f.get().has_value());
  EXPECT_FALSE(overlapped);
  std::vector<int> expected(50);
  // Dispatched as 0 to 49, the calls must be seen as 0 to 49: running singly is not enough, the
  // order has to hold too.
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(seen, expected);
}

TEST(CommandModes, TasksRunConcurrently) {
  // Two tasks that each wait for the other can only finish if they run at the same time.
  static std::latch both(2);
  auto body = [](const commands::Args&, const lib::Caller&) -> lib::Result {
    // Counts down and then blocks until both bodies have arrived. Were tasks run one after
    // another, the first would wait for ever and the test would hang here.
    both.arrive_and_wait();
    return json(true);
  };
  auto c = probe(Mode::task, body);
  std::promise<lib::Result> p1, p2;
  lib::dispatch_command(c, json::object(), {"main"}, [&](lib::Result r) { p1.set_value(std::move(r)); });
  lib::dispatch_command(c, json::object(), {"main"}, [&](lib::Result r) { p2.set_value(std::move(r)); });
  EXPECT_TRUE(p1.get_future().get().has_value());
  EXPECT_TRUE(p2.get_future().get().has_value());
}

// ---- a body that reads what its row does not back -----------------------------------------------------

// The probes' rows declare D (and, where a case says so, Q); their bodies read Q, then count that they went
// on to where a module call would be.
constexpr commands::Arg D{"d", commands::ArgType::text};
constexpr commands::Arg Q{"q", commands::ArgType::text};
// The same key as Q under another type, for rows whose declaration and read disagree.
constexpr commands::Arg Q_WHOLE{"q", commands::ArgType::whole};
// Atomic because the bodies that raise it run on other threads than the test that reads it.
std::atomic<int> past_the_read{0};

lib::Result went_on() {
  ++past_the_read;
  return json("went on");
}

struct Reader {
  std::string_view accessor;
  commands::Handler body;
};

// One body for each way of reading an argument. The value is thrown away, since what matters is
// whether the read itself ends the call. A new accessor on Args needs a row here to be covered by
// the tests below.
const std::vector<Reader> READERS = {
    {"text", [](const commands::Args& a, const lib::Caller&) { (void)a.text(Q); return went_on(); }},
    {"opt_text", [](const commands::Args& a, const lib::Caller&) { (void)a.opt_text(Q); return went_on(); }},
    {"boolean", [](const commands::Args& a, const lib::Caller&) { (void)a.boolean(Q); return went_on(); }},
    {"opt_bool", [](const commands::Args& a, const lib::Caller&) { (void)a.opt_bool(Q); return went_on(); }},
    {"whole", [](const commands::Args& a, const lib::Caller&) { (void)a.whole(Q); return went_on(); }},
    {"opt_whole", [](const commands::Args& a, const lib::Caller&) { (void)a.opt_whole(Q); return went_on(); }},
    {"number", [](const commands::Args& a, const lib::Caller&) { (void)a.number(Q); return went_on(); }},
    {"bytes", [](const commands::Args& a, const lib::Caller&) { (void)a.bytes(Q); return went_on(); }},
    {"opt_texts", [](const commands::Args& a, const lib::Caller&) { (void)a.opt_texts(Q); return went_on(); }},
    {"raw", [](const commands::Args& a, const lib::Caller&) { (void)a.raw(Q); return went_on(); }},
};

// An accessor that is not in READERS gives a null handler, so the name must match its row exactly.
commands::Handler reader(std::string_view accessor) {
  for (const auto& r : READERS) {
    if (r.accessor == accessor) return r.body;
  }
  return nullptr;
}

// This text is used twice: as the answer to the page and, after "[commands] ", as the one log
// line.
const std::string NOT_DECLARED = "invalid arguments for command probe: key q is not declared";

TEST(CommandBodies, AReadOfAnUndeclaredKeyIsTheCallsErrorNotACrash) {
  // Whether or not the page sent the key: the row decides, not the call.
  const std::vector<json> calls = {{{"d", "x"}}, {{"d", "x"}, {"q", "sent anyway"}}};
  for (const auto& r : READERS) {
    for (const auto& args : calls) {
      SCOPED_TRACE(fmt::format("{} with {}", r.accessor, args.dump()));
      // Reset for each of the 20 calls (10 accessors, 2 argument sets), so that a 0 afterwards
      // speaks for this call alone: the body was left at the read and went no further.
      past_the_read = 0;
      LogCapture log;
      auto answer = run({.name = "probe", .args = {D}, .labels = {"main"}, .handler = r.body}, args);
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error(), NOT_DECLARED);
      EXPECT_EQ(past_the_read, 0);
      EXPECT_EQ(log.lines(), std::vector<std::string>{"[commands] " + NOT_DECLARED});
    }
  }
}

TEST(CommandBodies, AnUndeclaredReadAnswersTheSameTextInEveryMode) {
  HeadlessShell shell;  // task_main_thread hands the body to it
  for (Mode mode : {Mode::inline_serial, Mode::inline_long, Mode::task, Mode::task_main_thread,
                    Mode::task_blocking}) {
    SCOPED_TRACE(static_cast<int>(mode));
    LogCapture log;
    // A prefix is set on purpose. An ordinary exception in task_blocking would carry it, but this
    // error must reach the page unchanged, whichever mode the body ran in.
    auto answer = run(probe(mode, reader("text"), "Microphone startup task failed: "), {{"q", "x"}});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), NOT_DECLARED);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[commands] " + NOT_DECLARED});
  }
}

TEST(CommandBodies, AReadTheRowDeclaresOtherwiseIsRefusedAndAMatchingOneAnswers) {
  struct Case {
    std::vector<commands::Arg> row;
    std::string_view accessor;
    json args;
    std::string answer;  // "error: …" or the dumped value
  };
  // Takes the argument by value, so the shared constants Q and Q_WHOLE stay required for the other
  // cases.
  auto optional = [](commands::Arg a) {
    a.optional = true;
    return a;
  };
  // The read is checked against the declaration and not against what was sent, so an optional key
  // read as required is refused even when it holds "x". The other way round is allowed: a required
  // key may be read as optional, and raw may read a whole number.
  const std::vector<Case> cases = {
      // an optional key read as required: what used to dereference nothing when the key was missing
      {{optional(Q)}, "text", json::object(),
       "error: invalid arguments for command probe: key q is declared optional, read as required"},
      {{optional(Q)}, "text", {{"q", "x"}},
       "error: invalid arguments for command probe: key q is declared optional, read as required"},
      {{Q}, "boolean", {{"q", "x"}}, "error: invalid arguments for command probe: key q is declared as a text, read as a boolean"},
      {{optional(Q_WHOLE)}, "opt_text", {{"q", 3}},
       "error: invalid arguments for command probe: key q is declared as a whole number (optional), read as a text"},
      // reads the row backs
      {{Q}, "text", {{"q", "x"}}, "\"went on\""},
      {{Q}, "opt_text", {{"q", "x"}}, "\"went on\""},
      {{optional(Q)}, "opt_text", json::object(), "\"went on\""},
      {{Q_WHOLE}, "raw", {{"q", 3}}, "\"went on\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} with {}", c.accessor, c.args.dump()));
    auto answer = run({.name = "probe", .args = c.row, .labels = {"main"}, .handler = reader(c.accessor)}, c.args);
    // Puts both outcomes into one text, so that a refusal and an answer can stand in the same
    // column of the cases.
    EXPECT_EQ(answer ? answer->dump() : "error: " + answer.error(), c.answer);
  }
}

TEST(CommandBodies, ALineBeforeTheWindowCheckThatReadsAnUndeclaredKeyEndsTheCallThere) {
  commands::Command c{.name = "probe", .args = {D}, .labels = {"main"}, .handler = reader("text")};
  c.before_check = [](const commands::Args& a) { (void)a.text(Q); };
  LogCapture log;
  // The label would be refused, so a window check would have left a security line. Its absence
  // shows that the failed read in before_check ended the call first.
  auto answer = run(c, {{"d", "x"}}, "stranger");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), NOT_DECLARED);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[commands] " + NOT_DECLARED});  // no window check was made
}

// ---- commands answered from memory --------------------------------------------------------------------

// The commands that only read what a module keeps in memory, written out independently of the table.
const std::set<std::string_view> MEMORY_READERS = {
    "get_stealth_mode",          "get_interview_engine",  "get_interview_answer_mode", "get_interview_answer_language",
    "get_interview_profile",     "get_platform_capabilities",
};

TEST(MemoryCommands, AreTheMemoryReadersAndNothingElse) {
  for (const auto& c : commands::table()) {
    SCOPED_TRACE(std::string(c.name));
    const bool reader = MEMORY_READERS.contains(c.name);
    EXPECT_EQ(c.mode == Mode::memory, reader);
    // Mode and peek must agree in both directions: a memory row needs a peek to answer from, and a
    // peek on a row of another mode is refused here.
    EXPECT_EQ(c.peek != nullptr, reader);  // only a memory command answers from memory
    if (!reader) continue;
    // a getter: no arguments, a body for when memory cannot answer, no lines around its window check
    EXPECT_TRUE(c.args.empty());
    EXPECT_NE(c.handler, nullptr);
    EXPECT_EQ(c.before_check, nullptr);
    EXPECT_EQ(c.after_refusal, nullptr);
  }
}

// The settings file as the program keeps it: written by this process, its identity settled (the file clock
// is far ahead), a saved sign-in whose tokens live in the secret store.
class MemoryCommandsWithSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    mem_ = &os::install_memory_backend();
    config::keychain::reset_cache();
    config::reset_secret_storage_unavailable();
    // Time is set to the largest value before the file is written, so the file counts as long
    // settled; the program can then trust its kept record without reading the file again.
    paths::set_file_clock([]() -> std::int64_t { return std::numeric_limits<std::int64_t>::max(); });
    config::Config c;
    c.stealth_mode = true;
    // The spaces and capitals are deliberate: the getters must answer "current" and "recruiter",
    // so both their answer from memory and that of the body have to be in the normal form.
    c.interview_engine = " Current ";
    c.interview_answer_mode = "RECRUITER";
    c.interview_answer_language = "es";
    c.interview_profile = {"about me", "resume"};
    c.saved_access_token = "access";
    c.saved_refresh_token = "refresh";
    ASSERT_TRUE(config::write_config(c));
    // a new process: nothing of the secret store known yet
    config::keychain::reset_cache();
    // memory answers only while the serial thread is idle; a job of the test before may still be ending
    while (exec::serial_busy()) std::this_thread::yield();
  }
  void TearDown() override {
    // The clock is process-wide and has to go back to the real one, or later tests would run with
    // it. The error code passed to remove lets a test delete the settings file itself.
    paths::set_file_clock(nullptr);
    std::error_code ec;
    if (auto p = config::config_path()) std::filesystem::remove(*p, ec);
  }

  // One call as the shell makes it: where the answer came from, and the answer.
  struct Answered {
    // False when the answer came from another thread, however quickly it arrived.
    bool at_once = false;  // before dispatch returned, on the calling thread
    lib::Result result;
  };
  static Answered call(std::string_view name, std::string label = "main") {
    auto p = std::make_shared<std::promise<std::pair<std::thread::id, lib::Result>>>();
    auto f = p->get_future();
    // The callback notes the thread it runs on, because time alone does not settle the question: a
    // fast serial thread could have replied before the check that follows.
    lib::dispatch(name, json::object(), {std::move(label)},
                  [p](lib::Result r) { p->set_value({std::this_thread::get_id(), std::move(r)}); });
    // Looks without waiting, directly after dispatch returns. It has to come before get(), which
    // blocks and would make any answer look ready.
    const bool ready = f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    auto [thread, result] = f.get();
    return {ready && thread == std::this_thread::get_id(), std::move(result)};
  }

  os::MemoryBackend* mem_ = nullptr;
};

TEST_F(MemoryCommandsWithSettings, AnswerAtOnceWhatTheirBodiesAnswerWithoutTheFileOrTheSecretStore) {
  const struct {
    std::string_view name;
    std::string answer;
  } cases[] = {
      {"get_stealth_mode", "true"},
      {"get_interview_engine", R"("current")"},
      {"get_interview_answer_mode", R"("recruiter")"},
      {"get_interview_answer_language", R"("es")"},
      {"get_interview_profile", R"({"about_me":"about me","resume":"resume"})"},
      {"get_platform_capabilities", lib::call("get_platform_capabilities", json::object(), {"main"})->dump()},
  };
  // Ties the cases to the set of memory readers: a getter added there makes this fail until its
  // expected answer is written here.
  ASSERT_EQ(std::size(cases), MEMORY_READERS.size());
  // Both counts are taken after the cases are built, because building them already makes one real
  // call for the platform capabilities.
  const auto reads = config::store::file_reads();
  const auto secret_reads = mem_->secrets.reads();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto a = call(c.name);
    EXPECT_TRUE(a.at_once);
    ASSERT_TRUE(a.result.has_value()) << a.result.error();
    EXPECT_EQ(a.result->dump(), c.answer);
    // the body proper, on the serial thread, answers the same
    const auto* command = commands::find(c.name);
    commands::Args none(*command, json::object());
    // The body has to give the same answer as memory, since a page cannot tell which of the two it
    // got.
    EXPECT_EQ(commands::run_handler(*command, none, {"main"})->dump(), c.answer);
  }
  // The bodies proper resolved the saved tokens; the answers from memory asked nothing.
  EXPECT_EQ(config::store::file_reads(), reads);
  // With the token cache empty again, anything that needs a token would have to ask the store. The
  // count had risen through the bodies, so the counter works; that it then stands still over the
  // whole loop shows the answers from memory need no token.
  config::keychain::reset_cache();
  const auto after_bodies = mem_->secrets.reads();
  EXPECT_GT(after_bodies, secret_reads);
  for (const auto& name : MEMORY_READERS) EXPECT_TRUE(call(name).at_once);
  EXPECT_EQ(mem_->secrets.reads(), after_bodies);
}

TEST_F(MemoryCommandsWithSettings, NeverWaitForTheSettingsLockOrALockedSecretStore) {
  mem_->secrets.set_locked(true);
  std::promise<void> held, release;
  // The writer takes the settings lock and keeps it until release is set, and held tells the test
  // that the lock is really taken. A getter that wanted the lock would block, as release comes
  // only after the loop.
  std::jthread writer([&] {
    config::store::Lock lock;  // as a slow write holds it
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  for (const auto& name : MEMORY_READERS) {
    SCOPED_TRACE(std::string(name));
    auto a = call(name);
    // Use EXPECT and not ASSERT in this loop: an early return would skip the release, and the
    // writer's destructor would then wait for ever for its thread to end.
    EXPECT_TRUE(a.at_once);
    EXPECT_TRUE(a.result.has_value());
  }
  release.set_value();
}

TEST_F(MemoryCommandsWithSettings, GoToTheSerialThreadWhenMemoryCannotAnswer) {
  // Another process rewrote the file: memory cannot tell, the body reads the file.
  auto path = *config::config_path();
  {
    auto text = config::store::read_file(path).value();
    const auto at = text.find("\"stealth_mode\": true");
    ASSERT_NE(at, std::string::npos) << text;
    // The 20 characters replaced are the quoted key (14), the colon, the space and true (4).
    // Writing through paths, past the settings store, is what leaves the kept record out of date.
    text.replace(at, 20, "\"stealth_mode\": false");
    ASSERT_TRUE(paths::write_file_atomic(path, text));
  }
  const auto reads = config::store::file_reads();
  auto a = call("get_stealth_mode");
  EXPECT_FALSE(a.at_once);
  EXPECT_EQ(a.result->dump(), "false");
  // Exactly one read: the body reads the file once and the store keeps the new record, on which
  // the next answer from memory rests.
  EXPECT_EQ(config::store::file_reads(), reads + 1);
  // read once, the record is kept again and memory answers (once the serial job that answered has
  // ended: its reply goes out before the job counts as finished, and a busy serial thread is waited for)
  while (exec::serial_busy()) std::this_thread::yield();
  a = call("get_stealth_mode");
  EXPECT_TRUE(a.at_once);
  EXPECT_EQ(a.result->dump(), "false");

  // No settings file at all: the body answers the default (with its log line), every time.
  std::filesystem::remove(path);
  a = call("get_interview_engine");
  EXPECT_FALSE(a.at_once);
  // The saved engine was "current", so the default here shows that the record still in memory is
  // not used once its file is gone.
  EXPECT_EQ(a.result->dump(), R"("hybrid")");
}

TEST_F(MemoryCommandsWithSettings, NeverOvertakeACallQueuedOnTheSerialThread) {
  // A setter still queued behind a slow serial call: the getter after it waits its turn and sees the change.
  std::promise<void> release;
  // A shared future can be copied into the posted job, which keeps its own hold on the gate.
  auto gate = release.get_future().share();
  // Occupies the serial thread, so the setter dispatched next stays queued and the getter meets a
  // busy thread.
  exec::post_serial([gate] { gate.wait(); });
  auto set = std::make_shared<std::promise<lib::Result>>();
  lib::dispatch("set_stealth_mode", {{"enabled", false}}, {"main"}, [set](lib::Result r) { set->set_value(std::move(r)); });
  auto got = std::make_shared<std::promise<lib::Result>>();
  lib::dispatch("get_stealth_mode", json::object(), {"main"}, [got](lib::Result r) { got->set_value(std::move(r)); });
  auto answer = got->get_future();
  // An answer from memory would be there at once, and it would be the old "true" saved by SetUp.
  // The timeout shows that the getter is queued behind the setter instead.
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(set->get_future().get().has_value());
  EXPECT_EQ(answer.get()->dump(), "false");
}

TEST_F(MemoryCommandsWithSettings, HeldCallsWaitForTheReleaseAndThenGoInTheOrderTheyCame) {
  // As at start-up, before setup has run: a setter, then a getter memory could answer, then a task.
  lib::hold_calls();
  std::vector<std::string> order;
  std::mutex mu;
  // Builds a callback that notes its name before it fulfils the promise, so whoever has waited for
  // the future finds the name in the list. The lock is needed because replies may come from
  // different threads.
  auto answered = [&](std::string what, std::shared_ptr<std::promise<lib::Result>> p) {
    return [&, what, p](lib::Result r) {
      {
        std::lock_guard lock(mu);
        order.push_back(what);
      }
      p->set_value(std::move(r));
    };
  };
  auto set = std::make_shared<std::promise<lib::Result>>();
  auto got = std::make_shared<std::promise<lib::Result>>();
  auto task = std::make_shared<std::promise<lib::Result>>();
  lib::dispatch("set_stealth_mode", {{"enabled", false}}, {"main"}, answered("set", set));
  lib::dispatch("get_stealth_mode", json::object(), {"main"}, answered("get", got));
  // A task would normally start in the pool without regard to the serial thread, so it shows that
  // holding covers more than the serial queue.
  const auto quick = probe(Mode::task, [](const commands::Args&, const lib::Caller&) -> lib::Result {
    return json(true);
  });
  lib::dispatch_command(quick, json::object(), {"main"}, answered("task", task));
  // a name no row has is still answered at once
  auto unknown = call("no_such_command");
  // Finding no row needs neither settings nor setup, so there is nothing to hold this call back
  // for.
  EXPECT_TRUE(unknown.at_once);
  EXPECT_EQ(unknown.result.error(), "command no_such_command not found");
  // nothing reached the serial thread or the pool: a job posted now runs before any of them would
  std::promise<void> serial_idle;
  // Posted to the serial thread directly and not dispatched, so the hold does not apply to it. As
  // jobs there run in order, a held call that had slipped through would have run by the time this
  // one reports.
  exec::post_serial([&] { serial_idle.set_value(); });
  serial_idle.get_future().wait();
  auto got_answer = got->get_future();
  EXPECT_EQ(got_answer.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(order.empty());
  }

  lib::release_calls();
  ASSERT_TRUE(set->get_future().get().has_value());
  EXPECT_EQ(got_answer.get()->dump(), "false");  // after the setter, not from the memory before it
  EXPECT_TRUE(task->get_future().get().has_value());
  {
    std::lock_guard lock(mu);
    // Compares positions in the list, and both names are there as both futures are done. The task
    // is left out: it runs in the pool, so it may finish before, between or after the other two.
    EXPECT_LT(std::ranges::find(order, "set"), std::ranges::find(order, "get"));
  }
  // released: calls go at once again
  while (exec::serial_busy()) std::this_thread::yield();
  EXPECT_TRUE(call("get_stealth_mode").at_once);
}

TEST_F(MemoryCommandsWithSettings, ARefusedWindowIsAnsweredAtOnceWithItsLine) {
  LogCapture log;
  auto a = call("get_stealth_mode", "overlay");
  // The refusal too is given on the calling thread, before dispatch returns, so a window that may
  // not ask causes no work on the serial thread.
  EXPECT_TRUE(a.at_once);
  ASSERT_FALSE(a.result.has_value());
  EXPECT_EQ(a.result.error(), "This action is not available from this window.");
  EXPECT_EQ(log.lines_with("[security]"),
            std::vector<std::string>{"[security] blocked command from window='overlay' allowed=[\"main\"]"});
}

}  // namespace
