// EventWindow: a focused window covering an X server's screen that records the keyboard and
// pointer events it receives, so tests can check what injected input did.
//
//   auto w = EventWindow::Open(xvfb->name());
//   injector.Key("a", true);
//   EXPECT_THAT((*w)->Wait(1), ElementsAre("press a"));
//
// Events read as text: "press a" / "release Shift_L" (the keysym after modifiers, as
// XKeysymToString names it, "U043F" for Unicode keysyms), "button 3 press",
// "button 3 release", "motion 10 20" (root coordinates).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace tovi::x11 {
class Connection;
}

namespace tovi::input::testing {

class EventWindow {
 public:
  static base::Result<std::unique_ptr<EventWindow>> Open(const std::string& display);
  ~EventWindow();

  // Collects events until `count` have arrived (motion included when `motion`) or `timeout`
  // passes, and returns them.
  std::vector<std::string> Wait(std::size_t count, bool motion = false,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Drops the events that have arrived so far.
  void Clear();

  unsigned long window() const { return win_; }

 private:
  EventWindow() = default;
  bool readOne(std::vector<std::string>& out, bool motion);

  std::unique_ptr<x11::Connection> conn_;
  unsigned long win_ = 0;
};

}  // namespace tovi::input::testing
