// X11Screen: the Linux screen-capture service. Displays are the XRandR monitors (the primary
// first, then the others in XRandR's order) with bounds in root-window coordinates, which
// are also the coordinates XTest posts pointer events in. Grab copies the monitor's part of
// the root window through MIT-SHM into one shared segment that is reused from grab to grab,
// or with XGetImage where shared memory is unavailable (a remote server, another IPC
// namespace).
//
// Threads: one X connection of its own, guarded by a mutex; concurrent calls take turns.
// A lost server is an error value; the next call opens a new connection.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/capture.h"

namespace tovi::capture {

class X11Screen final : public Screen {
 public:
  struct Options {
    std::string display;  // ":1"; empty: $DISPLAY
    bool useShm = true;   // false forces XGetImage (benchmarks, tests)
  };

  explicit X11Screen(Options opts);
  X11Screen() : X11Screen(Options{}) {}
  ~X11Screen() override;

  std::vector<Display> List() override;
  base::Status Grab(const Display& display, Image& out) override;

  // Whether the last successful Grab went through shared memory.
  bool LastGrabUsedShm() const;

 private:
  struct Impl;
  mutable std::mutex mu_;
  std::unique_ptr<Impl> impl_;
};

// One XRandR monitor as the server reports it.
struct Monitor {
  Rect Bounds;
  bool Primary = false;
};

// The display list of `monitors` (in XRandR's order): the first primary monitor first, then
// the others in order; Index is the position in the result.
std::vector<Display> orderMonitors(const std::vector<Monitor>& monitors);

}  // namespace tovi::capture
