// Paste and undo through the command table, against the in-memory clipboard, keys and foreground: the
// clipboard set aside whole and brought back unless copied to meanwhile, what counts as the target's
// fetch, the keystroke for terminals, the permission guard, the log lines, and a main thread that does
// not run the keystroke in time.

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <thread>

#include "dictation/clipboard.hpp"
#include "dictation/press.hpp"
#include "core/macos.hpp"
#include "app/lib.hpp"
#include "support/drive_clock.hpp"
#include "support/eventually.hpp"
#include "support/headless_shell.hpp"
#include "support/log_capture.hpp"
#include "support/os_memory.hpp"
#include "core/timing.hpp"
#include "testing_hooks.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::HeadlessShell;
using testing_support::LogCapture;
using json = nlohmann::json;
using Sent = std::vector<os::SentChord>;

// The window in front belongs to one program (an X client: its windows share the bits above the client
// mask); a clipboard manager is another. The target fetches the text when the paste keystroke reaches it,
// from a window of its own other than the one in front, as browsers do.
constexpr std::uint64_t TARGET = 0x0400007;
constexpr std::uint64_t TARGETS_READER = 0x0400012;
constexpr std::uint64_t MANAGER = 0x0600003;

class Paste : public ::testing::Test {
 protected:
  void SetUp() override {
    press::forget_presses();
    mem = &os::install_memory_backend();
    mem->clipboard.tell_fetches(os::MemoryClipboard::Telling::requestors);
    in_front({.pid = 7, .name = "gedit", .id = "Gedit"});
    react([this](const std::string& chord) { mem->clipboard.fetch(TARGETS_READER, selection_of(chord)); });
  }

  void in_front(os::AppInfo app) {
    app.window = TARGET;
    mem->foreground.set_frontmost(app);
  }
  // What happens when the keystroke reaches the window in front.
  void react(std::function<void(const std::string& chord)> reaction) { mem->keys.on_send(std::move(reaction)); }
  static os::Selection selection_of(const std::string& chord) {
    return chord == "Shift+Insert" ? os::Selection::primary : os::Selection::clipboard;
  }

  // A paste named no press here is for press 1, pressed now in the window in front.
  lib::Result call(std::string_view name, json args = json::object(), std::string label = "main") {
    if (name == "paste_text" && !args.contains("press")) {
      press::begin(1);
      args["press"] = 1;
    }
    return lib::call(name, std::move(args), {std::move(label)});
  }
  // The same on a manual clock that moves on whenever the paste sleeps: the fetch limit without its wait.
  lib::Result call_on_manual_clock(std::string_view name, json args) {
    timing::ManualClock clock;
    timing::install(&clock);
    auto r = testing_support::drive_clock(clock, [&] { return call(name, std::move(args)); });
    timing::install(nullptr);
    return r;
  }

  HeadlessShell shell;
  os::MemoryBackend* mem = nullptr;
};

TEST(PasteChord, TerminalsGetTheirOwnPasteChordAndNoUndo) {
  struct Case {
    std::optional<os::AppInfo> front;
    char key;
    std::string chord;  // or the error
  };
  auto app = [](std::string id) { return os::AppInfo{.pid = 9, .name = id, .id = id}; };
  const std::vector<Case> cases = {
      {std::nullopt, 'v', "Control+V"},
      {app("Gedit"), 'v', "Control+V"},
      {app("firefox"), 'z', "Control+Z"},
      {app("Gnome-terminal"), 'v', "Control+Shift+V"},
      {app("gnome-terminal-server"), 'v', "Control+Shift+V"},
      {app("XTerm"), 'v', "Shift+Insert"},
      {app("UXTerm"), 'v', "Shift+Insert"},
      {os::AppInfo{.pid = 9, .name = "urxvt", .id = "URxvt"}, 'v', "Shift+Insert"},
      {app("XTerm"), 'z', std::string(clipboard::NO_UNDO_IN_TERMINAL)},
      {app("kitty"), 'v', "Control+Shift+V"},
      {app("Alacritty"), 'v', "Control+Shift+V"},
      {app("org.wezfurlong.wezterm"), 'v', "Control+Shift+V"},
      {app("konsole"), 'z', std::string(clipboard::NO_UNDO_IN_TERMINAL)},
      {os::AppInfo{.pid = 9, .name = "Terminal", .id = "xfce4-terminal"}, 'v', "Control+Shift+V"},
      // a class that merely contains a terminal's name is not one
      {app("xterminal-notes"), 'v', "Control+V"},
  };
  for (const auto& c : cases) {
    auto r = clipboard::chord_for(c.key, c.front);
    EXPECT_EQ(r ? *r : r.error(), c.chord) << (c.front ? c.front->id : "nothing");
    // the text goes where the paste chord pastes from
    const bool primary = clipboard::chord_for('v', c.front) == "Shift+Insert";
    EXPECT_EQ(clipboard::paste_selection(c.front), primary ? os::Selection::primary : os::Selection::clipboard)
        << (c.front ? c.front->id : "nothing");
  }
}

