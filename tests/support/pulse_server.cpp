#include "support/pulse_server.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

namespace testing_support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// through the system calls: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_signal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Runs a shell command; answers its standard output and exit status.
std::pair<std::string, int> run(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return {"popen failed", -1};
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  const int status = ::pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

bool on_path(const char* program) {
  return run(std::string("command -v ") + program + " >/dev/null").second == 0;
}

}  // namespace

std::expected<std::unique_ptr<PulseServer>, std::string> PulseServer::start() {
  for (const char* program : {"pulseaudio", "pactl", "paplay"}) {
    if (!on_path(program)) return std::unexpected(std::string(program) + " is not installed");
  }
  std::string tmpl = (fs::temp_directory_path() / "zdv-pulse-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return std::unexpected(std::string("mkdtemp failed"));
  std::unique_ptr<PulseServer> s(new PulseServer());
  s->dir_ = tmpl;
  const fs::path runtime = s->dir_ / "run";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  ::setenv("PULSE_RUNTIME_PATH", (runtime / "pulse").c_str(), 1);
  ::setenv("PULSE_SERVER", ("unix:" + (runtime / "pulse" / "native").string()).c_str(), 1);

  const std::string log = (s->dir_ / "pulse.log").string();
  const std::string command =
      // a server that outlives a crashed test ends by itself once nobody uses it; no shared memory with its
      // clients (under load it once aborted accounting for memory imported from a paplay that had ended)
      "pulseaudio -n --daemonize=yes --exit-idle-time=20 --use-pid-file=yes --disable-shm=yes --log-level=info"
      " --log-time=1"
      " --log-target=file:" + quote(log) +
      " -L module-native-protocol-unix -L " + quote("module-null-sink sink_name=test rate=48000 channels=2") +
      " -L " + quote("module-remap-source source_name=mic master=test.monitor");
  auto [out, rc] = run(command);
  if (rc != 0) {
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return std::unexpected("pulseaudio did not start (" + std::to_string(rc) + "): " + out + text);
  }
  // the daemon's parent returns once it is up; its pid file names it
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(20ms)) {
    std::ifstream pid(runtime / "pulse" / "pid");
    if (pid >> s->pid_ && s->pid_ > 0 && fs::exists(runtime / "pulse" / "native")) break;
    s->pid_ = 0;
  }
  if (s->pid_ <= 0) return std::unexpected(std::string("pulseaudio started but left no pid file and socket"));
  // The daemon is no child of ours, so once it ends its number is free for any process (pid_max is 32768
  // on some machines, and a test run goes through that many): from here on it is reached through a pidfd,
  // which never names another process, and only once the process behind the number is known to be ours.
  s->pidfd_ = pidfd_open(s->pid_);
  std::ifstream cmdline("/proc/" + std::to_string(s->pid_) + "/cmdline");
  const std::string args((std::istreambuf_iterator<char>(cmdline)), {});
  if (s->pidfd_ < 0 || args.find(log) == std::string::npos) {
    if (s->pidfd_ >= 0) ::close(s->pidfd_);
    s->pidfd_ = -1;
    return std::unexpected("pulseaudio (pid " + std::to_string(s->pid_) + ") ended as soon as it started");
  }
  if (auto ok = s->pactl("set-default-source mic"); !ok) return std::unexpected(ok.error());
  return s;
}

PulseServer::~PulseServer() {
  if (pidfd_ >= 0 && pidfd_signal(pidfd_, 0) != 0) {
    // it ended before the tests were done with it: what it said last goes with the failures
    std::ifstream in(dir_ / "pulse.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::fprintf(stderr, "pulseaudio (pid %d) ended on its own; the end of its log:\n", pid_);
    for (std::size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i)
      std::fprintf(stderr, "  %s\n", lines[i].c_str());
  }
  if (pidfd_ >= 0) {
    // the pidfd turns readable when the process has ended
    pollfd ended{pidfd_, POLLIN, 0};
    if (pidfd_signal(pidfd_, SIGTERM) == 0) ::poll(&ended, 1, 5000);
    ::close(pidfd_);
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::expected<std::string, std::string> PulseServer::pactl(const std::string& args) const {
  auto [out, rc] = run("pactl " + args);
  if (rc != 0) return std::unexpected("pactl " + args + ": " + out);
  return out;
}

std::expected<int, std::string> PulseServer::load_module(const std::string& name_and_args) const {
  auto out = pactl("load-module " + name_and_args);
  if (!out) return std::unexpected(out.error());
  try {
    return std::stoi(*out);
  } catch (...) {
    return std::unexpected("pactl load-module answered " + *out);
  }
}

std::expected<int, std::string> PulseServer::add_microphone_sink(const std::string& sink,
                                                                 const std::string& source) const {
  auto index = load_module("module-null-sink sink_name=" + sink + " rate=48000 channels=2");
  if (!index) return index;
  if (auto ok = load_module("module-remap-source source_name=" + source + " master=" + sink + ".monitor"); !ok)
    return std::unexpected(ok.error());
  if (auto ok = pactl("set-default-source " + source); !ok) return std::unexpected(ok.error());
  if (auto ok = pactl("set-default-sink test"); !ok) return std::unexpected(ok.error());
  return index;
}

std::expected<void, std::string> PulseServer::play(const fs::path& wav, const std::string& sink) const {
  auto [out, rc] = run("paplay --latency-msec=30 -d " + quote(sink) + " " + quote(wav.string()));
  if (rc != 0) return std::unexpected("paplay: " + out);
  return {};
}

}  // namespace testing_support
