#include "support/hosted_auth_standin.hpp"

#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <stdexcept>

namespace testing_support {

using nlohmann::json;

namespace {

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("no random bytes");
  }
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string uuid() {
  std::string h = hex(random_bytes(16));
  h[12] = '4';
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

constexpr std::string_view B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string base64url(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += B64[v >> 18 & 63];
    out += B64[v >> 12 & 63];
    out += B64[v >> 6 & 63];
    out += B64[v & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += B64[v >> 18 & 63];
    out += B64[v >> 12 & 63];
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += B64[v >> 18 & 63];
    out += B64[v >> 12 & 63];
    out += B64[v >> 6 & 63];
  }
  return out;
}

std::optional<std::string> from_base64url(std::string_view in) {
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : in) {
    auto pos = B64.find(c);
    if (pos == std::string_view::npos) return std::nullopt;
    acc = acc << 6 | static_cast<unsigned>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  return out;
}

std::string hmac(const std::string& key, std::string_view data) {
  std::array<unsigned char, 32> mac{};
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac.data(), &len);
  return std::string(reinterpret_cast<const char*>(mac.data()), len);
}

long long now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string rfc3339_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

void send_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// The service's refusal shape: the client shows `msg` and branches on `error_code`.
void refuse(httplib::Response& res, int status, std::string_view code, std::string_view msg) {
  send_json(res, status, json{{"code", status}, {"error_code", code}, {"msg", msg}});
}

std::optional<json> body_of(const httplib::Request& req, httplib::Response& res) {
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    refuse(res, 400, "bad_json", "Could not parse request body as JSON");
    return std::nullopt;
  }
  return body;
}

