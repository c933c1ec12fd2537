#pragma once
// The live senders' reference in the same run: bench/ws_reference.py under the system's Python, whose
// websockets package comes from Debian (python3-websockets). Its standard input and output are pipes.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

class PythonReference {
 public:
  explicit PythonReference(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/python3", std::string(ZDV_BENCH_DIR) + "/ws_reference.py"});
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~PythonReference() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  PythonReference(const PythonReference&) = delete;
  PythonReference& operator=(const PythonReference&) = delete;

  bool started() const { return pid_ > 0; }

  // One line to its standard input: the next block.
  bool go() { return to_ >= 0 && ::write(to_, "\n", 1) == 1; }

  // Ends its input, then its whole output once it exits; empty if it failed.
  std::string finish() {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(from_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    const bool exited = ::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    pid_ = -1;
    return exited ? out : std::string();
  }

  // The monotonic times (ns) its latency mode prints, as steady_clock points (the same clock on Linux).
  static std::vector<std::chrono::steady_clock::time_point> times(const std::string& out) {
    std::vector<std::chrono::steady_clock::time_point> at;
    for (std::size_t from = 0, end; (end = out.find('\n', from)) != std::string::npos; from = end + 1) {
      at.emplace_back(std::chrono::nanoseconds(std::stoll(out.substr(from, end - from))));
    }
    return at;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

// Its latency mode: `count` blocks handed over one at a time, each waited for at the peer (`arrivals`:
// count() and wait_for(n), the bench's own note of the frames). The delay of each in µs; empty if the
// reference did not run.
template <class Arrivals>
std::vector<double> python_latency_us(std::vector<std::string> args, int count, Arrivals& arrivals) {
  PythonReference py(std::move(args));
  std::vector<std::chrono::steady_clock::time_point> arrived;
  for (int i = 0; py.started() && i < count; ++i) {
    const auto before = arrivals.count();
    if (!py.go()) break;
    arrived.push_back(arrivals.wait_for(before + 1));
  }
  const auto handed = PythonReference::times(py.finish());
  if (handed.size() != static_cast<std::size_t>(count) || arrived.size() != handed.size()) return {};
  std::vector<double> us;
  for (std::size_t i = 0; i < handed.size(); ++i) {
    us.push_back(std::chrono::duration<double, std::micro>(arrived[i] - handed[i]).count());
  }
  return us;
}

}  // namespace bench
