// A long meeting's files: the mix of a two-hour two-track meeting (speed against real time, and against a
// plain copy of the same bytes measured in the same run) and the upload of a one-hour mix to a loopback
// peer. Both stream from disk, so the process's peak memory must barely grow: each figure comes with the
// growth of the peak resident set (VmHWM, reset through /proc/self/clear_refs before each measurement).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/service_client.hpp"
#include "meetings/meeting_transcription.hpp"
#include "private_home.hpp"
#include "core/wav.hpp"

namespace {

namespace fs = std::filesystem;
namespace mt = meeting_transcription;
using Clock = std::chrono::steady_clock;

// Goes into every WAV header here and also turns seconds into samples: two hours are 2 * 3600 *
// 16000 = 115,200,000 samples per track, or 230.4 MB of 16-bit audio.
constexpr std::uint64_t RATE = 16000;

// Peak resident set in KiB, and its reset to the present one.
long peak_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // Skips the six characters of the label; stol then passes over the blanks before the number
    // and stops at the unit after it.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  return static_cast<bool>(out);
}

// Streams a synthetic mono track in pieces of 65536 samples, so a track of any length needs only a
// 128 KiB buffer. Throws if the file can't be created, written or finished.
void write_track(const fs::path& path, std::uint64_t samples, int seed) {
  auto w = wav::FileWriter::create(path, {.channels = 1, .rate = RATE});
  if (!w) throw std::runtime_error(w.error());
  std::vector<std::int16_t> piece(65536);
  for (std::uint64_t done = 0; done < samples;) {
    // The last piece is cut to what remains: 115,200,000 samples make 1757 full pieces and one of
    // 53,248.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), samples - done));
    // A sawtooth that runs on across pieces, because it depends on the absolute position. The cast
    // keeps the low 16 bits: with seed 3, sample 10923 gives 32769, stored as -32767.
    for (std::size_t i = 0; i < n; ++i) piece[i] = static_cast<std::int16_t>((done + i) * seed);
    if (!w->write(std::span<const std::int16_t>(piece.data(), n))) throw std::runtime_error("write");
    done += n;
  }
  if (!w->finish()) throw std::runtime_error("finish");
}

// The reference: the same bytes read from both tracks and written once, through 64 KiB buffers.
double plain_copy_seconds(const fs::path& a, const fs::path& b, const fs::path& out) {
  const auto start = Clock::now();
  std::FILE* o = std::fopen(out.c_str(), "wb");
  std::vector<char> buf(65536);
  for (const auto& in : {a, b}) {
    std::FILE* i = std::fopen(in.c_str(), "rb");
    for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), i)) > 0;) std::fwrite(buf.data(), 1, n, o);
    std::fclose(i);
  }
  std::fclose(o);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A peer that reads a request, drops its body as it comes and answers a short transcript.
class SinkPeer {
 public:
  // Port 0 lets the kernel pick a free port, which getsockname then reads back. The socket already
  // listens when the constructor returns, so a client may connect before the thread reaches
  // accept.
  SinkPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this] { serve(); });
  }
  // The shutdown wakes a thread still blocked in accept, which then gets an error and leaves
  // serve(). Without it, the join that follows this body could wait forever if no client had
  // connected.
  ~SinkPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  int port() const { return port_; }
  std::uint64_t received() const { return received_.load(); }

 private:
  // Serves a single connection and then ends, so each upload needs a peer of its own.
  void serve() {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string head;
    char buf[65536];
    std::uint64_t body = 0;
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return (void)::close(c);
      head.append(buf, static_cast<std::size_t>(n));
    }
    const auto end = head.find("\r\n\r\n") + 4;
    // The reads that complete the head may already carry body bytes. If the head ends at byte 200
    // and 1000 bytes have come in, 800 count as body.
    body = head.size() - end;
    // Stays 0 when neither spelling of the header is found, and the body loop is then skipped.
    std::uint64_t length = 0;
    for (std::string_view key : {"Content-Length: ", "content-length: "}) {
      if (auto at = head.find(key); at != std::string::npos) length = std::stoull(head.substr(at + key.size()));
    }
    // A client that sent this expectation may hold its body back until the interim answer arrives.
    if (head.find("100-continue") != std::string::npos) (void)!::write(c, "HTTP/1.1 100 Continue\r\n\r\n", 25);
    // Stops at the announced length and not at end of stream, since the client keeps the
    // connection open while it waits for the reply.
    while (body < length) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      body += static_cast<std::uint64_t>(n);
    }
    // Stored before the reply goes out, so a caller that has its answer reads the final count.
    received_ = body;
    const std::string reply = R"({"success":true,"text":"fine"})";
    const std::string res = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        reply.size(), reply);
    (void)!::write(c, res.data(), res.size());
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<std::uint64_t> received_{0};
  // Declared last so that it is destroyed, and thereby joined, first, while the members serve()
  // uses still exist.
  std::jthread thread_;
};

}  // namespace

