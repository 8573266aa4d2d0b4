// The remote-session window under load. Two parts:
//  1. Paint: a 1920x1080 picture shown in a window 1280 wide (the screen widget 1280x720),
//     a new frame each time; the time of the widget's paint and of the whole repaint (paint
//     plus handing the pixels to the X server), p50/p99/max.
//  2. Live: the real headless host (the test build of tovi) streams a 1920x1080 Xvfb screen
//     to a RemoteWindow in this process over loopback ("Качество: высокое"). 100 changes at
//     random moments, on an idle screen and under a 30 frames/s full-screen animation; for
//     each, the time until the viewer's picture has it (what bench/viewer_latency measures)
//     and until the window's pixel on this process's X server has it, read back from the
//     server (glass to glass). Also the frames per second received and painted, the longest
//     paint, and the UI thread's longest stretch of its own work (its CPU time between two
//     stamps of a probe that posts to it every 2 ms) and longest wait for a posted stamp.
//   ui_remote [tovi test build]
#include <QApplication>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "capture/image.h"
#include "common/host_screen.h"
#include "signal/testing/test_server.h"
#include "ui/remote_window.h"
#include "ui/testing/gui.h"
#include "viewer/testing/headless_host.h"
#include "x11/connection.h"
#include "x11/xlib.h"

namespace tovi::ui {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kW = 1920, kH = 1080;
constexpr int kChanges = 100;
constexpr capture::Rect kProbe{{96, 96}, {160, 160}};
constexpr const char* kPassword = "bench";

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}
double maxOf(const std::vector<double>& v) {
  return v.empty() ? -1 : *std::max_element(v.begin(), v.end());
}
double cpuMs(clockid_t which) {
  timespec ts{};
  clock_gettime(which, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}
double threadCpuMs() {
  return cpuMs(CLOCK_THREAD_CPUTIME_ID);
}

// Each paint of the screen widget: its wall time, and the CPU time the whole process spent
// meanwhile (Qt scales large images on a pool of threads, so the UI thread's own CPU time
// misses most of it; only meaningful while nothing else in the process works).
class PaintCpu : public QObject {
 public:
  explicit PaintCpu(RemoteScreen* w) {
    w->installEventFilter(this);
    w->onPainted = [this](std::chrono::nanoseconds took, const QRect&) {
      wall.push_back(ms(took));
      cpu.push_back(cpuMs(CLOCK_PROCESS_CPUTIME_ID) - start_);
    };
  }
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) start_ = cpuMs(CLOCK_PROCESS_CPUTIME_ID);
    return false;
  }
  std::vector<double> wall, cpu;

 private:
  double start_ = 0;
};

// ---------------------------------------------------------------- 1. paint

void paintPart() {
  auto* s = new RemoteScreen;
  s->resize(1280, 720);
  s->show();
  (void)QTest::qWaitForWindowExposed(s);
  auto pic = viewer::Picture::Create(kW, kH);
  s->setRemoteSize(kW, kH);
  std::vector<double> repaint;
  PaintCpu paint(s);
  const capture::Image frames[2] = {bench::Textured(kW, kH, 0), bench::Textured(kW, kH, 5)};
  for (int i = 0; i < 300; ++i) {
    // A new frame: the painter's side of the picture, as the viewer does it.
    const viewer::Rect all{0, 0, kW, kH};
    pic->BeginPaint(all);
    const capture::Image& f = frames[i % 2];
    for (int y = 0; y < kH; ++y)
      std::copy_n(f.Pix() + y * f.Stride(), 4 * kW, pic->back() + y * pic->stride());
    pic->EndPaint(all);
    pic->Publish();
    s->updateFrame(pic);
    const auto t0 = Clock::now();
    s->repaint();  // paints now and hands the window's pixels to the X server
    repaint.push_back(ms(Clock::now() - t0));
  }
  std::printf("paint 1920x1080 -> 1280x720, %zu frames:\n", paint.wall.size());
  std::printf("  paintEvent     p50 %6.2f ms  p99 %6.2f ms  max %6.2f ms\n",
              percentile(paint.wall, 0.5), percentile(paint.wall, 0.99), maxOf(paint.wall));
  std::printf("  paint, CPU     p50 %6.2f ms  p99 %6.2f ms  max %6.2f ms  (all threads)\n",
              percentile(paint.cpu, 0.5), percentile(paint.cpu, 0.99), maxOf(paint.cpu));
  std::printf("  repaint+flush  p50 %6.2f ms  p99 %6.2f ms  max %6.2f ms\n",
              percentile(repaint, 0.5), percentile(repaint, 0.99), maxOf(repaint));
  delete s;
}

