/*
 * Answers every call at once, without touching the operating system, so that callers get a clear
 * refusal where a facility is missing. Methods that can fail turn their own class's kText into an
 * error, mostly through the small fail helper, while those without an error path return an empty
 * or denied value. Arguments are ignored except for the chord in register_chord, which goes into
 * its message. The facility objects live together in one static UnavailableBackend, and
 * fallback_backend hands out the Backend view it holds. No call depends on an earlier one.
 */
#include "os/unavailable.hpp"

#include <fmt/format.h>

namespace os {

namespace {

// The returned std::unexpected converts to std::expected of whatever value type the caller
// declares, so one helper serves them all. The text is copied into an owned string because the
// error type is std::string.
std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace

// An error rather than an empty list, so that callers can tell a missing facility from a machine
// with no microphone plugged in.
std::expected<std::vector<InputDevice>, std::string> UnavailableMicrophone::devices() { return fail(kText); }
std::optional<InputDevice> UnavailableMicrophone::default_device() { return std::nullopt; }
std::expected<AudioFormat, std::string> UnavailableMicrophone::default_format(const InputDevice&) {
  return fail(kText);
}
// Both callbacks are dropped uncalled; the returned error is the sole report of the failure.
std::expected<std::unique_ptr<InputStream>, std::string> UnavailableMicrophone::open(const InputDevice&,
                                                                                    const AudioFormat&,
                                                                                    DataCallback, ErrorCallback) {
  return fail(kText);
}

std::expected<std::unique_ptr<InputStream>, std::string> UnavailableSystemAudio::open(const AudioFormat&,
                                                                                     DataCallback,
                                                                                     ErrorCallback) {
  return fail(kText);
}

// The error type here is a struct, so fail does not fit. Only detail is set; other members keep
// their defaults.
std::expected<ClipboardContents, ClipboardSaveFailure> UnavailableClipboard::save(Selection, std::size_t) {
  return std::unexpected(ClipboardSaveFailure{.detail = std::string(kText)});
}
std::expected<void, std::string> UnavailableClipboard::write_text(std::string_view, Selection, Keeping) {
  return fail(kText);
}
std::expected<Restored, std::string> UnavailableClipboard::restore(Selection, ClipboardContents) { return fail(kText); }

std::expected<void, std::string> UnavailableKeys::send(std::string_view) { return fail(kText); }

std::expected<void, std::string> UnavailableShortcuts::open() { return fail(kText); }
void UnavailableShortcuts::set_handler(ShortcutHandler) {}
// Built here because the text depends on the chord, and kText starts with a capital that would not
// suit the middle of a sentence.
std::expected<void, std::string> UnavailableShortcuts::register_chord(const Chord& chord) {
  // Failures to register name the chord and contain "register", as every Shortcuts facility's do.
  return std::unexpected(fmt::format("Could not register {}: global shortcuts are not available", chord.text()));
}
std::expected<void, std::string> UnavailableShortcuts::unregister_chord(const Chord&) { return fail(kText); }
// An error instead of false, which would claim that the key is known to be up.
std::expected<bool, std::string> UnavailableShortcuts::is_down(std::uint32_t) { return std::unexpected(std::string(kText)); }
std::expected<bool, std::string> UnavailableShortcuts::any_down() { return std::unexpected(std::string(kText)); }

std::optional<AppInfo> UnavailableForeground::frontmost() { return std::nullopt; }
std::expected<void, std::string> UnavailableForeground::activate(std::int32_t) { return fail(kText); }
std::expected<void, std::string> UnavailableForeground::activate_window(std::uint64_t) { return fail(kText); }

// The failure sits in the outer expected. An empty inner optional would count as a successful
// read.
std::expected<std::optional<std::string>, std::string> UnavailableSecrets::read(std::string_view, std::string_view) {
  return fail(kText);
}
std::expected<void, std::string> UnavailableSecrets::store(std::string_view, std::string_view, std::string_view) {
  return fail(kText);
}
std::expected<void, std::string> UnavailableSecrets::remove(std::string_view, std::string_view) { return fail(kText); }

std::expected<void, std::string> UnavailableOpener::open_uri(std::string_view) { return fail(kText); }
std::expected<void, std::string> UnavailableOpener::open_path(const std::filesystem::path&) { return fail(kText); }
std::expected<void, std::string> UnavailableOpener::reveal(const std::filesystem::path&) { return fail(kText); }

// Nothing can be granted by a facility that is not there.
PermissionState UnavailablePermissions::status() { return {Access::denied, Access::denied, Access::denied}; }
Access UnavailablePermissions::request(Permission) { return Access::denied; }
std::expected<void, std::string> UnavailablePermissions::open_settings(Permission) { return fail(kText); }

std::expected<std::vector<Monitor>, std::string> UnavailableScreens::monitors() { return fail(kText); }
std::expected<Image, std::string> UnavailableScreens::capture(std::uint32_t) { return fail(kText); }

std::expected<void, std::string> UnavailableSessionEvents::watch(SessionHandler) { return fail(kText); }

std::expected<bool, std::string> UnavailableAutostart::is_enabled() { return fail(kText); }
std::expected<void, std::string> UnavailableAutostart::enable() { return fail(kText); }
std::expected<void, std::string> UnavailableAutostart::disable() { return fail(kText); }

// Built on the first call, and the language makes that initialisation happen once even when
// threads race. Static storage matters because callers keep references into the object.
UnavailableBackend& unavailable_backend() {
  static UnavailableBackend backend;
  return backend;
}

Backend& fallback_backend() { return unavailable_backend().backend(); }

}  // namespace os
