#include "input/testing/recording_native.h"

#include "base/log.h"

namespace tovi::input::testing {

int RecordingNative::toviAccessibilityTrusted() {
  return trusted;
}

void RecordingNative::toviCursor(double* x, double* y) {
  *x = cursorX;
  *y = cursorY;
}

void RecordingNative::toviPostKey(std::uint16_t code, int down, std::uint64_t flags) {
  add(base::Sprintf("key %u %s flags 0x%llx", code, down ? "down" : "up",
                    static_cast<unsigned long long>(flags)));
}

void RecordingNative::toviPostMouse(int type, double x, double y, int button) {
  add(base::Sprintf("mouse %d (%g,%g) button %d", type, x, y, button));
}

void RecordingNative::toviPostScroll(std::int32_t vertical, std::int32_t horizontal) {
  add(base::Sprintf("scroll v %d h %d", vertical, horizontal));
}

void RecordingNative::toviPostText(const std::uint16_t* units, int count) {
  std::string line = base::Sprintf("text %d:", count);
  for (int i = 0; i < count; ++i)
    line += base::Sprintf(" %04x", units[i]);
  add(line);
}

std::vector<std::string> RecordingNative::Take() {
  std::lock_guard lk(mu_);
  return std::exchange(calls_, {});
}

void RecordingNative::add(std::string line) {
  std::lock_guard lk(mu_);
  calls_.push_back(std::move(line));
}

}  // namespace tovi::input::testing
