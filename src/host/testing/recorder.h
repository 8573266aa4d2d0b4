// Recorder: collects the texts an engine reports (status lines, log lines, callback calls)
// from any thread and lets a test wait for one.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace tovi::host::testing {

class Recorder {
 public:
  void Add(std::string s) {
    {
      std::lock_guard lk(mu_);
      lines_.push_back(std::move(s));
    }
    cv_.notify_all();
  }
  // True once `s` has been added (counting earlier additions) within `timeout`.
  bool Wait(const std::string& s, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout,
                        [&] { return std::find(lines_.begin(), lines_.end(), s) != lines_.end(); });
  }
  // True once `n` lines equal to `s` have been added within `timeout`.
  bool WaitCount(const std::string& s, std::size_t n,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
      return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), s)) >= n;
    });
  }
  std::size_t Count(const std::string& s) {
    std::lock_guard lk(mu_);
    return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), s));
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace tovi::host::testing
