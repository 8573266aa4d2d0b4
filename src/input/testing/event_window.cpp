#include "input/testing/event_window.h"

#include <poll.h>

#include "base/log.h"
#include "x11/connection.h"
#include "x11/xlib.h"

namespace tovi::input::testing {

base::Result<std::unique_ptr<EventWindow>> EventWindow::Open(const std::string& display) {
  auto c = x11::Connection::Open(display);
  if (!c.ok()) return c.error().Wrap("event window: ");
  std::unique_ptr<EventWindow> w(new EventWindow());
  w->conn_ = std::move(c).value();
  ::Display* dpy = w->conn_->get();
  const int screen = DefaultScreen(dpy);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = 1;
  attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                     PointerMotionMask | StructureNotifyMask;
  w->win_ = XCreateWindow(dpy, RootWindow(dpy, screen), 0, 0, DisplayWidth(dpy, screen),
                          DisplayHeight(dpy, screen), 0, CopyFromParent, InputOutput,
                          CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
  XMapRaised(dpy, w->win_);
  for (XEvent ev;;) {
    XNextEvent(dpy, &ev);
    if (ev.type == MapNotify && ev.xmap.window == w->win_) break;
    if (w->conn_->broken()) return base::Err("event window: соединение потеряно");
  }
  XSetInputFocus(dpy, w->win_, RevertToPointerRoot, CurrentTime);
  XSync(dpy, 0);
  return w;
}

EventWindow::~EventWindow() {
  if (conn_ && !conn_->broken()) XDestroyWindow(conn_->get(), win_);
}

bool EventWindow::readOne(std::vector<std::string>& out, bool motion) {
  ::Display* dpy = conn_->get();
  XEvent ev;
  XNextEvent(dpy, &ev);
  switch (ev.type) {
    case MappingNotify:
      XRefreshKeyboardMapping(&ev.xmapping);
      return false;
    case KeyPress:
    case KeyRelease: {
      // The server's mapping as it is now, not Xlib's cache: Xlib can miss a single-key
      // change that follows a whole new keymap (setxkbmap), and the mapping is what the
      // injector controls.
      KeySym sym = NoSymbol;
      if (XkbDescPtr map = XkbGetMap(dpy, XkbAllClientInfoMask, XkbUseCoreKbd)) {
        unsigned consumed;
        XkbTranslateKeyCode(map, ev.xkey.keycode, ev.xkey.state, &consumed, &sym);
        XkbFreeKeyboard(map, 0, 1);
      }
      const char* name = XKeysymToString(sym);
      out.push_back(std::string(ev.type == KeyPress ? "press " : "release ") +
                    (name ? name : base::Sprintf("0x%lx@%u", sym, ev.xkey.keycode)));
      return true;
    }
    case ButtonPress:
    case ButtonRelease:
      out.push_back(base::Sprintf("button %u %s", ev.xbutton.button,
                                  ev.type == ButtonPress ? "press" : "release"));
      return true;
    case MotionNotify:
      if (!motion) return false;
      out.push_back(base::Sprintf("motion %d %d", ev.xmotion.x_root, ev.xmotion.y_root));
      return true;
    default:
      return false;
  }
}

std::vector<std::string> EventWindow::Wait(std::size_t count, bool motion,
                                           std::chrono::milliseconds timeout) {
  std::vector<std::string> out;
  ::Display* dpy = conn_->get();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out.size() < count && !conn_->broken()) {
    if (XPending(dpy) > 0) {
      readOne(out, motion);
      continue;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    poll(&p, 1, static_cast<int>(left.count()));
  }
  return out;
}

void EventWindow::Clear() {
  std::vector<std::string> ignored;
  XSync(conn_->get(), 0);
  while (XPending(conn_->get()) > 0)
    readOne(ignored, true);
}

}  // namespace tovi::input::testing
