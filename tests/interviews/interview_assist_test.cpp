// The running interview's record and its accessors, the access token read at the moment of each request,
// and what a request that met the expiry rule tells the page.

#include "interviews/interview_assist.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/paths.hpp"
#include "support/headless_shell.hpp"
#include "support/log_capture.hpp"
#include "support/os_memory.hpp"
#include "testing_hooks.hpp"

namespace {

namespace ia = interview_assist;
using testing_support::HeadlessShell;
using testing_support::LogCapture;

void end_session() {
  (void)ia::take_session();
}

class RunningInterview : public ::testing::Test {
 protected:
  void TearDown() override { end_session(); }
};

TEST_F(RunningInterview, WithoutOneTheAccessorsAnswerNothing) {
  EXPECT_EQ(ia::server_session_id(), "");
  EXPECT_EQ(ia::session_context(), std::nullopt);
}

TEST_F(RunningInterview, TheAccessorsAnswerCopiesOfItsIdentity) {
  ia::put_session({.capture_id = "cap-1",
                   .session_id = "6f1c2a9e-3b7d-4e52-9a0c-1d2e3f405162",
                   .job_description = "Backend engineer, payments",
                   .email = "ana@example.org",
                   .stop = {}});
  EXPECT_EQ(ia::server_session_id(), "6f1c2a9e-3b7d-4e52-9a0c-1d2e3f405162");
  auto ctx = ia::session_context();
  ASSERT_TRUE(ctx);
  EXPECT_EQ(*ctx, (ia::SessionContext{.email = "ana@example.org",
                                      .job_description = "Backend engineer, payments",
                                      .session_id = "6f1c2a9e-3b7d-4e52-9a0c-1d2e3f405162"}));

  // copies: the record going away leaves what a caller already holds
  end_session();
  EXPECT_EQ(ctx->email, "ana@example.org");
  EXPECT_EQ(ia::server_session_id(), "");
  EXPECT_EQ(ia::session_context(), std::nullopt);
}

TEST_F(RunningInterview, TheStopFlagIsSharedWithWhoeverHoldsItsToken) {
  ia::InterviewSession s{.capture_id = "cap", .session_id = "id", .job_description = "", .email = "", .stop = {}};
  const std::stop_token listener = s.stop.get_token();  // what the voice-activity thread would hold
  ia::put_session(std::move(s));
  EXPECT_FALSE(listener.stop_requested());  // not raised at start
  auto taken = ia::take_session();
  ASSERT_TRUE(taken);
  taken->stop.request_stop();
  EXPECT_TRUE(listener.stop_requested());
}

// ---- the access token ---------------------------------------------------------------------------------

class FreshToken : public ::testing::Test {
 protected:
  void SetUp() override {
    mem_ = &os::install_memory_backend();
    config::keychain::reset_cache();
    config::reset_secret_storage_unavailable();
    std::error_code ec;
    std::filesystem::remove(*paths::app_folder() / "config.json", ec);
  }
  void TearDown() override { end_session(); }
  os::MemoryBackend* mem_ = nullptr;
};

TEST_F(FreshToken, IsTheSavedTokenAtTheMomentOfTheCall) {
  EXPECT_EQ(ia::fresh_token(), "");  // signed out: empty, not a failure
  ASSERT_TRUE(config::save_session("token-1", "refresh-1", "ana@example.org"));
  EXPECT_EQ(ia::fresh_token(), "token-1");

  // the web UI hands over a refreshed token in the middle of an interview
  ia::put_session(
      {.capture_id = "cap", .session_id = "id", .job_description = "", .email = "ana@example.org", .stop = {}});
  ASSERT_TRUE(config::save_session("token-2", "refresh-2", "ana@example.org"));
  EXPECT_EQ(ia::fresh_token(), "token-2");
  EXPECT_EQ(ia::fresh_token(), config::read_config().saved_access_token);

  ASSERT_TRUE(config::save_session("", "", ""));
  EXPECT_EQ(ia::fresh_token(), "");
}

TEST_F(FreshToken, IsEmptyWhileTheSavedSignInCannotBeRead) {
  ASSERT_TRUE(config::save_session("token-1", "refresh-1", "ana@example.org"));
  config::keychain::reset_cache();  // as a new process finds it
  mem_->secrets.set_locked(true);
  EXPECT_EQ(ia::fresh_token(), "");
  mem_->secrets.set_locked(false);
}

// ---- the expiry notice ----------------------------------------------------------------------------------

TEST(RequestRule, AnExpiredSessionIsToldToEveryWindowOnce) {
  HeadlessShell shell;
  LogCapture log;
  // told by its kind alone: no text is an expired session, not even its own
  for (const char* other : {"", "session-expired", "session expired", "HTTP 401", "superseded"}) {
    EXPECT_FALSE(ia::notice_session_expired(failure::Failure(other), "answer")) << other;
  }
  EXPECT_FALSE(ia::notice_session_expired(failure::Failure::superseded(), "answer"));
  EXPECT_TRUE(shell.events().empty());
  EXPECT_TRUE(log.lines_with("[interview]").empty());

  EXPECT_TRUE(ia::notice_session_expired(failure::Failure::session_expired(), "answer"));
  const auto events = shell.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "*");
  EXPECT_EQ(events[0].event, "interview-session-expired");
  EXPECT_TRUE(events[0].payload.is_null());
  EXPECT_EQ(log.lines_with("[interview]"), std::vector<std::string>{"[interview] answer: session expired"});
}

}  // namespace
