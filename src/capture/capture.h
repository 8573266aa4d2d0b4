// The host's view of the local screens: the displays, one capture of a display as an RGBA
// image, and (tiler.h) the changed-tile finder. List and Grab may be called from any thread;
// captures are serialised inside the process's screen (see README.md).
#pragma once

#include <memory>
#include <vector>

#include "base/result.h"
#include "capture/image.h"

namespace tovi::capture {

// Edge of a streamed tile, in pixels.
inline constexpr int kTileSize = 128;

// One local display.
struct Display {
  // 0: the main display; 1 and up: the others in the order the system lists them.
  int Index = 0;
  // The area in global desktop coordinates, where pointer events are posted and the pointer
  // is reported (origin at the main screen's top-left, y downwards).
  Rect Bounds;
  bool operator==(const Display&) const = default;
};

// "capture: дисплеи не обнаружены": the host's answer when List finds nothing.
base::Error noDisplayError();

// A platform screen-capture service. Implementations are safe to call from several threads.
class Screen {
 public:
  virtual ~Screen() = default;
  // The active displays, main display first; empty when the system cannot be asked.
  virtual std::vector<Display> List() = 0;
  // Captures the display whose Index is display.Index into `out` (resized to the display's
  // current size; its storage is reused). The rectangle is looked up afresh, display.Bounds
  // is not used, so a display whose resolution changed is captured at its new size.
  virtual base::Status Grab(const Display& display, Image& out) = 0;
};

// The process's own screen: X11 on $DISPLAY on Linux, opened on first use and reopened
// after the server went away.
Screen& SystemScreen();

// List and Grab of SystemScreen().
std::vector<Display> List();
base::Result<Image> Grab(const Display& display);
// Grab into a caller's image, reusing its storage (what a capture loop calls every tick).
base::Status GrabInto(const Display& display, Image& out);

}  // namespace tovi::capture
