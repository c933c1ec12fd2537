// The bridge's bookkeeping: reading page messages, the event script, and each window's queue until its
// page is ready.

#include <gtest/gtest.h>

#include "shell/bridge.hpp"

namespace {

using namespace shell::bridge;

TEST(BridgeMessage, ReadsCommandAndArguments) {
  auto m = read_message(R"({"cmd":"load_config","args":{"a":1}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->cmd, "load_config");
  EXPECT_EQ(m->args, (nlohmann::json{{"a", 1}}));
  // A missing args and a null one both read as an empty record, so later code has one form to
  // handle.
  for (auto text : {R"({"cmd":"x"})", R"({"cmd":"x","args":null})"}) {
    auto empty = read_message(text);
    ASSERT_TRUE(empty) << text;
    EXPECT_EQ(empty->args, nlohmann::json::object());
  }
}

TEST(BridgeMessage, RefusesWhatIsNotACommandRecord) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The checks go from outside in: the text must be a JSON record, then cmd a non-empty text, then
  // args a record. Only the last error here can name the command, as cmd has been read by then.
  for (auto c : {Case{"", "The bridge message is not a record."}, Case{"[1]", "The bridge message is not a record."},
                 Case{R"({"args":{}})", "The bridge message names no command."},
                 Case{R"({"cmd":7})", "The bridge message names no command."},
                 Case{R"({"cmd":""})", "The bridge message names no command."},
                 Case{R"({"cmd":"x","args":[1]})", "invalid arguments for command x: the arguments must be a record"}}) {
    auto m = read_message(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error(), c.error);
  }
}

TEST(BridgeScript, QuotesTheEventNameSoAPageCannotBeInjected) {
  // The name is plain text that gets quoted here, while the payload must already be JSON text: it
  // goes into the script as it stands.
  EXPECT_EQ(dispatch_script("tray-navigate", R"("settings")"),
            R"(window.__zdv&&window.__zdv.dispatch("tray-navigate","settings");)");
  EXPECT_EQ(dispatch_script("a\");alert(1);//", "null"),
            R"(window.__zdv&&window.__zdv.dispatch("a\");alert(1);//",null);)");
  // The result is plain ASCII: é becomes an escape, and the stray byte 0xff, which is not UTF-8,
  // becomes the replacement character instead of failing the event.
  EXPECT_EQ(payload_text(nlohmann::json(std::string("caf\xc3\xa9 \xff"))), R"("caf\u00e9 \ufffd")");
}

TEST(EventQueue, HoldsEventsUntilReadyThenDeliversThoseListenedFor) {
  EventQueue q;
  // Before the page is ready an event is queued even with no listener, since the page may still
  // register one. An empty return means there is no script to run now.
  EXPECT_FALSE(q.deliver("recording-started", "null"));
  EXPECT_FALSE(q.deliver("overlay-volume", "0.5"));
  EXPECT_FALSE(q.deliver("recording-stopped", "null"));
  EXPECT_EQ(q.queued(), 3u);
  q.listen("recording-started", 1);
  q.listen("recording-stopped", 2);
  // The listener filter is applied only here: three events are queued, two have listeners, and
  // overlay-volume is dropped as the queue empties.
  auto flushed = q.mark_ready();
  EXPECT_EQ(flushed, (std::vector<std::string>{dispatch_script("recording-started", "null"),
                                               dispatch_script("recording-stopped", "null")}));
  EXPECT_EQ(q.queued(), 0u);
  EXPECT_EQ(q.deliver("recording-started", "1"), dispatch_script("recording-started", "1"));
  EXPECT_FALSE(q.deliver("overlay-volume", "0.1"));  // nobody listens: dropped, not queued
  EXPECT_EQ(q.queued(), 0u);
}

TEST(EventQueue, ListenersCountPerIdAndANewPageStartsOver) {
  EventQueue q;
  q.listen("e", 1);
  q.listen("e", 2);
  (void)q.mark_ready();
  q.unlisten("e", 1);
  EXPECT_TRUE(q.listens("e"));
  q.unlisten("e", 2);
  EXPECT_FALSE(q.listens("e"));
  // Removing a listener that was never added must do nothing.
  q.unlisten("never", 3);

  q.listen("e", 5);
  q.page_started();  // a reload: not ready, no listeners
  EXPECT_FALSE(q.ready());
  EXPECT_FALSE(q.listens("e"));
  EXPECT_FALSE(q.deliver("e", "1"));
  q.listen("e", 1);
  // The event delivered after the reload was queued for the new page, whose own listener then
  // receives it.
  EXPECT_EQ(q.mark_ready().size(), 1u);
}

TEST(EventQueue, AWindowThatNeverBecomesReadyKeepsOnlyTheNewestEvents) {
  EventQueue q;
  // The values 0 to 9 are pushed out as the oldest, so the first event left is "10".
  for (std::size_t i = 0; i < QUEUE_LIMIT + 10; ++i) (void)q.deliver("v", std::to_string(i));
  EXPECT_EQ(q.queued(), QUEUE_LIMIT);
  EXPECT_EQ(q.dropped(), 10u);
  q.listen("v", 1);
  auto flushed = q.mark_ready();
  ASSERT_EQ(flushed.size(), QUEUE_LIMIT);
  EXPECT_EQ(flushed.front(), dispatch_script("v", "10"));
}

TEST(EventRouting, OnlyTheSignInFailuresAreMainOnly) {
  for (auto e : {"oauth-error", "oauth-timeout", "oauth-cancelled"}) EXPECT_TRUE(main_only_event(e));
  // The plural oauth-errors shows that the whole name is compared and not just its beginning.
  for (auto e : {"oauth-callback", "tray-navigate", "oauth-errors"}) EXPECT_FALSE(main_only_event(e));
}

}  // namespace
