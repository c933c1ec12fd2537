/*
 * Answers the HTTP and WebSocket requests of a speech, meeting and interview service for tests,
 * working out its replies with a local recogniser, plain text rules and libjpeg, or taking them
 * from a scripted transcript. An HTTP handler checks the caller against the auth object, validates
 * the body, computes a JSON answer and often records what it received for the `/_standin/` routes
 * to read back. The WebSocket side admits a connection only with a key or token that an HTTP route
 * issued earlier, so that request has to come first. Meeting write-ups are queued by a handler and
 * finished later by a background thread that updates the stored rows. The queues, records, keys
 * and sessions are shared between those threads under `mu_`, which is let go before slow work such
 * as recognition.
 */
#include "support/service_standin.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <cmath>
#include <csetjmp>

#include <jpeglib.h>
#include <nlohmann/json.hpp>

#include "support/answer_standin.hpp"

extern char** environ;

namespace testing_support {

using nlohmann::json;

namespace {

// Handlers return void, so they can write `return send_json(...)` to answer and leave in one
// statement. `dump()` throws on a string that is not valid UTF-8, so text put into a body has to
// be valid UTF-8.
void send_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// Runs a program with a fixed argument list (no shell) and answers its standard output, or nullopt when it
// cannot start or exits with a failure. Standard error goes nowhere.
std::optional<std::string> run(const std::vector<std::string>& argv) {
  int out[2];
  // Several handlers may spawn programs at once. Without close-on-exec another child could inherit
  // this pipe's write end, and the read loop below would see no end of file until that unrelated
  // child had ended too. The dup2 onto descriptor 1 gives this child a copy without the flag.
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // `posix_spawn` does not search PATH the way `posix_spawnp` does, so the first argument has to
  // be a path to the program. The child inherits this process's environment.
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's own copy of the write end must go before reading starts; while it is open, `read`
  // would block after the child's last byte instead of returning 0.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return std::nullopt;
  }
  std::string text;
  char buf[4096];
  // The pipe is drained to its end before the child is waited for. The other way round, a child
  // with more output than the pipe holds would block writing while this thread blocked in
  // `waitpid`.
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  // Waiting also reaps the child, so no zombie is left behind. A signal can interrupt the wait,
  // which is then simply repeated.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

// The recogniser kept running for one live interview connection, fed the audio as it comes, so that an
// utterance's words are ready a moment after its end instead of after a model load. Its input is a pipe
// (the recogniser opens /dev/stdin, which a socket could not be); the connection's thread holds SIGPIPE
// blocked, so a write to a recogniser that died fails instead of ending the stand-in.
class Listener {
 public:
  // A failure at any step closes what was opened so far and returns with `in_` still -1. That is
  // what `ok()` reports, and it also turns `write`, `settle` and the destructor into harmless
  // no-ops.
  explicit Listener(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends are closed here so that each side can notice the other going away: the
    // recogniser sees end of input once `in_` is closed, and `heard` sees end of output once the
    // recogniser has exited.
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
      close(in[1]);
      close(out[0]);
      // A failed spawn leaves the value of the pid unspecified, so it is put back to 0 to keep the
      // destructor from signalling some other process.
      pid_ = 0;
      return;
    }
    in_ = in[1];
    out_ = out[0];
    // a WAV header whose length never runs out: the recogniser reads on as the audio comes
    std::string header = "RIFF\xf0\xff\xff\x7f" "WAVEfmt ";
    // WAV numbers are little-endian, so the lowest byte goes out first whatever the machine's own
    // byte order: 16000 (0x3e80) becomes 80 3e 00 00.
    auto u32 = [&](std::uint32_t v) {
      for (int i = 0; i < 4; ++i) header += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    auto u16 = [&](std::uint16_t v) {
      header += static_cast<char>(v & 0xff);
      header += static_cast<char>(v >> 8);
    };
    // The fmt chunk in order: its size of 16 bytes, PCM, one channel, 16000 samples a second,
    // 32000 bytes a second, 2 bytes per sample frame, 16 bits per sample. Audio written later must
    // have exactly this form, because nothing converts it on the way.
    u32(16);
    u16(1);
    u16(1);
    u32(16000);
    u32(32000);
    u16(2);
    u16(16);
    header += "data";
    // About 2.1 GB of announced samples, which at 32000 bytes a second is more than 18 hours,
    // still positive when read as a signed 32-bit number and within the RIFF size given above.
    u32(0x7fffffc0);
    write(header);
  }
  // Both pipe ends are closed before the signal, and the wait after it has no time limit: the
  // destructor returns only when the recogniser has really gone and been reaped.
  ~Listener() {
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool ok() const { return in_ >= 0; }
  // A pipe may take only part of the bytes, so the rest is offered again until all are gone. The
  // call blocks while the pipe is full. On an error the remaining bytes are dropped without notice
  // to the caller, for whom a dead recogniser shows as missing text.
  void write(std::string_view bytes) {
    while (in_ >= 0 && !bytes.empty()) {
      const ssize_t n = ::write(in_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // The words of the lines that arrive within `limit`; once one has come, a short lull ends the wait.
  std::string heard(std::chrono::milliseconds limit) {
    // Each round first moves the complete lines from `pending_` into the text and only then waits
    // for more output, so lines that were already read are returned even when the limit has run
    // out. A line without its newline stays in `pending_` for the next call.
    const auto until = std::chrono::steady_clock::now() + limit;
    std::string text;
    for (;;) {
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      // This looks at `pending_` before the lines are taken out, so the 50 ms cap holds for a
      // round that has just found a whole line. With a limit of 2 s, a line arriving after 0.3 s
      // ends the call at about 0.35 s if nothing follows.
      if (pending_.find('\n') != std::string::npos) wait = std::min(wait, std::chrono::milliseconds(50));
      std::size_t eol;
      while ((eol = pending_.find('\n')) != std::string::npos) {
        std::string line = pending_.substr(0, eol);
        pending_.erase(0, eol + 1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
        if (!line.empty()) text += (text.empty() ? "" : " ") + line;
      }
      if (wait.count() <= 0 || out_ < 0) return text;
      pollfd p{out_, POLLIN, 0};
      const int r = poll(&p, 1, static_cast<int>(wait.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return text;
      char buf[1024];
      const ssize_t n = read(out_, buf, sizeof buf);
      // End of output or a read error: the text gathered so far is still the answer.
      if (n <= 0) return text;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Waits (up to `limit`) until the recogniser has taken every byte written and waits for more: blocked in
  // a read with nothing left in its pipe, so what it had to say of that audio is said. A busy machine
  // only makes this slower, never shorter (a fixed wait cut the recogniser off there).
  void settle(std::chrono::milliseconds limit) {
    // Both conditions are needed. An empty pipe alone may mean the recogniser has taken the last
    // bytes and is still working on them; a sleeping recogniser alone may not yet have been woken
    // for bytes just written. The caller is not told whether the state was reached or the limit
    // passed.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (in_ >= 0 && pid_ > 0 && std::chrono::steady_clock::now() < until) {
      int queued = 0;
      if (ioctl(in_, FIONREAD, &queued) == 0 && queued == 0 && waiting_for_input()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // Forgets whatever it has said so far.
  void forget() {
    (void)heard(std::chrono::milliseconds(0));
    pending_.clear();
  }

 private:
  // Blocked in read(2): the system call it sleeps in, or, where that is not shown, its state.
  bool waiting_for_input() const {
    // The first field is the number of the system call the process is blocked in, and 0 is `read`
    // on x86-64. A process on the processor shows the word "running" instead, and one blocked
    // outside a system call shows -1; neither starts with a digit, so both go on to the state
    // check below.
    std::ifstream call("/proc/" + std::to_string(pid_) + "/syscall");
    std::string number;
    if (call >> number && !number.empty() && std::isdigit(static_cast<unsigned char>(number[0])))
      return number == "0";
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The program name stands in parentheses and may itself contain spaces or a closing
    // parenthesis, so the last one is searched for. In "12 (a) b) S 1" it is followed by a space
    // and then the state letter, here S for sleeping.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
  }

  // 0 means there is no child. The checks for a positive value matter because `kill` with pid 0
  // would signal this process's whole group.
  pid_t pid_ = 0;
  int in_ = -1;
  int out_ = -1;
  // Output read from the recogniser but not yet cut into lines; it lives across calls because a
  // read may end in the middle of a line.
  std::string pending_;
};

// A private folder for one request's files, removed with the object.
struct Scratch {
  // Stays empty when the folder could not be made. Users have to check for that before building
  // paths from it, and the destructor then removes nothing.
  std::filesystem::path dir;
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zdv-standin-XXXXXX").string();
    if (mkdtemp(pattern.data())) dir = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

// The loudest sample of a 16-bit PCM WAV's data chunk, or -1 when the bytes are not such a WAV.
int peak(const std::string& wav) {
  // 44 bytes are the smallest usual header: 12 for RIFF and WAVE, 24 for the fmt chunk and 8 for
  // the data chunk's head. The fmt chunk itself is not examined, so the samples are taken to be
  // 16-bit.
  if (wav.size() < 44 || wav.compare(0, 4, "RIFF") != 0 || wav.compare(8, 4, "WAVE") != 0) return -1;
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(wav[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(wav[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(wav[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(wav[at + 3])) << 24;
  };
  std::size_t at = 12;
  // Walks the chunks instead of assuming data at a fixed place. A fmt chunk of 16 bytes at 12
  // leads to 12 + 8 + 16 = 36 for the next one, and a chunk of odd size is followed by a padding
  // byte that its size does not count.
  while (at + 8 <= wav.size()) {
    std::size_t size = u32(at + 4);
    if (wav.compare(at, 4, "data") == 0) {
      int loudest = 0;
      // A data chunk that announces more than was received is read as far as the bytes go.
      std::size_t end = std::min(wav.size(), at + 8 + size);
      for (std::size_t i = at + 8; i + 1 < end; i += 2) {
        auto v = static_cast<std::int16_t>(static_cast<unsigned char>(wav[i]) | static_cast<unsigned char>(wav[i + 1]) << 8);
        // The sample is widened to int before `abs`, because the lowest one, -32768, has no
        // positive counterpart in 16 bits; a result of 32768 is therefore possible.
        loudest = std::max(loudest, std::abs(static_cast<int>(v)));
      }
      return loudest;
    }
    if (size > wav.size()) return -1;
    at += 8 + size + (size % 2);
  }
  return -1;
}

// A word as the filler list sees it: lower case, without the punctuation around it.
std::string bare_word(const std::string& word) {
  // Characters other than letters, digits, apostrophes and hyphens are dropped wherever they
  // stand, inside the word as well: "Um," gives "um" and "e.g." gives "eg", while "don't" keeps
  // its apostrophe. A word of punctuation alone gives an empty string.
  std::string out;
  for (unsigned char c : word) {
    if (std::isalnum(c) || c == '\'' || c == '-') out += static_cast<char>(std::tolower(c));
  }
  return out;
}

// Compares whole words, already passed through `bare_word`, so "umbrella" is no filler although it
// starts like one.
bool filler(const std::string& bare) {
  for (std::string_view f : {"um", "umm", "uh", "uhh", "er", "erm", "ah", "hmm", "mm"}) {
    if (bare == f) return true;
  }
  return false;
}

// The width is fixed at eight digits with leading zeros, so 255 gives "000000ff". Callers that cut
// three or four digits off the front rely on that length. The buffer holds the eight digits and
// the terminator.
std::string fmt_hex(std::uint32_t v) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", v);
  return text;
}

// A 16 kHz mono 16-bit WAV of these samples.
std::string wav_of(const std::vector<std::int16_t>& samples) {
  auto u32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
  };
  std::string data;
  data.reserve(samples.size() * 2);
  for (auto v : samples) {
    data += static_cast<char>(v & 0xff);
    data += static_cast<char>((v >> 8) & 0xff);
  }
  // The explicit lengths are needed because these literals contain zero bytes, at which a string
  // made from the bare literal would end.
  std::string fmt = u32(16) + std::string("\x01\x00\x01\x00", 4) + u32(16000) + u32(32000) + std::string("\x02\x00\x10\x00", 4);
  // The RIFF size counts everything after itself: 4 + 8 + 16 + 8 = 36 bytes plus the samples. One
  // second of audio, 16000 samples, is 32000 data bytes, so 32036 is written here and the whole
  // file has 32044 bytes.
  return "RIFF" + u32(static_cast<std::uint32_t>(4 + 8 + 16 + 8 + data.size())) + "WAVEfmt " + fmt + "data" +
         u32(static_cast<std::uint32_t>(data.size())) + data;
}

// Speakers are numbered as the upload's channels: the microphone 0, the system audio 1. The live stream
// carries the system audio alone, so every voice it hears is speaker 1 too, and a name given to a live
// speaker stays on that voice in the recap (the screen carries live numbers over unchanged).
constexpr int LIVE_SPEAKER = 1;

// A final result as the streaming service writes one: the words spread evenly over the utterance.
json final_result(const std::string& text, double start, double end) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < text.size()) {
    auto next = text.find(' ', at);
    if (next == std::string::npos) next = text.size();
    if (next > at) words.push_back(text.substr(at, next - at));
    at = next + 1;
  }
  json list = json::array();
  // For "hello big world" between 2.0 and 3.5 the step is 0.5, which puts "big" at 2.5 to 3.0.
  // Without any words the step is 0, which avoids a division by zero.
  const double step = words.empty() ? 0.0 : (end - start) / static_cast<double>(words.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    list.push_back(json{{"word", words[i]},
                        {"start", start + step * static_cast<double>(i)},
                        {"end", start + step * static_cast<double>(i + 1)},
                        {"confidence", 0.9},
                        {"speaker", LIVE_SPEAKER},
                        {"punctuated_word", words[i]}});
  }
  // The nesting of braces decides the JSON shape: a list of pairs that each start with a string
  // becomes an object, other lists become arrays. The extra pair of braces around the transcript's
  // object therefore makes "alternatives" an array with one element.
  return json{{"type", "Results"},
              {"channel_index", {0, 1}},
              {"duration", end - start},
              {"start", start},
              {"is_final", true},
              {"speech_final", true},
              {"channel", {{"alternatives", {{{"transcript", text}, {"confidence", 0.9}, {"words", list}}}}}}};
}

// ---- the screen analysis: the picture's size and brightness, read with libjpeg ------------------------

struct JpegFailure {
  // Has to stay the first member: the error handler receives a pointer to this manager and casts
  // it to the whole structure in order to reach the jump buffer.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// Nothing with a destructor lives in this frame (the long jump returns into it).
bool decode_jpeg_raw(const unsigned char* data, unsigned long size, PictureFacts* facts) {
  jpeg_decompress_struct cinfo;
  JpegFailure err;
  cinfo.err = jpeg_std_error(&err.mgr);
  // libjpeg expects `error_exit` not to return, and its own version ends the process. Jumping back
  // to the `setjmp` below turns a broken picture into a false result instead.
  err.mgr.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<JpegFailure*>(c->err)->jump, 1); };
  // Warnings are swallowed and do not fail the decoding, so a picture that libjpeg can repair or
  // fill in still counts as read.
  err.mgr.output_message = [](j_common_ptr) {};
  JSAMPARRAY row = nullptr;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, size);
  jpeg_read_header(&cinfo, TRUE);
  // The output colour space can be chosen only after the header has been read, which sets the
  // default, and before decompression starts.
  cinfo.out_color_space = JCS_GRAYSCALE;  // brightness is all that is wanted
  jpeg_start_decompress(&cinfo);
  // The row comes from libjpeg's image pool and is released together with the decompressor, on the
  // error path too, so it needs no freeing of its own.
  row = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE, cinfo.output_width, 1);
  double sum = 0;
  while (cinfo.output_scanline < cinfo.output_height) {
    jpeg_read_scanlines(&cinfo, row, 1);
    for (JDIMENSION x = 0; x < cinfo.output_width; ++x) sum += row[0][x];
  }
  facts->width = cinfo.output_width;
  facts->height = cinfo.output_height;
  // The average over all pixels on a scale of 0 for black to 255 for white. The sum is kept as a
  // double so that large pictures cannot overflow it, as they could a 32-bit integer.
  facts->mean_brightness = sum / (double(cinfo.output_width) * cinfo.output_height);
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

}  // namespace

std::string apply_style(const std::string& text, const std::string& style) {
  // For another style, or none, the text comes back untouched, spacing included. The three named
  // styles are treated alike: "um so you know we ship it" becomes "So we ship it."
  if (style != "professional" && style != "casual" && style != "technical") return text;
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find_first_of(" \t\n", start);
    if (end == std::string::npos) end = text.size();
    if (end > start) words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string bare = bare_word(words[i]);
    if (filler(bare)) continue;
    // "you know" as a filler, not in "do you know" and the like
    if (bare == "you" && i + 1 < words.size() && bare_word(words[i + 1]) == "know") {
      // Looks at the last word that was kept, not the last one spoken, so a filler in between does
      // not hide the verb: in "do um you know" the "um" is already gone and "you know" stays.
      std::string before = kept.empty() ? "" : bare_word(kept.back());
      if (before != "do" && before != "did" && before != "don't" && before != "didn't") {
        // Steps over "know"; the loop's own increment then steps past the pair.
        ++i;
        continue;
      }
    }
    kept.push_back(words[i]);
  }
  std::string out;
  for (const auto& w : kept) out += (out.empty() ? "" : " ") + w;
  // a filler's comma left at the end ("so, um") goes with it
  while (!out.empty() && (out.back() == ',' || out.back() == ';')) out.pop_back();
  // Text made of fillers alone ends up empty and must leave here: the code below reads the first
  // and last characters, and a lone full stop would look like something said.
  if (out.empty()) return out;
  if (out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  if (out.back() != '.' && out.back() != '!' && out.back() != '?') out += '.';
  return out;
}

ServiceStandIn::ServiceStandIn(HostedAuthStandIn& auth, ServiceOptions options)
    : auth_(auth), options_(std::move(options)) {}

// The audio is written to a private folder, converted to 16 kHz mono and given to the recogniser,
// whose output lines are joined with spaces. An empty string stands for silence and for every
// failure alike, so callers cannot tell a missing recogniser from a quiet recording.
std::string ServiceStandIn::recognise(const std::string& wav) const {
  if (options_.recogniser.empty() || wav.size() < 44 || wav.compare(0, 4, "RIFF") != 0) return "";
  Scratch scratch;
  if (scratch.dir.empty()) return "";
  auto received = scratch.dir / "received.wav";
  auto converted = scratch.dir / "speech.wav";
  {
    // The inner scope closes the stream, and so writes out its buffer, before the converter opens
    // the file.
    std::ofstream f(received, std::ios::binary);
    f.write(wav.data(), static_cast<std::streamsize>(wav.size()));
    if (!f) return "";
  }
  if (!run({options_.converter, "-q", "-D", received.string(), "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer",
            converted.string()})) {
    return "";
  }
  const std::string m = options_.model_dir;
  auto heard = run({options_.recogniser, "-infile", converted.string(), "-logfn", "/dev/null", "-hmm", m + "/en-us",
                    "-lm", m + "/en-us.lm.bin", "-dict", m + "/cmudict-en-us.dict"});
  if (!heard) return "";
  // one line per utterance; the words of all of them, one space apart
  std::string text;
  std::size_t start = 0;
  while (start < heard->size()) {
    auto end = heard->find('\n', start);
    if (end == std::string::npos) end = heard->size();
    std::string line = heard->substr(start, end - start);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    if (!line.empty()) text += (text.empty() ? "" : " ") + line;
    start = end + 1;
  }
  return text;
}

// Works like `recognise` but keeps one channel instead of mixing them, and returns separate
// utterances with times in seconds from the start of the recording. `channel` counts from 0. A
// failure gives an empty list, the same as silence.
std::vector<HeardUtterance> ServiceStandIn::recognise_timed(const std::string& wav, int channel) const {
  if (options_.recogniser.empty() || wav.size() < 44 || wav.compare(0, 4, "RIFF") != 0) return {};
  Scratch scratch;
  if (scratch.dir.empty()) return {};
  auto received = scratch.dir / "received.wav";
  auto converted = scratch.dir / "speech.wav";
  {
    std::ofstream f(received, std::ios::binary);
    f.write(wav.data(), static_cast<std::streamsize>(wav.size()));
    if (!f) return {};
  }
  // The converter's remix counts channels from 1, hence the added one: channel 0 is passed as "1".
  // That effect comes after the output file and leaves a single channel, so no channel count is
  // given here.
  if (!run({options_.converter, "-q", "-D", received.string(), "-r", "16000", "-b", "16", "-e", "signed-integer",
            converted.string(), "remix", std::to_string(channel + 1)})) {
    return {};
  }
  const std::string m = options_.model_dir;
  auto heard = run({options_.recogniser, "-infile", converted.string(), "-logfn", "/dev/null", "-time", "yes", "-hmm",
                    m + "/en-us", "-lm", m + "/en-us.lm.bin", "-dict", m + "/cmudict-en-us.dict"});
  if (!heard) return {};
  // With times, every word is a line "word start end confidence"; <s> and </s> bound an utterance.
  std::vector<HeardUtterance> out;
  std::optional<HeardUtterance> open;
  std::istringstream lines(*heard);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string word;
    double start = 0, end = 0, confidence = 0;
    // Lines with plain text fail here because their second field is no number: in "hello world"
    // the word "world" cannot be read as a start time.
    if (!(fields >> word >> start >> end >> confidence)) continue;  // the hypothesis line
    if (word == "<s>") {
      open = HeardUtterance{};
      continue;
    }
    if (word == "</s>") {
      // An utterance is stored only at its closing mark and only if it contains a real word, so
      // stretches of mere silence or noise do not appear in the result.
      if (open && !open->text.empty()) out.push_back(*open);
      open.reset();
      continue;
    }
    if (!open || word.front() == '<' || word.front() == '[') continue;  // silence and noise
    if (auto paren = word.find('('); paren != std::string::npos) word.erase(paren);  // "the(2)": a variant
    // The times run from the first real word to the last, not between the marks. With `<s>` at
    // 0.00, "hello" at 0.50 to 0.80 and "the(2)" at 0.80 to 0.95, the result is "hello the" from
    // 0.50 to 0.95.
    if (open->text.empty()) open->start = start;
    open->text += (open->text.empty() ? "" : " ") + word;
    open->end = end;
  }
  return out;
}

namespace {

// Cuts at full stops, exclamation marks, question marks and line ends, drops those characters,
// trims the pieces and leaves out blank ones. A dot inside a number cuts as well, so "3.5" becomes
// "3" and "5". Text after the last mark counts as a sentence too.
std::vector<std::string> sentences(const std::string& text) {
  std::vector<std::string> out;
  std::string current;
  auto flush = [&] {
    auto a = current.find_first_not_of(" \t");
    if (a != std::string::npos) out.push_back(current.substr(a, current.find_last_not_of(" \t") - a + 1));
    current.clear();
  };
  for (char c : text) {
    if (c == '.' || c == '!' || c == '?' || c == '\n') {
      flush();
    } else {
      current += c;
    }
  }
  flush();
  return out;
}

// Finds parts of words as well as whole ones: "decide" matches "decided", and "action" matches
// "transaction". The words passed in must be lower case, since only the sentence is folded.
bool mentions(const std::string& sentence, std::initializer_list<std::string_view> words) {
  std::string lower;
  for (unsigned char c : sentence) lower += static_cast<char>(std::tolower(c));
  for (auto w : words)
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

std::string capitalised(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

}  // namespace

static std::string fmt_recap(std::size_t questions, std::size_t answers, std::size_t candidate_words, std::size_t all_words) {
  return "Stand-in recap, no model involved: " + std::to_string(questions) + " question(s) heard, " +
         std::to_string(answers) + " answered; you spoke " + std::to_string(candidate_words) + " of " +
         std::to_string(all_words) + " words. The score is the share of questions answered; nothing is graded.";
}

namespace {

// Whether the interviewer's words ask something: a question mark, or (a recogniser writes no punctuation)
// a question's opening words at the start of a sentence or "can you", "tell me" and the like inside it.
bool asks(const std::string& text) {
  // This has to look at the whole text, because `sentences` removes the question marks.
  if (text.find('?') != std::string::npos) return true;
  static constexpr std::string_view OPENINGS[] = {
      "what ", "how ", "why ", "when ", "where ", "who ", "which ", "tell me", "tell us", "describe", "explain",
      "walk me through", "can you", "could you", "would you", "do you", "did you", "have you", "are you",
      "give me an example", "is there", "let me ask"};
  static constexpr std::string_view INSIDE[] = {" can you ", " could you ", " would you ", " tell me ", " tell us ",
                                                " describe ", " explain ", " walk me through ", " do you ", " did you "};
  for (const auto& sentence : sentences(text)) {
    std::string lower;
    for (unsigned char c : sentence) lower += static_cast<char>(std::tolower(c));
    for (auto o : OPENINGS)
      if (lower.starts_with(o)) return true;
    // The added spaces let an entry match at the very start or end of the sentence too, while its
    // own spaces keep it to whole words: "so tell me about it" contains " tell me ".
    for (auto i : INSIDE)
      if ((" " + lower + " ").find(i) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// Plain rules stand in for a model: the title is made of the first six words, the summary of the
// first two sentences, and the decisions and actions of sentences with certain words. "we agreed
// to ship on Friday, then rest." gives the title "We agreed to ship on Friday" and one decision.
nlohmann::json summarize(const std::string& transcript) {
  const auto said = sentences(transcript);
  std::string title;
  {
    std::istringstream words(transcript);
    int n = 0;
    for (std::string w; n < 6 && words >> w; ++n) {
      while (!w.empty() && std::ispunct(static_cast<unsigned char>(w.back()))) w.pop_back();
      if (!w.empty()) title += (title.empty() ? "" : " ") + w;
    }
  }
  std::string summary;
  for (std::size_t i = 0; i < said.size() && i < 2; ++i) summary += (summary.empty() ? "" : " ") + capitalised(said[i]) + ".";
  json decisions = json::array(), actions = json::array();
  for (const auto& s : said) {
    // The two tests are independent, so one sentence can be listed both as a decision and as an
    // action.
    if (mentions(s, {"decide", "agreed"})) decisions.push_back(capitalised(s) + ".");
    if (mentions(s, {"we will", "todo", "action"})) actions.push_back(capitalised(s) + ".");
  }
  return json{{"success", true},
              {"title", title.empty() ? "Untitled Meeting" : capitalised(title)},
              {"summary", summary},
              {"key_decisions", decisions},
              {"action_items", actions},
              {"suggested_speaker_names", json::object()}};
}

// Folds the segments into turns, pairs each question with the candidate's next turn and counts
// words along the way. The elements must be objects whose speaker and text, if present, are
// strings, because `value` throws on anything else.
nlohmann::json recap(const json& segments) {
  auto words_of = [](const std::string& text) {
    std::vector<std::string> out;
    std::string w;
    // The added space ends the last word, so it is stored inside the loop like the others.
    for (char c : text + " ") {
      // Bytes with the top bit set belong to characters outside ASCII in UTF-8; counting them as
      // letters keeps a word such as "café" in one piece.
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '\'' || (c & 0x80)) {
        w += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      } else if (!w.empty()) {
        out.push_back(std::move(w));
        w.clear();
      }
    }
    return out;
  };
  static const std::set<std::string> FILLERS = {"um", "uh", "er", "erm", "like", "basically", "actually"};
  json per_question = json::array(), topics = json::array();
  std::size_t candidate_words = 0, all_words = 0, fillers = 0, answers = 0, answer_words = 0;
  // the segments as turns: a speaker's segments in a row are one turn (a recogniser splits a question
  // at its pauses)
  struct Turn {
    std::string speaker, text;
    std::size_t words = 0;
  };
  std::vector<Turn> turns;
  for (const json& s : segments) {
    const std::string speaker = s.value("speaker", std::string());
    const std::string text = s.value("text", std::string());
    const auto words = words_of(text);
    all_words += words.size();
    if (speaker == "candidate") {
      candidate_words += words.size();
      for (const auto& w : words) fillers += FILLERS.count(w);
    }
    // A segment with neither words nor a question mark is left out entirely, so it does not split
    // the turn around it. A lone "?" is kept because it can make the turn a question.
    if (words.empty() && text.find('?') == std::string::npos) continue;
    if (turns.empty() || turns.back().speaker != speaker) turns.push_back({speaker, "", 0});
    turns.back().text += (turns.back().text.empty() ? "" : " ") + text;
    turns.back().words += words.size();
  }
  // Points into `per_question`, whose elements may move when another one is added. It stays valid
  // because it is set anew right after each addition and is not used in between.
  json* open = nullptr;  // the last question, until the candidate's next turn
  for (const auto& t : turns) {
    if (t.speaker == "candidate") {
      // A candidate turn closes the question whether or not it holds words, but only one with
      // words counts as an answer. If two different interviewers ask in a row, the answer goes to
      // the later question and the earlier one stays unanswered.
      if (open && t.words > 0) {
        (*open)["candidate_answer_summary"] = t.text;
        ++answers;
        answer_words += t.words;
      }
      open = nullptr;
      continue;
    }
    // A remark that asks nothing leaves an earlier question open, so the candidate's next turn
    // still answers it.
    if (!asks(t.text)) continue;
    per_question.push_back({{"question", t.text},
                            {"rating", nullptr},
                            {"candidate_answer_summary", ""},
                            {"feedback", "Stand-in: your answer is quoted as it was heard; nothing was graded."},
                            {"model_answer", ""}});
    open = &per_question.back();
    const auto words = words_of(t.text);
    // The question's last word serves as its topic; repeats are kept and at most five are listed.
    if (!words.empty() && topics.size() < 5) topics.push_back(words.back());
  }
  const double ratio = all_words ? static_cast<double>(candidate_words) / static_cast<double>(all_words) : 0.0;
  // The score below is a rounded percentage: 2 answers to 3 questions give (200 + 1) / 3 = 67.
  // Without questions it is null rather than 0, which also avoids dividing by zero.
  const std::size_t questions = per_question.size();
  return json{{"verdict", "mixed"},
              {"score", questions ? json((100 * answers + questions / 2) / questions) : json()},
              {"summary", fmt_recap(questions, answers, candidate_words, all_words)},
              {"strengths", json::array()},
              {"improvements", json::array()},
              {"topics", topics},
              {"per_question", per_question},
              {"speaking_metrics",
               {{"candidate_talk_ratio", ratio},
                {"avg_answer_words", answers ? static_cast<double>(answer_words) / static_cast<double>(answers) : 0.0},
                {"filler_words", fillers}}},
              {"transcript", segments},
              {"empty", candidate_words == 0}};
}

// A request passes when its X-Token verifies and its X-Email names the account in that token. Only
// the header is folded to lower case, so the comparison relies on the claim being lower case
// already.
bool ServiceStandIn::caller_ok(const httplib::Request& req) const {
  auto claims = auth_.verify(req.get_header_value("X-Token"));
  if (!claims) return false;
  std::string email = req.get_header_value("X-Email");
  std::string own = claims->value("email", std::string());
  // Equal lengths are required first, which also keeps the index into `own` within range below.
  if (email.size() != own.size()) return false;
  for (std::size_t i = 0; i < email.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(email[i])) != own[i]) return false;
  }
  return true;
}

// For a server that carries this service without the other routes: it adds the cross-origin
// answers a browser needs. httplib keeps a single pre-routing handler, so this replaces one set
// before, which plain `mount` does not do.
void ServiceStandIn::mount_alone(httplib::Server& server) {
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    std::string from = req.get_header_value("Origin");
    bool cors = !from.empty() && auth_.origin_allowed(from);
    if (cors) {
      res.set_header("Access-Control-Allow-Origin", from);
      // The allow header repeats the caller's own origin, so a cache must not hand one origin's
      // response to another.
      res.set_header("Vary", "Origin");
    }
    // Ordinary requests go on to their route with the headers already set. One from an origin that
    // is not allowed is still answered, only without the header that lets a browser page read it.
    if (req.method != "OPTIONS") return httplib::Server::HandlerResponse::Unhandled;
    res.status = cors ? 204 : 403;
    if (cors) {
      std::string asked = req.get_header_value("Access-Control-Request-Headers");
      res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
      // A preflight names the headers the page wants to send; they are granted as asked, and the
      // fixed list serves only when none were named.
      res.set_header("Access-Control-Allow-Headers", asked.empty() ? "content-type, x-email, x-token" : asked);
      res.set_header("Access-Control-Max-Age", "600");
    }
    return httplib::Server::HandlerResponse::Handled;
  });
  mount(server);
}

// The handlers capture `this` and run on the server's threads, so this object has to outlive the
// serving, and state they share is touched only under `mu_`.
void ServiceStandIn::mount(httplib::Server& server) {
  // told once after a Google sign-in; it carries the new access token alone
  server.Post("/api/auth/consolidate-google", [this](const httplib::Request& req, httplib::Response& res) {
    auto claims = auth_.verify(req.get_header_value("X-Access-Token"));
    if (!claims) return send_json(res, 401, json{{"error", "Unauthorized"}});
    send_json(res, 200, json{{"ok", true}, {"email", claims->value("email", std::string())}});
  });
  server.Post("/api/transcribe", [this](const httplib::Request& req, httplib::Response& res) {
    if (!caller_ok(req)) return send_json(res, 401, json{{"error", "Unauthorized"}});
    if (req.body.empty()) return send_json(res, 400, json{{"error", "No audio"}});
    int loudest = peak(req.body);
    {
      std::unique_lock lock(mu_);
      bool refused = false;
      // A hold applies to one request: the flag is cleared at once, so a second transcription
      // arriving meanwhile goes straight through. The refusal is copied too, since a new hold may
      // change it while this one waits.
      if (hold_next_) {
        hold_next_ = false;
        refused = refuse_held_;
        // Releases are counted instead of flagged, so there is nothing to reset, and a release
        // made before this point does not free this request. The wait gives up `mu_`, without
        // which the release handler could not get in.
        const auto seen = releases_;
        // bounded: a journey that never releases it still ends
        held_cv_.wait_for(lock, std::chrono::seconds(90), [&] { return releases_ != seen; });
      }
      // Recorded after the hold, so a held request shows up in `/_standin/transcriptions` only
      // once it has been released or its wait has run out.
      transcriptions_.push_back(json{{"bytes", req.body.size()},
                                     {"email", req.get_header_value("X-Email")},
                                     {"style", req.get_header_value("X-Style")},
                                     {"peak", loudest},
                                     {"refused", refused}});
      if (refused) return send_json(res, 503, json{{"error", "Service unavailable"}});
    }
    // A scripted transcript is answered only to audio with a peak above 1000; silence, or a body
    // that is no WAV (peak -1), gives empty text, as a recogniser would. Recognition runs after
    // the lock is gone, so other requests are not kept waiting.
    std::string text = options_.transcript ? (loudest > 1000 ? *options_.transcript : "") : recognise(req.body);
    send_json(res, 200, json{{"text", apply_style(text, req.get_header_value("X-Style"))}, {"language", "en"}});
  });

  server.Post("/api/meeting/transcribe", [this](const httplib::Request& req, httplib::Response& res) {
    if (!caller_ok(req)) return send_json(res, 401, json{{"error", "Unauthorized"}});
    if (req.body.empty()) return send_json(res, 400, json{{"success", false}, {"error", "No audio"}});
    // The earliest moment of the answer, fixed before the work starts, so the delay is a minimum
    // and is not added to the recognition time. With a delay of 5 s, recognition that takes 2 s is
    // followed by 3 s of sleep, and one that takes 7 s by none.
    const auto slowest = std::chrono::steady_clock::now() + options_.meeting_transcribe_delay;
    // the channel count from the header itself (byte 22), whatever X-Dual-Channel says
    const bool two = req.body.size() >= 44 && req.body.compare(0, 4, "RIFF") == 0 && req.body[22] == 2;
    std::vector<std::pair<std::uint32_t, HeardUtterance>> heard;
    if (options_.transcript) {
      if (peak(req.body) > 1000) heard.push_back({0, HeardUtterance{*options_.transcript, 0, 1}});
    } else {
      // the channel is the speaker: the microphone 0, the system audio 1 (LIVE_SPEAKER)
      for (int channel = 0; channel < (two ? 2 : 1); ++channel) {
        for (auto& u : recognise_timed(req.body, channel)) heard.push_back({static_cast<std::uint32_t>(channel), u});
      }
    }
    // Puts both channels into the order of speaking. The sort is stable, so of two utterances that
    // start together the microphone's, which was added first, stays in front.
    std::stable_sort(heard.begin(), heard.end(), [](const auto& a, const auto& b) { return a.second.start < b.second.start; });
    json utterances = json::array();
    std::string text;
    for (const auto& [speaker, u] : heard) {
      utterances.push_back({{"speaker", speaker}, {"text", u.text}, {"start", u.start}, {"end", u.end}});
      text += (text.empty() ? "" : " ") + capitalised(u.text) + ".";
    }
    std::this_thread::sleep_until(slowest);
    send_json(res, 200, json{{"success", true}, {"text", text}, {"language", "en"}, {"utterances", utterances}});
  });

  server.Post("/api/meeting/summarize", [this](const httplib::Request& req, httplib::Response& res) {
    // Without exceptions a body that is not JSON becomes a discarded value, which is no object and
    // so gets the 400 below. This route takes its credentials from the body, which is why it does
    // not use `caller_ok`.
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.value("token", json()).is_string() || !body.value("email", json()).is_string() ||
        !body.value("transcript", json()).is_string()) {
      return send_json(res, 400, json{{"success", false}, {"error", "capture_id, email, token and transcript are needed"}});
    }
    auto claims = auth_.verify(body["token"].get<std::string>());
    std::string email = body["email"], own = claims ? claims->value("email", std::string()) : std::string();
    std::transform(email.begin(), email.end(), email.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!claims || email != own) return send_json(res, 401, json{{"error", "Unauthorized"}});
    send_json(res, 200, summarize(body["transcript"].get<std::string>()));
  });

  server.Post("/api/account/vocabulary", [this](const httplib::Request& req, httplib::Response& res) {
    if (!caller_ok(req)) return send_json(res, 401, json{{"error", "Unauthorized"}});
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("terms") || !body["terms"].is_array()) {
      return send_json(res, 400, json{{"error", "terms must be a list of strings"}});
    }
    std::vector<std::string> terms;
    for (const json& t : body["terms"]) {
      // The whole list is checked before anything is stored, so a bad entry leaves the terms kept
      // earlier as they were.
      if (!t.is_string()) return send_json(res, 400, json{{"error", "terms must be a list of strings"}});
      terms.push_back(t.get<std::string>());
    }
    std::lock_guard lock(mu_);
    // A post replaces the caller's list, it does not add to it; an empty list clears it.
    auto& kept = vocabulary_[req.get_header_value("X-Email")];
    kept = std::move(terms);
    send_json(res, 200, json{{"terms", kept}});
  });

  server.Post("/_standin/hold-transcription", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = json::parse(req.body, nullptr, false);
    std::lock_guard lock(mu_);
    hold_next_ = true;
    // The body is optional: without a readable JSON object the held request is merely delayed and
    // then answered normally.
    refuse_held_ = body.is_object() && body.value("refuse", false);
    send_json(res, 200, json{{"refuse", refuse_held_}});
  });
  server.Post("/_standin/release-transcription", [this](const httplib::Request&, httplib::Response& res) {
    {
      std::lock_guard lock(mu_);
      // Changed under the lock so that a held request cannot check the count, miss this change and
      // then fall asleep after the notification.
      ++releases_;
    }
    held_cv_.notify_all();
    send_json(res, 200, json{{"released", true}});
  });

  server.Get("/_standin/transcriptions", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    send_json(res, 200, transcriptions_);
  });

  server.Get("/api/version", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });

  server.Get("/api/meeting/deepgram-key", [this](const httplib::Request& req, httplib::Response& res) {
    if (!caller_ok(req)) return send_json(res, 401, json{{"error", "Unauthorized"}});
    std::random_device random;
    std::string key = "standin-";
    for (int i = 0; i < 4; ++i) key += fmt_hex(random());
    {
      std::lock_guard lock(mu_);
      // `serve_stream` looks the key up here when a connection arrives. It does not use the key
      // up, so one key can open several connections.
      stream_keys_.insert(key);
    }
    send_json(res, 200, json{{"mode", "direct"}, {"key", key}, {"auth_type", "token"}});
  });
  server.Post("/api/interview/session-start", [this](const httplib::Request& req, httplib::Response& res) {
    if (!caller_ok(req)) return send_json(res, 401, json{{"error", "Unauthorized"}});
    std::random_device random;
    // Built in the shape of a version 4 UUID, in groups of 8, 4, 4, 4 and 12 digits, with the 4 of
    // the version and the 8 of the variant fixed.
    std::string id = fmt_hex(random()) + "-" + fmt_hex(random()).substr(0, 4) + "-4" + fmt_hex(random()).substr(0, 3) +
                     "-8" + fmt_hex(random()).substr(0, 3) + "-" + fmt_hex(random()) + fmt_hex(random()).substr(0, 4);
    {
      std::lock_guard lock(mu_);
      interview_sessions_[id] = req.get_header_value("X-Email");
    }
    send_json(res, 200, json{{"session_id", id}});
  });
  // an interview request of this caller, in a session made for them
  auto interview_ok = [this](const httplib::Request& req) {
    if (!caller_ok(req)) return 401;
    std::lock_guard lock(mu_);
    auto it = interview_sessions_.find(req.get_header_value("X-Interview-Session"));
    // An unknown session and one that belongs to another address both give 403. The address is
    // compared exactly as it was sent at the session's start, letter case included.
    return it != interview_sessions_.end() && it->second == req.get_header_value("X-Email") ? 200 : 403;
  };
  // `interview_ok` is captured by copy because it is a local of `mount`, which has long returned
  // when the handler runs.
  server.Post("/api/interview/transcribe-track", [this, interview_ok](const httplib::Request& req, httplib::Response& res) {
    if (int s = interview_ok(req); s != 200) return send_json(res, s, json{{"error", "Unauthorized"}});
    const std::string speaker = req.get_header_value("X-Speaker");
    double offset = 0;
    try {
      // A missing header arrives as an empty string, for which `stod` throws just as for other
      // text that is no number or for one out of range; all of these become the 400 below.
      offset = std::stod(req.get_header_value("X-Offset"));
    } catch (const std::exception&) {
      return send_json(res, 400, json{{"error", "X-Offset must be a number of seconds"}});
    }
    json segments = json::array();
    for (const auto& u : recognise_timed(req.body, 0)) {
      // The upload may be a later piece of the track, so its offset is added: with X-Offset 30,
      // words heard at 1.5 s are reported at 31.5 s.
      segments.push_back({{"speaker", speaker}, {"text", u.text}, {"start", offset + u.start}});
    }
    send_json(res, 200, json{{"segments", segments}});
  });
  server.Post("/api/interview/analyze", [this, interview_ok](const httplib::Request& req, httplib::Response& res) {
    if (int s = interview_ok(req); s != 200) return send_json(res, s, json{{"error", "Unauthorized"}});
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.value("segments", json()).is_array()) {
      return send_json(res, 400, json{{"error", "segments must be a list"}});
    }
    send_json(res, 200, recap(body["segments"]));
  });
  server.Post("/api/interview/gemini-live-token", [this](const httplib::Request& req, httplib::Response& res) {
    if (!caller_ok(req)) return send_json(res, 401, json{{"error", "Unauthorized"}});
    std::random_device random;
    std::string token = "standin-live-";
    for (int i = 0; i < 4; ++i) token += fmt_hex(random());
    {
      std::lock_guard lock(mu_);
      // `serve_interview` later accepts a connection only if it presents a token from this set.
      interview_tokens_.insert(token);
    }
    send_json(res, 200, json{{"token", token}});
  });
  // interview answers, copilot questions, meeting answers and concept cards
  mount_answers(server, [this](const httplib::Request& req) { return caller_ok(req); });
  mount_meeting_requests(server);
  server.Post("/api/copilot/screen-analyze", [this](const httplib::Request& req, httplib::Response& res) {
    if (!caller_ok(req)) return send_json(res, 401, json{{"error", "Unauthorized"}});
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.value("image_base64", json()).is_string())
      return send_json(res, 400, json{{"error", "image_base64 is needed"}});
    auto facts = read_jpeg(decode_base64(body["image_base64"].get<std::string>()));
    if (!facts) return send_json(res, 400, json{{"error", "image_base64 is not a JPEG picture"}});
    {
      std::lock_guard lock(mu_);
      screen_analyses_.push_back(json{{"width", facts->width},
                                      {"height", facts->height},
                                      {"bytes", decode_base64(body["image_base64"].get<std::string>()).size()},
                                      {"prompt", body.value("prompt", "")},
                                      {"mode", body.value("mode", "")},
                                      {"interview_session", req.get_header_value("X-Interview-Session")}});
    }
    // No model looks at the picture: the answer says what can be read off it and nothing more.
    send_json(res, 200, json{{"answer", screen_answer(*facts)}});
  });
  server.Get("/_standin/screen-analyses", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    send_json(res, 200, screen_analyses_);
  });
}

// Gathers six bits per character and gives out a byte whenever eight are there. For "TW" the
// values 19 and 22 make the 12 bits 1238; the upper eight are 77, the letter M, and four bits wait
// for the next character. Older bits shifted out at the top of `bits` have been used already.
std::string decode_base64(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : in) {
    const int v = value(c);
    // Any character outside the alphabet ends the decoding, a line break included, and what came
    // before it is returned without an error. Callers that must reject such input check it first
    // with `strict_base64`.
    if (v < 0) break;  // padding
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

std::string screen_answer(const PictureFacts& f) {
  return "The stand-in received a " + std::to_string(f.width) + " x " + std::to_string(f.height) +
         " picture with a mean brightness of " + std::to_string(static_cast<int>(std::lround(f.mean_brightness))) +
         " out of 255. It is a stand-in: nothing more was read from the picture.";
}

// Keeps the C++ objects on this side of the call, away from the frame that libjpeg's errors jump
// into. Empty input is turned away before libjpeg sees it.
std::optional<PictureFacts> read_jpeg(std::string_view bytes) {
  PictureFacts facts;
  if (bytes.empty()) return std::nullopt;
  if (!decode_jpeg_raw(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &facts)) return std::nullopt;
  return facts;
}

namespace {

// Reads little-endian pairs whatever the machine's byte order; an odd byte at the end is dropped.
std::vector<std::int16_t> samples_of(std::string_view bytes) {
  std::vector<std::int16_t> out(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                       static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
  }
  return out;
}

}  // namespace

// Checks the handshake, then hands the open connection to `interview_turns`. The token has to come
// from the live-token route, and a wrong path is refused with the same 401 as an unknown token.
void ServiceStandIn::serve_interview(WsConn& conn) {
  auto req = conn.read_upgrade();
  if (!req) return;
  const std::string auth = req->header("Authorization").value_or("");
  bool known = false;
  if (auth.starts_with("Token ")) {
    std::lock_guard lock(mu_);
    known = interview_tokens_.contains(auth.substr(6));
  }
  if (req->target != "/ws/google.ai.generativelanguage.v1alpha.GenerativeService.BidiGenerateContentConstrained" ||
      !known) {
    return conn.refuse(401);
  }
  if (!conn.accept()) return;
  serve_beside(conn, [this](WsConn& c) { interview_turns(c); });
}

// Runs one live conversation: audio is collected between the start and end markers, and each end
// marker is answered with the text heard, if any, followed by a turn-complete message.
void ServiceStandIn::interview_turns(WsConn& conn) {
  constexpr std::size_t pre_roll = 16000 / 4 * 2;  // bytes: a quarter second
  std::string before;     // the latest audio outside an utterance
  std::string utterance;  // the audio since the start marker (with the pre-roll)
  bool in_utterance = false;
  // A model answers within moments of the end marker (the engine flushes 350 ms after it): the recogniser
  // keeps up with the audio as it comes. Without it (or with a scripted transcript) the utterance is heard
  // whole at its end.
  std::optional<Listener> listener;
  if (!options_.transcript && !options_.recogniser.empty()) {
    const std::string m = options_.model_dir;
    listener.emplace(std::vector<std::string>{options_.recogniser, "-infile", "/dev/stdin", "-logfn", "/dev/null",
                                              "-hmm", m + "/en-us", "-lm", m + "/en-us.lm.bin", "-dict",
                                              m + "/cmudict-en-us.dict"});
    // A recogniser that cannot be started is no error: without a listener, the utterance is
    // recognised as a whole at its end.
    if (!listener->ok()) listener.reset();
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);  // this connection's own thread only
  }
  while (auto m = conn.read()) {
    if (m->close) break;
    const json message = json::parse(m->data, nullptr, false);
    if (!message.is_object()) continue;
    if (message.contains("setup")) {
      if (!conn.send_text(json{{"setupComplete", json::object()}}.dump())) break;
      continue;
    }
    const auto input = message.find("realtime_input");
    if (input == message.end() || !input->is_object()) continue;
    if (auto audio = input->find("audio"); audio != input->end() && audio->is_object()) {
      const std::string bytes = decode_base64(audio->value("data", ""));
      if (in_utterance) {
        utterance += bytes;
        if (listener) listener->write(bytes);
      } else {
        before += bytes;
        // Drops the oldest bytes so that 8000 remain. This is the audio that goes in front of the
        // next utterance.
        if (before.size() > pre_roll) before.erase(0, before.size() - pre_roll);
      }
    } else if (input->contains("activityStart")) {
      // The start marker comes after the speech has begun; putting the last quarter second in
      // front keeps the first word from being cut.
      utterance = before;
      before.clear();
      in_utterance = true;
      if (listener) {
        // Leftovers from the previous utterance have to go before new audio is written, or they
        // would be mixed into this one's text.
        listener->forget();
        listener->write(utterance);
      }
    } else if (input->contains("activityEnd")) {
      in_utterance = false;
      std::string text;
      if (options_.transcript) {
        text = *options_.transcript;
      } else if (listener) {
        // a second of quiet ends its utterance: more than its reads hold back
        listener->write(std::string(32000, '\0'));
        // Waits for the recogniser to work through everything written before its output is
        // collected, which is why the short limit in the next call is enough.
        listener->settle(std::chrono::seconds(30));
        text = listener->heard(std::chrono::milliseconds(50));
      } else {
        text = recognise(wav_of(samples_of(utterance)));
      }
      utterance.clear();
      if (!text.empty() &&
          !conn.send_text(json{{"serverContent", {{"inputTranscription", {{"text", text}}}}}}.dump())) {
        break;
      }
      // Sent even when nothing was heard, so that a client waiting for the end of the turn gets
      // it. The turn is counted only after this message has gone out.
      if (!conn.send_text(json{{"serverContent", {{"turnComplete", true}}}}.dump())) break;
      ++interview_turns_answered_;
    }
  }
}

void ServiceStandIn::serve_stream(WsConn& conn) {
  auto req = conn.read_upgrade();
  if (!req) return;
  // The query string is cut off before the path is compared. Without a question mark `find`
  // returns npos, and `substr` then takes the whole target.
  const std::string path = req->target.substr(0, req->target.find('?'));
  const std::string auth = req->header("Authorization").value_or("");
  bool known = false;
  if (auth.starts_with("Token ")) {
    std::lock_guard lock(mu_);
    known = stream_keys_.contains(auth.substr(6));
  }
  if (path != "/v1/listen" || !known) return conn.refuse(401);
  if (!conn.accept()) return;
  serve_beside(conn, [this](WsConn& c) { stream_results(c); });
}

// Cuts a continuous stream of 16 kHz samples into utterances by loudness alone and sends one final
// result for each in which words were found. Audio still being collected when the client closes is
// dropped without a result.
void ServiceStandIn::stream_results(WsConn& conn) {
  constexpr std::size_t block = 320;         // 20 ms
  constexpr std::size_t pre_roll = 16000 / 4;  // kept before the first loud block
  constexpr std::size_t quiet_end = 35;      // blocks of quiet (0.7 s) that end an utterance
  constexpr std::size_t longest = 16000 * 15;
  std::vector<std::int16_t> heard;  // the current utterance (or the quiet before one)
  std::size_t heard_from = 0;       // stream position of heard[0], in samples
  std::size_t loud_blocks = 0, quiet_blocks = 0;
  std::string odd;                  // a byte left over from an odd-sized message

  auto finish_utterance = [&]() -> bool {
    // `loud_blocks` counts all loud blocks of the utterance, not only those in a row. A click of
    // fewer than five is thrown away without running the recogniser, but its samples still move
    // the stream position on.
    const bool speech = loud_blocks >= 5;  // 0.1 s of sound at least
    bool open = true;
    if (speech) {
      // a busy service: the connection's reading thread answers the client's pings meanwhile
      for (const auto until = std::chrono::steady_clock::now() + options_.live_recognise_delay;
           std::chrono::steady_clock::now() < until && !conn.stopping();) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      const std::string wav = wav_of(heard);
      std::string text = options_.transcript ? *options_.transcript : recognise(wav);
      // The position in the whole stream gives the times: with `heard_from` at 48000 and 24000
      // samples collected, the result runs from 3.0 to 4.5 seconds.
      const double start = static_cast<double>(heard_from) / 16000.0;
      const double end = static_cast<double>(heard_from + heard.size()) / 16000.0;
      if (!text.empty()) open = conn.send_text(final_result(text, start, end).dump());
    }
    // Comes after the times are taken and happens for discarded noise too, so that later
    // utterances keep their true place in the stream.
    heard_from += heard.size();
    heard.clear();
    loud_blocks = quiet_blocks = 0;
    return open;
  };

  while (auto m = conn.read()) {
    if (m->close) break;
    if (m->text) {
      // A finalize message ends the current utterance at once instead of waiting for quiet; other
      // text messages are ignored.
      if (m->data.find("\"Finalize\"") != std::string::npos && !finish_utterance()) break;
      continue;
    }
    std::string bytes = odd + m->data;
    // A message may end in the middle of a sample. Of 641 bytes, 320 samples are used and the last
    // byte is put in front of the next message; otherwise every later sample would be made of the
    // wrong halves.
    odd = bytes.size() % 2 ? bytes.substr(bytes.size() - 1) : "";
    const std::size_t n = bytes.size() / 2;
    for (std::size_t i = 0; i < n; ++i) {
      heard.push_back(static_cast<std::int16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                                static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
      // Loudness is judged when the collected length is a multiple of 320. After the trimming
      // below leaves 4000 samples the next multiple is 4160, so during quiet the check comes every
      // 160 new samples and its blocks overlap by half.
      if (heard.size() % block != 0) continue;
      long long sum = 0;
      for (std::size_t k = heard.size() - block; k < heard.size(); ++k) sum += std::abs(static_cast<int>(heard[k]));
      // The mean absolute sample of the block is compared, so a single spike does not make it
      // loud: one sample of 30000 among zeros averages 93.
      const bool loud = sum / static_cast<long long>(block) > 300;
      if (loud) {
        ++loud_blocks;
        // Any loud block starts the count of quiet anew, so pauses shorter than 0.7 s stay inside
        // the utterance.
        quiet_blocks = 0;
      } else if (loud_blocks > 0) {
        ++quiet_blocks;
      } else if (heard.size() > pre_roll) {
        // quiet before any speech: keep only the last moments
        const std::size_t drop = heard.size() - pre_roll;
        heard.erase(heard.begin(), heard.begin() + static_cast<std::ptrdiff_t>(drop));
        // Moves along with the dropped samples, so `heard_from` keeps naming the position of the
        // first one still held.
        heard_from += drop;
      }
      // The length limit sends a result in the middle of speech that goes on without a pause, and
      // the words after it begin a new utterance.
      if ((loud_blocks > 0 && quiet_blocks >= quiet_end) || heard.size() >= longest) {
        if (!finish_utterance()) return;
      }
    }
  }
}

// ---- the meeting requests of the Meetings screen ---------------------------------------------------------

namespace {

// "m:ss" of a number of seconds.
std::string clock_text(double seconds) {
  // Negative values and NaN both fail the comparison and give "0:00". Fractions are cut off and
  // there are no hours: 75.9 gives "1:15" and 3725 gives "62:05".
  const long s = seconds > 0 ? static_cast<long>(seconds) : 0;
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  return text;
}

// Unlike `value`, which throws when a field has another type, this treats null, numbers and a
// missing field alike as empty text, as stored rows may hold any of them.
std::string string_of(const json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::size_t word_count(const std::string& text) {
  std::istringstream words(text);
  std::size_t n = 0;
  for (std::string w; words >> w;) ++n;
  return n;
}

// One turn of a stored meeting, as far as the row's utterances can be read.
struct Turn {
  long speaker = 0;
  std::string text;
  double start = 0, end = 0;
};

std::vector<Turn> turns_of(const json& row) {
  std::vector<Turn> out;
  auto it = row.find("utterances");
  if (it == row.end() || !it->is_array()) return out;
  for (const json& u : *it) {
    // An utterance without a whole number as its speaker is skipped, while missing or odd times
    // merely stay 0.
    if (!u.is_object() || !u.contains("speaker") || !u["speaker"].is_number_integer()) continue;
    Turn t{u["speaker"].get<long>(), string_of(u, "text"), 0, 0};
    if (u.contains("start") && u["start"].is_number()) t.start = u["start"].get<double>();
    if (u.contains("end") && u["end"].is_number()) t.end = u["end"].get<double>();
    // Blank turns are left out, so each turn returned has at least one word. `meeting_writeups`
    // relies on this: with a word count above zero there is a first turn to look at.
    if (word_count(t.text) > 0) out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

// Makes up to two markdown texts from a stored meeting. A key is present only if there is
// something to say, and `finish` stores one output row for each key it finds.
json meeting_writeups(const json& meeting) {
  const json names = meeting.contains("speakers") && meeting["speakers"].is_object() ? meeting["speakers"] : json::object();
  auto name_of = [&](long speaker) {
    const std::string key = std::to_string(speaker);
    // Someone without a name, or with an empty one, appears by number, for example "Speaker 1".
    if (names.contains(key) && names[key].is_string() && !names[key].get<std::string>().empty()) {
      return names[key].get<std::string>();
    }
    return "Speaker " + key;
  };
  const std::vector<Turn> turns = turns_of(meeting);
  const std::string transcript = string_of(meeting, "transcript");

  // per speaker, in the order they first spoke: turns, words, seconds
  struct Share {
    long speaker;
    std::size_t turns = 0, words = 0;
    double seconds = 0;
  };
  std::vector<Share> shares;
  std::size_t all_words = 0;
  for (const Turn& t : turns) {
    auto s = std::find_if(shares.begin(), shares.end(), [&](const Share& x) { return x.speaker == t.speaker; });
    // Uses the iterator that `insert` returns, since adding an element may move the others and
    // make the earlier iterator invalid.
    if (s == shares.end()) s = shares.insert(shares.end(), Share{t.speaker});
    s->turns += 1;
    s->words += word_count(t.text);
    // An utterance whose end lies before its start, or that has no end, adds no time rather than a
    // negative one.
    s->seconds += std::max(0.0, t.end - t.start);
    all_words += word_count(t.text);
  }

  json out = json::object();
  // the summary, decisions and action items show above the write-ups already: the notes add who spoke
  // and when
  std::string notes;
  if (!shares.empty()) {
    notes += "## Who spoke\n| Speaker | Turns | Words | Time |\n|---|---|---|---|\n";
    for (const Share& s : shares) {
      notes += "| " + name_of(s.speaker) + " | " + std::to_string(s.turns) + " | " + std::to_string(s.words) + " | " +
               clock_text(s.seconds) + " |\n";
    }
    constexpr std::size_t listed = 20;
    notes += "## Turns\n";
    for (std::size_t i = 0; i < turns.size() && i < listed; ++i) {
      notes += "- " + clock_text(turns[i].start) + " **" + name_of(turns[i].speaker) + "**: " + turns[i].text + "\n";
    }
    if (turns.size() > listed) notes += "- and " + std::to_string(turns.size() - listed) + " more turns\n";
  } else if (word_count(transcript) > 0) {
    notes += "## Transcript\n" + transcript + "\n";
  }
  if (!notes.empty()) out["detailed_notes"] = notes;

  if (all_words > 0) {
    std::string coaching = "## Share of the words\n";
    // Percentages are rounded to the nearest whole number: 2 of 3 words give (200 + 1) / 3 = 67.
    // Each is rounded by itself, so they need not add up to 100.
    for (const Share& s : shares) {
      coaching += "- **" + name_of(s.speaker) + "**: " + std::to_string((s.words * 100 + all_words / 2) / all_words) +
                  "% (" + std::to_string(s.words) + " of " + std::to_string(all_words) + " words)\n";
    }
    // The comparison below is strict, so of several equally long turns the earliest is named, and
    // the first turn also serves when there are no times at all.
    const Turn* longest = &turns.front();
    for (const Turn& t : turns)
      if (t.end - t.start > longest->end - longest->start) longest = &t;
    coaching += "## Longest turn\n**" + name_of(longest->speaker) + "**, " + clock_text(longest->end - longest->start) +
                " from " + clock_text(longest->start) + "\n";
    std::vector<std::string> questions;
    for (const Turn& t : turns)
      if (t.text.find('?') != std::string::npos) questions.push_back("**" + name_of(t.speaker) + "**: " + t.text);
    coaching += "## Questions\n";
    if (questions.empty()) coaching += "No question marks in the transcript.\n";
    for (const auto& q : questions) coaching += "- " + q + "\n";
    coaching += "*Counted from the stored transcript by the stand-in: figures, not advice.*\n";
    out["coaching_sentiment"] = coaching;
  }
  return out;
}

namespace {

// What a clip must be: a whole 16 kHz mono 16-bit PCM WAV with some sound in it; its length in seconds.
std::optional<double> clip_seconds(const std::string& wav) {
  // Stricter than `peak`: the format must match and the data chunk must be complete. "Some sound"
  // means only that the chunk is not empty; how loud its samples are is not looked at.
  if (wav.size() < 44 || wav.compare(0, 4, "RIFF") != 0 || wav.compare(8, 4, "WAVE") != 0) return std::nullopt;
  auto u16 = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(wav[at]) | static_cast<unsigned char>(wav[at + 1]) << 8);
  };
  auto u32 = [&](std::size_t at) { return u16(at) | static_cast<std::uint32_t>(u16(at + 2)) << 16; };
  bool format_ok = false;
  for (std::size_t at = 12; at + 8 <= wav.size();) {
    const std::uint32_t size = u32(at + 4);
    if (wav.compare(at, 4, "fmt ") == 0 && size >= 16 && at + 8 + 16 <= wav.size()) {
      // Offsets from the chunk's start, after its 8-byte head: format tag at 8 (1 is PCM),
      // channels at 10, sample rate at 12, bits per sample at 22. The fmt chunk has to come before
      // the data chunk, or the clip is turned down there.
      format_ok = u16(at + 8) == 1 && u16(at + 10) == 1 && u32(at + 12) == 16000 && u16(at + 22) == 16;
    }
    if (wav.compare(at, 4, "data") == 0) {
      if (!format_ok || size == 0 || at + 8 + size > wav.size()) return std::nullopt;
      // 16000 samples of 2 bytes make 32000 bytes a second, so a chunk of 48000 bytes lasts 1.5
      // seconds.
      return static_cast<double>(size) / 32000.0;
    }
    at += 8 + static_cast<std::size_t>(size) + (size % 2);
  }
  return std::nullopt;
}

// Guards `decode_base64`, which would quietly stop at a bad character. Padding may stand only in
// the last two places with nothing but padding after it: "TWE=" passes, "TW=E" does not.
bool strict_base64(std::string_view in) {
  if (in.empty() || in.size() % 4 != 0) return false;
  std::size_t pad = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '=') {
      if (i + 2 < in.size()) return false;
      ++pad;
    } else if (pad || !(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/')) {
      return false;
    }
  }
  return pad <= 2;
}

// Accepts 36 characters with dashes exactly at 8, 13, 18 and 23 and hexadecimal digits of either
// case elsewhere; the version and variant digits are not checked.
bool uuid_text(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

}  // namespace

void ServiceStandIn::mount_meeting_requests(httplib::Server& server) {
  server.Post("/api/meeting/process-async", [this](const httplib::Request& req, httplib::Response& res) {
    if (!caller_ok(req)) return send_json(res, 401, json{{"error", "Unauthorized"}});
    const json body = json::parse(req.body, nullptr, false);
    const json id = body.is_object() && body.contains("meeting_id") ? body["meeting_id"] : json();
    if (!(id.is_string() && !id.get<std::string>().empty()) && !id.is_number_integer()) {
      return send_json(res, 400, json{{"success", false}, {"error", "meeting_id is needed"}});
    }
    // The token was verified a moment ago by `caller_ok`, which does not hand out the claims; they
    // are needed here because the rows are looked up by the user's "sub".
    const auto claims = auth_.verify(req.get_header_value("X-Token"));
    const std::string user = claims ? claims->value("sub", std::string()) : std::string();
    if (!auth_.find_row("meetings", user, id)) {
      return send_json(res, 404, json{{"success", false}, {"error", "Meeting not found"}});
    }
    // The row is marked before the job is queued. In the other order a short delay could let the
    // writer finish first, and this update would then put a completed meeting back to
    // "processing".
    auth_.update_row("meetings", user, id, json{{"processing_status", "processing"}, {"processing_error", nullptr}});
    {
      std::lock_guard lock(mu_);
      // asked again before the first is done: one writing, at the later time
      std::erase_if(writeups_, [&](const Writeup& w) { return w.user_id == user && w.meeting_id == id; });
      writeups_.push_back(Writeup{std::chrono::steady_clock::now() + options_.writeup_delay, user, id});
      meeting_requests_.push_back(json{{"path", req.path}, {"meeting_id", id}});
      // The writer thread starts with the first request; the check is made under `mu_`, so two
      // requests at once cannot start two.
      if (!writer_.joinable()) writer_ = std::jthread([this](std::stop_token stop) { write_up(stop); });
    }
    // Wakes a writer that sleeps until some later job is due, so that it can look at the queue
    // again.
    writeups_changed_.notify_all();
    send_json(res, 202, json{{"success", true}, {"status", "processing"}});
  });

  server.Post("/api/meeting/speaker-embed", [this](const httplib::Request& req, httplib::Response& res) {
    if (!caller_ok(req)) return send_json(res, 401, json{{"error", "Unauthorized"}});
    auto refuse = [&](const std::string& why) { send_json(res, 400, json{{"success", false}, {"error", why}}); };
    const std::string meeting = req.get_header_value("X-Meeting-Id");
    if (!uuid_text(meeting)) return refuse("X-Meeting-Id must be a meeting id");
    const json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("speakers") || !body["speakers"].is_array() || body["speakers"].empty()) {
      return refuse("speakers must be a list of clips");
    }
    json heard = json::array(), answer = json::array();
    // The clips are all or nothing: one that is bad or repeats a speaker refuses the whole
    // request, and since the record is added only after the loop, a refused request leaves no
    // trace in `meeting_requests_`.
    std::set<long> seen;
    for (const json& clip : body["speakers"]) {
      if (!clip.is_object() || !clip.contains("speaker_id") || !clip["speaker_id"].is_number_integer() ||
          clip["speaker_id"].get<long>() < 0 || !clip.contains("audio_b64") || !clip["audio_b64"].is_string()) {
        return refuse("each clip needs a speaker_id and audio_b64");
      }
      const long speaker = clip["speaker_id"].get<long>();
      if (!seen.insert(speaker).second) return refuse("one clip per speaker");
      const std::string b64 = clip["audio_b64"].get<std::string>();
      const auto seconds = strict_base64(b64) ? clip_seconds(decode_base64(b64)) : std::nullopt;
      if (!seconds) return refuse("a clip must be a 16 kHz mono 16-bit WAV in base64");
      heard.push_back(json{{"speaker_id", speaker}, {"seconds", *seconds}});
      answer.push_back(json{{"speaker_id", speaker},
                            {"name", nullptr},
                            {"suggested_name", nullptr},
                            {"confidence", 0},
                            {"profile_id", nullptr},
                            {"embedding", json::array()}});
    }
    {
      std::lock_guard lock(mu_);
      meeting_requests_.push_back(json{{"path", req.path}, {"meeting_id", meeting}, {"speakers", heard}});
    }
    send_json(res, 200, json{{"success", true}, {"speakers", answer}});
  });

  server.Get("/_standin/meeting-requests", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    send_json(res, 200, meeting_requests_);
  });
}

// Runs until a stop is requested, taking the queued job that is due first. `mu_` is held
// throughout except while waiting or writing, and jobs still queued at the stop are not written.
void ServiceStandIn::write_up(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (writeups_.empty()) {
      writeups_changed_.wait(lock, stop, [&] { return !writeups_.empty(); });
      continue;
    }
    auto next = std::min_element(writeups_.begin(), writeups_.end(),
                                 [](const Writeup& a, const Writeup& b) { return a.due < b.due; });
    if (std::chrono::steady_clock::now() < next->due) {
      // Both values are copied because the queue may change while the wait gives up the lock,
      // which would leave `next` pointing at nothing valid.
      const auto due = next->due;
      const std::size_t pending = writeups_.size();
      // Wakes at the due time, on a stop, or when the number of jobs has changed. A repeated
      // request that swaps one job for another leaves the number equal; the writer then wakes at
      // the old time and chooses afresh.
      writeups_changed_.wait_until(lock, stop, due, [&] { return writeups_.size() != pending; });
      continue;
    }
    // Copied out because the entry is erased on the next line.
    const Writeup job = *next;
    writeups_.erase(next);
    ++writeups_writing_;  // still pending for whoever asks until it is written
    // Writing calls into the auth object's rows, and the handlers need `mu_` meanwhile.
    lock.unlock();
    finish(job);
    lock.lock();
    // Both counts change under one lock, so a job moves from pending to finished in a single step
    // for anyone asking.
    --writeups_writing_;
    ++writeups_finished_;
  }
}

std::size_t ServiceStandIn::writeups_pending() {
  std::lock_guard lock(mu_);
  // Includes the job being written, so 0 means that nothing is queued or in progress.
  return writeups_.size() + writeups_writing_;
}

std::size_t ServiceStandIn::writeups_finished() {
  std::lock_guard lock(mu_);
  return writeups_finished_;
}

void ServiceStandIn::finish(const Writeup& job) {
  // The row is read only now, so changes made to the meeting during the delay go into the
  // write-ups.
  const auto row = auth_.find_row("meetings", job.user_id, job.meeting_id);
  if (!row) return;  // deleted meanwhile
  const json made = meeting_writeups(*row);
  for (const char* mode : {"detailed_notes", "coaching_sentiment"}) {
    if (!made.contains(mode)) continue;
    auth_.add_row("meeting_outputs", job.user_id, json{{"meeting_id", (*row)["id"]}, {"mode", mode}, {"result", made[mode]}});
  }
  // The status changes last: a client that sees "completed" finds the outputs already stored. A
  // meeting with nothing to write up is completed as well, without any.
  auth_.update_row("meetings", job.user_id, job.meeting_id,
                   json{{"processing_status", "completed"}, {"processing_error", nullptr}});
}

StandInServer::StandInServer(ServiceOptions options)
    : auth(HostedAuthOptions{.password_rounds = 1000}), service(auth, std::move(options)) {
  // The port is bound first because the auth routes need the final address, and all routes are
  // mounted before the thread begins to serve. The constructor returns only once the server is
  // running, so a test can send requests straight away.
  const int port = server_.bind_to_any_port("127.0.0.1");
  origin_ = "http://127.0.0.1:" + std::to_string(port);
  auth.mount(server_, origin_);
  service.mount(server_);
  serving_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::yield();
}

StandInServer::~StandInServer() {
  // `listen_after_bind` returns only after the stop, so joining first would wait forever; and
  // destroying a thread that was not joined would end the process.
  server_.stop();
  serving_.join();
}

// Creates the account and then signs in over HTTP as a client would. Returns the access token, or
// an empty string when the server answers with anything but 200; a request that gets no answer at
// all throws.
std::string StandInServer::sign_in(const std::string& email, const std::string& password) {
  auth.add_user(email, password);
  httplib::Client client(origin_);
  // a sanitizer build on a busy machine answers slowly; a hang still ends in bounded time
  client.set_connection_timeout(30, 0);
  client.set_read_timeout(60, 0);
  client.set_write_timeout(60, 0);
  auto session = client.Post("/auth/v1/token?grant_type=password",
                             nlohmann::json{{"email", email}, {"password", password}}.dump(), "application/json");
  // the test fails with the request's own error (a test framework reports the exception)
  if (!session) throw std::runtime_error("sign-in request for " + email + " failed: " + httplib::to_string(session.error()));
  if (session->status != 200) return "";
  return nlohmann::json::parse(session->body).value("access_token", "");
}

}  // namespace testing_support
