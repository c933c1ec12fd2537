// The real GTK shell and WebKit under a private X server: a command answered long after its message, with
// the page silent meanwhile, as a meeting's processing answers "Stop recording" a minute later. WebKit lets
// go of the script context its messages' values live in after 10 s without a message; an answer built in
// that context afterwards corrupted WebKit's heap and ended the program.
//
// The page (served from a table of its own) posts "hold", waits for its answer in silence, posts "got" with
// it (and how it came) and 200 more messages, waits again past WebKit's idle time, posts "again" and hands that answer back in
// "done".

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "core/app_manifest.hpp"
#include "shell/assets.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/shell.hpp"
#include "support/x_server.hpp"

namespace {

using namespace std::chrono_literals;
using command_types::json;

// Longer than WebKit's 10 s of idle time, so its context has gone when the answer is made.
constexpr auto kHeld = 13s;

std::string brotli(std::string_view text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

constexpr std::string_view kPage = R"(<!doctype html><html><head><title>Zandorvine</title>
<script src="/reply.js"></script></head><body><p>reply test</p></body></html>)";

// Silence between the messages: no message while an answer is held, none for 12 s after it came. The page
// takes an answer as the application's pages do: the reply itself, or the marker and then the script.
constexpr std::string_view kScript = R"(
const waiting = new Map(), early = new Map();
window.__zdv = {settle(id, ok, value) {
  const w = waiting.get(id);
  if (w) { waiting.delete(id); w({ok, value}); } else early.set(id, {ok, value});
}};
const ipc = async (cmd, args) => {
  const first = await window.webkit.messageHandlers.ipc.postMessage({cmd, args: args || {}});
  const id = first && typeof first === 'object' && Object.keys(first).length === 1 ? first.__zdv_later : undefined;
  if (typeof id !== 'number') return {via: 'reply', value: first};
  const o = early.get(id) || await new Promise((r) => waiting.set(id, r));
  early.delete(id);
  if (!o.ok) throw o.value;
  return {via: 'script', value: o.value};
};
ipc('__zdv_ready').then(() => ipc('hold')).then(async (held) => {
  await ipc('got', held);
  // a page at work afterwards: messages, and with them values made and freed by the engine
  for (let i = 0; i < 200; i++) await ipc('more', {i, text: 'x'.repeat(i * 10), list: [i, {i}]});
  await new Promise((r) => setTimeout(r, 12000));
  const again = await ipc('again');
  await ipc('done', again);
}, (e) => ipc('done', {error: String(e)}));
)";

const json kHeldAnswer = {{"meeting", "m-1"}, {"title", "Weekly planning \u00e9"}, {"segments", {1, 2, 3}}};

TEST(GtkShellReply, AnAnswerHeldPastWebKitsIdleTimeReachesThePageAndTheProgramLivesOn) {
  auto x = testing_support::XServer::start({.window_manager = true});
  if (!x) GTEST_SKIP() << x.error();
  ::setenv("NO_AT_BRIDGE", "1", 1);

  static const std::string page = brotli(kPage), script = brotli(kScript);
  static const shell::assets::Asset table[] = {{"/index.html", page}, {"/reply.js", script}};
  static const shell::assets::EmbeddedData data{.assets = table};
  shell::assets::install_embedded(data);

  shell::GtkShell::prepare_process();
  int argc = 1;
  char name[] = "gtk_reply_test";
  char* args[] = {name, nullptr};
  char** argv = args;
  ASSERT_TRUE(shell::GtkShell::init_toolkit(argc, argv));
  const auto& manifest = app_manifest::manifest();

  std::mutex mu;
  std::optional<json> got, done;
  std::jthread holder;  // answers "hold" from a worker, as a long command does
  shell::GtkShell* self = nullptr;
  shell::GtkShell gtk(manifest,
                      {.dispatch =
                           [&](std::string_view cmd, json a, command_types::Caller, command_types::Reply reply) {
                             if (cmd == "hold") {
                               holder = std::jthread([reply = std::move(reply)](std::stop_token stop) {
                                 std::mutex m;
                                 std::condition_variable_any cv;
                                 std::unique_lock lock(m);
                                 cv.wait_for(lock, stop, kHeld, [] { return false; });
                                 reply(kHeldAnswer);
                               });
                               return;
                             }
                             if (cmd == "got") {
                               std::lock_guard lock(mu);
                               got = a;
                             } else if (cmd == "done") {
                               {
                                 std::lock_guard lock(mu);
                                 done = a;
                               }
                               self->exit(0);
                             }
                             if (cmd == "more") return reply(a);
                             reply(cmd == "again" ? json{{"again", true}} : json(nullptr));
                           },
                       .event_windows = {}});
  self = &gtk;
  ASSERT_TRUE(gtk.create_main_window());
  // bounded: a page that never finishes ends the loop with a failure
  std::jthread limit([&gtk](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, stop, 120s, [] { return false; });
    if (!stop.stop_requested()) gtk.post_main([&gtk] { gtk.exit(3); });
  });
  const int code = gtk.run();
  limit.request_stop();
  holder = {};

  std::lock_guard lock(mu);
  EXPECT_EQ(code, 0) << "the page did not finish within the limit";
  ASSERT_TRUE(got);
  // compared as plain JSON: the page's engine keeps a record's key order, the comparison need not
  EXPECT_EQ(nlohmann::json::parse(got->value("value", json()).dump()), nlohmann::json::parse(kHeldAnswer.dump()));
  // answered from a worker, after the handler: by script, never a value made later in a script context
  EXPECT_EQ(got->value("via", ""), "script");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->value("value", json()), (json{{"again", true}}));
}

}  // namespace
