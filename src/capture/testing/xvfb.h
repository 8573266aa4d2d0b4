// Xvfb: a private X server for tests, started on a free display number (Xvfb picks it and
// reports it through -displayfd, so parallel test binaries never collide) and killed when the
// object goes. Tests reach it by name(); the helpers draw known pixels on its root window.
//
//   auto xvfb = Xvfb::Shared({.width = 640, .height = 480});   // or Start() for a test's own
//   ASSERT_TRUE(xvfb.ok()) << xvfb.err();
//   (*xvfb)->Fill({{0, 0}, {10, 10}}, 0xff0000);   // red square at the top-left
//   X11Screen screen({.display = (*xvfb)->name()});
//
// The server ends with the thread that started it (or the process, if it is killed), so
// start it from the test's main thread.
//
// With Options::monitors the screen is split into XRandR monitors (RandR 1.5 SetMonitor);
// when the server cannot do that, Start fails with code std::errc::not_supported and the
// test should GTEST_SKIP with the error's text.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "capture/image.h"

namespace tovi::x11 {
class Connection;
}

namespace tovi::capture::testing {

class Xvfb {
 public:
  struct Options {
    int width = 1024;
    int height = 768;
    // Monitors in root coordinates, listed by XRandR in this order; the first takes over the
    // screen's output. Empty: the server's own single monitor covering the screen.
    std::vector<Rect> monitors;
    // The server will be restarted under the same name (Kill, then Restart): it takes a
    // number that automatic picks of other test binaries do not reach.
    bool restartable = false;
  };

  // Starts the server (depth 24, black root, no TCP, no reset when the last client leaves)
  // and returns once it accepts connections.
  static base::Result<std::unique_ptr<Xvfb>> Start(const Options& opts);
  // One server for the whole test binary: the first call starts it with `opts`, later calls
  // return the same server (whatever they pass); it is killed when the process exits.
  static base::Result<Xvfb*> Shared(const Options& opts);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // The display name for XOpenDisplay or $DISPLAY, such as ":3", and its number.
  const std::string& name() const { return name_; }
  int number() const { return std::stoi(name_.substr(1)); }
  int width() const { return width_; }
  int height() const { return height_; }

  // Paints `r` of the root window in one colour 0xRRGGBB and waits until the server drew it.
  base::Status Fill(const Rect& r, std::uint32_t rgb);
  // Paints `img` (its alpha ignored) with its top-left corner at (x, y) and waits.
  base::Status Put(int x, int y, const ImageView& img);

  // Ends the server at once (tests of a vanished server); the destructor then does nothing.
  void Kill();
  // Starts a killed server again with the same name and options (Options::restartable),
  // optionally with another screen size.
  base::Status Restart() { return Restart(width_, height_); }
  base::Status Restart(int width, int height);

 private:
  Xvfb() = default;
  base::Status attach();

  Options opts_;
  pid_t pid_ = -1;
  std::string name_;
  int width_ = 0;
  int height_ = 0;
  std::unique_ptr<x11::Connection> conn_;
};

}  // namespace tovi::capture::testing
