/*
 * Turns dlopen failures into errors at once, while failed dlsym look-ups are only noted until
 * bound() reports them.
 */
#include "os/shared_library.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

namespace os {

std::expected<SharedLibrary, std::string> SharedLibrary::open(const std::string& file, std::string_view what,
                                                              int extra_flags) {
  // RTLD_NOW makes unresolved functions fail here, not at their first call.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | extra_flags);
  if (!handle) return std::unexpected(fmt::format("{} could not be loaded: {}", what, ::dlerror()));
  return SharedLibrary(handle, std::string(what));
}

void* SharedLibrary::symbol(const char* name) {
  void* found = ::dlsym(handle_, name);
  // Keeps the pointer, not a copy: the name must outlive this object, as a literal does.
  if (!found && !missing_) missing_ = name;
  return found;
}

std::expected<void, std::string> SharedLibrary::bound() const {
  if (missing_) return std::unexpected(fmt::format("{} has no {}", what_, missing_));
  return {};
}

}  // namespace os
