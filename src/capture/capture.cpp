#include "capture/capture.h"

namespace tovi::capture {

base::Error noDisplayError() {
  return base::Err("capture: дисплеи не обнаружены");
}

std::vector<Display> List() {
  return SystemScreen().List();
}

base::Result<Image> Grab(const Display& display) {
  Image img;
  if (auto st = SystemScreen().Grab(display, img); !st.ok()) return std::move(st).error();
  return img;
}

base::Status GrabInto(const Display& display, Image& out) {
  return SystemScreen().Grab(display, out);
}

}  // namespace tovi::capture
