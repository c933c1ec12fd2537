#pragma once
// The one HTTP client of the program (libcurl). Connections, DNS answers and TLS sessions are shared
// between requests and threads, so a request soon after another reuses its connection.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// What a request holds of an answer at most, counted after decompression (a few kilobytes of gzip can
// unpack to gigabytes). JSON answers and the update feed fit REPLY_LIMIT; the answers to audio uploads
// (a whole meeting's transcript) get UPLOAD_REPLY_LIMIT.
inline constexpr std::size_t REPLY_LIMIT = 4u << 20;
inline constexpr std::size_t UPLOAD_REPLY_LIMIT = 32u << 20;
// The answer's status line and header lines together, and one header line (libcurl's own limit).
inline constexpr std::size_t HEAD_LIMIT = 256u << 10;
inline constexpr std::size_t HEADER_LINE_LIMIT = 100u << 10;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;  // sent in this order
  std::string body;
  std::optional<std::filesystem::path> body_file;  // streamed from disk in place of body
  std::chrono::milliseconds timeout{0};             // whole request; 0 keeps the client's
  std::chrono::milliseconds connect_timeout{0};     // 0 keeps the client's
  // Requested while the request runs: it ends at once (ErrorKind::stopped, "the request was stopped").
  std::stop_token stop;
  // The most of the body the request takes, counted after decompression: what send() holds, and what
  // stream() hands on in all. A declared length over it is refused before the body is read, a longer body
  // ends the request (ErrorKind::too_large either way).
  std::size_t max_body = REPLY_LIMIT;
};

struct Response {
  long status = 0;
  Headers headers;  // names lower-cased
  std::string body;
  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
};

enum class ErrorKind { timeout, connect, invalid_request, stopped, too_large, other };

struct Error {
  ErrorKind kind;
  std::string message;
};

struct ClientOptions {
  std::chrono::milliseconds timeout{30000};
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::seconds idle_connection_limit{60};
};

// One response header line as the client receives it (line end included): a status line starts the
// headers anew (a redirect, 100 Continue); "Name: value" adds the name lower-cased and the value trimmed.
void read_header_line(std::string_view line, Headers& headers);

// "401 Unauthorized": the status and its standard reason phrase (the number alone for one without).
std::string status_text(long status);

// Does a header name or value contain CR, LF or NUL (which would split or end the header)?
bool header_is_unsafe(std::string_view text);

// Is this an HTTP token (RFC 9110: letters, digits and !#$%&'*+-.^_`|~; not empty)? Methods and header
// names must be; send() refuses a request otherwise, and a URL with a control character (NUL, CR, LF, …).
bool is_token(std::string_view text);

class Http {
 public:
  explicit Http(ClientOptions options = {});
  ~Http();
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;

  std::expected<Response, Error> send(const Request& request);

  // Delivers the body as it arrives; on_chunk answers false to stop reading (the answer is then a
  // success with what arrived). The Response carries status and headers; its body is empty.
  std::expected<Response, Error> stream(const Request& request,
                                        const std::function<bool(std::string_view chunk)>& on_chunk);

  // The same, with on_head called once before the first chunk (or at the end when there is no body)
  // with the status and headers, so that a reader knows the length before the bytes come; it answers
  // false to stop before reading the body.
  std::expected<Response, Error> stream(const Request& request,
                                        const std::function<bool(const Response& head)>& on_head,
                                        const std::function<bool(std::string_view chunk)>& on_chunk);

 private:
  struct Shared;
  std::expected<Response, Error> perform(const Request& request,
                                         const std::function<bool(std::string_view)>* on_chunk,
                                         const std::function<bool(const Response&)>* on_head = nullptr);
  ClientOptions options_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace net
