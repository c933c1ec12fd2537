// The one URL reader, by the rules browsers use: what the sign-in check, the WebSocket client and the
// relay check read addresses with.

#include <gtest/gtest.h>

#include "net/url.hpp"

namespace {

// Addresses go through net::parse_url and, where accepted, through serialize(): the first test
// compares the result with a fixed text or error, the second checks that the serialised text
// parses again to itself. The cases share no state. A wrong accept or refusal ends the test at
// once, while a wrong text is recorded and the next address still runs.
TEST(Url, IsReadAsBrowsersReadIt) {
  struct Case {
    const char* in;
    const char* out;  // serialised; nullptr: refused
    // Compared only when `out` is null, so accepted rows leave it off.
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
    auto u = net::parse_url(c.in);
    if (c.out) {
      // error() in the message is evaluated only when the assertion fails, so it is not asked of a
      // successful result.
      ASSERT_TRUE(u) << c.in << ": " << u.error();
      EXPECT_EQ(u->serialize(), c.out) << c.in;
    } else {
      ASSERT_FALSE(u) << c.in;
      EXPECT_EQ(u.error(), c.error) << c.in;
    }
  }
}

TEST(Url, WhatWasReadWritesOutAsSomethingThatReadsBackTheSame) {
  // The file literal is split after \x1e because a hex escape takes in every hex digit that
  // follows, and the 2 would join it.
  for (const char* in : {"https://u:p@0x7f.1:8080\\a\\%2e%2e/b c?q='", "https://a.example/%2e%2E/x/..%2F/y/.",
                         "https://a:b:c@x.example/", "javascript:a b?c#d", "https://[::1]:443/", "https://1.2.3.4./p",
                         "https://x.example/a/../../b/", "https://X.example/%41?%zz#%",
                         "file:\xff\xff:/@\x1e" "2:8/008h3b ", "file:///etc/passwd"}) {
    auto u = net::parse_url(in);
    ASSERT_TRUE(u) << in << ": " << u.error();
    auto again = net::parse_url(u->serialize());
    ASSERT_TRUE(again) << u->serialize();
    EXPECT_EQ(again->serialize(), u->serialize()) << in;
  }
}

}  // namespace
