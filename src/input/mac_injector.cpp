#include "input/mac_injector.h"

#include "input/keys.h"

namespace tovi::input {
namespace {

int upEvent(int button) {
  return button == 1 ? kMouseRightUp : button == 2 ? kMouseOtherUp : kMouseLeftUp;
}
int downEvent(int button) {
  return button == 1 ? kMouseRightDown : button == 2 ? kMouseOtherDown : kMouseLeftDown;
}
// The number the system gets with the event: 1 and 2 as they are, anything else is left.
int eventButton(int button) {
  return button == 1 || button == 2 ? button : 0;
}

}  // namespace

macInjector::macInjector(std::shared_ptr<MacNative> native) : native(std::move(native)) {}

void macInjector::Key(std::string_view name, bool down) {
  const std::uint64_t flag = macModifierFlag(name);
  if (flag != 0) {
    std::uint64_t taken;
    {
      std::lock_guard lk(mu);
      flags = down ? flags | flag : flags & ~flag;
      taken = flags;
    }
    if (auto code = lookupMacKey(name)) native->toviPostKey(*code, down ? 1 : 0, taken);
    return;
  }
  auto code = lookupMacKey(name);
  if (!code) return;
  std::uint64_t taken;
  {
    std::lock_guard lk(mu);
    if (down) {
      keysDown.insert(*code);
    } else {
      keysDown.erase(*code);
    }
    taken = flags;
  }
  native->toviPostKey(*code, down ? 1 : 0, taken);
}

void macInjector::MouseMove(int x, int y) {
  std::lock_guard lk(mu);
  lastX = x;
  lastY = y;
  int type = kMouseMoved, button = 0;
  if (buttons.contains(0)) {
    type = kMouseLeftDragged;
  } else if (buttons.contains(1)) {
    type = kMouseRightDragged, button = 1;
  } else if (buttons.contains(2)) {
    type = kMouseOtherDragged, button = 2;
  }
  native->toviPostMouse(type, lastX, lastY, button);
}

void macInjector::MouseButton(int button, bool down) {
  std::lock_guard lk(mu);
  if (down) {
    buttons.insert(button);
  } else {
    buttons.erase(button);
  }
  native->toviPostMouse(down ? downEvent(button) : upEvent(button), lastX, lastY,
                        eventButton(button));
}

void macInjector::Wheel(int dx, int dy) {
  native->toviPostScroll(static_cast<std::int32_t>(dy), static_cast<std::int32_t>(dx));
}

void macInjector::Text(std::string_view text) {
  const std::u16string units = toUTF16(decodeUTF8(text));
  if (units.empty()) return;
  native->toviPostText(reinterpret_cast<const std::uint16_t*>(units.data()),
                       static_cast<int>(units.size()));
}

void macInjector::ReleaseAll() {
  std::set<std::uint16_t> keys;
  std::set<int> held;
  double x, y;
  {
    std::lock_guard lk(mu);
    keys.swap(keysDown);
    held.swap(buttons);
    flags = 0;
    x = lastX;
    y = lastY;
  }
  for (std::uint16_t code : keys)
    native->toviPostKey(code, 0, 0);
  for (int b : held)
    native->toviPostMouse(upEvent(b), x, y, eventButton(b));
}

}  // namespace tovi::input
