// FakeClock: a Clock whose time moves only when a test calls Advance. Sleepers wake and
// timers fire as time passes them; timer callbacks run on the thread that calls Advance.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "base/clock.h"

namespace tovi::base {

class FakeClock final : public Clock {
 public:
  FakeClock();
  ~FakeClock() override;

  TimePoint Now() override;
  WallTime WallNow() override;
  bool SleepUntil(TimePoint deadline, std::stop_token st) override;
  std::unique_ptr<Timer> AfterFunc(Duration delay, std::function<void()> fn) override;

  // Moves time forward by `d`, firing due timers in deadline order (time stands at each
  // timer's deadline while it runs) and waking the sleepers whose deadline has passed.
  void Advance(Duration d);

  // Waits (for real) until at least `n` tasks sleep in SleepUntil and pending timers
  // together; lets a test know a task reached its wait before it moves time.
  // False after `timeout` of real time.
  bool BlockUntilWaiters(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  int Waiters();

 private:
  friend class FakeTimer;
  struct Pending {
    TimePoint when;
    std::function<void()> fn;
  };
  bool stopTimer(std::uint64_t id);

  std::mutex mu_;
  std::condition_variable_any cv_;
  TimePoint now_;
  WallTime wallStart_;
  TimePoint start_;
  int sleepers_ = 0;
  std::uint64_t nextID_ = 1;
  std::map<std::uint64_t, Pending> timers_;
  std::shared_ptr<bool> alive_;
};

}  // namespace tovi::base
