#pragma once
// The platform layer: every facility the modules need from the desktop, as small interfaces that speak
// the modules' language (float sample frames, accelerator text, service/account secrets, RGBA images).
// No GTK, X11, PulseAudio or libsecret type appears here. One Backend is installed at start-up: the Linux
// one by the program, the in-memory one (tests/support/os_memory.hpp, never part of the program) by tests.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace os {

// ---------------------------------------------------------------------------------------------------
// Audio input (microphone and system audio)

// Text that a facility passes to a stream's error callback when its device has gone away.
inline constexpr std::string_view kDeviceGone =
    "The requested device is no longer available. For example, it has been unplugged.";
// Text for a sound server that takes the connection but does not answer within its limit (a hung server).
inline constexpr std::string_view kSoundServerSilent =
    "The sound server does not answer. Check that PulseAudio or PipeWire is running, then retry.";
// Text for no sound server at all (nothing listens where it is looked for).
inline constexpr std::string_view kNoSoundServer =
    "No sound server is running, so there is no microphone. Start PulseAudio or PipeWire, then retry.";
// Text for a sound server that took the connection and then ended it (or went away meanwhile): one was
// there, so this is not kNoSoundServer.
inline constexpr std::string_view kSoundServerFailed =
    "The sound server ended the connection. Retry; if it happens again, restart PulseAudio or PipeWire.";
// Text for a sound server whose only inputs are the monitors of its outputs.
inline constexpr std::string_view kNoMicrophone =
    "The sound server has no microphone, only monitors of outputs. Connect a microphone (or make one the "
    "default input), then retry.";

struct AudioFormat {
  std::uint32_t rate = 48000;   // frames per second
  std::uint16_t channels = 1;   // samples per frame; 0 is possible from odd devices
  // The device's native sample format as a short name ("F32", "I16", "U16", …). Samples always reach
  // the data callback as 32-bit floats in [-1, 1]: a 16-bit signed sample s as s / 32768, which a float
  // holds exactly, so a consumer that scales otherwise gets s back as x × 32768.
  std::string sample_format = "F32";
  bool operator==(const AudioFormat&) const = default;
};

// One buffer of interleaved float frames (channels samples per frame, in the stream's format). Runs on the
// facility's own audio thread; must not block for long.
using DataCallback = std::function<void(std::span<const float> interleaved)>;
// A running stream failed; for a device that went away the text is kDeviceGone and the stream has paused.
// Runs on a facility thread, never on the caller of start().
using ErrorCallback = std::function<void(const std::string& error)>;

// A built input stream. Nothing is delivered before start(). Destroying it stops the device; once the
// destructor has returned no callback runs or will run (destroying it from inside its own callback is
// allowed).
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual std::expected<void, std::string> start() = 0;
};

struct InputDevice {
  std::string id;                   // the system's own name for it, stable while it is plugged in
  std::optional<std::string> name;  // what a person calls it; absent when it cannot be read
  bool is_default = false;
  bool operator==(const InputDevice&) const = default;
};

class Microphone {
 public:
  virtual ~Microphone() = default;
  // Input-capable devices in the facility's order (monitors of outputs are not microphones).
  virtual std::expected<std::vector<InputDevice>, std::string> devices() = 0;
  // The system's default input, or nothing when there is none or it cannot be asked.
  virtual std::optional<InputDevice> default_device() = 0;
  virtual std::expected<AudioFormat, std::string> default_format(const InputDevice& device) = 0;
  // Builds a stream on the device with the given rate and channel count (the facility converts to them).
  virtual std::expected<std::unique_ptr<InputStream>, std::string> open(const InputDevice& device,
                                                                       const AudioFormat& format,
                                                                       DataCallback on_data,
                                                                       ErrorCallback on_error) = 0;
};

// What the computer plays (all outputs of the default sink), delivered at the asked rate and channel count.
class SystemAudio {
 public:
  virtual ~SystemAudio() = default;
  virtual std::expected<std::unique_ptr<InputStream>, std::string> open(const AudioFormat& format,
                                                                       DataCallback on_data,
                                                                       ErrorCallback on_error) = 0;
};

// ---------------------------------------------------------------------------------------------------
// Clipboard and keystrokes

// The clipboard proper, or the primary selection: the text last selected, which some terminals paste
// with Shift+Insert.
enum class Selection : std::uint8_t { clipboard, primary };

