// Collects the logger's lines while in scope.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/log_setup.h"

namespace kvitra::testing {

// Installs itself as the logger's line sink and keeps a copy of each line it is handed, in order.
// The sink holds this object's address, so copying is disabled and the destructor unsets it. mu_
// lets lines arrive while a test is reading.
class LogCapture {
 public:
  LogCapture() {
    log::SetLineSinkForTesting([this](log::Level, std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { log::SetLineSinkForTesting(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // True when some line contains the text.
  bool Contains(std::string_view text) const {
    std::lock_guard lock(mu_);
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace kvitra::testing
