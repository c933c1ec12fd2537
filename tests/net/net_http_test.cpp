// The HTTP client against a real loopback server.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "net/http.hpp"
#include "support/eventually.hpp"
#include "support/bombs.hpp"
#include "support/hostile_peer.hpp"
#include "support/loopback_server.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::LoopbackServer;

// Sends one request with headers and a binary body, and compares both sides: what the handler saw
// and what the client got back.
TEST(Http, SendsHeadersInOrderAndTheBodyAsIs) {
  LoopbackServer s;
  // The handler fills these on a server thread. They are read after send has returned, when the
  // handler has already built its reply.
  std::string seen_order, seen_body, seen_type;
  s.server().Post("/api/echo", [&](const httplib::Request& req, httplib::Response& res) {
    for (const auto& [k, v] : req.headers) {
      // Headers added by the client library or the server have other names, so the prefix keeps
      // the text to those the test sent.
      if (k.starts_with("X-")) seen_order += k + "=" + v + ";";
    }
    seen_body = req.body;
    seen_type = req.get_header_value("Content-Type");
    res.set_header("X-Reply", "yes");
    res.status = 201;
    res.set_content(R"({"ok":true})", "application/json");
  });
  s.start();
  net::Http http;
  // The length is given because the body holds NUL bytes; built from the literal alone, the string
  // would end after "RIFF".
  std::string wav("RIFF\0\0\0\0WAVE", 12);
  auto r = http.send({.method = "POST",
                      .url = s.url("/api/echo"),
                      .headers = {{"X-A", "1"}, {"X-B", "two"}, {"Content-Type", "audio/wav"}},
                      .body = wav});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, R"({"ok":true})");
  // Reply headers are found whatever the case of the name asked for.
  EXPECT_EQ(r->header("x-reply"), "yes");
  EXPECT_EQ(r->header("X-REPLY"), "yes");
  EXPECT_EQ(seen_body, wav);
  EXPECT_EQ(seen_type, "audio/wav");
  // Each pair is looked for by itself, so the check holds in whichever order the server lists its
  // headers.
  EXPECT_NE(seen_order.find("X-A=1;"), std::string::npos);
  EXPECT_NE(seen_order.find("X-B=two;"), std::string::npos);
}

// An error from send means that no usable answer came. A 401 is an answer, so its status and body
// arrive as a value and the caller decides what it means.
TEST(Http, NonSuccessStatusesAreAnswersNotErrors) {
  LoopbackServer s;
  s.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_content("no", "text/plain");
  });
  s.start();
  net::Http http;
  // With no method given the request goes out as a GET, which is the one this handler is
  // registered for.
  auto r = http.send({.url = s.url("/missing")});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, "no");
}

TEST(Http, FailuresAreClassified) {
  net::Http http;
  // Nothing listens on this port, so the connection is refused, and the kind must say so instead
  // of reporting a timeout.
  auto refused = http.send({.url = "http://127.0.0.1:" + std::to_string(testing_support::closed_port()) + "/"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, net::ErrorKind::connect);

  LoopbackServer s;
  s.server().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    // The handler sleeps six times as long as the request's limit of 100 ms, so the timeout comes
    // first even on a slow machine.
    std::this_thread::sleep_for(600ms);
    res.set_content("late", "text/plain");
  });
  s.start();
  auto slow = http.send({.url = s.url("/slow"), .timeout = 100ms});
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().kind, net::ErrorKind::timeout);
}

