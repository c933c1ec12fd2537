#include "net/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "core/text.hpp"
#include "os/shared_library.hpp"

namespace net {

bool header_is_unsafe(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string status_text(long status) {
  static const std::pair<long, std::string_view> phrases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {204, "No Content"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {408, "Request Timeout"}, {409, "Conflict"},
      {410, "Gone"}, {411, "Length Required"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {422, "Unprocessable Entity"}, {425, "Too Early"},
      {426, "Upgrade Required"}, {429, "Too Many Requests"}, {500, "Internal Server Error"},
      {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"}};
  for (const auto& [code, phrase] : phrases) {
    if (code == status) return fmt::format("{} {}", status, phrase);
  }
  return std::to_string(status);
}

bool is_token(std::string_view text) {
  constexpr std::string_view marks = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           marks.find(c) != std::string_view::npos;
  });
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (text::ascii_iequals(k, name)) return v;
  }
  return std::nullopt;
}

namespace {

// libcurl is opened when the first client is made, not at start: with its TLS, LDAP, SSH and RTMP
// libraries it is a dozen shared libraries that the start never needs, and loading a library costs
// about a millisecond here. Its entry points, typed as its header declares them.
struct Curl {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  decltype(&curl_share_init) share_init = nullptr;
  decltype(&curl_share_setopt) share_setopt = nullptr;
  decltype(&curl_share_cleanup) share_cleanup = nullptr;
  decltype(&curl_multi_init) multi_init = nullptr;
  decltype(&curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&curl_multi_perform) multi_perform = nullptr;
  decltype(&curl_multi_poll) multi_poll = nullptr;
  decltype(&curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&curl_multi_info_read) multi_info_read = nullptr;
  decltype(&curl_multi_cleanup) multi_cleanup = nullptr;
};

// The library, opened and initialised once for the process (never closed); or why it could not be.
const std::expected<Curl, std::string>& curl() {
  static const std::expected<Curl, std::string> api = []() -> std::expected<Curl, std::string> {
    auto lib = os::SharedLibrary::open("libcurl.so.4", "the HTTP library");
    if (!lib) return std::unexpected(lib.error());
    Curl c;
    lib->bind(c.global_init, "curl_global_init");
    lib->bind(c.easy_init, "curl_easy_init");
    lib->bind(c.easy_setopt, "curl_easy_setopt");
    lib->bind(c.easy_getinfo, "curl_easy_getinfo");
    lib->bind(c.easy_cleanup, "curl_easy_cleanup");
    lib->bind(c.easy_strerror, "curl_easy_strerror");
    lib->bind(c.slist_append, "curl_slist_append");
    lib->bind(c.slist_free_all, "curl_slist_free_all");
    lib->bind(c.share_init, "curl_share_init");
    lib->bind(c.share_setopt, "curl_share_setopt");
    lib->bind(c.share_cleanup, "curl_share_cleanup");
    lib->bind(c.multi_init, "curl_multi_init");
    lib->bind(c.multi_add_handle, "curl_multi_add_handle");
    lib->bind(c.multi_remove_handle, "curl_multi_remove_handle");
    lib->bind(c.multi_perform, "curl_multi_perform");
    lib->bind(c.multi_poll, "curl_multi_poll");
    lib->bind(c.multi_wakeup, "curl_multi_wakeup");
    lib->bind(c.multi_info_read, "curl_multi_info_read");
    lib->bind(c.multi_cleanup, "curl_multi_cleanup");
    if (auto all = lib->bound(); !all) return std::unexpected(all.error());
    if (c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      return std::unexpected(std::string("the HTTP library could not be initialised"));
    return c;
  }();
  return api;
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

struct Transfer {
  Response response;
  const std::function<bool(std::string_view)>* on_chunk = nullptr;
  const std::function<bool(const Response&)>* on_head = nullptr;
  CURL* handle = nullptr;
  bool head_given = false;
  bool stopped_by_reader = false;
  std::FILE* upload = nullptr;
  std::size_t max_body = REPLY_LIMIT;
  std::size_t taken = 0;  // of the body, held or handed on
  std::size_t head_bytes = 0;
  bool head_complete = false;  // the empty line after the last header came
  bool body_too_large = false;
  bool head_too_large = false;
};

// "4 MB", "100 KB", "512 bytes": a limit as a person reads it.
std::string size_text(std::size_t n) {
  if (n >= (1u << 20) && n % (1u << 20) == 0) return fmt::format("{} MB", n >> 20);
  if (n >= (1u << 10) && n % (1u << 10) == 0) return fmt::format("{} KB", n >> 10);
  return fmt::format("{} bytes", n);
}

// Hands status and headers to on_head once; false when the reader wants no body.
bool give_head(Transfer& t) {
  if (!t.on_head || t.head_given) return true;
  t.head_given = true;
  curl()->easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &t.response.status);
  return (*t.on_head)(t.response);
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (!give_head(*t)) {
    t->stopped_by_reader = true;
    return CURL_WRITEFUNC_ERROR;
  }
  // what libcurl hands over is already decompressed, so a small bomb is counted at its full size
  if (n > t->max_body - t->taken) {
    t->body_too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->taken += n;
  if (t->on_chunk) {
    if (!(*t->on_chunk)(std::string_view(data, n))) {
      t->stopped_by_reader = true;
      return CURL_WRITEFUNC_ERROR;
    }
  } else {
    t->response.body.append(data, n);
  }
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  t->head_bytes += line.size();
  if (t->head_bytes > HEAD_LIMIT) {
    t->head_too_large = true;
    return 0;  // anything but the size given ends the transfer
  }
  if (line == "\r\n" || line == "\n") t->head_complete = true;
  if (line.starts_with("HTTP/")) t->head_complete = false;
  read_header_line(line, t->response.headers);
  return size * count;
}

size_t on_upload(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = std::fread(buffer, 1, size * count, t->upload);
  if (n == 0 && std::ferror(t->upload)) return CURL_READFUNC_ABORT;
  return n;
}

// Runs one transfer to its end. A multi handle rather than curl_easy_perform, because its wait can be
// woken: a stop requested meanwhile ends the transfer at once instead of at its time limit. Answers the
// transfer's result, or nothing when it was stopped.
std::optional<CURLcode> run_transfer(const Curl& api, CURL* h, std::stop_token stop) {
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(api.multi_init(), api.multi_cleanup);
  if (!multi) return CURLE_OUT_OF_MEMORY;
  if (api.multi_add_handle(multi.get(), h) != CURLM_OK) return CURLE_FAILED_INIT;
  std::optional<CURLcode> result;
  {
    std::stop_callback wake(stop, [&] { api.multi_wakeup(multi.get()); });
    int running = 1;
    while (!stop.stop_requested()) {
      if (api.multi_perform(multi.get(), &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      if (!running) {
        int left = 0;
        result = CURLE_FAILED_INIT;
        while (CURLMsg* m = api.multi_info_read(multi.get(), &left)) {
          if (m->msg == CURLMSG_DONE && m->easy_handle == h) result = m->data.result;
        }
        break;
      }
      // the transfer's own limits still hold; this wait only gives them and the stop a chance to act
      if (api.multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
    }
  }
  api.multi_remove_handle(multi.get(), h);
  return result;
}

Error classify(CURLcode code, const char* detail) {
  std::string text = detail && *detail ? detail : curl()->easy_strerror(code);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return {ErrorKind::timeout, text};
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return {ErrorKind::connect, text};
    default:
      return {ErrorKind::other, text};
  }
}

}  // namespace

void read_header_line(std::string_view line, Headers& headers) {
  if (line.starts_with("HTTP/")) {
    headers.clear();  // a new response (after a redirect or 100 Continue)
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    headers.emplace_back(text::ascii_lower(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
}

// Connections, DNS and TLS sessions shared by every transfer of one client, across threads.
struct Http::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Shared() {
    const auto& api = curl();
    if (!api) return;  // every request answers why
    share = api->share_init();
    api->share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    api->share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    api->share_setopt(share, CURLSHOPT_USERDATA, this);
    api->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    api->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    api->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Shared() {
    if (share) curl()->share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Shared*>(user)->locks[data].unlock(); }
};

Http::Http(ClientOptions options) : options_(options) { shared_ = std::make_unique<Shared>(); }

Http::~Http() = default;

std::expected<Response, Error> Http::send(const Request& request) { return perform(request, nullptr); }

std::expected<Response, Error> Http::stream(const Request& request,
                                            const std::function<bool(std::string_view)>& on_chunk) {
  return perform(request, &on_chunk);
}

std::expected<Response, Error> Http::stream(const Request& request,
                                            const std::function<bool(const Response&)>& on_head,
                                            const std::function<bool(std::string_view)>& on_chunk) {
  return perform(request, &on_chunk, &on_head);
}

std::expected<Response, Error> Http::perform(const Request& request,
                                             const std::function<bool(std::string_view)>* on_chunk,
                                             const std::function<bool(const Response&)>* on_head) {
  // What goes into the request line and the header lines verbatim must not be able to end them early or
  // start another request; the refusals never echo the offending text.
  if (!is_token(request.method))
    return std::unexpected(Error{ErrorKind::invalid_request, "invalid request method: not an HTTP token"});
  // libcurl takes the URL as a C string: everything after a NUL would silently be dropped.
  if (std::any_of(request.url.begin(), request.url.end(), [](char c) { return (c >= 0 && c < 0x20) || c == 0x7f; }))
    return std::unexpected(Error{ErrorKind::invalid_request, "invalid URL: it contains a control character"});
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name))
      return std::unexpected(Error{ErrorKind::invalid_request, "invalid header name: not an HTTP token"});
    // The value may be a secret: name the header (a token, safe to show), never echo the value.
    if (header_is_unsafe(value))
      return std::unexpected(Error{ErrorKind::invalid_request, fmt::format("invalid value for header {}", name)});
  }

  const auto& api = curl();
  if (!api) return std::unexpected(Error{ErrorKind::other, api.error()});
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> transfer(api->easy_init(), api->easy_cleanup);
  if (!transfer) return std::unexpected(Error{ErrorKind::other, "cannot create an HTTP transfer"});
  CURL* h = transfer.get();

  Transfer t;
  t.max_body = request.max_body;
  t.on_chunk = on_chunk;
  t.on_head = on_head;
  t.handle = h;
  std::array<char, CURL_ERROR_SIZE> detail{};
  curl_slist* header_list = nullptr;
  for (const auto& [name, value] : request.headers) {
    auto line = value.empty() ? name + ";" : name + ": " + value;  // "Name;" sends an empty value
    header_list = api->slist_append(header_list, line.c_str());
  }
  // libcurl would add "Expect: 100-continue" to large bodies; peers that do not answer it stall uploads.
  header_list = api->slist_append(header_list, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers_guard(header_list, api->slist_free_all);

  std::unique_ptr<std::FILE, decltype(&std::fclose)> upload(nullptr, &std::fclose);
  if (request.body_file) {
    upload.reset(std::fopen(request.body_file->c_str(), "rb"));
    if (!upload) {
      return std::unexpected(Error{ErrorKind::invalid_request, fmt::format("cannot read {}", request.body_file->string())});
    }
    std::fseek(upload.get(), 0, SEEK_END);
    long size = std::ftell(upload.get());
    std::fseek(upload.get(), 0, SEEK_SET);
    t.upload = upload.get();
    api->easy_setopt(h, CURLOPT_POST, 1L);
    api->easy_setopt(h, CURLOPT_READFUNCTION, &on_upload);
    api->easy_setopt(h, CURLOPT_READDATA, &t);
    api->easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
  } else if (!request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
    api->easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    api->easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  if (request.method != "GET" && request.method != "POST") {
    api->easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.method == "HEAD") api->easy_setopt(h, CURLOPT_NOBODY, 1L);

  auto timeout = request.timeout.count() ? request.timeout : options_.timeout;
  auto connect_timeout = request.connect_timeout.count() ? request.connect_timeout : options_.connect_timeout;
  api->easy_setopt(h, CURLOPT_URL, request.url.c_str());
  api->easy_setopt(h, CURLOPT_SHARE, shared_->share);
  api->easy_setopt(h, CURLOPT_HTTPHEADER, header_list);
  api->easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  api->easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  api->easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.idle_connection_limit.count()));
  api->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  api->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  api->easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  api->easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  api->easy_setopt(h, CURLOPT_WRITEDATA, &t);
  api->easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  api->easy_setopt(h, CURLOPT_HEADERDATA, &t);
  api->easy_setopt(h, CURLOPT_ERRORBUFFER, detail.data());
  // a declared length over the limit is refused before any of the body is read, streamed or not
  api->easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));

  const std::optional<CURLcode> ran = run_transfer(*api, h, request.stop);
  if (!ran) return std::unexpected(Error{ErrorKind::stopped, "the request was stopped"});
  const CURLcode code = *ran;
  api->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.response.status);
  if (t.head_too_large)
    return std::unexpected(Error{ErrorKind::too_large, fmt::format("the answer's headers are larger than the {} allowed",
                                                                     size_text(HEAD_LIMIT))});
  // libcurl refuses one header line over its limit as "Out of memory", which it is not
  if (code == CURLE_OUT_OF_MEMORY && !t.head_complete)
    return std::unexpected(Error{ErrorKind::too_large, fmt::format("the answer has a header line longer than the {} allowed",
                                                                     size_text(HEADER_LINE_LIMIT))});
  if (t.body_too_large || code == CURLE_FILESIZE_EXCEEDED)
    return std::unexpected(Error{ErrorKind::too_large, fmt::format("the answer is larger than the {} allowed",
                                                                     size_text(request.max_body))});
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && t.stopped_by_reader)) {
    return std::unexpected(classify(code, detail.data()));
  }
  if (code == CURLE_OK) give_head(t);  // a reply without a body still shows its head
  return std::move(t.response);
}

}  // namespace net
