// The bridge's bookkeeping: reading page messages, the event script, each window's queue until its
// page is ready, and where an event sent to every window goes (the events table).

#include <gtest/gtest.h>

#include <set>

#include "core/events.hpp"
#include "shell/bridge.hpp"

namespace {

using namespace shell::bridge;

TEST(BridgeMessage, ReadsCommandAndArguments) {
  auto m = read_message(R"({"cmd":"load_config","args":{"a":1}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->cmd, "load_config");
  EXPECT_EQ(m->args, (nlohmann::json{{"a", 1}}));
  // Missing and null arguments both become an empty record, so a command handler can look up
  // fields without testing for null first.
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
  // Text that does not parse and JSON that is not an object share one error. A command name that
  // is absent, not a string or empty shares another. The message about arguments can name the
  // command because the name has been checked by then.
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
  // The payload is already JSON text and is pasted in unchanged, which is why the string arrives
  // with its own quotes. The event name is plain text and is quoted by the function.
  EXPECT_EQ(dispatch_script("tray-navigate", R"("settings")"),
            R"(window.__zdv&&window.__zdv.dispatch("tray-navigate","settings");)");
  // The quote inside the name comes out as \" and so stays within the string. Unescaped, it would
  // end the argument and alert would run as code.
  EXPECT_EQ(dispatch_script("a\");alert(1);//", "null"),
            R"(window.__zdv&&window.__zdv.dispatch("a\");alert(1);//",null);)");
  EXPECT_EQ(payload_text(nlohmann::json(std::string("caf\xc3\xa9 \xff"))), R"("caf\u00e9 \ufffd")");
}

TEST(BridgeScript, AnAnswerAfterTheHandlerIsAMarkerThenASettleScript) {
  EXPECT_EQ(later_marker(42), R"({"__zdv_later":42})");
  struct Case {
    command_types::Result result;
    const char* script;
  };
  // The script passes the call's number, a success flag and then the value or the error text. The
  // chained && checks make it do nothing on a page that lacks the object or its settle function.
  for (const auto& c : {Case{nlohmann::json{{"title", "caf\xc3\xa9"}}, R"(window.__zdv&&window.__zdv.settle&&window.__zdv.settle(7,true,{"title":"caf\u00e9"});)"},
                        Case{nlohmann::json(nullptr), "window.__zdv&&window.__zdv.settle&&window.__zdv.settle(7,true,null);"},
                        // an error text cannot end the string or the call
                        Case{std::unexpected(std::string("no \");alert(1);//\xff")),
                             R"(window.__zdv&&window.__zdv.settle&&window.__zdv.settle(7,false,"no \");alert(1);//\ufffd");)"}}) {
    EXPECT_EQ(settle_script(7, c.result), c.script);
  }
}

TEST(EventQueue, HoldsEventsUntilReadyThenDeliversThoseListenedFor) {
  EventQueue q;
  // An empty result tells the caller that there is no script to run now. Before the page is ready
  // the event is stored even though nobody listens yet.
  EXPECT_FALSE(q.deliver("recording-started", "null"));
  EXPECT_FALSE(q.deliver("overlay-volume", "0.5"));
  EXPECT_FALSE(q.deliver("recording-stopped", "null"));
  EXPECT_EQ(q.queued(), 3u);
  q.listen("recording-started", 1);
  q.listen("recording-stopped", 2);
  // Listeners are consulted at this point and not when the event arrived. The two recording events
  // come out in their original order, and the volume event is discarded because nothing registered
  // for it.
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
  // Two ids listen to "e", so removing one leaves the event wanted, and it takes the second
  // removal to end that. Removing an id that was never added does nothing.
  q.unlisten("e", 1);
  EXPECT_TRUE(q.listens("e"));
  q.unlisten("e", 2);
  EXPECT_FALSE(q.listens("e"));
  q.unlisten("never", 3);

  q.listen("e", 5);
  q.page_started();  // a reload: not ready, no listeners
  EXPECT_FALSE(q.ready());
  EXPECT_FALSE(q.listens("e"));
  // The old page's listeners are gone, but the event is queued and not dropped, because the window
  // is waiting for its new page. The listener added next receives it when the page is ready.
  EXPECT_FALSE(q.deliver("e", "1"));
  q.listen("e", 1);
  EXPECT_EQ(q.mark_ready().size(), 1u);
}

TEST(EventQueue, AWindowThatNeverBecomesReadyKeepsOnlyTheNewestEvents) {
  EventQueue q;
  for (std::size_t i = 0; i < QUEUE_LIMIT + 10; ++i) (void)q.deliver("v", std::to_string(i));
  EXPECT_EQ(q.queued(), QUEUE_LIMIT);
  // The limit is exceeded by 10, so the oldest events, 0 to 9, are discarded and counted. The
  // first one delivered is therefore number 10.
  EXPECT_EQ(q.dropped(), 10u);
  q.listen("v", 1);
  auto flushed = q.mark_ready();
  ASSERT_EQ(flushed.size(), QUEUE_LIMIT);
  EXPECT_EQ(flushed.front(), dispatch_script("v", "10"));
}

TEST(EventQueue, AWindowWithoutAPageDropsEventsUntilItsPageStarts) {
  EventQueue q;
  // With no page coming soon, queued events would be stale by the time the window is shown, so
  // they are thrown away at once.
  q.no_page();  // a window whose page loads on its first show
  EXPECT_FALSE(q.deliver("interview-status", "\"listening\""));
  EXPECT_EQ(q.queued(), 0u);
  q.page_started();  // shown: from now on events wait for the page
  EXPECT_FALSE(q.deliver("meeting-copilot-init", "{}"));
  q.listen("interview-status", 1);
  q.listen("meeting-copilot-init", 2);
  // Both events have a listener by now, yet the status sent before the page started is absent,
  // because it was never stored.
  EXPECT_EQ(q.mark_ready(), (std::vector<std::string>{dispatch_script("meeting-copilot-init", "{}")}));
}

// The events table as start-up hands it to the shell.
std::vector<std::string_view> table_windows(std::string_view event) {
  const events::Event* e = events::find(event);
  // An unknown event and one listed without windows both give an empty list, and routing treats
  // that as no restriction.
  return e ? e->windows : std::vector<std::string_view>{};
}

TEST(EventRouting, OnlyTheSignInFailuresAreMainOnly) {
  const std::vector<std::string> open = {"copilot", "main", "oauth_hint", "overlay"};
  for (auto e : {"oauth-error", "oauth-timeout", "oauth-cancelled"}) {
    SCOPED_TRACE(e);
    EXPECT_EQ(broadcast_targets(e, table_windows, open), std::vector<std::string>{"main"});
    // without a main window they reach nobody
    EXPECT_TRUE(broadcast_targets(e, table_windows, std::vector<std::string>{"overlay"}).empty());
  }
  // known events without windows, an event the table does not know (a page may send any), and a shell
  // that was given no table: every open window, in order
  for (auto e : {"oauth-callback", "tray-navigate", "oauth-errors", "some-page-event"}) {
    // "oauth-errors" is one letter longer than a restricted name, so a lookup by prefix would
    // wrongly send it to main alone.
    SCOPED_TRACE(e);
    EXPECT_EQ(broadcast_targets(e, table_windows, open), open);
  }
  // An empty function must be recognised before it is called, since calling an empty std::function
  // throws. Even a normally restricted event then goes to every open window.
  EXPECT_EQ(broadcast_targets("oauth-error", EventWindows{}, open), open);
}

TEST(EventRouting, TheTableNamesEachEventOnceAndOnlyWindowsOfTheProgram) {
  std::set<std::string_view> names;
  for (const auto& e : events::table()) {
    SCOPED_TRACE(e.name);
    EXPECT_TRUE(names.insert(e.name).second) << "listed twice";
    // Comparing addresses shows that find returns the table's own entry. The loop has to take e by
    // reference, because a copy would have a different address.
    EXPECT_EQ(events::find(e.name), &e);
    for (auto w : e.windows) EXPECT_TRUE(w == "main" || w == "overlay" || w == "copilot" || w == "oauth_hint");
  }
  // A misspelt or removed name would still be sent to every window and go unnoticed, so a sample
  // of names is checked directly.
  for (auto e : {"recording-started", "overlay-volume", "capture-error", "updater-download-progress",
                 "copilot-mode-sync", "interview-session-expired", "theme-changed", "oauth-callback"})
    EXPECT_NE(events::find(e), nullptr) << e;
  EXPECT_EQ(events::find("no-such-event"), nullptr);
}

}  // namespace