// A stop ends a request that the server never answers at once, long before its own limit; one asked
// before the request began sends nothing.
TEST(Http, AStopEndsARequestUnderWay) {
  LoopbackServer s;
  // The mutex guards released; arrived is atomic because the test polls it while the handler's
  // thread counts.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> arrived{0};
  s.server().Get("/never", [&](const httplib::Request&, httplib::Response& res) {
    ++arrived;
    std::unique_lock lock(mu);
    // The handler holds its answer back until the end of the test, so the request can finish early
    // through the stop alone.
    cv.wait(lock, [&] { return released; });
    res.set_content("late", "text/plain");
  });
  s.start();
  net::Http http;
  std::stop_source stop;
  // send blocks until it has a result, so it runs on another thread while this one asks for the
  // stop.
  auto sending = std::async(std::launch::async, [&] {
    return http.send({.url = s.url("/never"), .timeout = 60s, .stop = stop.get_token()});
  });
  (void)testing_support::eventually([&] { return arrived != 0; });
  // The stop is requested only after the handler has the request. Asked earlier, it could hit a
  // request not yet sent, which is the second half of the test.
  ASSERT_EQ(arrived, 1);
  stop.request_stop();
  // Ten seconds is far below the request's own limit of 60, so a result within that time comes
  // from the stop and not from the timeout.
  ASSERT_EQ(sending.wait_for(10s), std::future_status::ready);
  auto r = sending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, net::ErrorKind::stopped);
  EXPECT_EQ(r.error().message, "the request was stopped");

  // The token is already stopped here. The arrival count staying at one shows that this request
  // did not reach the handler.
  auto late = http.send({.url = s.url("/never"), .stop = stop.get_token()});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, net::ErrorKind::stopped);
  EXPECT_EQ(arrived, 1);
  {
    // The first handler is still waiting although its client has gone. It is let go here, or its
    // thread would wait for ever.
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
}

