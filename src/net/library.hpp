#pragma once
// The network library: the WebSocket connection (Beast over OpenSSL) and the loopback server
// (its own, on poll()), built as libzandorvine_net.so beside the program and opened the first time either is
// needed, as libcurl and PulseAudio are. Most starts never stream or sign in, and OpenSSL alone costs a
// few megabytes once it is loaded and set up.
//
// The program and the library meet only here: one C entry point hands over a table of functions; the
// objects it makes are used through their virtual functions (net::WebSocket, net::LoopbackServer). The
// library links nothing of the program's core; what it needs of it comes in LibraryHost.

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace timing {
class Clock;
}

namespace net {

// Declared here only: the library's users include loopback.hpp and websocket.hpp, which reach the table.
class LoopbackServer;
class WebSocket;
struct WsOptions;
struct WsUrl;

// Bumped whenever the table changes: a library from another build is refused.
inline constexpr int LIBRARY_VERSION = 2;
inline constexpr const char* LIBRARY_FILE = "libzandorvine_net.so";
inline constexpr const char* LIBRARY_ENTRY = "zandorvine_net_library";

struct LibraryHost {
  timing::Clock& (*clock)();  // the program's injectable clock, asked at each use
};

struct LibraryApi {
  int version = LIBRARY_VERSION;
  // Checked options in: the URL taken apart, the Host value, the certificates trusted besides the
  // system's (PEM).
  std::expected<std::unique_ptr<WebSocket>, std::string> (*open_websocket)(const WsOptions& options, const WsUrl& url,
                                                                           const std::string& host_header,
                                                                           const std::vector<std::string>& extra_trust);
  std::expected<std::unique_ptr<LoopbackServer>, std::string> (*bind_loopback)();
};

// The library's entry point: `extern "C" const LibraryApi* zandorvine_net_library(const LibraryHost*)`.
using LibraryEntry = const LibraryApi* (*)(const LibraryHost*);

// Opens the library from the program's own folder on the first call (it stays loaded); later calls give
// the same table, or the same error ("the network library could not be loaded: …").
std::expected<const LibraryApi*, std::string> library();

}  // namespace net
