// Injector: turns the viewer's input into real input on this machine. One injector serves
// the whole engine across sessions; every operation may be called from any thread.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"

namespace tovi::input {

class Injector {
 public:
  virtual ~Injector() = default;
  // Presses or releases a named key (the key-name vocabulary of keys.h). Unknown names do
  // nothing.
  virtual void Key(std::string_view name, bool down) = 0;
  // Presses or releases button 0 (left), 1 (right) or 2 (middle); other numbers act as the
  // left button.
  virtual void MouseButton(int button, bool down) = 0;
  // Moves the pointer to (x, y) in global desktop coordinates.
  virtual void MouseMove(int x, int y) = 0;
  // Releases everything this injector holds pressed.
  virtual void ReleaseAll() = 0;
  // Types `text` (UTF-8) literally. Empty text does nothing.
  virtual void Text(std::string_view text) = 0;
  // Scrolls dx lines horizontally and dy lines vertically (positive: left, up).
  virtual void Wheel(int dx, int dy) = 0;
};

// Optional second interface of an injector that needs the rectangle covering all displays.
class BoundsAware {
 public:
  virtual ~BoundsAware() = default;
  virtual void SetVirtualBounds(int x, int y, int width, int height) = 0;
};

// A new injector for this platform: XTest on $DISPLAY on Linux (connected on first use and
// again after the server went away), CoreGraphics on macOS.
std::unique_ptr<Injector> New();

// Whether synthetic input reaches the system: on macOS the accessibility trust, on X11 the
// presence of the XTest extension.
bool AccessibilityTrusted();

struct PointF {
  double X = 0;
  double Y = 0;
  bool operator==(const PointF&) const = default;
};

// The pointer in global desktop coordinates. When it cannot be read, the last position read
// (at first (0, 0)).
PointF CursorPos();

// The secure-attention sequence; exists only on Windows, so this always fails with
// "SendSAS поддерживается только на Windows".
base::Status SendSAS();

}  // namespace tovi::input
