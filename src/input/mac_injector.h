// macInjector: the macOS injector. It keeps what synthetic events need (held buttons and
// keys, modifier flags, the last pointer position) and posts through MacNative, the six
// native functions over CoreGraphics (mac_native.mm), which tests replace with a recorder.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

#include "input/injector.h"

namespace tovi::input {

// The native layer. Every post goes to the HID event tap; nothing reports an error.
class MacNative {
 public:
  virtual ~MacNative() = default;
  // 1 when the process is trusted for accessibility, else 0.
  virtual int toviAccessibilityTrusted() = 0;
  virtual void toviCursor(double* x, double* y) = 0;
  // Flags are set on the event only when not 0.
  virtual void toviPostKey(std::uint16_t code, int down, std::uint64_t flags) = 0;
  virtual void toviPostMouse(int type, double x, double y, int button) = 0;
  // Line units; wheel 1 vertical, wheel 2 horizontal.
  virtual void toviPostScroll(std::int32_t vertical, std::int32_t horizontal) = 0;
  // One key-down and one key-up of key code 0, both carrying the whole string.
  virtual void toviPostText(const std::uint16_t* units, int count) = 0;
};

class macInjector final : public Injector {
 public:
  explicit macInjector(std::shared_ptr<MacNative> native);

  void Key(std::string_view name, bool down) override;
  void MouseButton(int button, bool down) override;
  void MouseMove(int x, int y) override;
  void ReleaseAll() override;
  void Text(std::string_view text) override;
  void Wheel(int dx, int dy) override;

 private:
  const std::shared_ptr<MacNative> native;

  // MouseMove and MouseButton post while holding mu, Key and ReleaseAll after releasing
  // it; Wheel and Text touch no state.
  std::mutex mu;
  std::uint64_t flags = 0;           // modifier flags held
  std::set<int> buttons;             // button numbers held
  double lastX = 0, lastY = 0;       // last MouseMove
  std::set<std::uint16_t> keysDown;  // non-modifier key codes held
};

}  // namespace tovi::input
