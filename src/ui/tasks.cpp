#include "ui/tasks.h"

#include <thread>

namespace tovi::ui {

Tasks& Tasks::App() {
  static auto* tasks = new Tasks;  // never destroyed: a late task may still count down
  return *tasks;
}

void Tasks::Go(std::function<void(std::stop_token)> fn) {
  {
    std::lock_guard lk(mu_);
    ++running_;
  }
  std::thread([this, fn = std::move(fn), st = stop_.get_token()]() mutable {
    fn(st);
    fn = nullptr;  // what the task held goes before it counts as ended
    std::lock_guard lk(mu_);
    if (--running_ == 0) cv_.notify_all();
  }).detach();
}

bool Tasks::StopAndWait(std::chrono::milliseconds limit) {
  stop_.request_stop();
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [this] { return running_ == 0; });
}

int Tasks::Running() {
  std::lock_guard lk(mu_);
  return running_;
}

}  // namespace tovi::ui
