// The sign-in address check: the URL reader browsers' rules ask for, the comparison with the hosted auth
// origin (a real deployment's https origin, and a loopback build's exact origin), and that what was
// checked is what the opener gets.

#include <gtest/gtest.h>

#include "core/app_manifest.hpp"
#include "google/oauth_opener.hpp"
#include "support/os_memory.hpp"

namespace {

TEST(SignInUrl, IsReadAsBrowsersReadIt) {
  struct Case {
    const char* in;
    const char* out;  // serialised; nullptr: refused
    const char* error = "";
  } cases[] = {
      {"HTTPS://Auth.Example.COM/auth/v1/authorize?provider=google", "https://auth.example.com/auth/v1/authorize?provider=google"},
      {"https://auth.example.com:443/a", "https://auth.example.com/a"},
      {"https://auth.example.com:8443/a", "https://auth.example.com:8443/a"},
      {"https://auth.example.com/auth/x/../v1/./authorize", "https://auth.example.com/auth/v1/authorize"},
      {"https://auth.example.com/auth/v1/%2e%2E/v1/authorize", "https://auth.example.com/auth/v1/authorize"},
      {"https://auth.example.com", "https://auth.example.com/"},
      {"  https://auth.example.com/a\tb\n ", "https://auth.example.com/ab"},
      {"https:\\\\auth.example.com\\a\\b", "https://auth.example.com/a/b"},
      {"https://user:pw@auth.example.com/a", "https://user:pw@auth.example.com/a"},
      {"https://auth.example.com/a b?q=a b'#f g", "https://auth.example.com/a%20b?q=a%20b%27#f%20g"},
      {"https://0x7f.1/", "https://127.0.0.1/"},
      {"http://127.0.0.1:54321/x", "http://127.0.0.1:54321/x"},
      {"javascript:alert(1)", "javascript:alert(1)"},
      {"/auth/v1/authorize", nullptr, "relative URL without a base"},
      {"", nullptr, "relative URL without a base"},
      {"https://", nullptr, "empty host"},
      {"https://user@/a", nullptr, "empty host"},
      {"https://auth.example.com:99999/", nullptr, "invalid port number"},
      {"https://auth.example.com:4a/", nullptr, "invalid port number"},
      {"https://auth exam.com/", nullptr, "invalid domain character"},
      {"https://auth%2fexample.com/", nullptr, "invalid domain character"},
      {"https://1.2.3.256/", nullptr, "invalid IPv4 address"},
  };
  for (const auto& c : cases) {
    auto u = oauth_opener::parse_url(c.in);
    if (c.out) {
      ASSERT_TRUE(u) << c.in << ": " << u.error();
      EXPECT_EQ(u->serialize(), c.out) << c.in;
    } else {
      ASSERT_FALSE(u) << c.in;
      EXPECT_EQ(u.error(), c.error) << c.in;
    }
  }
}

TEST(SignInUrl, WhatWasReadWritesOutAsSomethingThatReadsBackTheSame) {
  for (const char* in : {"https://u:p@0x7f.1:8080\\a\\%2e%2e/b c?q='", "https://a.example/%2e%2E/x/..%2F/y/.",
                         "https://a:b:c@x.example/", "javascript:a b?c#d", "https://[::1]:443/", "https://1.2.3.4./p",
                         "https://x.example/a/../../b/", "https://X.example/%41?%zz#%",
                         "file:\xff\xff:/@\x1e" "2:8/008h3b ", "file:///etc/passwd"}) {
    auto u = oauth_opener::parse_url(in);
    ASSERT_TRUE(u) << in << ": " << u.error();
    auto again = oauth_opener::parse_url(u->serialize());
    ASSERT_TRUE(again) << u->serialize();
    EXPECT_EQ(again->serialize(), u->serialize()) << in;
  }
}

class Opener : public ::testing::Test {
 protected:
  void SetUp() override { mem_ = &os::install_memory_backend(); }
  os::MemoryBackend* mem_ = nullptr;
};

TEST_F(Opener, OnlyTheHostedAuthorizeAddressIsOpened) {
  const std::string real = "https://auth.example.com";
  const std::string loopback = "http://127.0.0.1:54321";
  struct Case {
    const std::string& origin;
    const char* url;
    const char* opened;  // nullptr: refused with error
    const char* error = "";
  } cases[] = {
      {real, "https://auth.example.com/auth/v1/authorize?provider=google&redirect_to=http%3A%2F%2F127.0.0.1%3A5%2Fcb",
       "https://auth.example.com/auth/v1/authorize?provider=google&redirect_to=http%3A%2F%2F127.0.0.1%3A5%2Fcb"},
      {real, "HTTPS://AUTH.example.com/auth/v1/authorize?provider=google", "https://auth.example.com/auth/v1/authorize?provider=google"},
      {real, "https://auth.example.com/auth/v1/x/../authorize", "https://auth.example.com/auth/v1/authorize"},
      {real, "https://auth.example.com:443/auth/v1/authorize", "https://auth.example.com/auth/v1/authorize"},
      {real, "https://u:p@auth.example.com/auth/v1/authorize", "https://u:p@auth.example.com/auth/v1/authorize"},
      {real, "http://auth.example.com/auth/v1/authorize", nullptr, "oauth url must be https: http"},
      {real, "https://evil.example/auth/v1/authorize", nullptr, "oauth url must be on auth.example.com, got: evil.example"},
      {real, "https://auth.example.com.evil.example/auth/v1/authorize", nullptr,
       "oauth url must be on auth.example.com, got: auth.example.com.evil.example"},
      {real, "https://auth.example.com:8443/auth/v1/authorize", nullptr,
       "oauth url must be on auth.example.com, got: auth.example.com:8443"},
      {real, "https://auth.example.com/auth/v1/authorize/", nullptr,
       "oauth url must target /auth/v1/authorize, got: /auth/v1/authorize/"},
      {real, "https://auth.example.com/x/auth/v1/authorize", nullptr,
       "oauth url must target /auth/v1/authorize, got: /x/auth/v1/authorize"},
      {real, "not a url", nullptr, "invalid url: relative URL without a base"},
      {real, "file:///etc/passwd", nullptr, "oauth url must be https: file"},
      {loopback, "http://127.0.0.1:54321/auth/v1/authorize?provider=google", "http://127.0.0.1:54321/auth/v1/authorize?provider=google"},
      {loopback, "https://127.0.0.1:54321/auth/v1/authorize", nullptr, "oauth url must be http: https"},
      {loopback, "http://127.0.0.1:54322/auth/v1/authorize", nullptr,
       "oauth url must be on 127.0.0.1:54321, got: 127.0.0.1:54322"},
      {loopback, "http://localhost:54321/auth/v1/authorize", nullptr,
       "oauth url must be on 127.0.0.1:54321, got: localhost:54321"},
  };
  for (const auto& c : cases) {
    mem_->opener.reset();
    auto r = oauth_opener::open_oauth_authorize_url(c.url, c.origin);
    if (c.opened) {
      ASSERT_TRUE(r) << c.url << ": " << r.error();
      EXPECT_EQ(mem_->opener.opened(), std::vector<std::string>{c.opened}) << c.url;
    } else {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error(), c.error) << c.url;
      EXPECT_TRUE(mem_->opener.opened().empty()) << c.url;
    }
  }
}

TEST_F(Opener, AnOpenerFailureIsReported) {
  mem_->opener.fail("no default browser");
  EXPECT_EQ(oauth_opener::open_oauth_authorize_url("https://a.example/auth/v1/authorize", "https://a.example").error(),
            "opener failed: no default browser");
}

TEST_F(Opener, TheProgramChecksAgainstItsOwnHostedAuthOrigin) {
  const std::string origin = app_manifest::manifest().services.hosted_auth;
  ASSERT_TRUE(oauth_opener::open_oauth_authorize_url(origin + "/auth/v1/authorize?provider=google"));
  EXPECT_EQ(mem_->opener.opened().size(), 1u);
  EXPECT_FALSE(oauth_opener::open_oauth_authorize_url("https://elsewhere.example/auth/v1/authorize"));
}

}  // namespace
