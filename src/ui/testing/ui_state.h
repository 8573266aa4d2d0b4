// What an end-to-end test sees of the desktop application running as a process: the windows
// and widgets the test build describes in TOVI_TEST_UI_STATE, and the window manager's close
// request. Header-only, so tests that drive the process need no Qt.
#pragma once

#include <boost/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "config/testing/temp_home.h"
#include "x11/connection.h"
#include "x11/xlib.h"

namespace tovi::ui::testing {

struct Widget {
  std::string cls, text, placeholder;
  int x = 0, y = 0, w = 0, h = 0;
  bool enabled = false;
  std::optional<bool> checked;
  std::vector<std::string> items;
  int remoteW = 0, remoteH = 0;  // the remote screen widget's picture size
};
struct Window {
  std::string title;
  std::vector<Widget> widgets;
};

// The windows the application describes in `stateFile` now; empty while it has written none.
inline std::vector<Window> ReadWindows(const std::string& stateFile) {
  namespace json = boost::json;
  std::vector<Window> out;
  json::error_code ec;
  json::value v = json::parse(config::testing::Slurp(stateFile), ec);
  if (ec || !v.is_object()) return out;
  for (const auto& wv : v.at("windows").as_array()) {
    Window w{.title = std::string(wv.at("title").as_string())};
    for (const auto& x : wv.at("widgets").as_array()) {
      const auto& o = x.as_object();
      Widget g{.cls = std::string(o.at("class").as_string()),
               .x = static_cast<int>(o.at("x").as_int64()),
               .y = static_cast<int>(o.at("y").as_int64()),
               .w = static_cast<int>(o.at("w").as_int64()),
               .h = static_cast<int>(o.at("h").as_int64()),
               .enabled = o.at("enabled").as_bool()};
      if (auto* t = o.if_contains("text")) g.text = std::string(t->as_string());
      if (auto* t = o.if_contains("placeholder")) g.placeholder = std::string(t->as_string());
      if (auto* c = o.if_contains("checked")) g.checked = c->as_bool();
      if (auto* it = o.if_contains("items"))
        for (const auto& s : it->as_array())
          g.items.emplace_back(s.as_string());
      if (auto* t = o.if_contains("remoteW")) g.remoteW = static_cast<int>(t->as_int64());
      if (auto* t = o.if_contains("remoteH")) g.remoteH = static_cast<int>(t->as_int64());
      w.widgets.push_back(std::move(g));
    }
    out.push_back(std::move(w));
  }
  return out;
}

// Sends WM_DELETE_WINDOW to every top-level window titled `title`, as a window manager's close
// button does.
inline void CloseWindow(x11::Connection& c, const std::string& title) {
  ::Display* dpy = c.get();
  x11::ErrorTrap trap(c);  // a window may vanish while we look at it
  ::Window root, parent, *kids = nullptr;
  unsigned n = 0;
  XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &kids, &n);
  const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", 0);
  const Atom netName = XInternAtom(dpy, "_NET_WM_NAME", 0);
  const Atom protocols = XInternAtom(dpy, "WM_PROTOCOLS", 0);
  const Atom del = XInternAtom(dpy, "WM_DELETE_WINDOW", 0);
  for (unsigned i = 0; i < n; ++i) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, kids[i], netName, 0, 256, 0, utf8, &type, &format, &count, &after,
                           &data) != 0 ||
        !data)
      continue;
    const std::string t(reinterpret_cast<char*>(data), count);
    XFree(data);
    if (t != title) continue;
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = kids[i];
    ev.xclient.message_type = protocols;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(del);
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, kids[i], 0, NoEventMask, &ev);
  }
  if (kids) XFree(kids);
  XSync(dpy, 0);
}

// Where the X pointer is on the root window of `c`'s screen.
inline std::pair<int, int> PointerAt(x11::Connection& c) {
  ::Display* dpy = c.get();
  ::Window root, child;
  int rx = -1, ry = -1, wx, wy;
  unsigned mask;
  XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
  return {rx, ry};
}

}  // namespace tovi::ui::testing
