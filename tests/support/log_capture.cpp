/*
 * Remembers how long debug.log was at construction and later reads from that offset, so older
 * lines are left out. Each call to lines() opens the file again and reads to its present end, so a
 * later call can return more.
 */
#include "support/log_capture.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/debug_log.hpp"
#include "core/paths.hpp"

namespace testing_support {
namespace {
std::filesystem::path log_path() { return *paths::app_folder() / "debug.log"; }
}  // namespace

LogCapture::LogCapture() {
  debug_log::log("[test] capture begins");  // opens the file if this is the first line
  std::error_code ec;
  start_ = std::filesystem::file_size(log_path(), ec);
  // On an error file_size gives no usable offset, so reading starts at the beginning.
  if (ec) start_ = 0;
}

std::vector<std::string> LogCapture::lines() const {
  std::ifstream in(log_path(), std::ios::binary);
  in.seekg(static_cast<std::streamoff>(start_));
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    // "[YYYY-MM-DD HH:MM:SS.mmm] " is 26 characters
    out.push_back(line.size() >= 26 ? line.substr(26) : line);
  }
  return out;
}

std::vector<std::string> LogCapture::lines_with(std::string_view tag) const {
  std::vector<std::string> out;
  for (auto& l : lines()) {
    if (l.starts_with(tag)) out.push_back(l);
  }
  return out;
}

}  // namespace testing_support
