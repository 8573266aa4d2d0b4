/*
 * Covers the queue's limits, its closing and its blocking calls. Tests with threads run the
 * blocking call on a second thread and release it from the main one, so a missed wake-up shows as
 * a hang in join.
 */
#include "base/queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace tovi::base {
namespace {

TEST(BoundedQueue, TryPushRefusesWhenFullAndPopKeepsOrder) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.TryPop(), std::nullopt);
}

TEST(BoundedQueue, CloseDrainsThenEnds) {
  BoundedQueue<int> q(4);
  q.TryPush(7);
  q.Close();
  q.Close();  // idempotent
  EXPECT_FALSE(q.TryPush(8));
  EXPECT_FALSE(q.Push(8));
  // The value queued before Close still comes out; only then does Pop report the end.
  EXPECT_EQ(q.Pop(), 7);
  EXPECT_EQ(q.Pop(), std::nullopt);
}

TEST(BoundedQueue, CloseWakesBlockedPushAndPop) {
  BoundedQueue<int> full(1);
  full.TryPush(1);
  BoundedQueue<int> empty(1);
  std::thread pusher([&] { EXPECT_FALSE(full.Push(2)); });
  std::thread popper([&] { EXPECT_EQ(empty.Pop(), std::nullopt); });
  // Gives both threads time to start waiting. The expectations hold even if one arrives after
  // Close.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  full.Close();
  empty.Close();
  pusher.join();
  popper.join();
}

TEST(BoundedQueue, StopTokenEndsWaits) {
  BoundedQueue<int> q(1);
  std::stop_source stop;
  std::thread popper([&] { EXPECT_EQ(q.Pop(stop.get_token()), std::nullopt); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop.request_stop();
  popper.join();
  // A stop ends only the wait that uses the token and leaves the queue open for others.
  EXPECT_FALSE(q.closed());
}

TEST(BoundedQueue, PushWaitsForRoom) {
  BoundedQueue<int> q(1);
  q.TryPush(1);
  std::thread pusher([&] { EXPECT_TRUE(q.Push(2)); });
  // Taking the 1 frees the only slot, which lets the pusher finish whether or not it was already
  // waiting.
  EXPECT_EQ(q.Pop(), 1);
  pusher.join();
  EXPECT_EQ(q.Pop(), 2);
}

}  // namespace
}  // namespace tovi::base
