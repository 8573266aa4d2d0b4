// The UI thread's longest stall while sessions run: the main window and a real host engine
// in this process (a rendezvous server on loopback, a painted screen that changes every
// frame), a viewer that connects, is accepted through the consent dialog, gets the toolbar,
// has its rights toggled and says goodbye, over and over. A probe thread posts a stamp to
// the UI thread every 2 ms; the longest wait between posting and running is the stall.
// Printed for the whole run and for the streaming phases alone (without opening windows).
//   ui_stall [sessions]
#include <QTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

#include "config/testing/temp_home.h"
#include "host/testing/fake_screen.h"
#include "host/testing/test_viewer.h"
#include "input/testing/fake_injector.h"
#include "signal/testing/test_server.h"
#include "ui/consent.h"
#include "ui/main_window.h"
#include "ui/testing/gui.h"

namespace tovi::ui {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Measures how late posted work runs on the UI thread.
class Probe {
 public:
  explicit Probe(QObject* target) : target_(target) {
    thread_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        const auto sent = Clock::now();
        QMetaObject::invokeMethod(
            target_,
            [this, sent] {
              const double ms =
                  std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
              // The UI thread's own CPU time since the previous stamp ran: what the
              // application kept it busy with, apart from waiting for a core.
              timespec ts{};
              clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
              const double cpu = ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
              std::lock_guard lk(mu_);
              if (lastCpu_ > 0) {
                busy_ = std::max(busy_, cpu - lastCpu_);
                phaseBusy_ = std::max(phaseBusy_, cpu - lastCpu_);
              }
              lastCpu_ = cpu;
              worst_ = std::max(worst_, ms);
              phaseWorst_ = std::max(phaseWorst_, ms);
              ++count_;
            },
            Qt::QueuedConnection);
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  struct Worst {
    double wall = 0;  // longest wait of a stamp, ms
    double busy = 0;  // most UI-thread CPU time between two stamps, ms
  };
  // The worst since the last call; starts a new phase.
  Worst TakePhase() {
    std::lock_guard lk(mu_);
    return {std::exchange(phaseWorst_, 0.0), std::exchange(phaseBusy_, 0.0)};
  }
  Worst Overall() {
    std::lock_guard lk(mu_);
    return {worst_, busy_};
  }
  long Count() {
    std::lock_guard lk(mu_);
    return count_;
  }

 private:
  QObject* target_;
  std::mutex mu_;
  double worst_ = 0, phaseWorst_ = 0, busy_ = 0, phaseBusy_ = 0, lastCpu_ = 0;
  long count_ = 0;
  std::jthread thread_;
};

int run(int sessions) {
  std::string why;
  if (!testing::EnsureApp(&why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  config::testing::TempHome home;
  std::filesystem::create_directories(home.toviDir());
  signal::testing::TestServer server{host::testing::LoopbackServerOptions()};
  host::testing::FakeScreen screen{{capture::Display{0, {{0, 0}, {1280, 720}}}}};
  auto injector = std::make_shared<input::testing::FakeInjector>();

  auto state = std::make_shared<AppState>();
  state->store = std::make_shared<journal::Store>(home.toviDir() / "sessions.jsonl");
  MainOptions o;
  o.restore = false;
  auto* w = new MainWindow(config::Config{.SignalURL = server.url(), .Name = "bench"}, std::nullopt,
                           state, std::move(o));
  w->show();
  host::Engine engine;
  engine.SignalURL = server.url();
  engine.Screen = &screen;
  engine.Injector = injector;
  engine.ICEAddresses = {"127.0.0.1"};
  // A screen that changes every frame, so tiles stream all the time.
  std::atomic<int> frame{0};
  engine.Capture = [&](capture::Image& img) {
    img.Reshape(1280, 720);
    const int f = frame.fetch_add(1);
    for (int y = 0; y < 720; ++y)
      std::fill_n(img.Pix() + y * img.Stride(), img.Stride(), static_cast<std::uint8_t>(f + y));
    return base::Ok();
  };
  wireEngine(engine, w, state);
  std::jthread runner([&](std::stop_token st) { engine.Run(st); });
  if (!testing::WaitFor([&] { return w->idLabel()->text() != "получение ID…"; }, 20s)) return 1;
  const std::string id = w->idLabel()->text().remove(' ').toStdString();

  Probe probe(QCoreApplication::instance());
  Probe::Worst streaming, windows;
  auto keep = [](Probe::Worst& acc, Probe::Worst w) {
    acc.wall = std::max(acc.wall, w.wall);
    acc.busy = std::max(acc.busy, w.busy);
  };
  int done = 0;
  for (int i = 0; i < sessions; ++i) {
    std::unique_ptr<host::testing::TestViewer> viewer;
    probe.TakePhase();
    std::jthread t([&] {
      auto r = host::testing::TestViewer::Connect({.url = server.url(), .hostID = id});
      if (r.ok()) viewer = std::move(r).value();
    });
    if (!testing::WaitFor([] { return !testing::Windows<ConsentDialog>().isEmpty(); }, 20s)) break;
    testing::Windows<ConsentDialog>().front()->box(1)->setChecked(true);
    testing::Windows<ConsentDialog>().front()->acceptButton()->click();
    if (!testing::WaitFor([&] { return w->toolbar() != nullptr; }, 20s)) break;
    t.join();
    if (!viewer) break;
    keep(windows, probe.TakePhase());

    // Streaming: frames flow (the viewer reads them on a thread of its own, so the UI thread
    // only does the application's work), the link reports, the local user toggles rights.
    std::jthread reader([&](std::stop_token st) {
      while (!st.stop_requested()) {
        viewer->TakeCtl();
        viewer->WaitFrame(20ms);
      }
    });
    auto* bar = w->toolbar();
    const auto until = Clock::now() + 2s;
    bool on = false;
    while (Clock::now() < until) {
      QTest::qWait(100);
      bar->box(on ? Right::Clipboard : Right::Files)->toggle();
      on = !on;
    }
    reader.request_stop();
    reader.join();
    keep(streaming, probe.TakePhase());
    (void)viewer->SendCtl({.Type = "bye"});
    if (!testing::WaitFor([&] { return w->toolbar() == nullptr; }, 20s)) break;
    keep(windows, probe.TakePhase());
    ++done;
  }
  std::printf("sessions %d of %d, probes %ld\n", done, sessions, probe.Count());
  const auto all = probe.Overall();
  std::printf(
      "longest wait of a posted call (wall): %.1f ms overall, %.1f ms while streaming, "
      "%.1f ms around the consent and toolbar windows\n",
      all.wall, streaming.wall, windows.wall);
  std::printf(
      "longest UI-thread work between two calls (its CPU time): %.1f ms overall, "
      "%.1f ms while streaming, %.1f ms around the windows\n",
      all.busy, streaming.busy, windows.busy);
  runner.request_stop();
  runner.join();
  delete w;
  return done == sessions ? 0 : 1;
}

}  // namespace
}  // namespace tovi::ui

int main(int argc, char** argv) {
  return tovi::ui::run(argc > 1 ? std::atoi(argv[1]) : 5);
}
