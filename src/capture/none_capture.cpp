// Platforms without a capture backend yet: no displays, so the host refuses with
// "no-display" instead of streaming nothing.
#include "capture/capture.h"

namespace tovi::capture {
namespace {

class NoScreen final : public Screen {
 public:
  std::vector<Display> List() override { return {}; }
  base::Status Grab(const Display&, Image&) override { return noDisplayError(); }
};

}  // namespace

Screen& SystemScreen() {
  static NoScreen screen;
  return screen;
}

}  // namespace tovi::capture
