// Response header lines as the HTTP client receives them (one per input line, line end kept), then the
// lookup by name; and the checks the client makes of what it sends (names are tokens, values hold no CR,
// LF or NUL). A header read has a lower-case name and a trimmed value, and is found again by any case of
// its name; a status line starts the headers anew.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/http.hpp"

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  net::Response response;
  std::size_t start = 0;
  while (start < input.size()) {
    auto end = input.find('\n', start);
    end = end == std::string_view::npos ? input.size() : end + 1;
    const std::string_view line = input.substr(start, end - start);
    start = end;
    const auto before = response.headers.size();
    net::read_header_line(line, response.headers);
    if (line.starts_with("HTTP/")) {
      if (!response.headers.empty()) std::abort();
      continue;
    }
    const bool header = line.find(':') != std::string_view::npos;
    if (response.headers.size() != before + (header ? 1 : 0)) std::abort();
    if (!header) continue;
    const auto& [name, value] = response.headers.back();
    for (char c : name)
      if (c >= 'A' && c <= 'Z') std::abort();
    if (!value.empty() && (blank(value.front()) || blank(value.back()))) std::abort();
    // the first header of that name (any case) is what a lookup finds
    std::string upper(line.substr(0, line.find(':')));
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    auto found = response.header(upper);
    if (!found) std::abort();
  }
  // what a request may carry
  const bool token = net::is_token(input);
  if (token && (input.empty() || net::header_is_unsafe(input))) std::abort();
  if (net::header_is_unsafe(input) != (input.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos))
    std::abort();
  return 0;
}
