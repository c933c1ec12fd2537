#include "net/library.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

#include "core/timing.hpp"
#include "os/shared_library.hpp"

namespace net {

std::expected<const LibraryApi*, std::string> library() {
  static const std::expected<const LibraryApi*, std::string> opened = []() -> std::expected<const LibraryApi*, std::string> {
    auto fail = [](std::string why) { return std::unexpected("the network library could not be loaded: " + why); };
    // beside the program (or the test program): a library found anywhere else could be another build's
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("the program's own path is unknown (" + ec.message() + ")");
    const std::string path = (self.parent_path() / LIBRARY_FILE).string();
    // never unloaded: its objects and threads may live until the program ends
    auto lib = os::SharedLibrary::open(path, "the network library", RTLD_NODELETE);
    if (!lib) return std::unexpected(lib.error());
    LibraryEntry entry = nullptr;
    lib->bind(entry, LIBRARY_ENTRY);
    if (!entry) return fail(std::string(LIBRARY_ENTRY) + " is missing");
    static const LibraryHost host{&timing::clock};
    const LibraryApi* api = entry(&host);
    if (!api || api->version != LIBRARY_VERSION) return fail(path + " is from another build");
    return api;
  }();
  return opened;
}

}  // namespace net
