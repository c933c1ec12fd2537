#include "google/oauth_loopback.hpp"

#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "google/calendar_oauth.hpp"
#include "core/crypto.hpp"
#include "core/debug_log.hpp"
#include "core/events.hpp"
#include "net/loopback.hpp"
#include "google/oauth_page.hpp"
#include "shell/shell.hpp"
#include "core/text.hpp"
#include "core/timing.hpp"

namespace oauth_loopback {
namespace {

using debug_log::log;

// The page reads the query in the browser and posts the result back to the catcher, with the token the
// catcher put in the page (a foreign page cannot read it). Texts go in as text, never as markup.
constexpr std::string_view LANDING_SCRIPT = R"js((function () {
  var TOKEN = "{{CATCHER_TOKEN}}";
  var q = new URLSearchParams(window.location.search);
  var STATE = q.get("catcher") || "";
  var code = q.get("code");
  var error = q.get("error_description") || q.get("error") || "";
  function set(id, text) { document.getElementById(id).textContent = text; }
  function fail(reason) {
    set("tag", "Sign-in needs attention");
    document.getElementById("tag").style.color = "var(--danger)";
    set("title", "Sign-in failed");
    set("msg", reason || "Please return to Zandorvine and try again.");
  }
  function post(path, body) {
    return fetch(path, {
      method: "POST",
      headers: { "Content-Type": "text/plain;charset=UTF-8", "X-Zandorvine-Catcher": TOKEN, "X-Zandorvine-State": STATE },
      body: body
    });
  }
  if (error || !code) {
    fail(error || "No authorization code received.");
    post("/error", q.get("error") || "missing_code").catch(function () {});
    return;
  }
  post("/code", code).then(function (r) {
    if (!r.ok) { fail("server rejected code"); return; }
    set("tag", "Google sign-in");
    set("title", "Return to Zandorvine");
    set("msg", "You can close this tab and return to Zandorvine.");
  }).catch(function (e) { fail(e && e.message ? e.message : String(e)); });
})();)js";

// One server of the catcher and the thread that waits for its end.
class Catcher {
 public:
  Catcher(std::unique_ptr<net::LoopbackServer> server, std::string token, std::string state)
      : server_(std::move(server)), token_(std::move(token)), state_(std::move(state)), origin_(server_->origin()) {
    routes();
  }
  ~Catcher() {
    stop_waiting();
    if (watch_.joinable()) watch_.join();
    server_->stop();
  }

  int port() const { return server_->port(); }

  void run() {
    server_->start();
    watch_ = std::thread([this] { watch(); });
  }

  // Ends the wait (a cancel, or a newer start): a delivery that comes later finds it taken.
  void stop_waiting() {
    {
      std::lock_guard lock(mu_);
      taken_ = true;
    }
    stop_.request_stop();
  }

 private:
  // Takes the one delivery; false when it was taken already (delivered, cancelled or timed out).
  bool take() {
    std::lock_guard lock(mu_);
    if (taken_) return false;
    taken_ = true;
    return true;
  }

  // Our landing page, opened by the hosted service's redirect: only that address carries the state, so a
  // page that frames or opens /cb itself cannot deliver through our script.
  bool from_page(const net::LoopbackRequest& req) const {
    return req.header("Origin") == origin_ && req.header(TOKEN_HEADER) == token_ && req.header(STATE_HEADER) == state_;
  }
  // Before the body is read: a stranger's request costs its head only.
  bool check_sender(const net::LoopbackRequest& req, net::LoopbackResponse& res) const {
    if (from_page(req)) return true;
    plain(res, 403, "forbidden");
    return false;
  }

  static void plain(net::LoopbackResponse& res, int status, std::string_view body) {
    res.status = status;
    res.set_content(std::string(body), "text/plain; charset=utf-8");
  }

  void routes() {
    server_->route("GET", "/cb", [this](const net::LoopbackRequest&, net::LoopbackResponse& res) {
      res.set_header("Cache-Control", "no-store");
      res.set_header("Referrer-Policy", "no-referrer");  // the address carries the code
      res.set_header("Content-Security-Policy", "frame-ancestors 'none'");  // no other page frames it
      res.set_content(oauth_page::render(PAGE_TITLE, PAGE_TAG, PAGE_MESSAGE, landing_script(token_)),
                      "text/html; charset=utf-8");
    });
    auto check = [this](const net::LoopbackRequest& req, net::LoopbackResponse& res) { return check_sender(req, res); };
    server_->route("POST", "/code", [this](const net::LoopbackRequest& req, net::LoopbackResponse& res) { receive_code(req, res); }, check);
    server_->route("POST", "/error", [this](const net::LoopbackRequest& req, net::LoopbackResponse& res) { receive_error(req, res); }, check);
  }

