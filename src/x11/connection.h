// Connection: one Xlib connection owned by one component. A connection is used by one thread
// at a time; its owner serialises every call (a single thread or the owner's own mutex).
// Components never share a connection, so capture, injection and the clipboard never wait
// for each other inside Xlib.
//
// A server that goes away does not end the process: the connection turns broken(), the
// Xlib call in progress fails, and the owner drops the connection and opens a new one later.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"

struct _XDisplay;
union _XEvent;

namespace tovi::x11 {

class Connection {
 public:
  // Opens the display `name` (":1"); an empty name means $DISPLAY. The first call installs
  // the process's Xlib error handlers (see README.md) and ignores SIGPIPE if it is at its
  // default, because writing to a vanished server would otherwise kill the process.
  static base::Result<std::unique_ptr<Connection>> Open(const std::string& name = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  _XDisplay* get() const { return dpy_; }
  // The display's name as Xlib resolved it (":1").
  const std::string& name() const { return name_; }
  // True once the server connection has failed; every later call on it fails too.
  bool broken() const { return broken_.load(std::memory_order_relaxed); }

  // Reads the events that have already arrived without waiting and hands each to `fn`.
  // Every client receives some events unasked (MappingNotify), so an owner that never
  // reads events calls this now and then to keep Xlib's queue from growing.
  void DrainEvents(const std::function<void(_XEvent&)>& fn = nullptr);

 private:
  Connection(_XDisplay* dpy, std::string name);
  static void onIOErrorExit(_XDisplay* dpy, void* self);

  _XDisplay* dpy_;
  std::string name_;
  std::atomic<bool> broken_{false};
};

// Catches the X protocol errors of the requests this thread makes on `conn` while the trap
// lives. Errors outside any trap are logged and otherwise ignored (Xlib's default handler
// would exit the process).
class ErrorTrap {
 public:
  explicit ErrorTrap(Connection& conn);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // Waits until the server has handled every request sent so far and returns the code of
  // the first error caught (0: none). A broken connection reports -1. Requests made after
  // the last Sync are synced (and their errors caught) when the trap ends.
  int Sync();

 private:
  friend struct TrapAccess;
  Connection& conn_;
  _XDisplay* dpy_;
  ErrorTrap* outer_;
  int code_ = 0;
};

}  // namespace tovi::x11