// One form of what a selection holds, as its owner offered it: the target a reader asks for
// ("UTF8_STRING", "text/html", "image/png"), the type and format (bits per item: 8, 16 or 32) the owner
// answered with, and the bytes as the toolkit hands them over (on X, items of format 32 as the platform's
// longs, and atoms as the toolkit's own atoms): given back as they came, they reach a reader unchanged.
struct ClipboardForm {
  std::string target;
  std::string type;
  int format = 8;
  std::string bytes;
  bool operator==(const ClipboardForm&) const = default;
};

// Everything a selection held, in the order its owner listed it; no forms: it had no owner (or one that
// offered nothing but the selection protocol's own targets).
struct ClipboardContents {
  std::vector<ClipboardForm> forms;
  std::size_t size() const;  // the bytes of every form
  bool operator==(const ClipboardContents&) const = default;
};

struct ClipboardSaveFailure {
  // too_large: the forms pass the cap given; otherwise the owner, or the clipboard itself, did not answer
  bool too_large = false;
  std::string detail;  // for the log
  bool operator==(const ClipboardSaveFailure&) const = default;
};

// How a written text is offered. lasting: as any copied text, which a clipboard manager may keep (in its
// history, and when this program exits). passing: a text put there only for a moment (a paste), with the
// hints that clipboard managers honour to keep such contents out of their history, and never handed to a
// clipboard manager at exit.
enum class Keeping : std::uint8_t { lasting, passing };

// What a restore did: put the contents back (or gave the selection up, for contents without forms), or
// left the selection alone because another owner has taken it since this program's last text.
enum class Restored : std::uint8_t { done, left_to_new_owner };