  void receive_code(const net::LoopbackRequest& req, net::LoopbackResponse& res) {
    if (!text::valid_utf8(req.body)) return plain(res, 400, "bad request");
    if (!from_page(req)) return plain(res, 403, "forbidden");
    const std::string code(text::trim(req.body));
    if (code.empty()) return plain(res, 400, "missing code");
    if (!take()) return plain(res, 409, "already delivered");
    if (shell::window("main")) {
      (void)shell::windows().unminimize_window("main");
      (void)shell::show_window("main");
      (void)shell::focus_window("main");
    }
    shell::emit(events::OAUTH_CALLBACK, {{"code", code}});
    log("[oauth-loopback] authorization code delivered to app");
    stop_.request_stop();
    plain(res, 200, "ok");
  }

  void receive_error(const net::LoopbackRequest& req, net::LoopbackResponse& res) {
    if (!text::valid_utf8(req.body)) return plain(res, 400, "bad request");
    if (!from_page(req)) return plain(res, 403, "forbidden");
    if (!take()) return plain(res, 409, "already delivered");
    // what the browser sent is neither passed on nor logged
    const std::string_view message = text::trim(req.body) == "access_denied" ? DECLINED : NOT_COMPLETED;
    shell::emit_to("main", events::OAUTH_ERROR, {{"message", message}});
    log("[oauth-loopback] browser reported an unsuccessful sign-in");
    stop_.request_stop();
    plain(res, 200, "ok");
  }

  // Waits for a delivery, a stop or the time limit, then stops the server (an answer being sent is
  // finished first).
  void watch() {
    const bool timed_out = timing::clock().sleep_for(WAIT_LIMIT, stop_.get_token());
    if (timed_out && take()) {
      log("[oauth-loopback] browser callback timed out");
      shell::emit_to("main", events::OAUTH_TIMEOUT, nullptr);
    }
    server_->stop();
    log(fmt::format("[oauth-loopback] server on port {} shut down", server_->port()));
  }

  std::unique_ptr<net::LoopbackServer> server_;
  const std::string token_;
  const std::string state_;
  const std::string origin_;
  std::mutex mu_;
  bool taken_ = false;
  std::stop_source stop_;
  std::thread watch_;  // joined by the destructor
};

// OauthState: the newest server, until the next start or a cancel takes it out.
std::mutex OAUTH_STATE_MU;
std::unique_ptr<Catcher> OAUTH_STATE;

}  // namespace

std::string landing_script(std::string_view token) {
  std::string script(LANDING_SCRIPT);
  constexpr std::string_view slot = "{{CATCHER_TOKEN}}";
  script.replace(script.find(slot), slot.size(), token);
  return script;
}

std::expected<LoopbackHandle, std::string> start_oauth_loopback() {
  std::unique_ptr<Catcher> previous;
  {
    std::lock_guard lock(OAUTH_STATE_MU);
    previous = std::move(OAUTH_STATE);
  }
  if (previous) previous->stop_waiting();
  previous.reset();  // joined here, outside the lock: its open answers finish first

  auto server = net::LoopbackServer::bind();
  if (!server) return std::unexpected(server.error());
  std::string token = crypto::random_base64url(24);
  std::string state = crypto::random_base64url(24);
  auto catcher = std::make_unique<Catcher>(std::move(*server), std::move(token), state);
  const auto port = static_cast<std::uint16_t>(catcher->port());
  catcher->run();
  {
    std::lock_guard lock(OAUTH_STATE_MU);
    // another start ran meanwhile: its server stops too
    previous = std::move(OAUTH_STATE);
    OAUTH_STATE = std::move(catcher);
  }
  if (previous) previous->stop_waiting();
  previous.reset();
  log(fmt::format("[oauth-loopback] listening on 127.0.0.1:{}", port));
  return LoopbackHandle{port, std::move(state)};
}

void cancel_oauth_loopback(std::string_view caller_label) {
  std::unique_ptr<Catcher> taken;
  {
    std::lock_guard lock(OAUTH_STATE_MU);
    taken = std::move(OAUTH_STATE);
    if (taken) {
      taken->stop_waiting();
      shell::emit_to("main", events::OAUTH_CANCELLED, nullptr);
      if (caller_label == "oauth_hint") log("[oauth-loopback] cancelled from sign-in helper");
    }
  }
  taken.reset();  // joined outside the lock
  // the helper window's Cancel also ends a calendar connection that waits for the browser
  calendar_oauth::cancel_waiting_connections();
}

}  // namespace oauth_loopback
