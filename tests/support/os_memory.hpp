#pragma once
// In-memory platform backend for tests (and the benchmarks that drive a module through it; never part of
// the program): every facility holds its state in memory and can be scripted (samples pushed into a
// microphone stream, shortcut presses fired, a locked secret store, …). All of it is thread-safe: tests
// drive it from several threads while the module under test runs on others.
//
//   auto& mem = os::install_memory_backend();   // reset to defaults and install
//   mem.mic.script({block1, block2});           // delivered by the next stream as soon as it starts
//   mem.shortcuts.press("Control+Shift+Space");

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "os/os.hpp"

namespace os {

// Scripted sample source behind MemoryMicrophone and MemorySystemAudio. Every started stream delivers on a
// thread of its own, in the order things were queued; "the current stream" is the newest one not yet
// destroyed.
class MemorySource {
 public:
  MemorySource();
  MemorySource(const MemorySource&) = delete;
  MemorySource& operator=(const MemorySource&) = delete;
  ~MemorySource();

  // Queues a block of interleaved frames for the current stream (held until it starts). False when there
  // is no current stream or it has been disconnected.
  bool push(std::vector<float> interleaved);
  // Blocks that the next stream built delivers first, as soon as it starts.
  void script(std::vector<std::vector<float>> blocks);
  // The current stream's error callback gets the text, after the blocks queued before it.
  bool raise_error(std::string text);
  // The device goes away: after the blocks queued so far the current stream pauses (later pushes are
  // refused) and its error callback gets kDeviceGone.
  bool disconnect();
  // Waits until every started stream has delivered all it holds. Never call it from a stream callback.
  void flush();
  // Waits (at most `limit`, a guard against hanging) until a started, connected stream exists.
  bool wait_until_streaming(std::chrono::milliseconds limit = std::chrono::seconds(10));

  std::size_t opened() const;   // streams built since the last reset
  std::size_t live() const;     // streams built and not yet destroyed
  bool streaming() const;       // a live stream has started and is still connected
  std::optional<AudioFormat> last_format() const;  // the format the newest stream was built with

 protected:
  std::expected<std::unique_ptr<InputStream>, std::string> make_stream(const AudioFormat& format,
                                                                       DataCallback on_data,
                                                                       ErrorCallback on_error,
                                                                       std::optional<std::string> start_error);
  void reset_source();

 private:
  // Joins the delivery threads of streams released from inside their own callbacks, once those have
  // returned (never one still in a callback: its caller may hold what that callback waits for).
  void join_finished();

 public:
  struct Shared;
  struct Core;

 private:
  std::shared_ptr<Shared> shared_;
};

struct MemoryInputDevice {
  InputDevice device;
  std::expected<AudioFormat, std::string> format = AudioFormat{};  // its default format, or why it has none
  std::optional<std::string> open_error;    // building a stream on it fails with this
  std::optional<std::string> start_error;   // starting a stream on it fails with this
};

// Starts with one default device "Memory Microphone" (id "memory-mic", 48 kHz mono, F32).
class MemoryMicrophone final : public Microphone, public MemorySource {
 public:
  MemoryMicrophone();

  std::expected<std::vector<InputDevice>, std::string> devices() override;
  std::optional<InputDevice> default_device() override;
  std::expected<AudioFormat, std::string> default_format(const InputDevice& device) override;
  std::expected<std::unique_ptr<InputStream>, std::string> open(const InputDevice& device,
                                                               const AudioFormat& format, DataCallback on_data,
                                                               ErrorCallback on_error) override;

  void set_devices(std::vector<MemoryInputDevice> devices);
  void set_list_error(std::optional<std::string> error);  // devices() fails with it
  std::optional<InputDevice> last_device() const;         // the device of the newest stream
  // While held, open() waits (a device that takes its time to open) until released; reset() releases.
  void hold_opens(bool held);
  std::size_t opens_waiting() const;  // opens waiting for the release now
  void reset();

 private:
  mutable std::mutex m_;
  std::condition_variable held_cv_;
  bool held_ = false;
  std::size_t waiting_ = 0;
  std::vector<MemoryInputDevice> devices_;
  std::optional<std::string> list_error_;
  std::optional<InputDevice> last_device_;
};

class MemorySystemAudio final : public SystemAudio, public MemorySource {
 public:
  std::expected<std::unique_ptr<InputStream>, std::string> open(const AudioFormat& format, DataCallback on_data,
                                                               ErrorCallback on_error) override;
  void fail_open(std::optional<std::string> error);
  void fail_start(std::optional<std::string> error);
  void reset();

