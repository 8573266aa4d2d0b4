// FakeScreen: a capture::Screen with a fixed display list and a painted picture per display,
// or a capture error, for tests of the engine's decisions and the session's streaming.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "capture/capture.h"

namespace tovi::host::testing {

// Serves capture calls from state a test may replace while another thread is grabbing. The
// setters, List and Grab share one mutex, so a new display list, error or picture takes effect as
// a whole at the next call. Grab checks the error first, then the display list, then the pictures,
// so a picture for an unlisted index is not returned.
class FakeScreen : public capture::Screen {
 public:
  explicit FakeScreen(std::vector<capture::Display> ds = {}) : displays_(std::move(ds)) {}

  std::vector<capture::Display> List() override {
    std::lock_guard lk(mu_);
    return displays_;
  }
  base::Status Grab(const capture::Display& d, capture::Image& out) override {
    std::lock_guard lk(mu_);
    // Counted before the checks, so failed grabs are included in grabs().
    ++grabs_;
    if (error_) return *error_;
    for (const auto& x : displays_) {
      if (x.Index != d.Index) continue;
      auto it = pictures_.find(d.Index);
      if (it != pictures_.end()) {
        out = it->second;
      } else {
        // The size comes from the stored display, not from the caller's `d`, which may date from
        // an earlier List.
        out.Reshape(x.Bounds.Dx(), x.Bounds.Dy());
        std::fill(out.Pix(), out.Pix() + out.Stride() * out.H(), std::uint8_t{0});
      }
      return base::Ok();
    }
    return base::Err("capture: no such display");
  }

  void SetDisplays(std::vector<capture::Display> ds) {
    std::lock_guard lk(mu_);
    displays_ = std::move(ds);
  }
  void SetError(std::optional<base::Error> e) {
    std::lock_guard lk(mu_);
    error_ = std::move(e);
  }
  void SetPicture(int index, capture::Image img) {
    std::lock_guard lk(mu_);
    pictures_[index] = std::move(img);
  }
  int grabs() {
    std::lock_guard lk(mu_);
    return grabs_;
  }

 private:
  std::mutex mu_;
  std::vector<capture::Display> displays_;
  std::map<int, capture::Image> pictures_;
  std::optional<base::Error> error_;
  int grabs_ = 0;
};

}  // namespace tovi::host::testing
