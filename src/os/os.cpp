#include "os/os.hpp"

#include <array>
#include <atomic>
#include <cctype>

#include <fmt/format.h>

#include "core/text.hpp"

namespace os {

namespace {

std::atomic<Backend*> g_installed{nullptr};

struct KeyName {
  std::string_view canonical;
  std::string_view keysym;
  std::string_view alias1 = {};
  std::string_view alias2 = {};
};

// Named keys besides letters, digits and function keys. Punctuation is named so that "+" stays the
// separator; the one-character forms the settings screen produces are aliases.
constexpr std::array kNamedKeys{
    KeyName{"Space", "space"},
    KeyName{"Enter", "Return", "Return"},
    KeyName{"Tab", "Tab"},
    KeyName{"Escape", "Escape", "Esc"},
    KeyName{"Backspace", "BackSpace"},
    KeyName{"Delete", "Delete", "Del"},
    KeyName{"Insert", "Insert"},
    KeyName{"Home", "Home"},
    KeyName{"End", "End"},
    KeyName{"PageUp", "Prior"},
    KeyName{"PageDown", "Next"},
    KeyName{"ArrowUp", "Up", "Up"},
    KeyName{"ArrowDown", "Down", "Down"},
    KeyName{"ArrowLeft", "Left", "Left"},
    KeyName{"ArrowRight", "Right", "Right"},
    KeyName{"PrintScreen", "Print"},
    KeyName{"Pause", "Pause"},
    KeyName{"ContextMenu", "Menu"},
    KeyName{"Minus", "minus", "-"},
    KeyName{"Equal", "equal", "="},
    KeyName{"Comma", "comma", ","},
    KeyName{"Period", "period", "."},
    KeyName{"Slash", "slash", "/"},
    KeyName{"Backslash", "backslash", "\\"},
    KeyName{"Semicolon", "semicolon", ";"},
    KeyName{"Quote", "apostrophe", "'"},
    KeyName{"Backquote", "grave", "`"},
    KeyName{"BracketLeft", "bracketleft", "["},
    KeyName{"BracketRight", "bracketright", "]"},
};

constexpr int kFunctionKeys = 24;

struct Resolved {
  std::string canonical;
  std::string keysym;
  std::uint32_t index;  // position in the whole key table, for the chord identity
};

// Letters take indexes 0-25, digits 26-35, function keys 36-59, named keys from 60 on.
std::optional<Resolved> resolve_key(std::string_view token) {
  std::string_view t = token;
  if (t.size() == 4 && text::ascii_iequals(t.substr(0, 3), "Key") && std::isalpha(static_cast<unsigned char>(t[3])))
    t = t.substr(3);
  else if (t.size() == 6 && text::ascii_iequals(t.substr(0, 5), "Digit") && std::isdigit(static_cast<unsigned char>(t[5])))
    t = t.substr(5);

  if (t.size() == 1) {
    const auto c = static_cast<unsigned char>(t[0]);
    if (std::isalpha(c) && c < 0x80) {
      const char upper = static_cast<char>(std::toupper(c));
      const char lower = text::ascii_lower(static_cast<char>(c));
      return Resolved{std::string(1, upper), std::string(1, lower), static_cast<std::uint32_t>(upper - 'A')};
    }
    if (std::isdigit(c)) {
      return Resolved{std::string(1, t[0]), std::string(1, t[0]), 26u + static_cast<std::uint32_t>(c - '0')};
    }
  }
  if (t.size() >= 2 && t.size() <= 3 && (t[0] == 'F' || t[0] == 'f')) {
    int n = 0;
    bool digits = true;
    for (char c : t.substr(1)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) digits = false;
      else n = n * 10 + (c - '0');
    }
    if (digits && t[1] != '0' && n >= 1 && n <= kFunctionKeys) {
      auto name = fmt::format("F{}", n);
      return Resolved{name, name, 36u + static_cast<std::uint32_t>(n - 1)};
    }
  }
  for (std::size_t i = 0; i < kNamedKeys.size(); ++i) {
    const auto& k = kNamedKeys[i];
    const bool match = text::ascii_iequals(t, k.canonical) || (!k.alias1.empty() && text::ascii_iequals(t, k.alias1)) ||
                       (!k.alias2.empty() && text::ascii_iequals(t, k.alias2));
    if (match)
      return Resolved{std::string(k.canonical), std::string(k.keysym), 60u + static_cast<std::uint32_t>(i)};
  }
  return std::nullopt;
}

std::optional<std::uint8_t> modifier_of(std::string_view t) {
  if (text::ascii_iequals(t, "Control") || text::ascii_iequals(t, "Ctrl")) return kControl;
  if (text::ascii_iequals(t, "Alt") || text::ascii_iequals(t, "Option")) return kAlt;
  if (text::ascii_iequals(t, "Shift")) return kShift;
  for (std::string_view s : {"Super", "Command", "Cmd", "CommandOrControl", "CommandOrCtrl", "CmdOrCtrl",
                             "CmdOrControl"}) {
    if (text::ascii_iequals(t, s)) return kSuper;
  }
  return std::nullopt;
}

}  // namespace