// Fetches of the texts this program wrote, on either selection, since it started: in all, and those by the
// program (the X client) that made a given window, where the requestors are known.
struct ClipboardFetches {
  std::uint64_t all = 0;
  std::optional<std::uint64_t> by_window;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Every form of what the selection holds, asked of its owner one by one (the selection protocol's own
  // targets, such as TARGETS, MULTIPLE and TIMESTAMP, left out), at most `cap` bytes in all. An owner that
  // does not answer in time, or a selection that cannot be reached, fails; so do contents past the cap.
  virtual std::expected<ClipboardContents, ClipboardSaveFailure> save(Selection which, std::size_t cap) = 0;
  // Puts the text on the selection as this program's own.
  virtual std::expected<void, std::string> write_text(std::string_view text, Selection which, Keeping keeping) = 0;
  // Puts saved contents back with the same targets, types and formats, only while the selection still holds
  // the text this program wrote last on it; contents without forms give the selection up. A copy made
  // meanwhile, by another program or this one, is left alone. Restored contents are lasting.
  virtual std::expected<Restored, std::string> restore(Selection which, ClipboardContents contents) = 0;
  // Where the facility can tell fetches (a paste reads the clipboard when the target gets to it, not when
  // the keystroke is sent), how many there were; `by_window` counts the fetches from the program that made
  // that window, and is nothing for window 0 or where requestors are not known. Nothing where fetches are
  // not told at all.
  virtual std::optional<ClipboardFetches> fetches(std::uint64_t /*window*/) { return std::nullopt; }
};

// A key combination in accelerator text: modifier names and one key name joined by "+", such as
// "Control+Shift+Space". Modifiers (case-insensitive, trimmed): "Control"/"Ctrl", "Alt"/"Option", "Shift",
// "Super"/"Command"/"Cmd" and CommandOrControl, CommandOrCtrl, CmdOrCtrl, CmdOrControl (meaning Super).
enum Modifier : std::uint8_t { kControl = 1, kAlt = 2, kShift = 4, kSuper = 8 };

struct Chord {
  std::uint8_t modifiers = 0;  // Modifier bits
  std::string key;             // canonical key name: "A", "7", "Space", "F8", "Enter", "ArrowUp", "Minus", …
  std::string keysym;          // the X keysym name of the key ("a", "7", "space", "F8", "Return", "Up", "minus")
  // Derived from modifiers and key only: two texts naming the same combination share it.
  std::uint32_t id() const;
  // Canonical text: modifiers in the order Control, Alt, Shift, Super, then the key.
  std::string text() const;
};

// Parses accelerator text. Failures are descriptions that name the hotkey, e.g.
// "hotkey \"Control+Foo\": unknown key \"Foo\"".
std::expected<Chord, std::string> parse_chord(std::string_view text);

class Keys {
 public:
  virtual ~Keys() = default;
  // Synthesises the chord in the focused window: modifiers down in order, the key clicked, modifiers up
  // in reverse order (always, even after a failed click). The first failure is answered.
  virtual std::expected<void, std::string> send(std::string_view chord) = 0;
};

// ---------------------------------------------------------------------------------------------------
// Global shortcuts

enum class KeyState { pressed, released };
// Runs on the facility's own thread (the tests' in-memory one: the caller of press/release); key repeats are
// not delivered, so a held chord gives one press and one release.
using ShortcutHandler = std::function<void(std::uint32_t chord_id, KeyState state)>;

class Shortcuts {
 public:
  virtual ~Shortcuts() = default;
  // Connects to the display; nothing can be registered before. Calling it again is harmless.
  virtual std::expected<void, std::string> open() = 0;
  // Replaces the one receiver of shortcut events.
  virtual void set_handler(ShortcutHandler handler) = 0;
  // Failures are descriptions that contain "register" (e.g. another application holds the chord).
  virtual std::expected<void, std::string> register_chord(const Chord& chord) = 0;
  virtual std::expected<void, std::string> unregister_chord(const Chord& chord) = 0;
  // Whether the key of the registered chord with that identity is down now, as the display knows it (a
  // release can be lost: a grab dropped while the key was held delivers none).
  virtual std::expected<bool, std::string> is_down(std::uint32_t id) = 0;
  // Whether the key of any registered chord is down now, as the display knows it: while one is, its grab
  // may take every key event, a synthesised keystroke's too.
  virtual std::expected<bool, std::string> any_down() = 0;
};

// ---------------------------------------------------------------------------------------------------
// Foreground application

struct AppInfo {
  std::int32_t pid = 0;
  std::optional<std::string> name;  // what a person calls it; absent when the application gives none
  std::string id;                   // a stable identifier of the application (its window class)
  // the active window itself (an X window id), 0 where the facility has none; a window whose process
  // is unknown (no _NET_WM_PID: some X programs, programs on another host) is still known by it
  std::uint64_t window = 0;
  // the class of the window that has the keyboard focus where that is another program's, inside this one
  // (a terminal embedded in a tabbing container); empty otherwise
  std::string focus_class;
  bool operator==(const AppInfo&) const = default;
};

class Foreground {
 public:
  virtual ~Foreground() = default;
  // The application whose window is active, or nothing.
  virtual std::optional<AppInfo> frontmost() = 0;
  // Gives activation to the application's window. Fails when the process no longer runs or has no window.
  virtual std::expected<void, std::string> activate(std::int32_t pid) = 0;
  // Gives activation to that very window. Fails when it is gone or is no longer a window the manager shows.
  virtual std::expected<void, std::string> activate_window(std::uint64_t window) = 0;
};

// ---------------------------------------------------------------------------------------------------
// Secrets (generic passwords by service and account); never prompts the user.

class Secrets {
 public:
  virtual ~Secrets() = default;
  // The item's bytes (not necessarily UTF-8), or nothing when no such item exists. An error means the
  // store could not be asked silently (locked, absent or failing): the item may well exist.
  virtual std::expected<std::optional<std::string>, std::string> read(std::string_view service,
                                                                      std::string_view account) = 0;
  // Adds the item, or replaces the data of the existing one.
  virtual std::expected<void, std::string> store(std::string_view service, std::string_view account,
                                                 std::string_view data) = 0;
  // Deleting an absent item succeeds.
  virtual std::expected<void, std::string> remove(std::string_view service, std::string_view account) = 0;
  // The name of the installed application in which the user unlocks and manages the store, if any, so
  // a message can send them there.
  virtual std::optional<std::string> manager_name() { return std::nullopt; }
};

// ---------------------------------------------------------------------------------------------------
// Opening URIs and files with the system's default handler (never through a shell)

class Opener {
 public:
  virtual ~Opener() = default;
  // Opens the text exactly as given (https:, mailto:, file:, …) with the default handler; returns once
  // the handler has been launched, without waiting for it.
  virtual std::expected<void, std::string> open_uri(std::string_view uri) = 0;
  // Opens a local file with its default application.
  virtual std::expected<void, std::string> open_path(const std::filesystem::path& path) = 0;
  // Shows the file selected in the file manager (or opens its folder).
  virtual std::expected<void, std::string> reveal(const std::filesystem::path& path) = 0;
};

// "file://" URI of a path made absolute, with every byte outside A-Z a-z 0-9 - . _ ~ / percent-encoded.
std::string file_uri(const std::filesystem::path& path);

// ---------------------------------------------------------------------------------------------------
// Permissions

enum class Permission { microphone, screen, accessibility };
enum class Access { granted, denied, not_determined };

// "granted", "denied", "not_determined".
std::string_view to_text(Access access);
// "microphone", "screen", "accessibility" (whole, case-sensitive text), else nothing.
std::optional<Permission> permission_from_text(std::string_view text);

// Why the microphone cannot be used where no permission is the cause: no sound server, one without a
// microphone, one that does not answer in time (a hung server), or one that ended the connection.
enum class MicrophoneProblem { none, no_sound_server, no_microphone, sound_server_silent, sound_server_failed };

// The problem's own sentence (kNoSoundServer, kNoMicrophone, kSoundServerSilent, kSoundServerFailed); empty
// for none.
std::string_view to_text(MicrophoneProblem problem);

struct PermissionState {
  Access microphone = Access::granted;
  Access screen = Access::granted;
  Access accessibility = Access::granted;
  // Set (with microphone denied) when the microphone cannot be used for a reason other than a permission.
  MicrophoneProblem microphone_problem = MicrophoneProblem::none;
  bool operator==(const PermissionState&) const = default;
};

class Permissions {
 public:
  virtual ~Permissions() = default;
  // Probed afresh on every call; never prompts. Callable from any thread.
  virtual PermissionState status() = 0;
  // One permission alone, without the others' probes (what status() answers for it).
  virtual Access check(Permission permission) {
    const auto state = status();
    switch (permission) {
      case Permission::microphone: return state.microphone;
      case Permission::screen: return state.screen;
      case Permission::accessibility: return state.accessibility;
    }
    return Access::denied;
  }
  // Asks the system for the permission where it has a way to; answers the state afterwards.
  virtual Access request(Permission permission) = 0;
  // Opens the system's settings for the permission.
  virtual std::expected<void, std::string> open_settings(Permission permission) = 0;
};

// ---------------------------------------------------------------------------------------------------
// Monitors and screenshots

struct Monitor {
  std::uint32_t id = 0;
  std::string name;            // the output's name ("HDMI-1")
  std::int32_t x = 0, y = 0;   // position in the desktop, in pixels
  std::uint32_t width = 0, height = 0;
  bool primary = false;
  bool operator==(const Monitor&) const = default;
};

struct Image {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // width × height × 4 bytes, rows top to bottom
  bool operator==(const Image&) const = default;
};

class Screens {
 public:
  virtual ~Screens() = default;
  virtual std::expected<std::vector<Monitor>, std::string> monitors() = 0;
  virtual std::expected<Image, std::string> capture(std::uint32_t monitor_id) = 0;
};

// ---------------------------------------------------------------------------------------------------
// Session notices

// reason is "wake" (the machine woke from sleep) or "unlock" (the session became active again). Runs on
// the thread that delivers the notice.
using SessionHandler = std::function<void(std::string_view reason)>;

class SessionEvents {
 public:
  virtual ~SessionEvents() = default;
  // Adds a receiver for the life of the process.
  virtual std::expected<void, std::string> watch(SessionHandler handler) = 0;
};

// ---------------------------------------------------------------------------------------------------
// Launch at login

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual std::expected<bool, std::string> is_enabled() = 0;
  virtual std::expected<void, std::string> enable() = 0;
  virtual std::expected<void, std::string> disable() = 0;
};

// ---------------------------------------------------------------------------------------------------

struct Backend {
  Microphone& mic;
  SystemAudio& system_audio;
  Clipboard& clipboard;
  Keys& keys;
  Shortcuts& shortcuts;
  Foreground& foreground;
  Secrets& secrets;
  Opener& opener;
  Permissions& permissions;
  Screens& screens;
  SessionEvents& session;
  Autostart& autostart;
};

// The backend lives for the rest of the process (or until the next install).
void install(Backend& backend);
// The installed backend. Before any install it is the unavailable one (os/unavailable.hpp): every fallible
// call fails with "<facility> is not available" and nothing pretends to work.
Backend& backend();
// What backend() answers while none is installed: every facility says it is not there (os/unavailable.cpp).
Backend& fallback_backend();

}  // namespace os