 private:
  mutable std::mutex m_;
  std::optional<std::string> open_error_, start_error_;
};

class MemoryClipboard final : public Clipboard {
 public:
  // Windows of one program share the bits above this mask, as an X server's clients do.
  static constexpr std::uint64_t CLIENT_MASK = 0x1FFFFF;
  // What fetches() answers: nothing (a facility that cannot tell), the count alone (requestors not
  // known), or the count with the requestors (as on X).
  enum class Telling : std::uint8_t { nothing, count, requestors };

  std::expected<ClipboardContents, ClipboardSaveFailure> save(Selection which, std::size_t cap) override;
  std::expected<void, std::string> write_text(std::string_view text, Selection which, Keeping keeping) override;
  std::expected<Restored, std::string> restore(Selection which, ClipboardContents contents) override;
  std::optional<ClipboardFetches> fetches(std::uint64_t window) override;

  // Another program copies: the selection holds its contents from now on (no forms: no owner).
  void set_contents(ClipboardContents contents, Selection which = Selection::clipboard);
  // The same with a text alone, as UTF8_STRING; nothing: no owner.
  void set_text(std::optional<std::string> text, Selection which = Selection::clipboard);
  ClipboardContents contents(Selection which = Selection::clipboard) const;
  // The selection's UTF8_STRING form; nothing when it has none (no owner, an image).
  std::optional<std::string> text(Selection which = Selection::clipboard) const;
  // How the text this program wrote last there was offered, while the selection still holds it.
  std::optional<Keeping> keeping(Selection which = Selection::clipboard) const;
  std::vector<std::string> writes(Selection which = Selection::clipboard) const;  // every text written, in order
  // A program fetches the selection's text from its window `requestor`; counted while the selection holds
  // a text this program wrote.
  void fetch(std::uint64_t requestor, Selection which = Selection::clipboard);
  void tell_fetches(Telling telling);
  void fail_save(std::optional<ClipboardSaveFailure> failure);
  void fail_write(std::optional<std::string> error);
  void reset();

 private:
  struct Held {
    ClipboardContents contents;
    std::optional<Keeping> written;  // this program's text is there, offered so
    std::vector<std::string> writes;
  };
  Held& held(Selection which) { return which == Selection::primary ? primary_ : clipboard_; }
  const Held& held(Selection which) const { return which == Selection::primary ? primary_ : clipboard_; }

  mutable std::mutex m_;
  Held clipboard_, primary_;
  Telling telling_ = Telling::nothing;
  std::vector<std::uint64_t> fetched_by_;  // requestor windows, in order
  std::optional<ClipboardSaveFailure> save_error_;
  std::optional<std::string> write_error_;
};

struct SentChord {
  std::string chord;                     // canonical text, e.g. "Control+V"
  std::optional<std::string> clipboard;  // the clipboard's text at that moment
  bool operator==(const SentChord&) const = default;
};

class MemoryKeys final : public Keys {
 public:
  explicit MemoryKeys(MemoryClipboard& clipboard) : clipboard_(clipboard) {}
  // Records the chord with the clipboard's text of that moment, then runs the reaction (the target
  // fetching the text, another program copying…); an unparsable chord fails as parse_chord.
  std::expected<void, std::string> send(std::string_view chord) override;

  std::vector<SentChord> sent() const;
  void fail(std::optional<std::string> error);  // send fails with it and records nothing
  // Run on the sending thread after each recorded chord.
  void on_send(std::function<void(const std::string& chord)> reaction);
  void reset();

 private:
  MemoryClipboard& clipboard_;
  mutable std::mutex m_;
  std::vector<SentChord> sent_;
  std::optional<std::string> error_;
  std::function<void(const std::string&)> reaction_;
};

class MemoryShortcuts final : public Shortcuts {
 public:
  std::expected<void, std::string> open() override;
  void set_handler(ShortcutHandler handler) override;
  std::expected<void, std::string> register_chord(const Chord& chord) override;
  std::expected<void, std::string> unregister_chord(const Chord& chord) override;

  // Fires the handler on the calling thread, only for a registered chord (as a grab would); false when
  // nothing was delivered (not registered, unparsable, or no handler).
  bool press(std::string_view chord);
  bool release(std::string_view chord);
  // The chord's key goes up without a release being delivered (a grab dropped while it was held).
  void lose_release(std::string_view chord);
  // Down between a delivered press and its release (or lose_release).
  std::expected<bool, std::string> is_down(std::uint32_t id) override;
  // Down: any registered chord between its delivered press and its release.
  std::expected<bool, std::string> any_down() override;