std::size_t ClipboardContents::size() const {
  std::size_t n = 0;
  for (const auto& f : forms) n += f.bytes.size();
  return n;
}

std::uint32_t Chord::id() const {
  // Keys outside the table (a hand-made Chord) fall back to a hash of the name, kept clear of the table.
  std::uint32_t key_index;
  if (auto r = resolve_key(key)) {
    key_index = r->index;
  } else {
    std::uint32_t h = 2166136261u;
    for (unsigned char c : key) h = (h ^ c) * 16777619u;
    key_index = 0x1000u + (h & 0x0fffffffu);
  }
  return (key_index << 4) | (modifiers & 0x0fu);
}

std::string Chord::text() const {
  static constexpr std::array<std::pair<std::uint8_t, std::string_view>, 4> kOrder{
      {{kControl, "Control"}, {kAlt, "Alt"}, {kShift, "Shift"}, {kSuper, "Super"}}};
  std::string out;
  for (const auto& [bit, name] : kOrder) {
    if (modifiers & bit) {
      out += name;
      out += '+';
    }
  }
  return out + key;
}

std::expected<Chord, std::string> parse_chord(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto plus = text.find('+', start);
    parts.push_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }

  Chord chord;
  bool have_key = false;
  for (auto raw : parts) {
    const auto t = text::trim_ascii(raw);
    if (t.empty()) return std::unexpected(fmt::format("hotkey \"{}\": empty part", text));
    if (have_key) return std::unexpected(fmt::format("hotkey \"{}\": \"{}\" follows the key", text, t));
    if (parts.size() > 1) {
      if (auto m = modifier_of(t)) {
        chord.modifiers |= *m;
        continue;
      }
    }
    auto key = resolve_key(t);
    if (!key) return std::unexpected(fmt::format("hotkey \"{}\": unknown key \"{}\"", text, t));
    chord.key = std::move(key->canonical);
    chord.keysym = std::move(key->keysym);
    have_key = true;
  }
  if (!have_key) return std::unexpected(fmt::format("hotkey \"{}\": no key", text));
  return chord;
}

std::string file_uri(const std::filesystem::path& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  const std::string s = (ec ? path : abs).string();
  std::string out = "file://";
  for (unsigned char c : s) {
    if (std::isalnum(c) && c < 0x80) out += static_cast<char>(c);
    else if (c == '-' || c == '.' || c == '_' || c == '~' || c == '/') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string_view to_text(MicrophoneProblem problem) {
  switch (problem) {
    case MicrophoneProblem::none: return {};
    case MicrophoneProblem::no_sound_server: return kNoSoundServer;
    case MicrophoneProblem::no_microphone: return kNoMicrophone;
    case MicrophoneProblem::sound_server_silent: return kSoundServerSilent;
    case MicrophoneProblem::sound_server_failed: return kSoundServerFailed;
  }
  return {};
}

std::string_view to_text(Access access) {
  switch (access) {
    case Access::granted: return "granted";
    case Access::denied: return "denied";
    case Access::not_determined: return "not_determined";
  }
  return "denied";
}

std::optional<Permission> permission_from_text(std::string_view text) {
  if (text == "microphone") return Permission::microphone;
  if (text == "screen") return Permission::screen;
  if (text == "accessibility") return Permission::accessibility;
  return std::nullopt;
}

void install(Backend& backend) { g_installed.store(&backend, std::memory_order_release); }

Backend& backend() {
  if (auto* b = g_installed.load(std::memory_order_acquire)) return *b;
  return fallback_backend();
}

}  // namespace os
