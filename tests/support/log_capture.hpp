#pragma once
// Reads the lines this process appended to debug.log since the capture began (time stamps removed).

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

class LogCapture {
 public:
  LogCapture();
  std::vector<std::string> lines() const;
  // Lines that begin with the tag, e.g. "[security]".
  std::vector<std::string> lines_with(std::string_view tag) const;

 private:
  std::uintmax_t start_ = 0;
};

}  // namespace testing_support
