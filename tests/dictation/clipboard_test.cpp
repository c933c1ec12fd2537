// Paste and undo through the command table, against the in-memory clipboard, keys and foreground: the
// clipboard saved and put back, the keystroke for terminals, the permission guard, the log lines, and a
// main thread that does not run the keystroke in time.

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <thread>

#include "dictation/clipboard.hpp"
#include "app/lib.hpp"
#include "support/headless_shell.hpp"
#include "support/log_capture.hpp"
#include "support/os_memory.hpp"
#include "core/timing.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::HeadlessShell;
using testing_support::LogCapture;
using json = nlohmann::json;
using Sent = std::vector<os::SentChord>;

class Paste : public ::testing::Test {
 protected:
  void SetUp() override { mem = &os::install_memory_backend(); }

  lib::Result call(std::string_view name, json args = json::object(), std::string label = "main") {
    return lib::call(name, std::move(args), {std::move(label)});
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

TEST_F(Paste, TheFormerClipboardTextComesBack) {
  mem->clipboard.set_text("former text");
  LogCapture log;
  ASSERT_EQ(call("paste_text", {{"text", "hello world"}}), json(nullptr));
  EXPECT_EQ(mem->keys.sent(), (Sent{{"Control+V", "hello world"}}));
  EXPECT_EQ(mem->clipboard.text(), "former text");
  EXPECT_EQ(mem->clipboard.writes(), (std::vector<std::string>{"hello world", "former text"}));
  EXPECT_EQ(log.lines_with("[paste]"),
            (std::vector<std::string>{"[paste] starting, text_len=11", "[paste] success"}));
}

TEST_F(Paste, AClipboardWithoutTextKeepsTheDictatedText) {
  mem->clipboard.set_text(std::nullopt);  // empty, or an image only
  ASSERT_EQ(call("paste_text", {{"text", "dictated"}}), json(nullptr));
  EXPECT_EQ(mem->clipboard.text(), "dictated");
  EXPECT_EQ(mem->clipboard.writes(), (std::vector<std::string>{"dictated"}));
}

TEST_F(Paste, AnUnreadableClipboardCountsAsHoldingNoText) {
  mem->clipboard.set_text("former");
  mem->clipboard.fail_read("the owner does not answer");
  ASSERT_EQ(call("paste_text", {{"text", "dictated"}}), json(nullptr));
  EXPECT_EQ(mem->clipboard.writes(), (std::vector<std::string>{"dictated"}));
}

TEST_F(Paste, TheLengthIsCountedInBytes) {
  LogCapture log;
  ASSERT_EQ(call("paste_text", {{"text", "éüß"}}), json(nullptr));
  EXPECT_EQ(log.lines_with("[paste]").at(0), "[paste] starting, text_len=6");
}

TEST_F(Paste, IntoATerminalWithControlShiftV) {
  mem->foreground.set_frontmost(os::AppInfo{.pid = 3, .name = "gnome-terminal-server", .id = "gnome-terminal-server"});
  ASSERT_EQ(call("paste_text", {{"text", "ls -l"}}), json(nullptr));
  EXPECT_EQ(mem->keys.sent(), (Sent{{"Control+Shift+V", "ls -l"}}));
}

TEST_F(Paste, IntoXtermThroughThePrimarySelectionToo) {
  mem->foreground.set_frontmost(os::AppInfo{.pid = 3, .name = "xterm", .id = "XTerm"});
  mem->clipboard.set_text("former clipboard");
  mem->clipboard.set_text("former primary", os::Selection::primary);
  ASSERT_EQ(call("paste_text", {{"text", "make check"}}), json(nullptr));
  EXPECT_EQ(mem->keys.sent(), (Sent{{"Shift+Insert", "make check"}}));
  EXPECT_EQ(mem->clipboard.writes(os::Selection::primary), (std::vector<std::string>{"make check", "former primary"}));
  EXPECT_EQ(mem->clipboard.text(os::Selection::primary), "former primary");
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
            (std::vector<std::string>{"[paste] starting, text_len=1",
                                      "[paste] failed: " + std::string(clipboard::PASTE_NEEDS_ACCESSIBILITY)}));
  EXPECT_EQ(log.lines_with("[undo]"),
            (std::vector<std::string>{"[undo] sending the undo keystroke",
                                      "[undo] failed: " + std::string(clipboard::KEYS_NEED_ACCESSIBILITY)}));
}

TEST_F(Paste, AFailedWriteIsAnsweredAndNothingIsSent) {
  mem->clipboard.fail_write("no owner");
  LogCapture log;
  EXPECT_EQ(call("paste_text", {{"text", "x"}}), std::unexpected(std::string("Failed to set clipboard text: no owner")));
  EXPECT_TRUE(mem->keys.sent().empty());
  EXPECT_EQ(log.lines_with("[paste]"),
            (std::vector<std::string>{"[paste] starting, text_len=1", "[paste] failed to set clipboard text: no owner",
                                      "[paste] failed: Failed to set clipboard text: no owner"}));
}

TEST_F(Paste, AFailedKeystrokeStillPutsTheFormerTextBack) {
  mem->clipboard.set_text("former");
  mem->keys.fail("XTest is not available");
  EXPECT_EQ(call("paste_text", {{"text", "x"}}), std::unexpected(std::string("XTest is not available")));
  EXPECT_EQ(mem->clipboard.text(), "former");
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
  mem->foreground.set_frontmost(os::AppInfo{.pid = 3, .name = "kitty", .id = "kitty"});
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
  for (int i = 0; i < 5000 && host.queued() == 0; ++i) std::this_thread::sleep_for(1ms);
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
  for (int i = 0; i < 5000 && host.queued() == 0; ++i) std::this_thread::sleep_for(1ms);
  host.drop_queued();
  EXPECT_EQ(pending.get(), std::unexpected(std::string(clipboard::CANCELLED)));
  EXPECT_TRUE(mem.keys.sent().empty());
}

TEST(PasteMainThread, AKeystrokeRunInTimeIsAnswered) {
  auto& mem = os::install_memory_backend();
  BusyMainThread host;
  auto pending = std::async(std::launch::async, [] { return clipboard::send_shortcut('v'); });
  for (int i = 0; i < 5000 && host.queued() == 0; ++i) std::this_thread::sleep_for(1ms);
  host.run_queued();
  EXPECT_TRUE(pending.get().has_value());
  EXPECT_EQ(mem.keys.sent().size(), 1u);
}

}  // namespace
