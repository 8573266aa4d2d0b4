#include "signal/limiter.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/testing/fake_clock.h"

namespace tovi::signal {
namespace {

using namespace std::chrono_literals;

TEST(ConnLimiter, FixedWindowPerAddress) {
  base::FakeClock clock;
  connLimiter lim(clock, 3, 60s);
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(lim.allow("10.0.0.1")) << i;
  EXPECT_FALSE(lim.allow("10.0.0.1"));
  EXPECT_TRUE(lim.allow("10.0.0.2")) << "addresses are counted apart";
  clock.Advance(60s);
  EXPECT_FALSE(lim.allow("10.0.0.1")) << "the window ends only after its last instant";
  clock.Advance(1ns);
  EXPECT_TRUE(lim.allow("10.0.0.1")) << "a new window starts with the next connection";
  EXPECT_TRUE(lim.allow("10.0.0.1"));
  EXPECT_TRUE(lim.allow("10.0.0.1"));
  EXPECT_FALSE(lim.allow("10.0.0.1"));
}

TEST(ConnLimiter, RefusalDoesNotExtendTheWindow) {
  base::FakeClock clock;
  connLimiter lim(clock, 1, 60s);
  EXPECT_TRUE(lim.allow("a"));
  clock.Advance(59s);
  EXPECT_FALSE(lim.allow("a"));
  clock.Advance(2s);
  EXPECT_TRUE(lim.allow("a"));
}

TEST(ConnLimiter, SweepLoopForgetsEndedWindows) {
  base::FakeClock clock;
  connLimiter lim(clock, 5, 60s);
  lim.allow("a");
  clock.Advance(30s);
  lim.allow("b");
  std::jthread sweeper([&](std::stop_token st) { lim.sweepLoop(st); });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(60s);  // first tick at 90 s: "a" ended at 60 s, "b" ends at 90 s and stays
  for (int i = 0; i < 500 && lim.buckets() != 1; ++i)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(lim.buckets(), 1u);
}

}  // namespace
}  // namespace tovi::signal