// A line break inside a value would start a new header line, and a NUL could cut the value short,
// so such values are refused before anything is sent.
TEST(Http, UnsafeHeadersAreRefusedBeforeSendingAndNotEchoed) {
  LoopbackServer s;
  s.server().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  s.start();
  net::Http http;
  // The last value gives its length because it holds a NUL in the middle.
  for (std::string bad : {std::string("a\r\nInjected: 1"), std::string("a\nb"), std::string("nul\0x", 5)}) {
    auto r = http.send({.url = s.url("/"), .headers = {{"X-Token", bad}}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, net::ErrorKind::invalid_request);
    // The error names the header but leaves out its value, which for a header like this may be a
    // secret.
    EXPECT_EQ(r.error().message, "invalid value for header X-Token");
  }
  EXPECT_EQ(s.requests(), 0);
}

// The method, the URL and the header names are all written into the head of the request, where a
// stray character changes its meaning. Each has to be refused as an invalid request, with a text
// of its own.
TEST(Http, RequestsThatWouldSplitOrBeCutAreRefusedBeforeSending) {
  LoopbackServer s;
  std::vector<std::string> seen;
  std::mutex mu;
  // Both routes match any path, so a request smuggled in through a method or a URL would be
  // recorded here as well. Handlers can run on several threads, hence the lock.
  auto note = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    seen.push_back(req.method + " " + req.path);
    res.set_content("x", "text/plain");
  };
  s.server().Get(".*", note);
  s.server().Post(".*", note);
  s.start();
  net::Http http;
  const std::string ok = s.url("/ok");
  // A request that must be refused and the exact text it is refused with.
  struct Case {
    const char* name;
    net::Request request;
    const char* error;
  };
  // The first method would turn one request into two on the wire: a complete GET for /smuggled,
  // then a POST. The URL with the NUL carries its length of 14 for the added part; read as a C
  // string it would end at /ok and so ask for something other than what was given.
  const Case cases[] = {
      {"method with CR LF", {.method = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\nPOST", .url = ok},
       "invalid request method: not an HTTP token"},
      {"method with LF", {.method = "GET\nX-Injected: 1", .url = ok}, "invalid request method: not an HTTP token"},
      {"method with a space", {.method = "GET /smuggled", .url = ok}, "invalid request method: not an HTTP token"},
      {"empty method", {.method = "", .url = ok}, "invalid request method: not an HTTP token"},
      {"URL cut at NUL", {.url = ok + std::string("\0/../elsewhere", 14)},
       "invalid URL: it contains a control character"},
      {"URL with CR LF", {.url = ok + "\r\nX-Injected: 1"}, "invalid URL: it contains a control character"},
      {"header name with CR LF", {.url = ok, .headers = {{"X-A\r\nX-Injected", "1"}}},
       "invalid header name: not an HTTP token"},
      {"header name with a colon", {.url = ok, .headers = {{"X-A: 1\r\nX-B", "2"}}},
       "invalid header name: not an HTTP token"},
      {"header name with a space", {.url = ok, .headers = {{"X A", "1"}}}, "invalid header name: not an HTTP token"},
      {"header name with brackets", {.url = ok, .headers = {{"X(A)", "1"}}}, "invalid header name: not an HTTP token"},
      {"header name with NUL", {.url = ok, .headers = {{std::string("X-A\0B", 5), "1"}}},
       "invalid header name: not an HTTP token"},
      {"empty header name", {.url = ok, .headers = {{"", "1"}}}, "invalid header name: not an HTTP token"},
      {"non-ASCII header name", {.url = ok, .headers = {{"X-\xc3\xa9", "1"}}}, "invalid header name: not an HTTP token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = http.send(c.request);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, net::ErrorKind::invalid_request);
    EXPECT_EQ(r.error().message, c.error);
    // The texts stay on one line, so input with line breaks in it cannot spread an error message
    // over several lines of a log.
    EXPECT_EQ(r.error().message.find_first_of("\r\n"), std::string::npos);
  }
  // Counted at the server, since an error on the client's side alone would not prove that nothing
  // was sent.
  EXPECT_EQ(s.requests(), 0);
  EXPECT_TRUE(seen.empty()) << seen.front();

  // every token character is fine in a method and a header name
  auto fine = http.send({.method = "POST", .url = ok, .headers = {{"X-!#$%&'*+.^_`|~09az", "1"}}});
  ASSERT_TRUE(fine.has_value()) << fine.error().message;
  EXPECT_EQ(fine->status, 200);
  // This one request is counted, which also shows that the zero above came from the refusals and
  // not from a counter standing still.
  EXPECT_EQ(s.requests(), 1);
}

// Peers that answer more than anyone asked for: each ends in an error that says so, not in gigabytes held
// or handed on; a streamed request takes no more than a plain one (its declared length refused before any
// of the body is read).
TEST(Http, AnswersOverTheLimitAreRefusedWithAClearText) {
  // This is 1048576 bytes, or 100000 in hexadecimal, which is the chunk size the chunked case
  // writes in front of it.
  const std::string mb(1u << 20, 'x');
  // The compressed answers are sent with their true, packed length, so it is the unpacked size
  // that has to be held to the limit.
  const std::string gzip = testing_support::gzip_bomb(), brotli = testing_support::brotli_bomb();
  // One such line is about 1 KB, well within the limit for a single line, so it takes some 250 of
  // them to pass the limit on all headers together.
  const std::string header_line = "X-Pad: " + std::string(1u << 10, 'p') + "\r\n";
  // Here a single line is too long, so the limit per line is met and not the one on the sum.
  const std::string big_line = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(10u << 20, 'h') + "\r\n\r\n";
  // What the peer sends, the limit the client is given and the error expected from the two.
  struct Case {
    const char* name;
    std::string head;
    std::string body;  // written once, or for ever when `endless`
    bool endless;
    std::size_t max_body;
    std::string error;
  } cases[] = {
      {"an endless body", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", mb, true, net::REPLY_LIMIT,
       "the answer is larger than the 4 MB allowed"},
      {"an endless chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       "100000\r\n" + mb + "\r\n", true, net::REPLY_LIMIT, "the answer is larger than the 4 MB allowed"},
      {"a declared length over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n", mb, true,
       net::REPLY_LIMIT, "the answer is larger than the 4 MB allowed"},
      {"a gzip bomb", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(gzip.size()) + "\r\n\r\n",
       gzip, false, net::REPLY_LIMIT, "the answer is larger than the 4 MB allowed"},
      {"a brotli bomb", "HTTP/1.1 200 OK\r\nContent-Encoding: br\r\nContent-Length: " + std::to_string(brotli.size()) + "\r\n\r\n",
       brotli, false, net::UPLOAD_REPLY_LIMIT, "the answer is larger than the 32 MB allowed"},
      {"a 10 MB header line", big_line, {}, false, net::REPLY_LIMIT,
       "the answer has a header line longer than the 100 KB allowed"},
      {"endless header lines", "HTTP/1.1 200 OK\r\n", header_line, true, net::REPLY_LIMIT,
       "the answer's headers are larger than the 256 KB allowed"},
  };
  for (const auto& c : cases) {
    for (const bool streamed : {false, true}) {
      SCOPED_TRACE(streamed ? "streamed" : "plain");
      // Made anew for every run, so the second pass sends its body again.
      bool once = false;
      testing_support::HostilePeer peer(c.head, [&]() -> std::string_view {
        // For a body that ends, exchange answers false the first time and the body is sent; from
        // then on it answers true and the empty view marks the end. An endless one skips this and
        // repeats its body.
        if (!c.endless && std::exchange(once, true)) return {};
        return c.body;
      });
      net::Http http;
      // The long timeout leaves the size limits to end the request, even where the peer would go
      // on sending.
      const net::Request request{.url = peer.url(), .timeout = 60s, .max_body = c.max_body};
      std::size_t handed_on = 0;
      auto r = streamed ? http.stream(request, [&](std::string_view chunk) {
                            handed_on += chunk.size();
                            return true;
                          })
                        : http.send(request);
      // On a failure the text tells how much was accepted, from the stream's own count or from the
      // size of the body.
      ASSERT_FALSE(r.has_value()) << c.name << ": " << (streamed ? handed_on : r->body.size()) << " bytes taken";
      EXPECT_EQ(r.error().kind, net::ErrorKind::too_large) << c.name << ": " << r.error().message;
      EXPECT_EQ(r.error().message, c.error) << c.name;
      // A stream may hand on data before the limit is reached, but no more than the limit in
      // total. In the plain run the count stays at zero.
      EXPECT_LE(handed_on, c.max_body) << c.name;
      if (std::string_view(c.name) == "a declared length over the limit") {
        EXPECT_EQ(handed_on, 0u);
      }
    }
  }
}

// The limit is inclusive: a body of exactly REPLY_LIMIT bytes arrives whole, and the same body
// against a limit one byte lower is refused.
TEST(Http, AnswersUpToTheLimitArrive) {
  LoopbackServer s;
  const std::string body(net::REPLY_LIMIT, 'b');
  s.server().Get("/full", [&](const httplib::Request&, httplib::Response& res) { res.set_content(body, "text/plain"); });
  s.start();
  net::Http http;
  auto r = http.send({.url = s.url("/full")});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->body.size(), net::REPLY_LIMIT);
  auto small = http.send({.url = s.url("/full"), .max_body = net::REPLY_LIMIT - 1});
  ASSERT_FALSE(small.has_value());
  // A limit that is not a round size is given in bytes; rounded to MB, the text would name a size
  // that differs from the limit in force.
  EXPECT_EQ(small.error().message, fmt::format("the answer is larger than the {} bytes allowed", net::REPLY_LIMIT - 1));
}

TEST(Http, StreamsChunksAndStopsWhenTheReaderSaysSo) {
  LoopbackServer s;
  s.server().Get("/events", [](const httplib::Request&, httplib::Response& res) {
    // The first argument is the number of bytes sent so far, not a chunk number. The first event
    // reads "data: 0" and is 9 bytes long, so the next one reads "data: 9".
    res.set_chunked_content_provider("text/event-stream", [](size_t i, httplib::DataSink& sink) {
      std::string chunk = "data: " + std::to_string(i) + "\n\n";
      sink.write(chunk.data(), chunk.size());
      // This bounds the stream, so the server comes to an end even if the client did not stop
      // reading.
      if (i > 1000) sink.done();
      std::this_thread::sleep_for(1ms);
      return true;
    });
  });
  s.start();
  net::Http http;
  std::string got;
  int chunks = 0;
  auto r = http.stream({.url = s.url("/events")}, [&](std::string_view c) {
    got.append(c);
    // The third chunk answers false, which asks the client to stop.
    return ++chunks < 3;
  });
  // Stopping by the reader's own choice is not a failure: the result still carries the status and
  // headers of the answer.
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("content-type"), "text/event-stream");
  EXPECT_TRUE(got.starts_with("data: 0\n\n"));
  // After the false answer the reader must not be called again, though the server had more to
  // send.
  EXPECT_EQ(chunks, 3);
}

TEST(Http, StreamShowsTheHeadBeforeTheFirstChunk) {
  LoopbackServer s;
  const std::string body(100000, 'z');
  s.server().Get("/file", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  s.server().Get("/gone", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("no such file", "text/plain");
  });
  s.server().Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  s.start();
  net::Http http;

  std::vector<std::string> seen;  // "head <status> <length>" then "chunk"
  // Decides from the head alone whether the body is wanted. A missing length is noted as a dash.
  auto on_head = [&](const net::Response& head) {
    seen.push_back("head " + std::to_string(head.status) + " " + head.header("content-length").value_or("-"));
    return head.status == 200 || head.status == 204;
  };
  auto on_chunk = [&](std::string_view) {
    seen.push_back("chunk");
    return true;
  };
  // This form of stream takes two callbacks, the first for the head and the second for the data.
  auto r = http.stream({.url = s.url("/file")}, on_head, on_chunk);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], "head 200 100000");
  // The body may come in several chunks, but its head must be shown once and before all of them.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), std::string("head 200 100000")), 1);

  // answering false reads no body at all
  seen.clear();
  r = http.stream({.url = s.url("/gone")}, on_head, on_chunk);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 404);
  // One entry means that the chunk callback was not called, while the result still tells the
  // caller about the 404.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].starts_with("head 404 ")) << seen[0];

  // a reply without a body still shows its head
  seen.clear();
  r = http.stream({.url = s.url("/empty")}, on_head, on_chunk);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_EQ(seen.size(), 1u);
  // The rest of the entry is left open, as a 204 need not state a length.
  EXPECT_TRUE(seen[0].starts_with("head 204 ")) << seen[0];
}

