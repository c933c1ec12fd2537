// The sign-in address check: the comparison with the hosted auth origin (a real deployment's https origin,
// and a loopback build's exact origin), and that what was checked is what the opener gets. The URL reader
// it uses has its own tests (tests/net/net_url_test.cpp).

#include <gtest/gtest.h>

#include "core/app_manifest.hpp"
#include "google/oauth_opener.hpp"
#include "support/os_memory.hpp"

namespace {

// Each test runs against the in-memory OS backend, so an address that passes the check is recorded
// in mem_->opener instead of going to a real browser. The fixture keeps only a pointer to what
// install_memory_backend returns and never frees it.
class Opener : public ::testing::Test {
 protected:
  void SetUp() override { mem_ = &os::install_memory_backend(); }
  os::MemoryBackend* mem_ = nullptr;
};

// Accepted rows compare the normalised address, not the raw text: a capital scheme and host come
// out in lower case, "x/../authorize" becomes "authorize", and port 443, the https default,
// disappears. Port 8443 stays and so makes a different origin. The row with
// auth.example.com.evil.example shows that the host must match whole, not just at its start.
TEST_F(Opener, OnlyTheHostedAuthorizeAddressIsOpened) {
  const std::string real = "https://auth.example.com";
  const std::string loopback = "http://127.0.0.1:54321";
  struct Case {
    // A reference to real or loopback above, which both outlive the table.
    const std::string& origin;
    const char* url;
    const char* opened;  // nullptr: refused with error
    // The default lets accepted rows leave the error out.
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
    // The checks below expect exactly one address after an acceptance and none after a refusal, so
    // addresses from earlier rows must be gone.
    mem_->opener.reset();
    auto r = oauth_opener::open_oauth_authorize_url(c.url, c.origin);
    if (c.opened) {
      // The streamed r.error() is evaluated only when the assertion fails, which is when there is
      // an error to read. A failure here ends the whole test, so later rows don't run.
      ASSERT_TRUE(r) << c.url << ": " << r.error();
      // Comparing the whole vector checks the number of calls as well as the text.
      EXPECT_EQ(mem_->opener.opened(), std::vector<std::string>{c.opened}) << c.url;
    } else {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error(), c.error) << c.url;
      // A refusal has to come before the opener is called, not merely be reported afterwards.
      EXPECT_TRUE(mem_->opener.opened().empty()) << c.url;
    }
  }
}

TEST_F(Opener, AnOpenerFailureIsReported) {
  // The address below matches its origin and path, so it passes the check and the error can only
  // come from the opener. The result must carry the opener's own text behind a fixed prefix.
  mem_->opener.fail("no default browser");
  EXPECT_EQ(oauth_opener::open_oauth_authorize_url("https://a.example/auth/v1/authorize", "https://a.example").error(),
            "opener failed: no default browser");
}

// The call without an origin argument has to use the manifest's hosted_auth. The test reads the
// same manifest value, so it keeps working when that origin changes.
TEST_F(Opener, TheProgramChecksAgainstItsOwnHostedAuthOrigin) {
  const std::string origin = app_manifest::manifest().services.hosted_auth;
  ASSERT_TRUE(oauth_opener::open_oauth_authorize_url(origin + "/auth/v1/authorize?provider=google"));
  EXPECT_EQ(mem_->opener.opened().size(), 1u);
  EXPECT_FALSE(oauth_opener::open_oauth_authorize_url("https://elsewhere.example/auth/v1/authorize"));
}

}  // namespace
