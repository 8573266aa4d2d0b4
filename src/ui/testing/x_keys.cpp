#include "ui/testing/x_keys.h"

#include "x11/connection.h"
#include "x11/xlib.h"

namespace tovi::ui::testing {

base::Result<std::unique_ptr<XKeys>> XKeys::Open(const std::string& display) {
  auto c = x11::Connection::Open(display);
  if (!c.ok()) return c.error();
  std::unique_ptr<XKeys> k(new XKeys);
  k->conn_ = std::move(c).value();
  return k;
}

XKeys::~XKeys() {
  ::Display* dpy = conn_->get();
  for (int kc : bound_) {
    KeySym none = NoSymbol;
    XChangeKeyboardMapping(dpy, kc, 1, &none, 1);
  }
  XSync(dpy, 0);
}

int XKeys::Keycode(unsigned long keysym) {
  return XKeysymToKeycode(conn_->get(), keysym);
}

void XKeys::Key(int keycode, bool down) {
  XTestFakeKeyEvent(conn_->get(), static_cast<unsigned>(keycode), down, CurrentTime);
  XSync(conn_->get(), 0);
}

void XKeys::Tap(unsigned long keysym) {
  const int kc = Keycode(keysym);
  Key(kc, true);
  Key(kc, false);
}

int XKeys::Bind(unsigned long keysym) {
  ::Display* dpy = conn_->get();
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(dpy, &min, &max);
  KeySym* syms = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min), max - min + 1, &per);
  if (syms == nullptr) return 0;
  int free = 0;
  for (int kc = max; kc >= min && free == 0; --kc) {
    const KeySym* row = syms + static_cast<std::ptrdiff_t>(kc - min) * per;
    bool empty = true;
    for (int i = 0; i < per; ++i)
      empty = empty && row[i] == NoSymbol;
    if (empty) free = kc;
  }
  XFree(syms);
  if (free == 0) return 0;
  KeySym sym = keysym;
  XChangeKeyboardMapping(dpy, free, 1, &sym, 1);
  XSync(dpy, 0);
  bound_.push_back(free);
  return free;
}

}  // namespace tovi::ui::testing