int main() {
  // Comes before any other call, so whatever reads HOME or XDG_DATA_HOME later finds the temporary
  // folder.
  auto home = bench::use_private_home();
  if (!home) return 1;
  const fs::path dir = *home;
  if (!reset_peak()) std::puts("note: /proc/self/clear_refs is not writable; peak growth counts from start-up");

  // ---- the mix: two hours of two tracks ----
  const std::uint64_t two_hours = 2 * 3600 * RATE;
  const auto sys = dir / "system.wav", mic = dir / "mic.wav", out = dir / "mix.wav", copy = dir / "copy.bin";
  write_track(sys, two_hours, 3);
  write_track(mic, two_hours, 7);
  const double copy_s = plain_copy_seconds(sys, mic, copy);
  fs::remove(copy);

  // Drops the peak left by writing and copying the tracks; the figure read next is the baseline
  // that the mix's growth is measured from.
  reset_peak();
  const long before_mix = peak_kib();
  const auto start = Clock::now();
  auto mixed = mt::mix_tracks(sys, mic, out);
  const double mix_s = std::chrono::duration<double>(Clock::now() - start).count();
  const long mix_growth = peak_kib() - before_mix;
  if (!mixed) {
    std::printf("mix failed: %s\n", mixed.error().c_str());
    return 1;
  }
  std::printf("mix of a 2-hour two-track meeting (%.0f MB out): %.2f s, %.0fx real time (target > 100x); plain "
              "copy of the same bytes %.2f s (mix/copy %.2f); peak memory growth %.1f MiB (target < 16)\n",
              fs::file_size(out) / 1e6, mix_s, 7200.0 / mix_s, copy_s, mix_s / copy_s, mix_growth / 1024.0);
  fs::remove(sys);
  fs::remove(mic);
  fs::remove(out);

  // ---- the upload: a one-hour mix ----
  const auto hour = dir / "hour-mix.wav";
  {
    auto w = wav::FileWriter::create(hour, {.channels = 2, .rate = RATE});
    std::vector<std::int16_t> piece(131072, 5);
    // Counts frames, not samples: a piece of 131072 interleaved samples holds 65536 stereo frames.
    // Only whole pieces are written, so 879 of them give 57,606,144 frames, 0.384 s over the hour.
    for (std::uint64_t frames = 0; frames < 3600 * RATE; frames += piece.size() / 2) {
      if (!w->write(std::span<const std::int16_t>(piece))) return 1;
    }
    if (!w->finish()) return 1;
  }
  // Must exist before the client is configured, because its port is known only once it is bound.
  SinkPeer peer;
  service_client::configure(fmt::format("http://127.0.0.1:{}", peer.port()));
  mt::configure(mt::Settings{});
  reset_peak();
  const long before_upload = peak_kib();
  const auto up_start = Clock::now();
  auto heard = mt::upload_and_transcribe(hour, "bench@example.com", "token", "0f8fad5b-d9cb-469f-a165-70867728950e");
  const double up_s = std::chrono::duration<double>(Clock::now() - up_start).count();
  const long up_growth = peak_kib() - before_upload;
  if (!heard) {
    std::printf("upload failed: %s\n", heard.error().c_str());
    return 1;
  }
  std::printf("upload of a 1-hour mix (%.0f MB) to a loopback peer: %.2f s, %llu bytes arrived; peak memory growth "
              "%.1f MiB (target < 16)\n",
              fs::file_size(hour) / 1e6, up_s, static_cast<unsigned long long>(peer.received()), up_growth / 1024.0);
  std::error_code ec;
  // The error_code overload keeps a failed clean-up from throwing after the results are printed.
  fs::remove_all(dir, ec);
  return 0;
}
