// Tasks: the background work of the desktop application (sign-in, directory calls, viewer
// connections). Each task gets the application's stop token, so network waits end at once
// when the application closes; Run waits a bounded time for them before the process ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>

namespace tovi::ui {

class Tasks {
 public:
  // The process-wide set.
  static Tasks& App();

  // Runs `fn` on a new thread. Results reach widgets only through postTo.
  void Go(std::function<void(std::stop_token)> fn);
  // Stops every task and waits up to `limit` for them; true when all have ended.
  bool StopAndWait(std::chrono::milliseconds limit);
  // Tasks still running.
  int Running();

 private:
  std::stop_source stop_;
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;  // guarded by mu_
};

}  // namespace tovi::ui
