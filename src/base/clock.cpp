/*
 * Implements the real clock on the standard clocks and condition variables, and a ticker that
 * works over any Clock. A timer handle and its detached thread share one state, whose mutex
 * decides whether stopping or firing comes first. The ticker keeps an absolute next deadline, so
 * time spent between waits does not shift its schedule.
 */
#include "base/clock.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tovi::base {
namespace {

// Each timer waits on a thread of its own; the state outlives both the Timer handle and the
// thread, so a callback may destroy its own handle.
struct RealTimerState {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  // At most one of stopped and fired ever becomes true; both are guarded by mu.
  bool fired = false;
};

class RealTimer final : public Timer {
 public:
  explicit RealTimer(std::shared_ptr<RealTimerState> s) : s_(std::move(s)) {}
  ~RealTimer() override { Stop(); }
  // A false result does not mean the callback has finished: it may still be running, as Stop does
  // not wait for it.
  bool Stop() override {
    std::lock_guard lk(s_->mu);
    if (s_->stopped || s_->fired) return false;
    s_->stopped = true;
    // Wakes the timer's thread so it ends now instead of lingering until the deadline.
    s_->cv.notify_all();
    return true;
  }

 private:
  std::shared_ptr<RealTimerState> s_;
};

class RealClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() override { return std::chrono::system_clock::now(); }

  bool SleepUntil(TimePoint deadline, std::stop_token st) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    // The predicate is always false, so a spurious wake-up continues the wait and only the
    // deadline or a stop ends it.
    cv.wait_until(lk, st, deadline, [] { return false; });
    return !st.stop_requested();
  }

  std::unique_ptr<Timer> AfterFunc(Duration delay, std::function<void()> fn) override {
    auto s = std::make_shared<RealTimerState>();
    // Taken before the thread exists, so its start-up time does not lengthen the delay.
    auto deadline = Now() + delay;
    std::thread([s, deadline, fn = std::move(fn)] {
      {
        std::unique_lock lk(s->mu);
        if (s->cv.wait_until(lk, deadline, [&] { return s->stopped; })) return;
        s->fired = true;
      }
      // Runs with mu released; otherwise a callback that stops its own timer would deadlock.
      fn();
    }).detach();
    return std::make_unique<RealTimer>(std::move(s));
  }
};

}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

Ticker::Ticker(Clock& clock, Duration period)
    : clock_(clock), period_(period), next_(clock.Now() + period) {}

bool Ticker::Wait(std::stop_token st) {
  if (!clock_.SleepUntil(next_, st)) return false;
  auto now = clock_.Now();
  next_ += period_;
  // With a 50 ms period, a tick due at 50 and a time of 175, next_ becomes 100, behind is 75 / 50
  // + 1 = 2, and the next tick is due at 200.
  if (next_ <= now) {
    // Behind schedule: drop the missed ticks and keep the phase.
    auto behind = (now - next_) / period_ + 1;
    next_ += behind * period_;
  }
  return true;
}

void Ticker::Reset(Duration period) {
  period_ = period;
  next_ = clock_.Now() + period;
}

}  // namespace tovi::base
