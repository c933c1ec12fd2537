// The network library's one exported symbol.

#include "net/library/entry.hpp"

namespace net::library_side {

namespace {
// Null until the entry point stores it, and host_clock() dereferences it without a check.
const LibraryHost* HOST = nullptr;
}

timing::Clock& host_clock() { return HOST->clock(); }

}  // namespace net::library_side

extern "C" __attribute__((visibility("default"))) const net::LibraryApi* zandorvine_net_library(
    const net::LibraryHost* host) {
  // Only the pointer is kept, so the host must outlive every use of host_clock(); a later call
  // replaces it.
  net::library_side::HOST = host;
  static const net::LibraryApi api{
      .version = net::LIBRARY_VERSION,
      .open_websocket = &net::library_side::open_websocket,
      .bind_loopback = &net::library_side::bind_loopback,
  };
  return &api;
}
