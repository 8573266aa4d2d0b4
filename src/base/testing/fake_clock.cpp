#include "base/testing/fake_clock.h"

#include <algorithm>
#include <thread>

namespace tovi::base {

class FakeTimer final : public Timer {
 public:
  FakeTimer(FakeClock* c, std::uint64_t id, std::weak_ptr<bool> alive)
      : c_(c), id_(id), alive_(std::move(alive)) {}
  ~FakeTimer() override { Stop(); }
  bool Stop() override {
    if (alive_.expired()) return false;
    return c_->stopTimer(id_);
  }

 private:
  FakeClock* c_;
  std::uint64_t id_;
  std::weak_ptr<bool> alive_;
};

FakeClock::FakeClock()
    : now_(TimePoint{} + std::chrono::hours(1000)),
      wallStart_(std::chrono::system_clock::now()),
      start_(now_),
      alive_(std::make_shared<bool>(true)) {}

FakeClock::~FakeClock() {
  alive_.reset();
}

TimePoint FakeClock::Now() {
  std::lock_guard lk(mu_);
  return now_;
}

WallTime FakeClock::WallNow() {
  std::lock_guard lk(mu_);
  return wallStart_ + std::chrono::duration_cast<WallTime::duration>(now_ - start_);
}

bool FakeClock::SleepUntil(TimePoint deadline, std::stop_token st) {
  std::unique_lock lk(mu_);
  ++sleepers_;
  cv_.notify_all();  // BlockUntilWaiters watches the count
  bool ok = cv_.wait(lk, st, [&] { return now_ >= deadline; });
  --sleepers_;
  return ok;
}

std::unique_ptr<Timer> FakeClock::AfterFunc(Duration delay, std::function<void()> fn) {
  std::lock_guard lk(mu_);
  auto id = nextID_++;
  timers_.emplace(id, Pending{now_ + delay, std::move(fn)});
  cv_.notify_all();
  return std::make_unique<FakeTimer>(this, id, alive_);
}

bool FakeClock::stopTimer(std::uint64_t id) {
  std::lock_guard lk(mu_);
  return timers_.erase(id) > 0;
}

void FakeClock::Advance(Duration d) {
  std::unique_lock lk(mu_);
  const TimePoint target = now_ + d;
  for (;;) {
    auto due = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->second.when <= target && (due == timers_.end() || it->second.when < due->second.when))
        due = it;
    }
    if (due == timers_.end()) break;
    now_ = std::max(now_, due->second.when);
    auto fn = std::move(due->second.fn);
    timers_.erase(due);
    cv_.notify_all();
    lk.unlock();
    fn();
    lk.lock();
  }
  now_ = target;
  cv_.notify_all();
}

bool FakeClock::BlockUntilWaiters(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  auto until = std::chrono::steady_clock::now() + timeout;
  while (sleepers_ + static_cast<int>(timers_.size()) < n) {
    lk.unlock();
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lk.lock();
  }
  return true;
}

int FakeClock::Waiters() {
  std::lock_guard lk(mu_);
  return sleepers_ + static_cast<int>(timers_.size());
}

}  // namespace tovi::base