// ---------------------------------------------------------------- 2. live

// When a change drawn on the host reaches the viewer's picture (the library) and the
// window's pixel on this process's X server (glass to glass).
class Probe {
 public:
  void Expect(std::uint32_t rgb) {
    std::lock_guard lk(mu_);
    want_ = rgb;
    seenPic_ = seenScreen_ = false;
    drawn_ = Clock::now();
  }
  // The viewer's painter, at every frame end.
  void Frame(const std::shared_ptr<viewer::Picture>& pic) {
    ++frames;
    auto f = pic->Read();
    const int cx = (kProbe.Min.X + kProbe.Max.X) / 2, cy = (kProbe.Min.Y + kProbe.Max.Y) / 2;
    if (cx >= f.width() || cy >= f.height()) return;
    const std::uint8_t* p = f.pixels() + cy * f.stride() + 4 * cx;
    check(p[0], p[1], p[2], seenPic_, pic_);
  }
  // The window's pixel as the X server has it.
  void Screen(std::uint32_t rgb) {
    check(rgb >> 16, (rgb >> 8) & 0xff, rgb & 0xff, seenScreen_, screen_);
  }
  bool Done() {
    std::lock_guard lk(mu_);
    return seenPic_ && seenScreen_;
  }
  bool Pending() {
    std::lock_guard lk(mu_);
    return !seenScreen_;
  }
  std::vector<double> pic_, screen_;
  std::atomic<int> frames{0};

 private:
  void check(int r, int g, int b, bool& seen, std::vector<double>& out) {
    std::lock_guard lk(mu_);
    if (seen) return;
    const int wr = want_ >> 16, wg = (want_ >> 8) & 0xff, wb = want_ & 0xff;
    if (std::abs(r - wr) < 40 && std::abs(g - wg) < 40 && std::abs(b - wb) < 40) {
      seen = true;
      out.push_back(ms(Clock::now() - drawn_));
    }
  }
  std::mutex mu_;
  std::uint32_t want_ = 0;
  bool seenPic_ = true, seenScreen_ = true;
  Clock::time_point drawn_;
};

