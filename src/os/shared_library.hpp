#pragma once
// Libraries opened at run time instead of being linked (the HTTP library, the sound server's, the tray's,
// our own network library): opened once by their user, never closed, their entry points bound by name.
//
//   auto lib = os::SharedLibrary::open("libcurl.so.4", "the HTTP library");
//   if (!lib) return std::unexpected(lib.error());   // "the HTTP library could not be loaded: …"
//   lib->bind(api.easy_init, "curl_easy_init");
//   …
//   if (auto all = lib->bound(); !all) return std::unexpected(all.error());   // "… has no curl_easy_init"

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace os {

class SharedLibrary {
 public:
  // dlopen(file, RTLD_NOW | RTLD_LOCAL | extra_flags); `what` names the library in the failures.
  static std::expected<SharedLibrary, std::string> open(const std::string& file, std::string_view what,
                                                        int extra_flags = 0);

  // The entry point `name` into `fn` (typed as the library's header declares it); null when it is
  // missing, and the first missing name is remembered for bound().
  template <class Fn>
  void bind(Fn*& fn, const char* name) {
    fn = reinterpret_cast<Fn*>(symbol(name));
  }
  // Whether every bind found its entry point; else "<what> has no <first missing name>".
  std::expected<void, std::string> bound() const;

 private:
  SharedLibrary(void* handle, std::string what) : handle_(handle), what_(std::move(what)) {}
  void* symbol(const char* name);
  void* handle_;
  std::string what_;
  const char* missing_ = nullptr;
};

}  // namespace os