const os::ClipboardContents COPIED_PICTURE{{
    {"image/png", "image/png", 8, std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)},
    {"text/html", "text/html", 8, "<img src=\"cat.png\">"},
    {"text/x-moz-url-priv", "text/x-moz-url-priv", 16, std::string("h\0t\0", 4)},
    {"x-custom-numbers", "INTEGER", 32, std::string(16, '\x01')},
}};

TEST_F(Paste, WhatWasCopiedComesBackWholeInEveryForm) {
  mem->clipboard.set_contents(COPIED_PICTURE);
  std::optional<os::Keeping> offered;
  react([&](const std::string&) {
    offered = mem->clipboard.keeping();
    mem->clipboard.fetch(TARGETS_READER);
  });
  LogCapture log;
  ASSERT_EQ(call("paste_text", {{"text", "hello world"}}), json(nullptr));
  EXPECT_EQ(mem->keys.sent(), (Sent{{"Control+V", "hello world"}}));
  EXPECT_EQ(offered, os::Keeping::passing) << "the dictated text carries the hints managers honour";
  EXPECT_EQ(mem->clipboard.contents(), COPIED_PICTURE);
  EXPECT_EQ(mem->clipboard.writes(), (std::vector<std::string>{"hello world"}));
  EXPECT_EQ(log.lines_with("[paste]"),
            (std::vector<std::string>{"[paste] starting, text_len=11, press=1", "[paste] success"}));
}

TEST_F(Paste, AnEmptyClipboardIsGivenUpAgain) {
  mem->clipboard.set_text(std::nullopt);  // no owner
  ASSERT_EQ(call("paste_text", {{"text", "dictated"}}), json(nullptr));
  EXPECT_EQ(mem->keys.sent(), (Sent{{"Control+V", "dictated"}}));
  EXPECT_EQ(mem->clipboard.contents(), os::ClipboardContents{}) << "the dictated text does not stay";
}

TEST_F(Paste, ACopyMadeDuringThePasteIsKept) {
  mem->clipboard.set_text("former");
  react([&](const std::string&) {
    mem->clipboard.fetch(TARGETS_READER);
    mem->clipboard.set_text("copied meanwhile");  // the user, or another program, copies
  });
  LogCapture log;
  ASSERT_EQ(call("paste_text", {{"text", "dictated"}}), json(nullptr));
  EXPECT_EQ(mem->clipboard.text(), "copied meanwhile");
  EXPECT_EQ(log.lines_with("[paste]"),
            (std::vector<std::string>{"[paste] starting, text_len=8, press=1",
                                      "[paste] something else was copied to the clipboard during the paste; it is kept "
                                      "and the former contents are not brought back",
                                      "[paste] success"}));
}