// Posts a stamp to the UI thread every 2 ms: how late it runs, and how much of the UI
// thread's own CPU time passed between two stamps.
class Stall {
 public:
  explicit Stall(QObject* target) {
    thread_ = std::jthread([this, target](std::stop_token st) {
      while (!st.stop_requested()) {
        const auto sent = Clock::now();
        QMetaObject::invokeMethod(
            target,
            [this, sent] {
              const double wait = ms(Clock::now() - sent);
              const double cpu = threadCpuMs();
              std::lock_guard lk(mu_);
              if (lastCpu_ > 0) busy_ = std::max(busy_, cpu - lastCpu_);
              lastCpu_ = cpu;
              wait_ = std::max(wait_, wait);
            },
            Qt::QueuedConnection);
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  std::pair<double, double> Take() {
    std::lock_guard lk(mu_);
    return {std::exchange(busy_, 0.0), std::exchange(wait_, 0.0)};
  }

 private:
  std::mutex mu_;
  double busy_ = 0, wait_ = 0, lastCpu_ = 0;
  std::jthread thread_;
};

int livePart(const char* binary, viewer::testing::HeadlessHost& host,
             signal::testing::TestServer& server) {
  bench::HostScreen hostScreen(host.xvfb(), kProbe);
  auto* win = new RemoteWindow("bench", ViewerTarget::Computer);
  win->qualitySelect()->setCurrentIndex(1);  // "Качество: высокое": full size, quality 80
  Probe probe;
  viewer::Events ev = win->events();
  auto onFrame = ev.OnFrame;
  ev.OnFrame = [&, onFrame](const std::shared_ptr<viewer::Picture>& p) {
    probe.Frame(p);
    onFrame(p);
  };
  auto pending = std::async(std::launch::async, [&] {
    return viewer::Connect({}, server.url(), host.id(), "bench", kPassword, ev,
                           {.ICEAddresses = {"127.0.0.1"}});
  });
  if (!QTest::qWaitFor([&] { return pending.wait_for(0ms) == std::future_status::ready; }, 60000))
    return 1;
  auto conn = pending.get();
  if (!conn) {
    std::fprintf(stderr, "connect: %s\n", conn.err().data());
    return 1;
  }
  win->attach(adapt(*conn));
  RemoteScreen* screen = win->remoteScreen();
  if (!QTest::qWaitFor([&] { return screen->remoteWidth() == kW && screen->paints() > 0; },
                       20000)) {
    std::fprintf(stderr, "no picture\n");
    return 1;
  }
  QTest::qWait(500);
  std::printf("window %dx%d, screen widget %dx%d (binary %s)\n", win->width(), win->height(),
              screen->width(), screen->height(), binary);

  // The probe's centre on this process's X server.
  const auto at =
      screen->remoteToWidget((kProbe.Min.X + kProbe.Max.X) / 2, (kProbe.Min.Y + kProbe.Max.Y) / 2);
  const QPoint global = screen->mapToGlobal(at->toPoint());
  auto xc = x11::Connection::Open(qEnvironmentVariable("DISPLAY").toStdString());
  if (!xc) return 1;
  std::atomic<bool> stopPoll{false};
  std::jthread poller([&] {
    ::Display* dpy = (*xc)->get();
    while (!stopPoll) {
      if (probe.Pending()) {
        if (XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), global.x(), global.y(), 1, 1,
                                    AllPlanes, ZPixmap)) {
          probe.Screen(static_cast<std::uint32_t>(XGetPixel(img, 0, 0) & 0xffffff));
          XDestroyImage(img);
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  });

  PaintCpu paints(screen);
  int fullPaints = 0;
  screen->onPainted = [&, inner = screen->onPainted](std::chrono::nanoseconds took,
                                                     const QRect& area) {
    inner(took, area);
    if (area.width() * area.height() * 2 > screen->width() * screen->height()) ++fullPaints;
  };
  Stall stall(qApp);

  std::printf("%-9s %8s %8s %8s %8s %7s %7s %9s %9s %8s %8s\n", "screen", "lib p50", "lib p99",
              "g2g p50", "g2g p99", "fps in", "fps win", "paint p99", "paint max", "UI busy",
              "UI wait");
  std::printf("%-9s %8s %8s %8s %8s %7s %7s %9s %9s %8s %8s\n", "", "ms", "ms", "ms", "ms", "", "",
              "ms", "ms", "CPU ms", "ms");
  for (bool animate : {false, true}) {
    probe.pic_.clear();
    probe.screen_.clear();
    paints.wall.clear();
    paints.cpu.clear();
    fullPaints = 0;
    hostScreen.Animate(animate);
    QTest::qWait(500);
    stall.Take();
    std::mt19937 rng(42);
    const int frames0 = probe.frames;
    const auto start = Clock::now();
    for (int i = 0; i < kChanges; ++i) {
      QTest::qWait(20 + static_cast<int>(rng() % 60));
      const std::uint32_t colour = (i % 2) ? 0xff2020 : 0x2020ff;
      hostScreen.Probe(colour, [&] { probe.Expect(colour); });
      (void)QTest::qWaitFor([&] { return probe.Done(); }, 5000);
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    const auto [busy, wait] = stall.Take();
    hostScreen.Animate(false);
    std::printf("%-9s %8.1f %8.1f %8.1f %8.1f %7.1f %7.1f %9.2f %9.2f %8.2f %8.1f  (n %zu/%zu)\n",
                animate ? "animated" : "idle", percentile(probe.pic_, 0.5),
                percentile(probe.pic_, 0.99), percentile(probe.screen_, 0.5),
                percentile(probe.screen_, 0.99), (probe.frames - frames0) / secs, fullPaints / secs,
                percentile(paints.wall, 0.99), maxOf(paints.wall), busy, wait, probe.pic_.size(),
                probe.screen_.size());
    std::fflush(stdout);
  }
  stopPoll = true;
  poller.join();
  screen->onPainted = nullptr;
  win->close();
  QTest::qWait(200);
  return 0;
}

int run(const char* binary) {
  // The host first: it sets this process's HOME, before any thread reads the environment.
  signal::testing::TestServer server(
      signal::Options{.STUNURL = "stun:127.0.0.1:" + std::to_string(base::FreeUDPPort())});
  auto host = viewer::testing::HeadlessHost::Start({.binary = binary,
                                                    .signalURL = server.url(),
                                                    .screen = {.width = kW, .height = kH},
                                                    .password = kPassword});
  if (!host) {
    std::fprintf(stderr, "host: %s\n", host.err().data());
    return 1;
  }
  std::string why;
  if (!testing::EnsureApp(&why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  paintPart();
  return livePart(binary, **host, server);
}

}  // namespace
}  // namespace tovi::ui

int main(int argc, char** argv) {
  return tovi::ui::run(argc > 1 ? argv[1] : TOVI_BINARY);
}
