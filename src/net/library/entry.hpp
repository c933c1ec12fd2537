#pragma once
// Inside the network library: what its parts offer the entry point, and the program's clock.

#include "net/library.hpp"
#include "net/loopback.hpp"
#include "net/websocket.hpp"

namespace net::library_side {

// The program's injectable clock (handed over when the library was opened).
timing::Clock& host_clock();

std::expected<std::unique_ptr<WebSocket>, std::string> open_websocket(const WsOptions& options, const WsUrl& url,
                                                                      const std::string& host_header,
                                                                      const std::vector<std::string>& extra_trust);

std::expected<std::unique_ptr<LoopbackServer>, std::string> bind_loopback();

}  // namespace net::library_side
