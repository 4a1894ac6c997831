// Diagnostic lines on standard error that repeat at most once per interval:
// a fault that recurs with every window or every request shows once, then
// again after the interval with the number of lines left out meanwhile.
// Header-only, shared by the model library and the daemon's protocol side.
#pragma once

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

namespace qv::avatar {

class DiagnosticLog {
 public:
  explicit DiagnosticLog(std::chrono::steady_clock::duration interval = std::chrono::seconds(30))
      : interval_(interval) {}

  // Writes "[tag] text" unless a line of the same kind (tag and text) was
  // written less than the interval ago. Returns whether it wrote.
  bool write(const std::string& tag, const std::string& text) {
    const auto now = std::chrono::steady_clock::now();
    long long leftOut = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Kind& k = kinds_[tag + '\n' + text];
      if (k.written && now - k.last < interval_) {
        ++k.leftOut;
        return false;
      }
      leftOut = k.leftOut;
      k = Kind{true, now, 0};
    }
    if (leftOut > 0)
      std::fprintf(stderr, "[%s] %s (%lld more since the last report)\n", tag.c_str(), text.c_str(), leftOut);
    else
      std::fprintf(stderr, "[%s] %s\n", tag.c_str(), text.c_str());
    std::fflush(stderr);
    return true;
  }

 private:
  struct Kind {
    bool written = false;
    std::chrono::steady_clock::time_point last{};
    long long leftOut = 0;
  };
  const std::chrono::steady_clock::duration interval_;
  std::mutex mutex_;
  std::map<std::string, Kind> kinds_;
};

}  // namespace qv::avatar
