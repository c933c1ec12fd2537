#include "core/debug_log.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>

#include <fmt/format.h>

#include "core/paths.hpp"

namespace debug_log {

namespace fs = std::filesystem;

std::string format_line(std::chrono::system_clock::time_point when, std::string_view message) {
  using namespace std::chrono;
  auto since = when.time_since_epoch();
  auto secs = floor<seconds>(since);
  auto millis = duration_cast<milliseconds>(since - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::string line = fmt::format("[{}.{:03}] ", stamp, millis);
  // A line, its line feed included, is at most 64 KB: rotation comes after a write, so only this bounds
  // one. A longer message is cut at the start of a character and says how many of its bytes were left out.
  constexpr std::size_t line_limit = 64 * 1024;
  const std::size_t room = line_limit - line.size() - 1;
  if (message.size() <= room) {
    line += message;
  } else {
    // room for the marker with as many digits as the whole message's length, which N never passes
    std::size_t keep = room - fmt::formatted_size(" … [cut: {} bytes]", message.size());
    while (keep > 0 && (static_cast<unsigned char>(message[keep]) & 0xC0) == 0x80) --keep;  // inside a character
    line += message.substr(0, keep);
    fmt::format_to(std::back_inserter(line), " … [cut: {} bytes]", message.size() - keep);
  }
  line += '\n';
  return line;
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

namespace {

void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

File::File(fs::path path) : path_(std::move(path)) {
  (void)paths::ensure_private_dir(path_.parent_path());
  open_rotating();
}

File::~File() {
  published_fd_.store(-1, std::memory_order_release);
  if (fd_ >= 0) ::close(fd_);
}

bool File::is_open() const { return fd_ >= 0; }

void File::open_rotating() {
  std::error_code ec;
  auto size = fs::file_size(path_, ec);
  if (!ec && size > ROTATE_BYTES) {
    auto prev = path_.parent_path() / "debug.prev.log";
    fs::rename(path_, prev, ec);
  }
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  size_ = 0;
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) size_ = static_cast<std::uintmax_t>(st.st_size);
  }
  // the new file is published before the old one closes: a crash line never goes to a closed descriptor
  const int old = fd_;
  fd_ = fd;
  published_fd_.store(fd, std::memory_order_release);
  if (old >= 0) ::close(old);
}

void File::append(std::string_view line) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  write_all(fd_, line);
  size_ += line.size();
  if (size_ > ROTATE_BYTES) open_rotating();
}

namespace {

File* log_file() {
  // Opened at the first line of the process and kept until exit; never destroyed, so threads that log
  // during static destruction still find it.
  static File* file = [] () -> File* {
    auto dir = paths::app_folder();
    if (!dir) return nullptr;
    return new File(*dir / "debug.log");
  }();
  return file;
}

}  // namespace

void log(std::string_view message) {
  auto line = format_line(std::chrono::system_clock::now(), message);
  write_all(STDERR_FILENO, line);
  if (auto* f = log_file()) f->append(line);
}

void frontend_log(std::string_view message) { log("[frontend] " + escape_controls(message)); }

// --- the crash line -----------------------------------------------------------------------------------
// Everything the handler touches is made by install_crash_handler: no allocation, no lock, no stdio and
// no time zone look-up happen in the handler (the local time uses the offset of the start).

namespace {

// SIGTRAP: WebKit's and GLib's own checks end the process with a breakpoint instruction
constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
constexpr int FRAMES = 16;

struct sigaction PREVIOUS[NSIG];           // what each fatal signal had before ours
std::atomic<const File*> CRASH_FILE{nullptr};
std::atomic<bool> CRASHING{false};
std::atomic<bool> INSTALLED{false};
long UTC_OFFSET_SECS = 0;                  // local time's offset at start
int SYMBOLS_PIPE[2] = {-1, -1};            // backtrace_symbols_fd writes here, the handler reads it back
char LINE[8192];                           // the line being built; one crash at a time (CRASHING)
char SYMBOLS[8192];
alignas(16) char ALT_STACK[64 * 1024];     // a stack overflow still gets its line

// A fixed buffer filled with plain stores only.
struct Out {
  char* at = LINE;
  char* end = LINE + sizeof LINE - 1;  // room for the line feed
  void text(const char* s) {
    while (*s && at < end) *at++ = *s++;
  }
  void text(const char* s, size_t n) {
    for (size_t i = 0; i < n && at < end; ++i) *at++ = s[i];
  }
  void digits(unsigned long v, int width) {
    char tmp[24];
    int n = 0;
    do {
      tmp[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v && n < 24);
    while (n < width && n < 24) tmp[n++] = '0';
    while (n && at < end) *at++ = tmp[--n];
  }
  void hex(uintptr_t v) {
    text("0x");
    char tmp[20];
    int n = 0;
    do {
      tmp[n++] = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while (v);
    while (n && at < end) *at++ = tmp[--n];
  }
};

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGTRAP: return "SIGTRAP";
    case SIGSYS: return "SIGSYS";
    default: return "signal";
  }
}

// "[YYYY-MM-DD HH:MM:SS.mmm] " as format_line writes it, from the clock and the start's offset.
void stamp(Out& o) {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  const long long local = static_cast<long long>(ts.tv_sec) + UTC_OFFSET_SECS;
  long long days = local / 86400;
  long long secs = local % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  // the civil date of a day count (days since 1970-01-01)
  const long long z = days + 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long long day = doy - (153 * mp + 2) / 5 + 1;
  const long long month = mp < 10 ? mp + 3 : mp - 9;
  const long long year = yoe + era * 400 + (month <= 2);
  o.text("[");
  o.digits(static_cast<unsigned long>(year), 4);
  o.text("-");
  o.digits(static_cast<unsigned long>(month), 2);
  o.text("-");
  o.digits(static_cast<unsigned long>(day), 2);
  o.text(" ");
  o.digits(static_cast<unsigned long>(secs / 3600), 2);
  o.text(":");
  o.digits(static_cast<unsigned long>(secs / 60 % 60), 2);
  o.text(":");
  o.digits(static_cast<unsigned long>(secs % 60), 2);
  o.text(".");
  o.digits(static_cast<unsigned long>(ts.tv_nsec / 1000000), 3);
  o.text("] ");
}

// The frames as backtrace_symbols_fd names them ("/usr/lib/libx.so(fn+0x1d)[0x7f…]"), each shortened to
// the file's name and the part in brackets "(fn+0x1d)", joined by " | ".
void frames(Out& o, void* const* at, int n) {
  if (SYMBOLS_PIPE[1] < 0 || n <= 0) return;
  ::backtrace_symbols_fd(at, n, SYMBOLS_PIPE[1]);
  size_t got = 0;
  for (;;) {
    const ssize_t r = ::read(SYMBOLS_PIPE[0], SYMBOLS + got, sizeof SYMBOLS - got);
    if (r > 0) {
      got += static_cast<size_t>(r);
      if (got == sizeof SYMBOLS) break;
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // empty (the pipe does not block)
    }
  }
  // whatever did not fit is drained, so a later crash line starts clean
  for (char sink[256]; ::read(SYMBOLS_PIPE[0], sink, sizeof sink) > 0;) {
  }
  bool first = true;
  for (size_t begin = 0; begin < got;) {
    size_t end = begin;
    while (end < got && SYMBOLS[end] != '\n') ++end;
    const char* frame = SYMBOLS + begin;
    size_t len = end - begin;
    size_t open = 0;
    while (open < len && frame[open] != '(') ++open;
    if (open < len) {
      size_t name = open;
      while (name > 0 && frame[name - 1] != '/') --name;
      size_t close = open;
      while (close < len && frame[close] != ')') ++close;
      frame += name;
      len = (close < len ? close + 1 : len) - name;
    }
    if (len) {
      if (!first) o.text(" | ");
      o.text(frame, len);
      first = false;
    }
    begin = end + 1;
  }
}

// Where the thread was when the signal came (0 where this platform's context is not known here).
std::uintptr_t faulting_pc(void* context) {
  if (!context) return 0;
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return 0;
#endif
}

void write_fully(int fd, const char* p, size_t n) {
  while (n) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void on_fatal_signal(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  if (CRASHING.exchange(true)) {
    // another thread is writing its line and ends the process; this one waits for that
    for (;;) ::pause();
  }
  Out o;
  stamp(o);
  o.text("[crash] ");
  o.text(signal_name(sig));
  if (info && info->si_code > 0 && sig != SIGABRT) {
    o.text(" at address ");
    o.hex(reinterpret_cast<uintptr_t>(info->si_addr));
  } else if (info && info->si_code <= 0 && info->si_pid != ::getpid()) {
    o.text(" sent by pid ");
    o.digits(static_cast<unsigned long>(info->si_pid), 1);
  }
  char thread[16] = {};
  ::prctl(PR_GET_NAME, thread, 0, 0, 0);
  o.text(" in thread ");
  o.digits(static_cast<unsigned long>(::syscall(SYS_gettid)), 1);
  o.text(" (");
  o.text(thread, ::strnlen(thread, sizeof thread));
  o.text("); backtrace: ");
  // the frames from the one that faulted on: this handler and the signal's own frames are left out
  void* at[FRAMES + 4];
  const int n = ::backtrace(at, FRAMES + 4);
  int from = n > 1 ? 1 : n;
  if (const std::uintptr_t pc = faulting_pc(context)) {
    for (int i = 1; i < n; ++i) {
      if (reinterpret_cast<std::uintptr_t>(at[i]) == pc) {
        from = i;
        break;
      }
    }
  }
  frames(o, at + from, std::min(n - from, FRAMES));
  *o.at++ = '\n';
  const size_t len = static_cast<size_t>(o.at - LINE);
  write_fully(STDERR_FILENO, LINE, len);
  if (const File* f = CRASH_FILE.load(std::memory_order_acquire)) {
    if (const int fd = f->current_fd(); fd >= 0) write_fully(fd, LINE, len);
  }

  const struct sigaction& before = PREVIOUS[sig];
  if ((before.sa_flags & SA_SIGINFO) && before.sa_sigaction) {
    before.sa_sigaction(sig, info, context);
  } else if (!(before.sa_flags & SA_SIGINFO) && before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) {
    before.sa_handler(sig);
  } else {
    // the default action, once this handler returns: the faulting state is what a core dump shows
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
  }
  // a handler from before took care of it (it returned): the process goes on
  CRASHING.store(false);
  errno = saved_errno;
}

}  // namespace

void install_crash_handler() {
  if (INSTALLED.exchange(true)) return;
  CRASH_FILE.store(log_file(), std::memory_order_release);
  // the backtrace's unwinder is loaded on first use (dlopen, malloc): now, not in the handler
  void* warm[2];
  (void)::backtrace(warm, 2);
  if (::pipe2(SYMBOLS_PIPE, O_CLOEXEC | O_NONBLOCK) != 0) SYMBOLS_PIPE[0] = SYMBOLS_PIPE[1] = -1;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (localtime_r(&now, &tm)) UTC_OFFSET_SECS = tm.tm_gmtoff;
  // an alternate stack for this thread, unless one is set (the address sanitizer sets its own)
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
    stack_t alt{};
    alt.ss_sp = ALT_STACK;
    alt.ss_size = sizeof ALT_STACK;
    ::sigaltstack(&alt, nullptr);
  }
  struct sigaction ours {};
  ours.sa_sigaction = on_fatal_signal;
  ours.sa_flags = SA_SIGINFO | SA_ONSTACK;
  ::sigemptyset(&ours.sa_mask);
  for (int sig : FATAL_SIGNALS) ::sigaddset(&ours.sa_mask, sig);
  for (int sig : FATAL_SIGNALS) ::sigaction(sig, &ours, &PREVIOUS[sig]);
}

}  // namespace debug_log
