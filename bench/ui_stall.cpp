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
              std::lock_guard lk(mu_);
              worst_ = std::max(worst_, ms);
              phaseWorst_ = std::max(phaseWorst_, ms);
              ++count_;
            },
            Qt::QueuedConnection);
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  // The worst since the last call; starts a new phase.
  double TakePhase() {
    std::lock_guard lk(mu_);
    return std::exchange(phaseWorst_, 0.0);
  }
  double Worst() {
    std::lock_guard lk(mu_);
    return worst_;
  }
  long Count() {
    std::lock_guard lk(mu_);
    return count_;
  }

 private:
  QObject* target_;
  std::mutex mu_;
  double worst_ = 0, phaseWorst_ = 0;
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
  double streaming = 0, windows = 0;
  int done = 0;
  for (int i = 0; i < sessions; ++i) {
    std::optional<base::Result<std::unique_ptr<host::testing::TestViewer>>> got;
    probe.TakePhase();
    std::jthread t([&] {
      got.emplace(host::testing::TestViewer::Connect({.url = server.url(), .hostID = id}));
    });
    if (!testing::WaitFor([] { return !testing::Windows<ConsentDialog>().isEmpty(); }, 20s)) break;
    testing::Windows<ConsentDialog>().front()->box(1)->setChecked(true);
    testing::Windows<ConsentDialog>().front()->acceptButton()->click();
    if (!testing::WaitFor([&] { return w->toolbar() != nullptr; }, 20s)) break;
    t.join();
    if (!got || !got->ok()) break;
    windows = std::max(windows, probe.TakePhase());

    // Streaming: frames flow, the link reports, the local user toggles rights.
    auto* bar = w->toolbar();
    const auto until = Clock::now() + 2s;
    bool on = false;
    while (Clock::now() < until) {
      QTest::qWait(100);
      (*got)->get()->TakeCtl();
      while ((*got)->get()->VideoPending() > 0)
        (*got)->get()->WaitFrame(10ms);
      bar->box(on ? Right::Clipboard : Right::Files)->toggle();
      on = !on;
    }
    streaming = std::max(streaming, probe.TakePhase());
    (void)(*got)->get()->SendCtl({.Type = "bye"});
    if (!testing::WaitFor([&] { return w->toolbar() == nullptr; }, 20s)) break;
    windows = std::max(windows, probe.TakePhase());
    ++done;
  }
  std::printf("sessions %d of %d, probes %ld\n", done, sessions, probe.Count());
  std::printf(
      "longest UI stall: %.1f ms overall, %.1f ms while streaming, %.1f ms around "
      "consent and toolbar windows\n",
      probe.Worst(), streaming, windows);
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
