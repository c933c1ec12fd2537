/*
 * Answers header lookups, and opens the network library before asking it for a bound server;
 * failure to open becomes bind()'s error.
 */
#include "net/loopback.hpp"

#include <strings.h>

#include "net/library.hpp"

namespace net {

std::string LoopbackRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    // Equal sizes are required, so a prefix never matches.
    if (n.size() == name.size() && ::strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
  }
  return {};
}

std::expected<std::unique_ptr<LoopbackServer>, std::string> LoopbackServer::bind() {
  auto lib = library();
  if (!lib) return std::unexpected(lib.error());
  return (*lib)->bind_loopback();
}

}  // namespace net
