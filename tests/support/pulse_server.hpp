#pragma once
// A private PulseAudio server for tests: its own runtime folder (and the test program's private home),
// a null sink "test" at 48 kHz stereo and a source "mic" fed by the sink's monitor, so what is played into
// "test" can be recorded from "mic" as from a microphone. This process's PULSE_SERVER points at it, so
// every client the test makes (our microphone facility, paplay, pactl) talks to it.
//
//   auto pulse = testing_support::PulseServer::start();
//   if (!pulse) GTEST_SKIP() << pulse.error();   // only when no server can run here at all
//   (*pulse)->play(tone_file);                   // blocks until played

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace testing_support {

class PulseServer {
 public:
  static std::expected<std::unique_ptr<PulseServer>, std::string> start();
  ~PulseServer();  // ends the server (through a pidfd: never another process that got its number)
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // Runs pactl with the arguments; answers its standard output, or why it failed.
  std::expected<std::string, std::string> pactl(const std::string& args) const;
  // Loads a module; answers its index.
  std::expected<int, std::string> load_module(const std::string& name_and_args) const;
  // A second null sink (48 kHz stereo) whose monitor feeds a source made the default one: what is played
  // into `sink` is what the microphone hears, apart from the system audio of "test" (which stays the
  // default sink). Answers the null sink's module index (unloading it takes the source away too).
  std::expected<int, std::string> add_microphone_sink(const std::string& sink, const std::string& source) const;
  // Plays a WAV file into a sink (low latency); blocks until it has been played.
  std::expected<void, std::string> play(const std::filesystem::path& wav, const std::string& sink = "test") const;
  const std::filesystem::path& folder() const { return dir_; }

 private:
  PulseServer() = default;
  std::filesystem::path dir_;
  int pid_ = 0;
  int pidfd_ = -1;
};

}  // namespace testing_support
