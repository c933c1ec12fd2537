#pragma once
// Start-up and the command surface: every call from a page arrives here with the label of the window
// that sent it (taken from its web view by the shell, never from the page), is read against the command
// table, checked against the command's windows and run where the table says.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/commands.hpp"
#include "interviews/copilot_window.hpp"
#include "core/command_types.hpp"
#include "os/os.hpp"
#include "shell/shell.hpp"


namespace lib {

// The command types live in command_types.hpp (the shell shares them); module code keeps these names.
using json = command_types::json;
using Result = command_types::Result;
using Reply = command_types::Reply;
using Caller = command_types::Caller;

// The window checks live beside the command table, whose rows name the windows.
using commands::ensure_copilot_window_access;
using commands::ensure_window_access;
using commands::is_copilot_family;
using commands::WINDOW_REFUSED;

// Runs one call and answers through reply, on whatever thread the command's mode puts it (the shell
// moves the reply to its own thread). Unknown names are answered at once.
void dispatch(std::string_view name, json args, Caller caller, Reply reply);

// dispatch for one entry (the table's, or one a test builds).
void dispatch_command(const commands::Command& command, json args, Caller caller, Reply reply);

// While held, calls wait (unknown names are still answered at once); release_calls dispatches them in
// the order they came, and those that come meanwhile after them. The process holds its calls until
// setup has run, which happens after the main page is ready: the page's first commands find the
// windows, the tray and the shortcut in place.
void hold_calls();
void release_calls();

// dispatch, then wait for the answer. Never call it from the GTK main thread: commands that run their
// body on the main thread would wait for themselves.
Result call(std::string_view name, json args, Caller caller);

// ---- start-up -----------------------------------------------------------------------------------------

// The windows setup builds besides "main" (which comes from the application description).
shell::WindowSpec overlay_window();
shell::WindowSpec oauth_hint_window();
// The copilot's is its module's own.
using copilot_window::copilot_window;

// The steps of setup, in their order. Each has its real module function by default; tests replace or
// wrap them. A step left empty is skipped (tests leave out what they do not look at).
struct SetupSteps {
  std::function<void()> migrate_appdata;
  std::function<void()> read_config;
  std::function<void()> prune_audio_dir;
  std::function<void()> hotkey_init;
  std::function<void()> session_watch_init;
  std::function<std::expected<void, std::string>()> setup_tray;
  std::function<void()> start_meters;
};
SetupSteps default_setup_steps();

// Runs once the main page is ready (or has not become so in 3 s), after "main" exists. An error ends
// start-up. The default read_config and prune_audio_dir steps only queue their work, which runs in order
// off the main thread (reading the settings may wait on the secret store); hotkey_init reads them
// without their tokens.
std::expected<void, std::string> setup(const SetupSteps& steps);
// Waits until the start-up work queued so far has run.
void settle_startup_work();

// The level meters: min(level × 3.3, 1) as a 32-bit float.
float meter_value(float level);
// Emits `event` with meter_value(level()) every period while its recording runs: at once when it starts,
// then after each sleep through timing::clock() while it goes on; in between the thread waits in
// wait_active (the recording's flag: true once it is raised, false when stop is requested). Runs until
// stop is requested (at the end of the program).
void meter_loop(const std::function<bool(std::stop_token)>& wait_active, const std::function<float()>& level,
                std::chrono::milliseconds period, std::string_view event, std::stop_token stop = {});
// The dictation meter ("overlay-volume", 33 ms) and the meeting meter ("meeting-volume", 100 ms), each
// on a thread of its own, both owned by one Session; stop_meters() ends and joins them.
void start_meters();
void stop_meters();

// Process entry: builds the shell and runs its event loop until the process exits.
int run(int argc, char** argv);

}  // namespace lib
