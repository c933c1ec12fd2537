// The command dispatcher as a page reaches it: any command of the table (or any name), from any window
// label, with any arguments. The shell is a quiet stand-in that keeps nothing, the platform the
// in-memory backend, and the home folder the private temporary one every harness has (private_home.cpp).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/commands.hpp"
#include "app/lib.hpp"
#include "shell/shell.hpp"
#include "quiet_shell.hpp"
#include "support/os_memory.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static fuzz_support::QuietShell quiet;
  shell::install(&quiet);
  os::install_memory_backend();
  return 0;
}

// Input: one byte choosing the command (past the table's end: the name is the first line), the window
// label up to the next line break, then the arguments as JSON (what does not parse is sent as a string).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto& table = commands::table();
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  auto line = [&rest] {
    auto nl = rest.find('\n');
    std::string_view l = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    return std::string(l);
  };
  std::string name = data[0] < table.size() ? std::string(table[data[0]].name) : line();
  std::string label = line();
  auto args = lib::json::parse(rest, nullptr, false);
  if (args.is_discarded()) args = std::string(rest);
  (void)lib::call(name, std::move(args), {std::move(label)});
  return 0;
}
