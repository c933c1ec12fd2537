#pragma once
// Facilities this system does not have. os::backend() answers the whole unavailable backend until one is
// installed, and the Linux backend uses single facilities of it where it has no implementation yet, so
// the program says a thing cannot be done instead of pretending to do it.
//
// Every fallible call fails with its facility's kText ("<facility> is not available"); registering a
// shortcut names the chord as well ("Could not register Control+Shift+Space: global shortcuts are not
// available"), so its failure still contains "register". Calls without an error path answer as if
// nothing were there: no default microphone, no application in front, every permission denied (a
// request changes nothing), a shortcut handler that is never called. Stateless and thread-safe.

#include "os/os.hpp"

namespace os {

class UnavailableMicrophone final : public Microphone {
 public:
  static constexpr std::string_view kText = "The microphone is not available";
  std::expected<std::vector<InputDevice>, std::string> devices() override;
  std::optional<InputDevice> default_device() override;
  std::expected<AudioFormat, std::string> default_format(const InputDevice& device) override;
  std::expected<std::unique_ptr<InputStream>, std::string> open(const InputDevice& device,
                                                               const AudioFormat& format, DataCallback on_data,
                                                               ErrorCallback on_error) override;
};

class UnavailableSystemAudio final : public SystemAudio {
 public:
  static constexpr std::string_view kText = "System audio is not available";
  std::expected<std::unique_ptr<InputStream>, std::string> open(const AudioFormat& format, DataCallback on_data,
                                                               ErrorCallback on_error) override;
};

class UnavailableClipboard final : public Clipboard {
 public:
  static constexpr std::string_view kText = "The clipboard is not available";
  std::expected<ClipboardContents, ClipboardSaveFailure> save(Selection which, std::size_t cap) override;
  std::expected<void, std::string> write_text(std::string_view text, Selection which, Keeping keeping) override;
  std::expected<Restored, std::string> restore(Selection which, ClipboardContents contents) override;
};

class UnavailableKeys final : public Keys {
 public:
  static constexpr std::string_view kText = "Sending keystrokes is not available";
  std::expected<void, std::string> send(std::string_view chord) override;
};

class UnavailableShortcuts final : public Shortcuts {
 public:
  static constexpr std::string_view kText = "Global shortcuts are not available";
  std::expected<void, std::string> open() override;
  void set_handler(ShortcutHandler handler) override;
  std::expected<void, std::string> register_chord(const Chord& chord) override;
  std::expected<void, std::string> unregister_chord(const Chord& chord) override;
  std::expected<bool, std::string> is_down(std::uint32_t id) override;
  std::expected<bool, std::string> any_down() override;
};

class UnavailableForeground final : public Foreground {
 public:
  static constexpr std::string_view kText = "Switching applications is not available";
  std::optional<AppInfo> frontmost() override;
  std::expected<void, std::string> activate(std::int32_t pid) override;
  std::expected<void, std::string> activate_window(std::uint64_t window) override;
};

class UnavailableSecrets final : public Secrets {
 public:
  static constexpr std::string_view kText = "The secret store is not available";
  std::expected<std::optional<std::string>, std::string> read(std::string_view service,
                                                              std::string_view account) override;
  std::expected<void, std::string> store(std::string_view service, std::string_view account,
                                         std::string_view data) override;
  std::expected<void, std::string> remove(std::string_view service, std::string_view account) override;
};

class UnavailableOpener final : public Opener {
 public:
  static constexpr std::string_view kText = "Opening files and links is not available";
  std::expected<void, std::string> open_uri(std::string_view uri) override;
  std::expected<void, std::string> open_path(const std::filesystem::path& path) override;
  std::expected<void, std::string> reveal(const std::filesystem::path& path) override;
};

class UnavailablePermissions final : public Permissions {
 public:
  static constexpr std::string_view kText = "The permission settings are not available";
  PermissionState status() override;
  Access request(Permission permission) override;
  std::expected<void, std::string> open_settings(Permission permission) override;
};

class UnavailableScreens final : public Screens {
 public:
  static constexpr std::string_view kText = "Screen capture is not available";
  std::expected<std::vector<Monitor>, std::string> monitors() override;
  std::expected<Image, std::string> capture(std::uint32_t monitor_id) override;
};

class UnavailableSessionEvents final : public SessionEvents {
 public:
  static constexpr std::string_view kText = "Session notices are not available";
  std::expected<void, std::string> watch(SessionHandler handler) override;
};

class UnavailableAutostart final : public Autostart {
 public:
  static constexpr std::string_view kText = "Launch at login is not available";
  std::expected<bool, std::string> is_enabled() override;
  std::expected<void, std::string> enable() override;
  std::expected<void, std::string> disable() override;
};

struct UnavailableBackend {
  UnavailableMicrophone mic;
  UnavailableSystemAudio system_audio;
  UnavailableClipboard clipboard;
  UnavailableKeys keys;
  UnavailableShortcuts shortcuts;
  UnavailableForeground foreground;
  UnavailableSecrets secrets;
  UnavailableOpener opener;
  UnavailablePermissions permissions;
  UnavailableScreens screens;
  UnavailableSessionEvents session;
  UnavailableAutostart autostart;

  Backend& backend() { return view_; }

 private:
  Backend view_{mic,     system_audio, clipboard,   keys,    shortcuts, foreground,
                secrets, opener,       permissions, screens, session,   autostart};
};

// The one process-wide unavailable backend.
UnavailableBackend& unavailable_backend();

}  // namespace os
