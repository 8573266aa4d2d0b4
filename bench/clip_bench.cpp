// Load tool for clipboard synchronisation: a 4 MiB image copied on one side (xclip) until a
// paste on the other side gives it, between the real host session and the real viewer, each
// with the X11 clipboard of its own Xvfb, over loopback. Alternates the direction.
//
//   clip_bench [--runs=N] [--mib=N]
//
// The time includes the wait for the next 700 ms poll (uniform over the interval); the
// "after the poll" figure is from the poll's read to the paste.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

#include "capture/testing/xvfb.h"
#include "clip/syncer.h"
#include "clip/testing/xclip.h"
#include "clip/x11_clipboard.h"
#include "host/engine.h"
#include "host/session.h"
#include "host/testing/fake_screen.h"
#include "host/testing/test_viewer.h"
#include "input/testing/fake_injector.h"
#include "signal/testing/test_server.h"
#include "viewer/viewer.h"

namespace {

using namespace tovi;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A clipboard that notes when a read first returned the content the run copied.
class Timed final : public clip::Clipboard {
 public:
  explicit Timed(std::shared_ptr<clip::Clipboard> c) : c_(std::move(c)) {}
  std::optional<clip::Content> Read() override {
    auto r = c_->Read();
    std::lock_guard lk(mu_);
    if (r && !seen_ && r->image == expected_) {
      seen_ = true;
      read_ = Clock::now();
    }
    return r;
  }
  void Write(const std::string& t, const base::Bytes& i) override { c_->Write(t, i); }
  void Expect(const std::string& png) {
    std::lock_guard lk(mu_);
    expected_.assign(png.begin(), png.end());
    seen_ = false;
  }
  Clock::time_point read() {
    std::lock_guard lk(mu_);
    return read_;
  }

 private:
  std::shared_ptr<clip::Clipboard> c_;
  std::mutex mu_;
  base::Bytes expected_;
  bool seen_ = false;
  Clock::time_point read_;
};

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int runs = 10;
  std::size_t mib = 4;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--runs=", 7) == 0) runs = std::atoi(argv[i] + 7);
    if (std::strncmp(argv[i], "--mib=", 6) == 0) mib = std::strtoul(argv[i] + 6, nullptr, 10);
  }
  auto hx = capture::testing::Xvfb::Start({.width = 320, .height = 200});
  auto vx = capture::testing::Xvfb::Start({.width = 320, .height = 200});
  if (!hx.ok() || !vx.ok()) {
    std::printf("Xvfb: %s%s\n", std::string(hx.err()).c_str(), std::string(vx.err()).c_str());
    return 1;
  }
  auto hostCb = std::make_shared<Timed>(clip::OpenX11((*hx)->name()).value());
  auto viewerCb = std::make_shared<Timed>(clip::OpenX11((*vx)->name()).value());

  signal::testing::TestServer server{host::testing::LoopbackServerOptions()};
  host::testing::FakeScreen screen{{capture::Display{0, {{0, 0}, {64, 64}}}}};
  host::Engine engine;
  std::mutex mu;
  std::condition_variable cv;
  std::string id;
  engine.SignalURL = server.url();
  engine.Screen = &screen;
  engine.Injector = std::make_shared<input::testing::FakeInjector>();
  engine.ICEAddresses = {"127.0.0.1"};
  engine.Cursor = [] { return input::PointF{1, 1}; };
  engine.OnID = [&](const std::string& s) {
    std::lock_guard lk(mu);
    id = s;
    cv.notify_all();
  };
  engine.OnConsent = [](host::ConsentRequest r) {
    r.Respond(true, {.View = true, .Clipboard = true});
  };
  engine.NewClipSyncer = [&](clip::FrameSender send) {
    return clip::NewSyncer(hostCb, std::move(send));
  };
  std::jthread runner([&](std::stop_token st) { engine.Run(st); });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return !id.empty(); });
  }
  viewer::Options o{.ICEAddresses = {"127.0.0.1"}};
  o.NewClipSyncer = [&](clip::FrameSender send) {
    return clip::NewSyncer(viewerCb, std::move(send));
  };
  auto conn = viewer::Connect({}, server.url(), id, "bench", "", {}, o);
  if (!conn.ok()) {
    std::printf("connect: %s\n", std::string(conn.err()).c_str());
    return 1;
  }
  std::this_thread::sleep_for(1500ms);  // both pollers run

  std::printf("clip_bench: %zu MiB image, copy (xclip) to paste (xclip), %d runs\n", mib, runs);
  std::vector<double> total, afterPoll;
  std::mt19937 rng(42);
  for (int r = 0; r < runs; ++r) {
    const bool up = r % 2 == 1;  // viewer -> host every second run
    const std::string from = up ? (*vx)->name() : (*hx)->name();
    const std::string to = up ? (*hx)->name() : (*vx)->name();
    Timed& reader = up ? *viewerCb : *hostCb;
    std::string png = "\x89PNG\r\n\x1a\n";
    png.resize(mib << 20);
    for (std::size_t i = 8; i < png.size(); ++i)
      png[i] = static_cast<char>(rng());
    reader.Expect(png);
    const auto t0 = Clock::now();
    auto owner = clip::testing::Copy(from, "image/png", png);
    if (!owner.ok()) {
      std::printf("copy: %s\n", std::string(owner.err()).c_str());
      return 1;
    }
    auto got = clip::testing::WaitPaste(to, "image/png", png, 20s);
    const auto t1 = Clock::now();
    if (got != png) {
      std::printf("run %d: the image did not arrive\n", r);
      return 1;
    }
    total.push_back(ms(t1 - t0));
    afterPoll.push_back(ms(t1 - reader.read()));
    std::printf("  %s: %.0f ms copy to paste, %.0f ms after the poll\n",
                up ? "viewer -> host" : "host -> viewer", total.back(), afterPoll.back());
  }
  auto stats = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    double sum = 0;
    for (double x : v)
      sum += x;
    return std::make_tuple(v[v.size() / 2], sum / v.size(), v.front(), v.back());
  };
  auto [m1, a1, lo1, hi1] = stats(total);
  auto [m2, a2, lo2, hi2] = stats(afterPoll);
  std::printf("copy to paste: median %.0f ms, mean %.0f ms, min %.0f, max %.0f\n", m1, a1, lo1,
              hi1);
  std::printf("after the poll's read: median %.0f ms, mean %.0f ms, min %.0f, max %.0f\n", m2, a2,
              lo2, hi2);
  conn->reset();
  runner = {};
  return 0;
}
