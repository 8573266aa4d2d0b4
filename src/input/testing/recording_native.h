// RecordingNative: a MacNative that records every native call as one line of text, such as
// "key 0 down flags 0x20000" or "mouse 6 (10,20) button 0", so tests can compare whole
// sequences posted by the mac injector.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "input/mac_injector.h"

namespace tovi::input::testing {

class RecordingNative final : public MacNative {
 public:
  int toviAccessibilityTrusted() override;
  void toviCursor(double* x, double* y) override;
  void toviPostKey(std::uint16_t code, int down, std::uint64_t flags) override;
  void toviPostMouse(int type, double x, double y, int button) override;
  void toviPostScroll(std::int32_t vertical, std::int32_t horizontal) override;
  void toviPostText(const std::uint16_t* units, int count) override;

  // The calls so far, and clears the record.
  std::vector<std::string> Take();

  // What the queries answer.
  int trusted = 1;
  double cursorX = 0, cursorY = 0;

 private:
  void add(std::string line);
  std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace tovi::input::testing
