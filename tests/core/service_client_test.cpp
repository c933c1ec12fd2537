// The service API's one client: the origin (the description's unless configured), the identity headers,
// how a request and a JSON post are put together, and the expiry rule.

#include "core/service_client.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/app_manifest.hpp"

namespace {

// The session is optional: {} leaves its header out, while an empty string sends the header with
// an empty value. An empty token is sent too.
TEST(RequestRule, IdentityHeadersInOrderWithTheSessionOnlyWhenGiven) {
  using H = net::Headers;
  EXPECT_EQ(service_client::identity_headers({"ana@example.org", "tok", {}}),
            (H{{"X-Email", "ana@example.org"}, {"X-Token", "tok"}}));
  EXPECT_EQ(service_client::identity_headers({"ana@example.org", "", "6f1c"}),
            (H{{"X-Email", "ana@example.org"}, {"X-Token", ""}, {"X-Interview-Session", "6f1c"}}));
  // an empty session id is still given
  EXPECT_EQ(service_client::identity_headers({"a", "t", ""}),
            (H{{"X-Email", "a"}, {"X-Token", "t"}, {"X-Interview-Session", ""}}));
}

// Near relatives such as 403, 407, 419 and 440 must stay ordinary failures; status 0 gives no
// expiry either.
TEST(RequestRule, OnlyA401IsAnExpiredSession) {
  for (long status : {0L, 200L, 204L, 400L, 402L, 403L, 404L, 407L, 419L, 440L, 500L, 503L}) {
    EXPECT_EQ(service_client::session_expired_for(status), std::nullopt) << status;
  }
  EXPECT_EQ(service_client::session_expired_for(401), failure::Failure::session_expired());
  EXPECT_EQ(service_client::session_expired_for(401)->message, "session-expired");
}

// configure() changes state shared by the whole process, so each test that sets an origin puts
// back the description's with nullopt.
TEST(Origin, TheDescriptionsUnlessConfigured) {
  EXPECT_EQ(service_client::origin(), app_manifest::manifest().services.service_api);
  service_client::configure("http://127.0.0.1:9");
  EXPECT_EQ(service_client::origin(), "http://127.0.0.1:9");
  // The path is appended to the origin as it stands, so it brings its own leading slash.
  EXPECT_EQ(service_client::request("GET", "/api/x", std::nullopt).url, "http://127.0.0.1:9/api/x");
  service_client::configure(std::nullopt);
  EXPECT_EQ(service_client::origin(), app_manifest::manifest().services.service_api);
}

TEST(Requests, IdentityFirstThenTheirOwnHeadersAndAJsonPostSaysSo) {
  service_client::configure("http://127.0.0.1:9");
  using H = net::Headers;
  // The caller's headers follow the identity's in the order given.
  const auto r = service_client::request("POST", "/api/transcribe", service_client::Identity{"e", "t", {}},
                                         {{"X-Style", "spoken"}, {"Content-Type", "audio/wav"}});
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, "http://127.0.0.1:9/api/transcribe");
  EXPECT_EQ(r.headers, (H{{"X-Email", "e"}, {"X-Token", "t"}, {"X-Style", "spoken"}, {"Content-Type", "audio/wav"}}));
  EXPECT_TRUE(r.body.empty());

  const auto post = service_client::json_post("/api/meeting/summarize", std::nullopt, R"({"a":1})");
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.headers, (H{{"Content-Type", "application/json"}}));  // who asks is in the body here
  EXPECT_EQ(post.body, R"({"a":1})");
  // With an identity, its headers come first and Content-Type last.
  const auto asked = service_client::json_post("/api/interview/analyze", service_client::Identity{"e", "t", "s"}, "{}");
  EXPECT_EQ(asked.headers,
            (H{{"X-Email", "e"}, {"X-Token", "t"}, {"X-Interview-Session", "s"}, {"Content-Type", "application/json"}}));
  service_client::configure(std::nullopt);
}

TEST(Requests, BodiesAreCompactAndNeverFailOnBytesThatAreNotUtf8) {
  // ordered_json keeps the order of insertion, so b stays before a; plain json, in the next check,
  // sorts its keys and writes a first.
  EXPECT_EQ(service_client::compact_json(nlohmann::ordered_json{{"b", 1}, {"a", "x y"}}), R"({"b":1,"a":"x y"})");
  EXPECT_EQ(service_client::compact_json(nlohmann::json{{"b", 1}, {"a", "x"}}), R"({"a":"x","b":1})");
  // The byte FF can't occur in UTF-8, and nlohmann's dump throws on it by default. Here it becomes
  // the replacement character U+FFFD, the bytes EF BF BD, and the rest of the text is kept.
  EXPECT_EQ(service_client::compact_json(nlohmann::json{{"q", std::string("a\xff")}}), "{\"q\":\"a\xef\xbf\xbd\"}");
}

}  // namespace