  void hold_elsewhere(std::string_view chord);  // another application holds it: registering fails
  void free_elsewhere(std::string_view chord);
  void fail_open(std::optional<std::string> error);
  void fail_unregister(std::optional<std::string> error);

  bool is_open() const;
  bool is_registered(std::string_view chord) const;
  std::vector<std::string> registered() const;  // canonical texts, in registration order
  // Every call in order: "open", "register Control+Shift+Space", "unregister Control+Shift+H".
  std::vector<std::string> calls() const;
  void reset();

 private:
  bool fire(std::string_view chord, KeyState state);
  mutable std::mutex m_;
  bool open_ = false;
  ShortcutHandler handler_;
  std::vector<Chord> registered_;
  std::set<std::uint32_t> elsewhere_;
  std::set<std::uint32_t> down_;
  std::vector<std::string> calls_;
  std::optional<std::string> open_error_, unregister_error_;
};

class MemoryForeground final : public Foreground {
 public:
  std::optional<AppInfo> frontmost() override;
  std::expected<void, std::string> activate(std::int32_t pid) override;
  std::expected<void, std::string> activate_window(std::uint64_t window) override;

  // An application is known by its pid, or by its window where its pid is 0 (no process id known).
  void set_frontmost(std::optional<AppInfo> app);         // the application also counts as running
  void add_app(AppInfo app);                              // running, not in front
  void quit(std::int32_t pid);                            // no longer running (nor in front)
  void close_window(std::uint64_t window);                // that window's application is gone
  std::vector<std::int32_t> activations() const;          // pids activated successfully, in order
  std::vector<std::uint64_t> window_activations() const;  // windows activated successfully, in order
  // A window manager that takes its time: the next window activation runs `meanwhile` (on the caller's
  // thread) when the window in front has lost the front (with `old_keeps_front`, before it has) and the new
  // one does not have it yet.
  void on_next_window_activation(std::function<void()> meanwhile, bool old_keeps_front = false);
  void reset();

 private:
  static std::int64_t key(const AppInfo& app) {
    return app.pid != 0 ? app.pid : -static_cast<std::int64_t>(app.window);
  }
  mutable std::mutex m_;
  std::map<std::int64_t, AppInfo> running_;
  std::optional<std::int64_t> front_;
  std::vector<std::int32_t> activations_;
  std::vector<std::uint64_t> window_activations_;
  std::function<void()> meanwhile_;
  bool old_keeps_front_ = false;
};

class MemorySecrets final : public Secrets {
 public:
  static constexpr std::string_view kLockedText = "The secret store is locked";

  std::expected<std::optional<std::string>, std::string> read(std::string_view service,
                                                              std::string_view account) override;
  std::expected<void, std::string> store(std::string_view service, std::string_view account,
                                         std::string_view data) override;
  std::expected<void, std::string> remove(std::string_view service, std::string_view account) override;
  std::optional<std::string> manager_name() override;

  void set_manager_name(std::optional<std::string> name);
  // While locked every operation fails with kLockedText and nothing changes.
  void set_locked(bool locked);
  void fail_store(std::optional<std::string> error);  // only store fails (the store itself stays readable)
  void put(std::string_view service, std::string_view account, std::string data);  // seeds, not counted
  std::optional<std::string> peek(std::string_view service, std::string_view account) const;
  std::size_t size() const;
  // Calls that reached the store, failed ones included.
  std::size_t reads() const;
  std::size_t stores() const;
  std::size_t removes() const;
  // The threads the calls came from.
  std::set<std::thread::id> calling_threads() const;
  void reset();

 private:
  mutable std::mutex m_;
  std::set<std::thread::id> threads_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  bool locked_ = false;
  std::optional<std::string> store_error_;
  std::optional<std::string> manager_name_;
  std::size_t reads_ = 0, stores_ = 0, removes_ = 0;
};

class MemoryOpener final : public Opener {
 public:
  std::expected<void, std::string> open_uri(std::string_view uri) override;
  std::expected<void, std::string> open_path(const std::filesystem::path& path) override;
  std::expected<void, std::string> reveal(const std::filesystem::path& path) override;

