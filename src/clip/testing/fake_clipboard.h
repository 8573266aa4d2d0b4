// FakeClipboard: a clipboard in memory for tests of the syncer, the host session and the
// viewer. The test sets what a Read finds and reads back what was written.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "clip/clipboard.h"

namespace tovi::clip::testing {

class FakeClipboard final : public Clipboard {
 public:
  std::optional<Content> Read() override {
    std::unique_lock lk(mu_);
    ++reads_;
    // What was there when the read began, however long it takes.
    Content c = content_;
    reading_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !held_; });
    reading_ = false;
    if (c.text.empty() && c.image.empty()) return std::nullopt;
    return c;
  }
  void Write(const std::string& text, const base::Bytes& image) override {
    std::lock_guard lk(mu_);
    if (!text.empty()) {
      content_ = {.text = text};
    } else if (!image.empty()) {
      content_ = {.image = image};
    } else {
      return;
    }
    writes_.push_back(content_);
  }

  // What the next Read finds, as another application would have copied it.
  void Set(Content c) {
    std::lock_guard lk(mu_);
    content_ = std::move(c);
  }
  // Every Write that changed the content, in order.
  std::vector<Content> writes() const {
    std::lock_guard lk(mu_);
    return writes_;
  }
  int reads() const {
    std::lock_guard lk(mu_);
    return reads_;
  }
  // Reads wait (as for a slow application) until Release; WaitReading returns once one waits.
  void Hold() {
    std::lock_guard lk(mu_);
    held_ = true;
  }
  void WaitReading() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return reading_; });
  }
  void Release() {
    {
      std::lock_guard lk(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false, reading_ = false;
  Content content_;
  std::vector<Content> writes_;
  int reads_ = 0;
};

}  // namespace tovi::clip::testing