TEST_F(Paste, WhatCannotBeSetAsideIsNotPastedOver) {
  struct Case {
    std::string what;
    std::function<void()> arrange;
    std::string_view error;
    std::string log;
  };
  // the cap held small: the program's own would have the test hold several copies of 128 MiB
  constexpr std::size_t CAP = 4096;
  const clipboard::SetAsideCap cap(CAP);
  const std::string big(CAP - 10, 'x');
  const std::vector<Case> cases = {
      {"an owner that does not answer",
       [&] { mem->clipboard.fail_save(os::ClipboardSaveFailure{.detail = "the clipboard did not answer within 3 seconds"}); },
       clipboard::NOT_SET_ASIDE,
       "[paste] what is on the clipboard could not be set aside (the clipboard did not answer within 3 seconds); "
       "nothing is pasted"},
      // the cap holds for both selections together
      {"past the cap",
       [&] {
         in_front({.pid = 3, .name = "xterm", .id = "XTerm"});
         mem->clipboard.set_contents({{{"text/plain", "text/plain", 8, big}}});
         mem->clipboard.set_contents({{{"UTF8_STRING", "UTF8_STRING", 8, std::string(11, 'y')}}},
                                     os::Selection::primary);
       },
       clipboard::TOO_LARGE,
       "[paste] what is on the primary selection could not be set aside (larger than the cap: 11 bytes); nothing is "
       "pasted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mem = &os::install_memory_backend();
    in_front({.pid = 7, .name = "gedit", .id = "Gedit"});
    c.arrange();
    const auto clipboard_before = mem->clipboard.contents();
    const auto primary_before = mem->clipboard.contents(os::Selection::primary);
    LogCapture log;
    EXPECT_EQ(call("paste_text", {{"text", "dictated"}}), std::unexpected(std::string(c.error)));
    EXPECT_TRUE(mem->keys.sent().empty());
    EXPECT_TRUE(mem->clipboard.writes().empty());
    EXPECT_TRUE(mem->clipboard.writes(os::Selection::primary).empty());
    EXPECT_EQ(mem->clipboard.contents(), clipboard_before);
    EXPECT_EQ(mem->clipboard.contents(os::Selection::primary), primary_before);
    EXPECT_EQ(log.lines_with("[paste]"), (std::vector<std::string>{"[paste] starting, text_len=8, press=1", c.log,
                                                                    "[paste] failed: " + std::string(c.error)}));
  }
}

// Only the program whose window is in front counts as having taken the text: a clipboard manager fetches
// every new text too, and a paste into a window that takes none must not pass for a success.
TEST_F(Paste, OnlyAFetchByTheProgramInFrontCountsAsRead) {
  struct Case {
    std::string what;
    std::vector<std::uint64_t> fetched_by;
    bool read;
  };
  const std::vector<Case> cases = {
      {"the target, from another window of its own", {TARGETS_READER}, true},
      {"the target's very window", {TARGET}, true},
      {"a clipboard manager alone", {MANAGER}, false},
      {"a clipboard manager, then the target", {MANAGER, TARGETS_READER}, true},
      {"nobody", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mem->clipboard.set_text("former");
    react([&](const std::string&) {
      for (auto w : c.fetched_by) mem->clipboard.fetch(w);
    });
    LogCapture log;
    auto r = call_on_manual_clock("paste_text", {{"text", "dictated"}});
    if (c.read) {
      EXPECT_EQ(r, json(nullptr));
      EXPECT_EQ(log.lines_with("[paste]").back(), "[paste] success");
    } else {
      EXPECT_EQ(r, std::unexpected(std::string(clipboard::NOT_READ)));
      EXPECT_EQ(log.lines_with("[paste] the window in front did not fetch the dictated text within 1500 ms").size(), 1u);
    }
    EXPECT_EQ(mem->clipboard.text(), "former");
  }
}

TEST_F(Paste, WithoutKnowingWhoFetchedSuccessIsNotClaimed) {
  struct Case {
    std::string what;
    os::MemoryClipboard::Telling telling;
    std::uint64_t front_window;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"the clipboard does not name requestors", os::MemoryClipboard::Telling::count, TARGET,
       "[paste] the text was fetched, but by which program is not known (the clipboard does not name who fetches): "
       "it may have been a clipboard manager, not the window in front"},
      {"no window id of the application in front", os::MemoryClipboard::Telling::requestors, 0,
       "[paste] the text was fetched, but by which program is not known (no window of the application in front): it "
       "may have been a clipboard manager, not the window in front"},
      {"the clipboard does not tell fetches", os::MemoryClipboard::Telling::nothing, TARGET,
       "[paste] the clipboard does not tell when the text is fetched: whether the window in front took it is not "
       "known"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mem->clipboard.set_text("former");
    mem->clipboard.tell_fetches(c.telling);
    mem->foreground.set_frontmost(os::AppInfo{.pid = 7, .name = "gedit", .id = "Gedit", .window = c.front_window});
    LogCapture log;
    EXPECT_EQ(call("paste_text", {{"text", "dictated"}}), json(nullptr));
    EXPECT_EQ(log.lines_with("[paste]"),
              (std::vector<std::string>{"[paste] starting, text_len=8, press=1", c.log,
                                        "[paste] sent; whether the window in front took the text is not known"}));
    EXPECT_EQ(mem->clipboard.text(), "former");
  }
  // nobody fetched at all: that much is known
  mem->clipboard.tell_fetches(os::MemoryClipboard::Telling::count);
  react(nullptr);
  EXPECT_EQ(call_on_manual_clock("paste_text", {{"text", "dictated"}}), std::unexpected(std::string(clipboard::NOT_READ)));
}

// ---- pastes by press ------------------------------------------------------------------------------------

// A press's text goes into the window that was in front at that press, and nowhere else: brought back to
// the front when the user went elsewhere meanwhile, or not pasted at all.
TEST_F(Paste, APressesTextGoesOnlyIntoTheWindowInFrontAtThatPress) {
  const os::AppInfo editor{.pid = 7, .name = "gedit", .id = "Gedit", .window = TARGET};
  const os::AppInfo browser{.pid = 9, .name = "Chromium", .id = "Chromium", .window = 0x0800005};
  struct Case {
    std::string what;
    std::uint64_t press;                   // pasted for
    std::function<void()> meanwhile;       // after the presses, before the paste
    lib::Result answer;
    std::vector<std::uint64_t> activated;  // windows brought to the front
    std::vector<std::uint64_t> pasted_in;  // windows in front when the keystroke went
  };
  const std::vector<Case> cases = {
      {"the second press's window, still in front", 12, [] {}, json(nullptr), {}, {browser.window}},
      // brought forward for the paste, and the focus given back to the window the user is in
      {"the first press's window, behind the second's", 11, [] {}, json(nullptr), {TARGET, browser.window}, {TARGET}},
      {"the first press's window, closed meanwhile", 11, [&] { mem->foreground.close_window(TARGET); },
       std::unexpected(std::string(macos::FOREGROUND_GONE)), {}, {}},
      {"a press never seen", 99, [] {}, std::unexpected(std::string(press::NO_WINDOW)), {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mem->foreground.reset();
    mem->keys.reset();
    mem->clipboard.set_text("former");
    // press 11 in the editor, press 12 in the browser
    mem->foreground.set_frontmost(editor);
    press::begin(11);
    mem->foreground.set_frontmost(browser);
    press::begin(12);
    c.meanwhile();
    std::vector<std::uint64_t> pasted_in;
    react([&](const std::string&) {
      const auto front = mem->foreground.frontmost();
      pasted_in.push_back(front ? front->window : 0);
      if (front) mem->clipboard.fetch(front->window);
    });
    EXPECT_EQ(call_on_manual_clock("paste_text", {{"text", "dictated"}, {"press", c.press}}), c.answer);
    EXPECT_EQ(mem->foreground.window_activations(), c.activated);
    EXPECT_EQ(pasted_in, c.pasted_in);
    EXPECT_EQ(mem->clipboard.text(), "former");
  }
  press::forget_presses();
}

// An older press's paste brings its window forward only for the paste and gives the focus back to the
// window the user is in; a press that begins meanwhile belongs to the user's window, not to the one the
// paste brought forward. Redo later finds the pasted press's window, whatever a newer press recorded.
TEST_F(Paste, APasteGivesTheFocusBackAndAPressMeanwhileKeepsTheUsersWindow) {
  const os::AppInfo editor{.pid = 7, .name = "gedit", .id = "Gedit", .window = TARGET};
  const os::AppInfo browser{.pid = 9, .name = "Chromium", .id = "Chromium", .window = 0x0800005};
  mem->foreground.set_frontmost(editor);
  press::begin(21);  // dictated into the editor
  mem->foreground.set_frontmost(browser);  // the user moved on, and speaks there
  std::optional<os::AppInfo> in_front_then;
  react([&](const std::string&) {
    in_front_then = mem->foreground.frontmost();
    press::begin(22);  // the next press comes while the paste has the editor forward
    mem->clipboard.fetch(TARGETS_READER);
  });
  EXPECT_EQ(call_on_manual_clock("paste_text", {{"text", "dictated"}, {"press", 21}}), json(nullptr));
  ASSERT_TRUE(in_front_then);
  EXPECT_EQ(in_front_then->window, TARGET);  // pasted into the press's own window
  EXPECT_EQ(mem->foreground.window_activations(), (std::vector<std::uint64_t>{TARGET, browser.window}));
  EXPECT_EQ(mem->foreground.frontmost()->window, browser.window);  // the focus is back where the user was
  auto newer = press::window(22);
  ASSERT_TRUE(newer && *newer);
  EXPECT_EQ((*newer)->window, browser.window) << "a window the program brought forward is no press's window";

  // Redo of the paste (press 21) after press 22, which had no speech: the undo goes to the editor
  auto redo = std::async(std::launch::async, [&] {
    timing::ManualClock clock;
    timing::install(&clock);
    auto r = testing_support::drive_clock(clock, [] { return lib::call("restore_foreground_window", {{"press", 21}}, {"main"}); });
    timing::install(nullptr);
    return r;
  });
  EXPECT_EQ(redo.get(), json(nullptr));
  EXPECT_EQ(mem->foreground.frontmost()->window, TARGET);
  press::forget_presses();
}

// The focus goes back in the window manager's own time: a press that begins after the paste, while the
// window the paste brought forward is still in front or no window is, belongs to the user's window too.
TEST_F(Paste, APressWhileTheFocusIsOnItsWayBackKeepsTheUsersWindow) {
  const os::AppInfo editor{.pid = 7, .name = "gedit", .id = "Gedit", .window = TARGET};
  const os::AppInfo browser{.pid = 9, .name = "Chromium", .id = "Chromium", .window = 0x0800005};
  for (const bool brought_keeps_front : {false, true}) {
    SCOPED_TRACE(brought_keeps_front ? "the editor still in front" : "no window in front");
    mem->foreground.set_frontmost(editor);
    press::begin(21);  // dictated into the editor
    mem->foreground.set_frontmost(browser);  // the user moved on, and speaks there
    std::optional<os::AppInfo> in_front_then;
    react([&](const std::string&) {
      // the keystroke reached the editor: the next activation is the focus going back
      mem->foreground.on_next_window_activation(
          [&] {
            in_front_then = mem->foreground.frontmost();
            press::begin(22);
          },
          brought_keeps_front);
      mem->clipboard.fetch(TARGETS_READER);
    });
    EXPECT_EQ(call_on_manual_clock("paste_text", {{"text", "dictated"}, {"press", 21}}), json(nullptr));
    EXPECT_EQ(in_front_then ? std::optional(in_front_then->window) : std::nullopt,
              brought_keeps_front ? std::optional(TARGET) : std::nullopt);
    EXPECT_EQ(mem->foreground.frontmost()->window, browser.window);  // the focus is back where the user was
    auto newer = press::window(22);
    ASSERT_TRUE(newer && *newer);
    EXPECT_EQ((*newer)->window, browser.window) << "the press began as the focus went back to the user's window";
    press::forget_presses();
  }
}

// Pastes run one at a time: a second paste that comes while one is under way waits for it, so neither
// takes the other's text for the former contents, and the user's copy comes back at the end.
TEST_F(Paste, APasteThatWouldOverlapAnotherWaitsForIt) {
  mem->clipboard.set_text("former");
  LogCapture log;
  std::atomic<int> sent{0};
  react([&](const std::string&) {
    if (++sent == 1) {
      // the first keystroke's target is slow: meanwhile the second paste either waits or writes over it
      EXPECT_TRUE(testing_support::eventually(
          [&] {
            return mem->clipboard.writes().size() >= 2 ||
                   !log.lines_with("[paste] waiting for the paste before to finish").empty();
          },
          10s));
    }
    mem->clipboard.fetch(TARGETS_READER);
  });
  auto first = std::async(std::launch::async, [&] { return call("paste_text", {{"text", "first"}}); });
  ASSERT_TRUE(testing_support::eventually([&] { return mem->clipboard.writes().size() == 1; }, 10s));
  auto second = std::async(std::launch::async, [&] { return call("paste_text", {{"text", "second"}}); });
  EXPECT_EQ(first.get(), json(nullptr));
  EXPECT_EQ(second.get(), json(nullptr));
  EXPECT_EQ(mem->keys.sent(), (Sent{{"Control+V", "first"}, {"Control+V", "second"}}));
  EXPECT_EQ(mem->clipboard.writes(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(mem->clipboard.text(), "former");
}

TEST_F(Paste, TheLengthIsCountedInBytes) {
  LogCapture log;
  ASSERT_EQ(call("paste_text", {{"text", "éüß"}}), json(nullptr));
  EXPECT_EQ(log.lines_with("[paste]").at(0), "[paste] starting, text_len=6, press=1");
}

TEST_F(Paste, IntoATerminalWithControlShiftV) {
  in_front({.pid = 3, .name = "gnome-terminal-server", .id = "gnome-terminal-server"});
  ASSERT_EQ(call("paste_text", {{"text", "ls -l"}}), json(nullptr));
  EXPECT_EQ(mem->keys.sent(), (Sent{{"Control+Shift+V", "ls -l"}}));
}

TEST_F(Paste, IntoXtermThroughThePrimarySelectionToo) {
  in_front({.pid = 3, .name = "xterm", .id = "XTerm"});
  mem->clipboard.set_text("former clipboard");
  mem->clipboard.set_contents({{{"STRING", "STRING", 8, "former primary"}}}, os::Selection::primary);
  ASSERT_EQ(call("paste_text", {{"text", "make check"}}), json(nullptr));
  EXPECT_EQ(mem->keys.sent(), (Sent{{"Shift+Insert", "make check"}}));
  EXPECT_EQ(mem->clipboard.writes(os::Selection::primary), (std::vector<std::string>{"make check"}));
  EXPECT_EQ(mem->clipboard.contents(os::Selection::primary),
            (os::ClipboardContents{{{"STRING", "STRING", 8, "former primary"}}}));
  EXPECT_EQ(mem->clipboard.text(), "former clipboard");
}

TEST_F(Paste, WithoutAccessibilityNothingIsTouched) {
  mem->permissions.set(os::Permission::accessibility, os::Access::denied);
  mem->clipboard.set_text("former");
  LogCapture log;
  EXPECT_EQ(call("paste_text", {{"text", "x"}}), std::unexpected(std::string(clipboard::PASTE_NEEDS_ACCESSIBILITY)));
  EXPECT_EQ(call("send_undo_keystroke"), std::unexpected(std::string(clipboard::KEYS_NEED_ACCESSIBILITY)));
  EXPECT_TRUE(mem->clipboard.writes().empty());
  EXPECT_TRUE(mem->keys.sent().empty());
  EXPECT_EQ(log.lines_with("[paste]"),
            (std::vector<std::string>{"[paste] starting, text_len=1, press=1",
                                      "[paste] failed: " + std::string(clipboard::PASTE_NEEDS_ACCESSIBILITY)}));
  EXPECT_EQ(log.lines_with("[undo]"),
            (std::vector<std::string>{"[undo] sending the undo keystroke",
                                      "[undo] failed: " + std::string(clipboard::KEYS_NEED_ACCESSIBILITY)}));
}

TEST_F(Paste, AFailedWriteIsAnsweredAndNothingIsSent) {
  mem->clipboard.set_text("former");
  mem->clipboard.fail_write("no owner");
  LogCapture log;
  EXPECT_EQ(call("paste_text", {{"text", "x"}}), std::unexpected(std::string("Failed to set clipboard text: no owner")));
  EXPECT_TRUE(mem->keys.sent().empty());
  EXPECT_EQ(mem->clipboard.text(), "former");
  EXPECT_EQ(log.lines_with("[paste]"),
            (std::vector<std::string>{"[paste] starting, text_len=1, press=1", "[paste] failed to set clipboard text: no owner",
                                      "[paste] failed: Failed to set clipboard text: no owner"}));
}

TEST_F(Paste, AFailedKeystrokeStillPutsTheFormerContentsBack) {
  mem->clipboard.set_contents(COPIED_PICTURE);
  mem->keys.fail("XTest is not available");
  EXPECT_EQ(call("paste_text", {{"text", "x"}}), std::unexpected(std::string("XTest is not available")));
  EXPECT_EQ(mem->clipboard.contents(), COPIED_PICTURE);
}

TEST_F(Paste, UndoSendsControlZ) {
  LogCapture log;
  ASSERT_EQ(call("send_undo_keystroke"), json(nullptr));
  EXPECT_EQ(mem->keys.sent().size(), 1u);
  EXPECT_EQ(mem->keys.sent()[0].chord, "Control+Z");
  EXPECT_EQ(log.lines_with("[undo]"),
            (std::vector<std::string>{"[undo] sending the undo keystroke", "[undo] success"}));
}

TEST_F(Paste, UndoIsNotSentIntoATerminal) {
  in_front({.pid = 3, .name = "kitty", .id = "kitty"});
  EXPECT_EQ(call("send_undo_keystroke"), std::unexpected(std::string(clipboard::NO_UNDO_IN_TERMINAL)));
  EXPECT_TRUE(mem->keys.sent().empty());
}

TEST_F(Paste, OnlyTheMainWindowMayPasteOrUndo) {
  for (auto cmd : {"paste_text", "send_undo_keystroke"}) {
    EXPECT_EQ(call(cmd, {{"text", "x"}}, "overlay"),
              std::unexpected(std::string("This action is not available from this window.")));
  }
  EXPECT_TRUE(mem->keys.sent().empty());
}

TEST_F(Paste, TheKeystrokeIsRefusedOffTheMainThread) {
  EXPECT_EQ(clipboard::press_shortcut('v'), std::unexpected(std::string(clipboard::NOT_MAIN_THREAD)));
  EXPECT_TRUE(mem->keys.sent().empty());
}

// A shell whose main thread is busy: work handed to it waits until the test runs (or drops) it. Only its
// event loop is replaced; windows and tray stay the built-in ones.
class BusyMainThread final : public shell::Events {
 public:
  BusyMainThread() { shell::install(this); }
  ~BusyMainThread() override { shell::install(nullptr); }

  void post_main(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
  }
  std::size_t queued() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }
  void run_queued() {
    std::deque<std::function<void()>> q;
    {
      std::lock_guard lock(mu_);
      q.swap(queue_);
    }
    main_ = true;
    for (auto& f : q) f();
    main_ = false;
  }
  void drop_queued() {
    std::lock_guard lock(mu_);
    queue_.clear();
  }
  bool on_main_thread() const override { return main_; }

  void emit(std::string_view, const nlohmann::json&) override {}
  void emit_to(std::string_view, std::string_view, const nlohmann::json&) override {}
  void exit(int) override {}

 private:
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  bool main_ = false;
};

TEST(PasteMainThread, AKeystrokeThatDoesNotRunWithinTheLimitFailsAndIsNeverSentLater) {
  auto& mem = os::install_memory_backend();
  timing::ManualClock clock;
  timing::install(&clock);
  BusyMainThread host;
  auto pending = std::async(std::launch::async, [] { return clipboard::send_shortcut('z'); });
  (void)testing_support::eventually([&] { return host.queued() != 0; });
  ASSERT_EQ(host.queued(), 1u);
  clock.advance(4s);
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  clock.advance(1s);
  EXPECT_EQ(pending.get(), std::unexpected(std::string(clipboard::TIMED_OUT)));
  host.run_queued();  // the main thread gets to it at last
  EXPECT_TRUE(mem.keys.sent().empty());
  timing::install(nullptr);
}

TEST(PasteMainThread, ADroppedKeystrokeIsReportedAsCancelled) {
  auto& mem = os::install_memory_backend();
  BusyMainThread host;
  auto pending = std::async(std::launch::async, [] { return clipboard::send_shortcut('v'); });
  (void)testing_support::eventually([&] { return host.queued() != 0; });
  host.drop_queued();
  EXPECT_EQ(pending.get(), std::unexpected(std::string(clipboard::CANCELLED)));
  EXPECT_TRUE(mem.keys.sent().empty());
}

TEST(PasteMainThread, AKeystrokeRunInTimeIsAnswered) {
  auto& mem = os::install_memory_backend();
  BusyMainThread host;
  auto pending = std::async(std::launch::async, [] { return clipboard::send_shortcut('v'); });
  (void)testing_support::eventually([&] { return host.queued() != 0; });
  host.run_queued();
  EXPECT_TRUE(pending.get().has_value());
  EXPECT_EQ(mem.keys.sent().size(), 1u);
}

// The keystroke's moment: what the paste depends on is read again on the main thread right before the
// keystroke goes, since the keystroke may wait its turn there while the user goes on. `change` runs
// once, before the first main-thread task of the paste (its keystroke), as if done at that moment.
lib::Result paste_while(BusyMainThread& host, std::optional<std::uint64_t> press, std::function<void()> change,
                        std::function<void()> after_each = [] {}) {
  auto pending = std::async(std::launch::async, [press]() -> std::expected<void, std::string> {
    if (press) return clipboard::paste_text("dictated", *press);
    auto pasted = clipboard::paste_blocking("dictated");
    if (!pasted) return std::unexpected(pasted.error());
    return {};
  });
  bool changed = false;
  for (int i = 0; i < 30000 && pending.wait_for(1ms) != std::future_status::ready; ++i) {
    if (host.queued() == 0) continue;
    if (!changed) change();
    changed = true;
    host.run_queued();
    after_each();
  }
  auto r = pending.get();
  if (!r) return std::unexpected(r.error());
  return json(nullptr);
}

TEST(PasteMainThread, AWindowThatCameToTheFrontRightBeforeTheKeystrokeDoesNotGetTheText) {
  const os::AppInfo editor{.pid = 7, .name = "gedit", .id = "Gedit", .window = TARGET};
  const os::AppInfo browser{.pid = 9, .name = "Chromium", .id = "Chromium", .window = 0x0800005};
  struct Case {
    std::string what;
    std::optional<std::uint64_t> press;
    lib::Result answer;
    std::vector<std::uint64_t> pasted_in;  // windows in front when the keystroke went
    std::vector<std::uint64_t> activated;  // windows brought to the front
    std::string log;
  };
  const std::vector<Case> cases = {
      {"without a press: not pasted anywhere", std::nullopt, std::unexpected(std::string(clipboard::WINDOW_CHANGED)),
       {}, {},
       "[paste] the window in front changed before the keystroke (window 0x800005 instead of window 0x400007); the "
       "text is not sent there"},
      {"with a press: its window is brought back first", 11, json(nullptr), {TARGET}, {TARGET},
       "[paste] the window in front changed before the keystroke (window 0x800005 instead of window 0x400007); "
       "bringing back the window of press 11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& mem = os::install_memory_backend();
    mem.clipboard.tell_fetches(os::MemoryClipboard::Telling::requestors);
    mem.clipboard.set_text("former");
    mem.foreground.add_app(browser);
    mem.foreground.set_frontmost(editor);
    press::begin(11);
    BusyMainThread host;
    std::vector<std::uint64_t> pasted_in;
    mem.keys.on_send([&](const std::string&) {
      const auto front = mem.foreground.frontmost();
      pasted_in.push_back(front ? front->window : 0);
      if (front) mem.clipboard.fetch(front->window);
    });
    LogCapture log;
    EXPECT_EQ(paste_while(host, c.press, [&] { mem.foreground.set_frontmost(browser); }), c.answer);
    EXPECT_EQ(pasted_in, c.pasted_in);
    EXPECT_EQ(mem.foreground.window_activations(), c.activated);
    EXPECT_EQ(mem.clipboard.text(), "former");
    EXPECT_EQ(log.lines_with(c.log).size(), 1u);
  }
  press::forget_presses();
}

// While a shortcut's key is down its grab takes every key event: a press that comes as the keystroke is
// about to go holds the keystroke until the release, and then the text is pasted.
TEST(PasteMainThread, AShortcutPressedRightBeforeTheKeystrokeIsWaitedFor) {
  auto& mem = os::install_memory_backend();
  mem.clipboard.tell_fetches(os::MemoryClipboard::Telling::requestors);
  mem.clipboard.set_text("former");
  mem.foreground.set_frontmost(os::AppInfo{.pid = 7, .name = "gedit", .id = "Gedit", .window = TARGET});
  ASSERT_TRUE(mem.shortcuts.open());
  ASSERT_TRUE(mem.shortcuts.register_chord(*os::parse_chord("Control+Shift+Space")));
  mem.shortcuts.set_handler([](std::uint32_t, os::KeyState) {});
  BusyMainThread host;
  std::vector<bool> down_at_keystroke;
  mem.keys.on_send([&](const std::string&) {
    down_at_keystroke.push_back(*mem.shortcuts.any_down());
    mem.clipboard.fetch(TARGET);
  });
  LogCapture log;
  int asked_while_down = 0;
  EXPECT_EQ(paste_while(
                host, std::nullopt, [&] { ASSERT_TRUE(mem.shortcuts.press("Control+Shift+Space")); },
                [&] {
                  // the keystroke asked again a few times while the key was down; then it is let go
                  if (*mem.shortcuts.any_down() && ++asked_while_down == 3) {
                    ASSERT_TRUE(mem.shortcuts.release("Control+Shift+Space"));
                  }
                }),
            json(nullptr));
  EXPECT_EQ(down_at_keystroke, std::vector<bool>{false});
  EXPECT_EQ(mem.keys.sent(), (Sent{{"Control+V", "dictated"}}));
  EXPECT_EQ(mem.clipboard.text(), "former");
  EXPECT_EQ(log.lines_with("[paste] a shortcut's key is down at the keystroke; waiting for its release").size(), 1u);
}

}  // namespace
