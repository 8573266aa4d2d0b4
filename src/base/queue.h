// BoundedQueue: a fixed-capacity FIFO between tasks, closable like a channel. After Close,
// pushes fail and pops drain what is left, then report the end.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace tovi::base {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits while the queue is full. False when the queue is closed or `st` is stopped first;
  // the value is then dropped.
  bool Push(T v, std::stop_token st = {}) {
    std::unique_lock lk(mu_);
    if (!not_full_.wait(lk, st, [&] { return closed_ || items_.size() < cap_; })) return false;
    if (closed_) return false;
    items_.push_back(std::move(v));
    lk.unlock();
    not_empty_.notify_one();
    return true;
  }

  // Never waits: false when the queue is full or closed.
  bool TryPush(T v) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || items_.size() >= cap_) return false;
      items_.push_back(std::move(v));
    }
    not_empty_.notify_one();
    return true;
  }

  // Waits for a value. Empty once the queue is closed and drained, or when `st` is stopped.
  std::optional<T> Pop(std::stop_token st = {}) {
    std::unique_lock lk(mu_);
    if (!not_empty_.wait(lk, st, [&] { return closed_ || !items_.empty(); })) return std::nullopt;
    return takeLocked(lk);
  }

  std::optional<T> TryPop() {
    std::unique_lock lk(mu_);
    return takeLocked(lk);
  }

  // Idempotent. Wakes every waiter.
  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  std::size_t capacity() const { return cap_; }

 private:
  std::optional<T> takeLocked(std::unique_lock<std::mutex>& lk) {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    lk.unlock();
    not_full_.notify_one();
    return v;
  }

  const std::size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace tovi::base
