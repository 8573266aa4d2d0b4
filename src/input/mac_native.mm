// The native layer of the macOS injector over CoreGraphics, and the package's macOS entry
// points. Events go to the HID event tap and are released after posting.
#include <ApplicationServices/ApplicationServices.h>

#include "input/injector.h"
#include "input/mac_injector.h"

extern "C" {

int toviAccessibilityTrusted(void) { return AXIsProcessTrusted() ? 1 : 0; }

void toviCursor(double* x, double* y) {
  CGEventRef e = CGEventCreate(nullptr);
  if (e == nullptr) return;
  CGPoint p = CGEventGetLocation(e);
  *x = p.x;
  *y = p.y;
  CFRelease(e);
}

void toviPostKey(uint16_t code, int down, uint64_t flags) {
  CGEventRef e = CGEventCreateKeyboardEvent(nullptr, static_cast<CGKeyCode>(code), down != 0);
  if (e == nullptr) return;
  if (flags != 0) CGEventSetFlags(e, static_cast<CGEventFlags>(flags));
  CGEventPost(kCGHIDEventTap, e);
  CFRelease(e);
}

void toviPostMouse(int type, double x, double y, int button) {
  CGEventRef e = CGEventCreateMouseEvent(nullptr, static_cast<CGEventType>(type), CGPointMake(x, y),
                                         static_cast<CGMouseButton>(button));
  if (e == nullptr) return;
  CGEventPost(kCGHIDEventTap, e);
  CFRelease(e);
}

void toviPostScroll(int32_t vertical, int32_t horizontal) {
  CGEventRef e =
      CGEventCreateScrollWheelEvent(nullptr, kCGScrollEventUnitLine, 2, vertical, horizontal);
  if (e == nullptr) return;
  CGEventPost(kCGHIDEventTap, e);
  CFRelease(e);
}

void toviPostText(const uint16_t* units, int count) {
  for (bool down : {true, false}) {
    CGEventRef e = CGEventCreateKeyboardEvent(nullptr, 0, down);
    if (e == nullptr) continue;
    CGEventKeyboardSetUnicodeString(e, count, reinterpret_cast<const UniChar*>(units));
    CGEventPost(kCGHIDEventTap, e);
    CFRelease(e);
  }
}

}  // extern "C"

namespace tovi::input {
namespace {

class CoreGraphicsNative final : public MacNative {
 public:
  int toviAccessibilityTrusted() override { return ::toviAccessibilityTrusted(); }
  void toviCursor(double* x, double* y) override { ::toviCursor(x, y); }
  void toviPostKey(std::uint16_t code, int down, std::uint64_t flags) override {
    ::toviPostKey(code, down, flags);
  }
  void toviPostMouse(int type, double x, double y, int button) override {
    ::toviPostMouse(type, x, y, button);
  }
  void toviPostScroll(std::int32_t v, std::int32_t h) override { ::toviPostScroll(v, h); }
  void toviPostText(const std::uint16_t* units, int count) override {
    ::toviPostText(units, count);
  }
};

}  // namespace

std::unique_ptr<Injector> New() {
  return std::make_unique<macInjector>(std::make_shared<CoreGraphicsNative>());
}

bool AccessibilityTrusted() { return ::toviAccessibilityTrusted() == 1; }

PointF CursorPos() {
  PointF p;
  ::toviCursor(&p.X, &p.Y);
  return p;
}

}  // namespace tovi::input
