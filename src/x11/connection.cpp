#include "x11/connection.h"

#include <csignal>
#include <mutex>

#include "base/log.h"
#include "x11/xlib.h"

namespace tovi::x11 {

// The innermost trap of this thread. Xlib calls the error handler on the thread that reads
// the reply, which for our connections is the thread that made the request.
thread_local ErrorTrap* tlsTrap = nullptr;

struct TrapAccess {
  static bool Record(::Display* dpy, int code) {
    for (ErrorTrap* t = tlsTrap; t != nullptr; t = t->outer_) {
      if (t->dpy_ != dpy) continue;
      if (t->code_ == 0) t->code_ = code;
      return true;
    }
    return false;
  }
};

namespace {

int onXError(::Display* dpy, XErrorEvent* ev) {
  if (TrapAccess::Record(dpy, ev->error_code)) return 0;
  char text[128] = {};
  XGetErrorText(dpy, ev->error_code, text, sizeof text);
  base::Logf("[x11] ошибка X-сервера: %s (запрос %d.%d)", text, ev->request_code, ev->minor_code);
  return 0;
}

// Returning lets Xlib go on to the connection's exit handler; for our connections that
// handler marks the connection broken and returns, so the failing call simply fails.
// (Xlib may call this more than once for one loss; the exit handler logs it once.)
int onXIOError(::Display*) {
  return 0;
}

void installHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(onXError);
    XSetIOErrorHandler(onXIOError);
    struct sigaction old {};
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
      std::signal(SIGPIPE, SIG_IGN);
    }
  });
}

}  // namespace

base::Result<std::unique_ptr<Connection>> Connection::Open(const std::string& name) {
  installHandlers();
  ::Display* dpy = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (dpy == nullptr) {
    const char* shown = XDisplayName(name.empty() ? nullptr : name.c_str());
    return base::Err(std::string("X-сервер недоступен (") +
                     (shown && *shown ? shown : "DISPLAY не задан") + ")");
  }
  return std::unique_ptr<Connection>(new Connection(dpy, DisplayString(dpy)));
}

Connection::Connection(::Display* dpy, std::string name) : dpy_(dpy), name_(std::move(name)) {
  XSetIOErrorExitHandler(dpy_, &Connection::onIOErrorExit, this);
}

Connection::~Connection() {
  XCloseDisplay(dpy_);
}

void Connection::onIOErrorExit(::Display*, void* self) {
  auto* c = static_cast<Connection*>(self);
  if (!c->broken_.exchange(true, std::memory_order_relaxed)) {
    base::Logf("[x11] соединение с X-сервером %s потеряно", c->name_.c_str());
  }
}

void Connection::DrainEvents(const std::function<void(XEvent&)>& fn) {
  if (broken()) return;
  while (XPending(dpy_) > 0 && !broken()) {
    XEvent ev;
    XNextEvent(dpy_, &ev);
    if (fn) fn(ev);
  }
}

ErrorTrap::ErrorTrap(Connection& conn) : conn_(conn), dpy_(conn.get()), outer_(tlsTrap) {
  // Errors of requests sent before the trap belong to whoever sent them.
  XSync(dpy_, 0);
  code_ = 0;
  tlsTrap = this;
}

ErrorTrap::~ErrorTrap() {
  // Nothing to wait for when the server has answered up to the last request sent (Xlib
  // counts them), as after Sync with nothing sent since.
  if (NextRequest(dpy_) - 1 != LastKnownRequestProcessed(dpy_)) XSync(dpy_, 0);
  tlsTrap = outer_;
}

int ErrorTrap::Sync() {
  XSync(dpy_, 0);
  if (conn_.broken()) return -1;
  return code_;
}

}  // namespace tovi::x11
