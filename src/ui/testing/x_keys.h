// XKeys: real key presses on the test's X server (XTest), so widget tests go through Qt's
// X11 path with native key codes, the keyboard map and the compose input context, as a
// person's typing does. Keysyms are X keysym values (0x61 for "a", 0xffe2 for Shift_R).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace tovi::x11 {
class Connection;
}

namespace tovi::ui::testing {

class XKeys {
 public:
  static base::Result<std::unique_ptr<XKeys>> Open(const std::string& display);
  // Gives back the keycodes Bind took.
  ~XKeys();

  // The keycode that carries `keysym`; 0 when the keyboard has none.
  int Keycode(unsigned long keysym);
  // Presses or releases a keycode and waits until the server has it.
  void Key(int keycode, bool down);
  // Presses and releases the key of `keysym`.
  void Tap(unsigned long keysym);
  // Puts `keysym` on a keycode the keyboard leaves empty and returns it (0: none free).
  int Bind(unsigned long keysym);

 private:
  XKeys() = default;
  std::unique_ptr<x11::Connection> conn_;
  std::vector<int> bound_;
};

}  // namespace tovi::ui::testing
