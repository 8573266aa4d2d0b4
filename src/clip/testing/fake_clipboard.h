// FakeClipboard: a clipboard in memory for tests of the syncer, the host session and the
// viewer. The test sets what a Read finds and reads back what was written.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "clip/clipboard.h"

namespace tovi::clip::testing {

class FakeClipboard final : public Clipboard {
 public:
  std::optional<Content> Read() override {
    std::lock_guard lk(mu_);
    ++reads_;
    if (content_.text.empty() && content_.image.empty()) return std::nullopt;
    return content_;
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

 private:
  mutable std::mutex mu_;
  Content content_;
  std::vector<Content> writes_;
  int reads_ = 0;
};

}  // namespace tovi::clip::testing
