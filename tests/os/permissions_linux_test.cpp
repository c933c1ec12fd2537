// The microphone's permission as the Linux probe finds it on a real PulseAudio server: no sound server, a
// server that ends the connection, a server with only monitors of outputs and one with a microphone are
// told apart from a refused permission, each with its own sentence (the guard's error, the request's
// answer, the status record), and none of them sends the user to a settings application.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "core/macos.hpp"
#include "os/linux.hpp"
#include "core/platform.hpp"
#include "support/os_memory.hpp"
#include "support/pulse_server.hpp"

namespace {

// A sound server that is there and ends every connection as soon as it has taken it: a listening unix
// socket whose thread closes each connection it accepts.
class DroppingServer {
 public:
  explicit DroppingServer(const std::filesystem::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.c_str(), std::min(path_.native().size(), sizeof(addr.sun_path) - 1));
    listening_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(fd_, 16) == 0;
    if (listening_) {
      thread_ = std::thread([fd = fd_] {
        for (int c; (c = ::accept(fd, nullptr, nullptr)) >= 0;) ::close(c);  // ends at the shutdown below
      });
    }
  }
  ~DroppingServer() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  DroppingServer(const DroppingServer&) = delete;
  DroppingServer& operator=(const DroppingServer&) = delete;
  bool listening() const { return listening_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool listening_ = false;
  std::thread thread_;
};

class LinuxMicrophonePermission : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = testing_support::PulseServer::start();
    if (!s) {
      skip_reason = new std::string(s.error());
      return;
    }
    server = s->release();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    if (!server) GTEST_SKIP() << "no PulseAudio server can run here: " << *skip_reason;
  }

  static testing_support::PulseServer* server;
  static std::string* skip_reason;
};
testing_support::PulseServer* LinuxMicrophonePermission::server = nullptr;
std::string* LinuxMicrophonePermission::skip_reason = nullptr;

TEST_F(LinuxMicrophonePermission, EachCauseHasItsOwnSentenceAndNoneOpensSettings) {
  const std::string real_server = std::getenv("PULSE_SERVER");
  const auto dropping_path = server->folder() / "dropping";
  DroppingServer dropping(dropping_path);
  ASSERT_TRUE(dropping.listening());
  struct Case {
    const char* name;
    std::function<void()> arrange;
    os::Access access;
    os::MicrophoneProblem problem;
    std::string_view text;
  };
  const Case cases[] = {
      {"a microphone", [] { ASSERT_TRUE(server->pactl("set-default-source mic")); }, os::Access::granted,
       os::MicrophoneProblem::none, ""},
      {"only the monitor of an output", [] { ASSERT_TRUE(server->pactl("set-default-source test.monitor")); },
       os::Access::denied, os::MicrophoneProblem::no_microphone,
       "The sound server has no microphone, only monitors of outputs. Connect a microphone (or make one the default "
       "input), then retry."},
      {"no sound server", [] { ::setenv("PULSE_SERVER", "unix:/nonexistent/zdv-no-sound-server", 1); },
       os::Access::denied, os::MicrophoneProblem::no_sound_server,
       "No sound server is running, so there is no microphone. Start PulseAudio or PipeWire, then retry."},
      // a server is there: it must not be called missing
      {"a sound server that ends the connection",
       [&] { ::setenv("PULSE_SERVER", ("unix:" + dropping_path.string()).c_str(), 1); }, os::Access::denied,
       os::MicrophoneProblem::sound_server_failed,
       "The sound server ended the connection. Retry; if it happens again, restart PulseAudio or PipeWire."},
  };
  auto& mem = os::install_memory_backend();
  auto perms = os::make_linux_permissions();
  os::Backend backend{mem.mic,     mem.system_audio, mem.clipboard, mem.keys,    mem.shortcuts, mem.foreground,
                      mem.secrets, mem.opener,       *perms,        mem.screens, mem.session,   mem.autostart};
  os::install(backend);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const auto state = perms->status();
    EXPECT_EQ(state.microphone, c.access);
    EXPECT_EQ(state.microphone_problem, c.problem);
    EXPECT_EQ(os::to_text(c.problem), c.text);

    const auto record = platform::permissions_json(state);
    const auto guard = macos::require_microphone();
    const auto request = macos::request_permission("microphone");
    if (c.access == os::Access::granted) {
      EXPECT_TRUE(guard);
      EXPECT_TRUE(request);
      EXPECT_FALSE(record.contains("microphone_problem"));
    } else {
      // the cause, never the permission text nor a missing settings application
      ASSERT_FALSE(guard);
      EXPECT_EQ(guard.error(), c.text);
      ASSERT_FALSE(request);
      EXPECT_EQ(request.error(), c.text);
      EXPECT_EQ(record.value("microphone_problem", ""), c.text);
      EXPECT_EQ(record.value("microphone", ""), "denied");
    }
    ::setenv("PULSE_SERVER", real_server.c_str(), 1);
    ASSERT_TRUE(server->pactl("set-default-source mic"));
  }
  os::install_memory_backend();
}

// Where the server itself is fine, a refusal is the permission's: the memory backend plays it.
TEST(MicrophonePermissionRecord, APermissionRefusalKeepsThePermissionTextAndItsSettings) {
  auto& mem = os::install_memory_backend();
  mem.permissions.set(os::Permission::microphone, os::Access::denied);
  EXPECT_EQ(macos::require_microphone().error(), macos::MICROPHONE_REQUIRED);
  EXPECT_TRUE(macos::request_permission("microphone"));
  EXPECT_EQ(mem.permissions.settings_opened(), std::vector<os::Permission>{os::Permission::microphone});
  EXPECT_FALSE(platform::permissions_json(mem.permissions.status()).contains("microphone_problem"));
  os::install_memory_backend();
}

}  // namespace
