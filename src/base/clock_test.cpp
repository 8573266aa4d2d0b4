/*
 * Exercises timers, sleeps and the ticker, mostly on a fake clock that moves only when told to,
 * with two short checks of the real one. Where a second thread sleeps on the fake clock, the test
 * waits until it is registered before advancing time. Otherwise the sleeper could compute its
 * deadline from the already advanced time and never wake.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/testing/fake_clock.h"

namespace tovi::base {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, TimersFireInDeadlineOrderAtTheirTime) {
  FakeClock clock;
  const auto t0 = clock.Now();
  std::vector<std::pair<int, Duration>> fired;
  auto a = clock.AfterFunc(3s, [&] { fired.push_back({3, clock.Now() - t0}); });
  auto b = clock.AfterFunc(1s, [&] { fired.push_back({1, clock.Now() - t0}); });
  auto c = clock.AfterFunc(10s, [&] { fired.push_back({10, clock.Now() - t0}); });
  // One advance passes two deadlines, and each callback must see the time of its own deadline, 1 s
  // and 3 s, not the final 5 s.
  clock.Advance(5s);
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[0], std::make_pair(1, Duration(1s)));
  EXPECT_EQ(fired[1], std::make_pair(3, Duration(3s)));
  EXPECT_TRUE(c->Stop());
  EXPECT_FALSE(c->Stop());
  EXPECT_FALSE(a->Stop());  // already fired
  clock.Advance(10s);
  EXPECT_EQ(fired.size(), 2u);
}

TEST(FakeClock, DestroyedTimerNeverFires) {
  FakeClock clock;
  bool fired = false;
  // The returned handle is a temporary, destroyed at the end of this statement, which stops the
  // timer.
  clock.AfterFunc(1s, [&] { fired = true; });  // handle dropped at once
  clock.Advance(2s);
  EXPECT_FALSE(fired);
}

TEST(FakeClock, TimerMayArmAnotherWithinOneAdvance) {
  FakeClock clock;
  int count = 0;
  std::unique_ptr<Timer> second;
  auto first = clock.AfterFunc(1s, [&] {
    ++count;
    second = clock.AfterFunc(1s, [&] { ++count; });
  });
  // The first callback runs at 1 s and arms the second for 2 s, still inside this 3 s step, so
  // both count.
  clock.Advance(3s);
  EXPECT_EQ(count, 2);
}

TEST(FakeClock, SleeperWakesWhenTimePassesAndOnStop) {
  FakeClock clock;
  // -1 means still asleep, 1 that the deadline was reached, 0 that the sleep was stopped.
  std::atomic<int> result{-1};
  std::thread t([&] { result = clock.SleepFor(5s, {}) ? 1 : 0; });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(4s);
  // A real pause, giving a sleeper woken too early the chance to show itself in result.
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(result, -1);
  clock.Advance(1s);
  t.join();
  EXPECT_EQ(result, 1);

  std::stop_source stop;
  std::thread u([&] { result = clock.SleepFor(5s, stop.get_token()) ? 1 : 0; });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  stop.request_stop();
  u.join();
  EXPECT_EQ(result, 0);
}

TEST(Ticker, DropsMissedTicksAndKeepsPhase) {
  FakeClock clock;
  const auto t0 = clock.Now();
  Ticker ticker(clock, 50ms);
  clock.Advance(175ms);          // three ticks missed while "busy"
  // The pending tick was due at 50 ms. Taking it at 175 ms skips those of 100 and 150 and
  // schedules the next for 200, so the phase stays on multiples of 50.
  ASSERT_TRUE(ticker.Wait({}));  // one pending tick, delivered at once
  std::atomic<bool> woke{false};
  std::thread t([&] {
    ticker.Wait({});
    woke = true;
  });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(20ms);  // 195 ms: before the 200 ms tick
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(woke);
  clock.Advance(5ms);
  t.join();
  EXPECT_EQ(clock.Now() - t0, Duration(200ms));
}

TEST(SystemClock, AfterFuncFiresOnceAndStopPreventsIt) {
  std::atomic<int> n{0};
  auto t = SystemClock().AfterFunc(1ms, [&] { ++n; });
  auto u = SystemClock().AfterFunc(50ms, [&] { n += 100; });
  EXPECT_TRUE(u->Stop());
  std::this_thread::sleep_for(100ms);
  // Exactly 1 shows both things at once: a second run of the first timer would give 2, and the
  // stopped one would have added 100.
  EXPECT_EQ(n, 1);
  EXPECT_FALSE(t->Stop());
}

TEST(SystemClock, SleepEndsOnStop) {
  std::stop_source stop;
  // Passes whether the stop comes before or during the sleep; a sleep that ignored it would hold
  // up the join for an hour.
  std::thread t([&] { EXPECT_FALSE(SystemClock().SleepFor(1h, stop.get_token())); });
  stop.request_stop();
  t.join();
}

}  // namespace
}  // namespace tovi::base
