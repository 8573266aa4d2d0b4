// Clock: the time source and timers of every task, injectable so tests can move time by hand
// (see testing/fake_clock.h) instead of sleeping through 45 s give-up timers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

namespace tovi::base {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// A pending one-shot timer. Destroying it stops it.
class Timer {
 public:
  virtual ~Timer() = default;
  // Prevents the callback from running. True when this call stopped it; false when it
  // had already fired (or was being run) or had been stopped before.
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;

  // Monotonic time, for deadlines and intervals.
  virtual TimePoint Now() = 0;
  // Wall-clock time, for timestamps shown to people or sent to peers.
  virtual WallTime WallNow() = 0;

  // Waits until Now() reaches `deadline`. False when `st` was stopped first.
  virtual bool SleepUntil(TimePoint deadline, std::stop_token st) = 0;
  bool SleepFor(Duration d, std::stop_token st) { return SleepUntil(Now() + d, std::move(st)); }

  // Runs `fn` once, `delay` from now, on a task of the clock's own. `fn` must not block for
  // long; it may stop or destroy its own timer.
  virtual std::unique_ptr<Timer> AfterFunc(Duration delay, std::function<void()> fn) = 0;
};

// The process-wide real clock.
Clock& SystemClock();

// A periodic tick for loops that wait on it. Ticks missed while the caller was busy are
// dropped: after a slow iteration the next Wait returns at once, then the schedule resumes.
class Ticker {
 public:
  Ticker(Clock& clock, Duration period);

  // Waits for the next tick; false when `st` was stopped first.
  bool Wait(std::stop_token st);
  // Restarts the schedule with a new period, counted from now.
  void Reset(Duration period);
  Duration period() const { return period_; }

 private:
  Clock& clock_;
  Duration period_;
  TimePoint next_;
};

}  // namespace tovi::base