std::string text(const json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool loopback_page(const std::string& origin) {
  for (std::string_view host : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
    if (!origin.starts_with(host)) continue;
    std::string_view rest = std::string_view(origin).substr(host.size());
    if (rest.empty()) return true;
    if (rest[0] != ':' || rest.size() == 1) return false;
    return std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  return false;
}

}  // namespace

HostedAuthStandIn::HostedAuthStandIn(HostedAuthOptions options)
    : options_(std::move(options)), key_(random_bytes(32)) {}

bool HostedAuthStandIn::origin_allowed(const std::string& origin) const {
  if (origin == "zandorvine://localhost" || loopback_page(origin)) return true;
  return std::find(options_.allowed_origins.begin(), options_.allowed_origins.end(), origin) !=
         options_.allowed_origins.end();
}

std::string HostedAuthStandIn::sign(const json& claims) const {
  std::string head = base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url(claims.dump());
  return head + "." + base64url(hmac(key_, head));
}

std::optional<json> HostedAuthStandIn::verify(const std::string& token) const {
  auto dot1 = token.find('.');
  auto dot2 = dot1 == std::string::npos ? std::string::npos : token.find('.', dot1 + 1);
  if (dot2 == std::string::npos) return std::nullopt;
  auto signature = from_base64url(std::string_view(token).substr(dot2 + 1));
  if (!signature || *signature != hmac(key_, std::string_view(token).substr(0, dot2))) return std::nullopt;
  auto payload = from_base64url(std::string_view(token).substr(dot1 + 1, dot2 - dot1 - 1));
  if (!payload) return std::nullopt;
  json claims = json::parse(*payload, nullptr, false);
  if (!claims.is_object() || !claims.contains("exp") || !claims["exp"].is_number()) return std::nullopt;
  if (claims["exp"].get<long long>() <= now_seconds()) return std::nullopt;
  std::lock_guard lock(mu_);
  auto sid = claims.value("session_id", std::string());
  if (!sessions_.contains(sid)) return std::nullopt;
  return claims;
}

std::optional<json> HostedAuthStandIn::bearer(const httplib::Request& req) const {
  std::string auth = req.get_header_value("Authorization");
  if (!auth.starts_with("Bearer ")) return std::nullopt;
  return verify(auth.substr(7));
}

json HostedAuthStandIn::user_json(const User& u) const {
  json j = {{"id", u.id},
            {"aud", "authenticated"},
            {"role", "authenticated"},
            {"email", u.email},
            {"created_at", u.created_at},
            {"updated_at", u.created_at},
            {"app_metadata", {{"provider", "email"}, {"providers", {"email"}}}},
            {"user_metadata", u.metadata},
            {"identities", json::array()}};
  if (u.confirmed_at) {
    j["email_confirmed_at"] = *u.confirmed_at;
    j["confirmed_at"] = *u.confirmed_at;
  }
  return j;
}

HostedAuthStandIn::User* HostedAuthStandIn::find_by_email(const std::string& email) {
  std::string want = lower(email);
  for (auto& [id, u] : users_) {
    if (u.email == want) return &u;
  }
  return nullptr;
}

HostedAuthStandIn::User* HostedAuthStandIn::find_by_id(const std::string& id) {
  auto it = users_.find(id);
  return it == users_.end() ? nullptr : &it->second;
}

json HostedAuthStandIn::new_session(const User& u, const std::string& session_id) {
  long long now = now_seconds();
  long long exp = now + options_.access_ttl_seconds;
  sessions_[session_id] = u.id;
  std::string refresh = base64url(random_bytes(18));
  refresh_[refresh] = Refresh{u.id, session_id, false};
  json claims = {{"iss", origin_ + "/auth/v1"}, {"sub", u.id},         {"aud", "authenticated"},
                 {"exp", exp},                  {"iat", now},          {"email", u.email},
                 {"role", "authenticated"},     {"session_id", session_id}, {"user_metadata", u.metadata}};
  return {{"access_token", sign(claims)}, {"token_type", "bearer"}, {"expires_in", options_.access_ttl_seconds},
          {"expires_at", exp},           {"refresh_token", refresh}, {"user", user_json(u)}};
}

void HostedAuthStandIn::send_mail(const std::string& to, const std::string& kind) {
  std::string token = hex(random_bytes(16));
  auto* u = find_by_email(to);
  if (!u) return;
  links_[token] = {u->id, kind};
  outbox_.push_back(Mail{u->email, kind, origin_ + "/auth/v1/verify?token=" + token + "&type=" + kind});
}

HostedAuthStandIn::User& HostedAuthStandIn::insert_user(const std::string& email, const std::string& password,
                                                        const std::string& full_name, bool confirmed) {
  User u{uuid(), lower(email), password, rfc3339_now(), std::nullopt, json::object()};
  if (confirmed) u.confirmed_at = u.created_at;
  if (!full_name.empty()) u.metadata["full_name"] = full_name;
  std::string id = u.id;
  return users_[id] = std::move(u);
}

json HostedAuthStandIn::add_user(const std::string& email, const std::string& password, const std::string& full_name,
                                 bool confirmed) {
  std::lock_guard lock(mu_);
  return user_json(insert_user(email, password, full_name, confirmed));
}

void HostedAuthStandIn::password_grant(const json& body, httplib::Response& res) {
  std::lock_guard lock(mu_);
  User* u = find_by_email(text(body, "email"));
  if (!u || text(body, "password").empty() || u->password != text(body, "password")) {
    return refuse(res, 400, "invalid_credentials", "Invalid login credentials");
  }
  if (!u->confirmed_at) return refuse(res, 400, "email_not_confirmed", "Email not confirmed");
  send_json(res, 200, new_session(*u, uuid()));
}

void HostedAuthStandIn::refresh_grant(const json& body, httplib::Response& res) {
  std::lock_guard lock(mu_);
  auto it = refresh_.find(text(body, "refresh_token"));
  if (it == refresh_.end() || !sessions_.contains(it->second.session_id)) {
    return refuse(res, 400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
  }
  if (it->second.spent) {
    // a spent token used again: someone else may hold it, so the whole session ends
    sessions_.erase(it->second.session_id);
    return refuse(res, 400, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
  }
  it->second.spent = true;
  User* u = find_by_id(it->second.user_id);
  if (!u) return refuse(res, 400, "user_not_found", "User from sub claim in JWT does not exist");
  send_json(res, 200, new_session(*u, it->second.session_id));
}

void HostedAuthStandIn::mount(httplib::Server& server, const std::string& origin) {
  origin_ = origin;

  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    std::string from = req.get_header_value("Origin");
    bool cors = !from.empty() && origin_allowed(from);
    if (cors) {
      res.set_header("Access-Control-Allow-Origin", from);
      res.set_header("Vary", "Origin");
      res.set_header("Access-Control-Expose-Headers", "Content-Range, X-Supabase-Api-Version");
    }
    if (req.method == "OPTIONS") {
      if (!cors) {
        res.status = 403;
        return httplib::Server::HandlerResponse::Handled;
      }
      std::string asked = req.get_header_value("Access-Control-Request-Headers");
      res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
      res.set_header("Access-Control-Allow-Headers",
                     asked.empty() ? "authorization, apikey, content-type, x-client-info" : asked);
      res.set_header("Access-Control-Max-Age", "600");
      res.status = 204;
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!req.path.starts_with("/_standin/")) {
      std::lock_guard lock(mu_);
      std::string line = req.method + " " + req.path;
      if (req.has_param("grant_type")) line += " grant_type=" + req.get_param_value("grant_type");
      if (req.has_param("scope")) line += " scope=" + req.get_param_value("scope");
      requests_.push_back(std::move(line));
    }
    bool keyed = (req.path.starts_with("/auth/v1/") && req.path != "/auth/v1/verify") || req.path.starts_with("/rest/v1/");
    if (keyed && !options_.public_key.empty() && req.get_header_value("apikey") != options_.public_key) {
      send_json(res, 401, json{{"message", "Invalid API key"}});
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // --- sign-in ---------------------------------------------------------------------------------------

  server.Post("/auth/v1/token", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = body_of(req, res);
    if (!body) return;
    std::string grant = req.get_param_value("grant_type");
    if (grant == "password") return password_grant(*body, res);
    if (grant == "refresh_token") return refresh_grant(*body, res);
    refuse(res, 400, "unsupported_grant_type", "unsupported_grant_type");
  });

  server.Get("/auth/v1/user", [this](const httplib::Request& req, httplib::Response& res) {
    auto claims = bearer(req);
    if (!claims) return refuse(res, 403, "bad_jwt", "invalid JWT: unable to parse or verify signature, token is expired");
    std::lock_guard lock(mu_);
    User* u = find_by_id(claims->value("sub", std::string()));
    if (!u) return refuse(res, 403, "user_not_found", "User from sub claim in JWT does not exist");
    send_json(res, 200, user_json(*u));
  });

  server.Post("/auth/v1/logout", [this](const httplib::Request& req, httplib::Response& res) {
    auto claims = bearer(req);
    if (!claims) return refuse(res, 401, "bad_jwt", "invalid JWT: unable to parse or verify signature, token is expired");
    std::string scope = req.has_param("scope") ? req.get_param_value("scope") : "global";
    std::string sid = claims->value("session_id", std::string());
    std::string uid = claims->value("sub", std::string());
    std::lock_guard lock(mu_);
    std::erase_if(sessions_, [&](const auto& s) {
      if (scope == "local") return s.first == sid;
      if (scope == "others") return s.second == uid && s.first != sid;
      return s.second == uid;
    });
    res.status = 204;
  });

  server.Post("/auth/v1/signup", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = body_of(req, res);
    if (!body) return;
    std::string email = text(*body, "email");
    std::string password = text(*body, "password");
    if (email.find('@') == std::string::npos || email.find('@') == 0 || email.ends_with('@')) {
      return refuse(res, 400, "validation_failed", "Unable to validate email address: invalid format");
    }
    if (password.size() < 6) {
      res.status = 422;
      res.set_content(json{{"code", 422},
                           {"error_code", "weak_password"},
                           {"msg", "Password should be at least 6 characters."},
                           {"weak_password", {{"reasons", {"length"}}}}}
                          .dump(),
                      "application/json");
      return;
    }
    std::lock_guard lock(mu_);
    if (find_by_email(email)) return refuse(res, 422, "user_already_exists", "User already registered");
    User* u = &insert_user(email, password, "", false);
    if (body->contains("data") && (*body)["data"].is_object()) u->metadata = (*body)["data"];
    send_mail(u->email, "signup");
    json answer = user_json(*u);
    answer["confirmation_sent_at"] = rfc3339_now();
    send_json(res, 200, answer);
  });

  server.Post("/auth/v1/resend", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = body_of(req, res);
    if (!body) return;
    if (text(*body, "type") != "signup") return refuse(res, 400, "validation_failed", "Unsupported type");
    std::lock_guard lock(mu_);
    if (User* u = find_by_email(text(*body, "email")); u && !u->confirmed_at) send_mail(u->email, "signup");
    send_json(res, 200, json::object());
  });

  server.Post("/auth/v1/recover", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = body_of(req, res);
    if (!body) return;
    std::lock_guard lock(mu_);
    if (find_by_email(text(*body, "email"))) send_mail(lower(text(*body, "email")), "recovery");
    send_json(res, 200, json::object());
  });

  server.Get("/auth/v1/verify", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    auto it = links_.find(req.get_param_value("token"));
    if (it == links_.end() || it->second.second != req.get_param_value("type")) {
      res.status = 403;
      res.set_content("<p>This link is invalid or has expired.</p>", "text/html");
      return;
    }
    if (User* u = find_by_id(it->second.first); u && it->second.second == "signup") u->confirmed_at = rfc3339_now();
    links_.erase(it);
    res.set_content("<p>Your address is confirmed. You can return to Zandorvine.</p>", "text/html");
  });

  // --- the hosted database ---------------------------------------------------------------------------

  server.Get(R"(/rest/v1/([A-Za-z0-9_]+))", [this](const httplib::Request& req, httplib::Response& res) {
    json rows = json::array();
    if (req.matches[1] == "accounts") {
      auto claims = bearer(req);
      std::string want = req.get_param_value("user_id");
      std::lock_guard lock(mu_);
      if (claims) {
        // only the caller's own row, and only when the filter names it
        std::string uid = claims->value("sub", std::string());
        auto it = accounts_.find(uid);
        if (it != accounts_.end() && (want.empty() || want == "eq." + uid)) rows.push_back(it->second);
      }
    }
    send_json(res, 200, rows);
  });

  server.Post(R"(/rest/v1/rpc/([A-Za-z0-9_]+))", [this](const httplib::Request& req, httplib::Response& res) {
    if (req.matches[1] != "ensure_account_row") {
      return send_json(res, 404, json{{"code", "PGRST202"}, {"message", "Could not find the function"}});
    }
    auto claims = bearer(req);
    if (!claims) return send_json(res, 401, json{{"code", "PGRST301"}, {"message", "JWT expired or invalid"}});
    std::string uid = claims->value("sub", std::string());
    std::lock_guard lock(mu_);
    if (!accounts_.contains(uid)) accounts_[uid] = json{{"user_id", uid}, {"custom_vocabulary", json::array()}};
    res.status = 204;
  });

  auto accept_write = [](const httplib::Request& req, httplib::Response& res) {
    res.status = req.method == "POST" ? 201 : 204;
  };
  server.Post(R"(/rest/v1/([A-Za-z0-9_]+))", accept_write);
  server.Patch(R"(/rest/v1/([A-Za-z0-9_]+))", accept_write);
  server.Delete(R"(/rest/v1/([A-Za-z0-9_]+))", accept_write);

  // --- test hooks ------------------------------------------------------------------------------------

  server.Post("/_standin/users", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = body_of(req, res);
    if (!body) return;
    std::string email = text(*body, "email");
    if (email.empty()) return refuse(res, 400, "validation_failed", "email missing");
    std::lock_guard lock(mu_);
    if (find_by_email(email)) return refuse(res, 422, "user_already_exists", "User already registered");
    send_json(res, 200,
              user_json(insert_user(email, text(*body, "password"), text(*body, "full_name"), body->value("confirmed", true))));
  });

  server.Get("/_standin/mail", [this](const httplib::Request& req, httplib::Response& res) {
    std::string to = lower(req.get_param_value("to"));
    json list = json::array();
    std::lock_guard lock(mu_);
    for (const Mail& m : outbox_) {
      if (to.empty() || m.to == to) list.push_back({{"to", m.to}, {"kind", m.kind}, {"link", m.link}});
    }
    send_json(res, 200, list);
  });

  server.Get("/_standin/requests", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    send_json(res, 200, requests_);
  });
}

}  // namespace testing_support