  std::vector<std::string> opened() const;  // URIs opened (open_path as file_uri), in order
  std::vector<std::filesystem::path> revealed() const;
  void fail(std::optional<std::string> error);  // every call fails with it and records nothing
  // A browser: open_uri hands it each URI it opened (on the caller's thread, after recording it).
  void on_open(std::function<void(const std::string& uri)> browser);
  void reset();

 private:
  mutable std::mutex m_;
  std::function<void(const std::string&)> browser_;
  std::vector<std::string> opened_;
  std::vector<std::filesystem::path> revealed_;
  std::optional<std::string> error_;
};

// Everything granted until a test says otherwise.
class MemoryPermissions final : public Permissions {
 public:
  PermissionState status() override;
  Access request(Permission permission) override;
  std::expected<void, std::string> open_settings(Permission permission) override;

  void set(Permission permission, Access access);
  void set_microphone_problem(MicrophoneProblem problem);  // as status() answers it
  void on_request(Permission permission, Access result);  // the state a request leads to (the user's choice)
  std::vector<Permission> requests() const;
  std::vector<Permission> settings_opened() const;
  void fail_open_settings(std::optional<std::string> error);
  void reset();

 private:
  mutable std::mutex m_;
  PermissionState state_;
  std::map<Permission, Access> on_request_;
  std::vector<Permission> requests_, settings_opened_;
  std::optional<std::string> settings_error_;
};

// Starts with one primary monitor: id 1, "Memory-1", 1280 × 1024 at (0, 0).
class MemoryScreens final : public Screens {
 public:
  MemoryScreens();
  std::expected<std::vector<Monitor>, std::string> monitors() override;
  std::expected<Image, std::string> capture(std::uint32_t monitor_id) override;

  // The picture a monitor shows unless set_image gave another: red rises left to right, green top to
  // bottom, blue is the monitor id × 40 (mod 256), opaque.
  static Image synthetic(const Monitor& monitor);
  void set_monitors(std::vector<Monitor> monitors);
  void set_image(std::uint32_t monitor_id, Image image);
  void fail_monitors(std::optional<std::string> error);
  void fail_capture(std::optional<std::string> error);
  std::vector<std::uint32_t> captures() const;  // ids captured successfully, in order
  void reset();

 private:
  mutable std::mutex m_;
  std::vector<Monitor> monitors_;
  std::map<std::uint32_t, Image> images_;
  std::optional<std::string> monitors_error_, capture_error_;
  std::vector<std::uint32_t> captures_;
};

class MemorySessionEvents final : public SessionEvents {
 public:
  std::expected<void, std::string> watch(SessionHandler handler) override;

  // Delivers the reason to every receiver on the calling thread; answers how many got it.
  std::size_t fire(std::string_view reason);
  std::size_t watchers() const;
  void fail_watch(std::optional<std::string> error);
  void reset();

 private:
  mutable std::mutex m_;
  std::vector<std::shared_ptr<SessionHandler>> handlers_;
  std::optional<std::string> error_;
};

class MemoryAutostart final : public Autostart {
 public:
  std::expected<bool, std::string> is_enabled() override;
  std::expected<void, std::string> enable() override;
  std::expected<void, std::string> disable() override;

  bool enabled() const;
  void set_enabled(bool enabled);
  void fail(std::optional<std::string> error);  // every call fails with it; the flag stays
  void reset();

 private:
  mutable std::mutex m_;
  bool enabled_ = false;
  std::optional<std::string> error_;
};

struct MemoryBackend {
  MemoryMicrophone mic;
  MemorySystemAudio system_audio;
  MemoryClipboard clipboard;
  MemoryKeys keys{clipboard};
  MemoryShortcuts shortcuts;
  MemoryForeground foreground;
  MemorySecrets secrets;
  MemoryOpener opener;
  MemoryPermissions permissions;
  MemoryScreens screens;
  MemorySessionEvents session;
  MemoryAutostart autostart;

  Backend& backend() { return view_; }
  // Back to the starting state: scripts, records, failures and receivers dropped. Streams built before
  // keep running on their own but are no longer reached by push or disconnect.
  void reset();

 private:
  Backend view_{mic,     system_audio, clipboard,   keys,    shortcuts, foreground,
                secrets, opener,       permissions, screens, session,   autostart};
};

// The one process-wide in-memory backend.
MemoryBackend& memory_backend();
// Resets it and installs it; answers it for scripting.
MemoryBackend& install_memory_backend();

}  // namespace os
