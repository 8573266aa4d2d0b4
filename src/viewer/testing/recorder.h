// Recorder: viewer Events that record every callback, for tests and benchmarks to wait on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "viewer/viewer.h"

namespace tovi::viewer::testing {

class Recorder {
 public:
  Events events();

  // Waits until `pred` holds over the recorder (called under its lock); false after `timeout`.
  bool WaitFor(const std::function<bool(const Recorder&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Copies, taken under the lock.
  std::vector<std::string> closed() const;
  std::vector<bool> reconnecting() const;
  std::vector<std::pair<bool, std::int64_t>> stats() const;
  std::vector<proto::Permissions> perms() const;
  std::vector<std::pair<int, int>> screens() const;
  std::vector<std::pair<int, int>> cursors() const;
  std::vector<std::pair<std::vector<proto::DisplayInfo>, int>> displays() const;
  int frames() const;

  // Read inside WaitFor predicates.
  std::vector<std::string> closed_;
  std::vector<bool> reconnecting_;
  std::vector<std::pair<bool, std::int64_t>> stats_;
  std::vector<proto::Permissions> perms_;
  std::vector<std::pair<int, int>> screens_, cursors_;
  std::vector<std::pair<std::vector<proto::DisplayInfo>, int>> displays_;
  int frames_ = 0;
  // Called on the painter after every frame end, with the picture (under the lock).
  std::function<void(const std::shared_ptr<Picture>&)> onFrame;

 private:
  template <class F>
  void record(F f) {
    {
      std::lock_guard lk(mu_);
      f();
    }
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace tovi::viewer::testing