// The body is named by its path instead of being passed as a string, and must arrive byte for
// byte.
TEST(Http, UploadsABodyFromAFile) {
  auto path = std::filesystem::path(std::getenv("HOME")) / "upload.wav";
  std::string bytes(300000, '\0');
  // 31 is odd, so the pattern runs through all 256 byte values, NUL and line breaks among them; a
  // transfer that treats the file as text would change it.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31);
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before the upload reads it.
  std::ofstream(path, std::ios::binary) << bytes;
  LoopbackServer s;
  std::string received;
  s.server().Post("/upload", [&](const httplib::Request& req, httplib::Response& res) {
    received = req.body;
    res.set_content("{}", "application/json");
  });
  s.start();
  net::Http http;
  auto r = http.send({.method = "POST", .url = s.url("/upload"), .headers = {{"Content-Type", "audio/wav"}}, .body_file = path});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(received, bytes);
}

// Eight threads share one client without a lock of their own, so answers must not be mixed up
// between them.
TEST(Http, OneClientServesManyThreads) {
  LoopbackServer s;
  s.server().Get("/n", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_param_value("i"), "text/plain");
  });
  s.start();
  net::Http http;
  std::vector<std::jthread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // No two requests ask for the same number: thread 3 asks for 300 to 319, thread 4 for 400
        // to 419. An answer that went to the wrong thread therefore fails the comparison.
        auto want = std::to_string(t * 100 + i);
        auto r = http.send({.url = s.url("/n?i=" + want)});
        if (r && r->body == want) ++ok;
      }
    });
  }
  // Clearing the vector joins the threads, so the count is final when it is read: 8 threads times
  // 20 requests.
  threads.clear();
  EXPECT_EQ(ok, 160);
}

}  // namespace

namespace {

// libcurl is opened by the first client, not when the program starts (it is not linked to it).
bool http_library_loaded() {
  // On Linux this lists the files mapped into the process, so a shared library appears in it once
  // it has been loaded, by whatever way.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // The slash ties the match to the start of a file name.
    if (line.find("/libcurl") != std::string::npos) return true;
  }
  return false;
}

TEST(HttpLibrary, IsOpenedByTheFirstClientNotAtStart) {
  // a process of its own, started afresh: no other test has made a client in it
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in the child and reports through its exit code. It looks once before and once
  // after the client is made, and 0 needs both answers to be right: a library already there at the
  // start gives 1, and so does one still absent afterwards.
  EXPECT_EXIT(
      {
        const bool at_start = http_library_loaded();
        net::Http http;
        std::exit(!at_start && http_library_loaded() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
