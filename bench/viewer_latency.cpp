// Glass-to-glass latency: a square drawn on the host's Xvfb screen until the viewer's
// picture shows it. The real headless host (the test build of tovi) streams a 1920x1080
// screen to a viewer in this process over loopback; 200 changes at random moments, on an
// idle screen and under a full-screen animation (textured frames, 30 a second, every tile
// changing), first in tile mode (a viewer that offers no codec), then in video mode. Prints
// p50, p99 and the frame rate the viewer received.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/host_screen.h"
#include "signal/testing/test_server.h"
#include "viewer/testing/headless_host.h"
#include "viewer/viewer.h"

namespace tovi::viewer {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kW = 1920, kH = 1080;
constexpr int kChanges = 200;
constexpr capture::Rect kProbe{{96, 96}, {160, 160}};  // inside the tile at (0, 0)
constexpr const char* kPassword = "latency";

struct Result {
  std::vector<double> ms;
  double fps = 0;
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

class Probe {
 public:
  // The probe's colour the viewer waits for, and when it was drawn.
  void Expect(std::uint32_t rgb) {
    std::lock_guard lk(mu_);
    want_ = rgb;
    seen_ = false;
    drawn_ = Clock::now();
  }
  // Called on the painter at every frame end.
  void Frame(const std::shared_ptr<Picture>& pic) {
    ++frames_;
    auto f = pic->Read();
    const int cx = (kProbe.Min.X + kProbe.Max.X) / 2, cy = (kProbe.Min.Y + kProbe.Max.Y) / 2;
    if (cx >= f.width() || cy >= f.height()) return;
    const std::uint8_t* p = f.pixels() + cy * f.stride() + 4 * cx;
    std::lock_guard lk(mu_);
    if (seen_) return;
    const int r = want_ >> 16, g = (want_ >> 8) & 0xff, b = want_ & 0xff;
    if (std::abs(p[0] - r) < 40 && std::abs(p[1] - g) < 40 && std::abs(p[2] - b) < 40) {
      seen_ = true;
      latency_ = std::chrono::duration<double, std::milli>(Clock::now() - drawn_).count();
      cv_.notify_all();
    }
  }
  // The latency of the last change; negative after 5 s without it.
  double Wait() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 5s, [&] { return seen_; }) ? latency_ : -1;
  }
  std::atomic<int> frames_{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint32_t want_ = 0;
  bool seen_ = true;
  Clock::time_point drawn_;
  double latency_ = 0;
};

Result measure(bench::HostScreen& screen, Probe& probe, bool animate) {
  screen.Animate(animate);
  // The session's start (video mode refines its first picture, tile mode sends it) and the
  // animation's first frames are not what is measured.
  std::this_thread::sleep_for(2s);
  std::mt19937 rng(42);
  Result r;
  const int frames0 = probe.frames_;
  const auto start = Clock::now();
  for (int i = 0; i < kChanges; ++i) {
    // Changes land at random phases of the host's 50 ms capture tick.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 60));
    const std::uint32_t colour = (i % 2) ? 0xff2020 : 0x2020ff;
    screen.Probe(colour, [&] { probe.Expect(colour); });
    const double ms = probe.Wait();
    if (ms >= 0) r.ms.push_back(ms);
  }
  r.fps = (probe.frames_ - frames0) / std::chrono::duration<double>(Clock::now() - start).count();
  screen.Animate(false);
  return r;
}

int run(const char* binary) {
  signal::testing::TestServer server(
      signal::Options{.STUNURL = "stun:127.0.0.1:" + std::to_string(base::FreeUDPPort())});
  auto host = testing::HeadlessHost::Start({.binary = binary,
                                            .signalURL = server.url(),
                                            .screen = {.width = kW, .height = kH},
                                            .password = kPassword});
  if (!host) {
    std::fprintf(stderr, "host: %s\n", host.err().data());
    return 1;
  }
  std::printf("%-16s %8s %8s %8s %8s %8s %6s\n", "screen", "p50 ms", "p99 ms", "mean", "max", "fps",
              "n");
  int sessions = 0;
  for (bool video : {false, true}) {
    bench::HostScreen screen((*host)->xvfb(), kProbe);  // the still picture again
    Probe probe;
    Events ev;
    ev.OnFrame = [&](const std::shared_ptr<Picture>& p) { probe.Frame(p); };
    Options o{.ICEAddresses = {"127.0.0.1"}};
    if (!video) o.VideoCodecs.clear();
    auto conn = Connect({}, server.url(), (*host)->id(), "latency", kPassword, ev, o);
    if (!conn) {
      std::fprintf(stderr, "connect: %s\n", conn.err().data());
      return 1;
    }
    if (video) {
      for (int i = 0; i < 500 && (*conn)->VideoCodec().empty(); ++i)
        std::this_thread::sleep_for(10ms);
      if ((*conn)->VideoCodec().empty()) std::fprintf(stderr, "the host did not choose video\n");
    }
    for (bool animate : {false, true}) {
      auto r = measure(screen, probe, animate);
      const std::string name =
          std::string(video ? "video " : "tiles ") + (animate ? "animated" : "idle");
      if (r.ms.empty()) {
        std::printf("%-16s no change arrived\n", name.c_str());
        continue;
      }
      double sum = 0;
      for (double v : r.ms)
        sum += v;
      std::printf("%-16s %8.1f %8.1f %8.1f %8.1f %8.1f %6zu\n", name.c_str(), percentile(r.ms, 0.5),
                  percentile(r.ms, 0.99), sum / r.ms.size(),
                  *std::max_element(r.ms.begin(), r.ms.end()), r.fps, r.ms.size());
    }
    (*conn)->Close();
    conn->reset();
    // The host takes one session at a time: the next waits for this one's end.
    if (!(*host)->WaitLog("[service] сессия завершена", ++sessions)) {
      std::fprintf(stderr, "the host kept the session\n");
      return 1;
    }
  }
  return 0;
}

}  // namespace
}  // namespace tovi::viewer

int main(int argc, char** argv) {
  return tovi::viewer::run(argc > 1 ? argv[1] : TOVI_BINARY);
}
