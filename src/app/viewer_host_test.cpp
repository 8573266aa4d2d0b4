// The viewer package against the host engine, both in this process over a real server and
// real peers on loopback: what one side sends is what the other side understands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/log.h"
#include "capture/testing/scenes.h"
#include "host/engine.h"
#include "host/session.h"
#include "host/testing/fake_screen.h"
#include "host/testing/recorder.h"
#include "host/testing/test_viewer.h"
#include "input/testing/fake_injector.h"
#include "signal/testing/test_server.h"
#include "viewer/viewer.h"

namespace tovi {
namespace {

using namespace std::chrono_literals;
using host::testing::Recorder;

TEST(ViewerHostTest, UnattendedSessionBothWays) {
  signal::testing::TestServer server{host::testing::LoopbackServerOptions()};
  host::testing::FakeScreen screen{
      {capture::Display{0, {{0, 0}, {300, 200}}}, capture::Display{1, {{300, 0}, {600, 200}}}}};
  capture::Image pic(300, 200);
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 300; ++x) {
      auto* p = pic.At(x, y);
      p[0] = 200;
      p[1] = 40;
      p[2] = 40;
      p[3] = 255;
    }
  screen.SetPicture(0, pic);
  auto inj = std::make_shared<input::testing::FakeInjector>();
  Recorder hostEvents, viewerEvents;
  std::mutex mu;
  std::string id;
  std::shared_ptr<host::Session> session;

  host::Engine engine;
  engine.SignalURL = server.url();
  engine.Name = "хост";
  engine.Screen = &screen;
  engine.Injector = inj;
  engine.ICEAddresses = {"127.0.0.1"};
  engine.Cursor = [] { return input::PointF{30, 40}; };
  engine.Unattended = *access::NewPolicy("пароль", true, false);
  engine.OnID = [&](const std::string& s) {
    std::lock_guard lk(mu);
    id = s;
  };
  engine.OnStatus = [&](const std::string& s) { hostEvents.Add(s); };
  engine.OnSessionStart = [&](std::shared_ptr<host::Session> s) {
    std::lock_guard lk(mu);
    session = std::move(s);
  };
  std::jthread runner([&](std::stop_token st) { engine.Run(st); });
  ASSERT_TRUE(hostEvents.Wait("готов к подключениям"));

  viewer::Events ev;
  ev.OnScreen = [&](int w, int h) { viewerEvents.Add(base::Sprintf("screen %d %d", w, h)); };
  ev.OnFrame = [&](const std::shared_ptr<viewer::Picture>& p) {
    auto f = p->Read();
    const std::uint8_t* px = f.pixels() + 100 * f.stride() + 4 * 150;
    viewerEvents.Add(px[0] > 180 && px[1] < 70 ? "frame red" : "frame other");
  };
  ev.OnPerms = [&](const proto::Permissions& p) {
    viewerEvents.Add(std::string("perms control ") + base::BoolText(p.Control));
  };
  ev.OnCursor = [&](int x, int y) { viewerEvents.Add(base::Sprintf("cursor %d %d", x, y)); };
  ev.OnDisplays = [&](const std::vector<proto::DisplayInfo>& ds, int cur) {
    viewerEvents.Add(base::Sprintf("displays %zu %d", ds.size(), cur));
  };
  ev.OnClosed = [&](const std::string& r) { viewerEvents.Add("closed " + r); };
  std::string hostID;
  {
    std::lock_guard lk(mu);
    hostID = id;
  }
  auto conn = viewer::Connect(std::stop_token{}, server.url(), hostID, "зритель", "пароль", ev,
                              {.ICEAddresses = {"127.0.0.1"}});
  ASSERT_TRUE(conn.ok()) << conn.err();
  EXPECT_TRUE(viewerEvents.Wait("perms control true"));
  EXPECT_TRUE(viewerEvents.Wait("displays 2 0"));
  EXPECT_TRUE(viewerEvents.Wait("screen 300 200"));
  EXPECT_TRUE(viewerEvents.Wait("frame red"));
  EXPECT_TRUE(viewerEvents.Wait("cursor 30 40"));
  EXPECT_TRUE(hostEvents.Wait("сессия с «зритель» активна"));

  (*conn)->MouseMove(10, 20);
  (*conn)->Key("a", true);
  std::vector<std::string> calls;
  for (int i = 0; i < 500 && calls.size() < 2; ++i) {
    for (auto& c : inj->Take())
      calls.push_back(std::move(c));
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_THAT(calls, ::testing::ElementsAre("move 10 20", "key a down"));

  std::shared_ptr<host::Session> s;
  {
    std::lock_guard lk(mu);
    s = session;
  }
  ASSERT_TRUE(s);
  s->SetControl(false);
  EXPECT_TRUE(viewerEvents.Wait("perms control false"));
  s->Close();
  EXPECT_TRUE(viewerEvents.Wait("closed хост завершил сессию"));
  EXPECT_TRUE(hostEvents.Wait("сессия завершена: завершена пользователем"));
  conn->reset();
  runner.request_stop();
}

// ---------------------------------------------------------------- video mode

// An engine with one painted display and a viewer connected to it over loopback.
class VideoPair {
 public:
  VideoPair(std::vector<std::string> hostCodecs, std::vector<std::string> viewerCodecs, int w,
            int h)
      : screen_({capture::Display{0, {{0, 0}, {w, h}}}}) {
    screen_.SetPicture(0, capture::Image(w, h));
    engine_.SignalURL = server_.url();
    engine_.Screen = &screen_;
    engine_.Injector = std::make_shared<input::testing::FakeInjector>();
    engine_.ICEAddresses = {"127.0.0.1"};
    engine_.Cursor = [] { return input::PointF{}; };
    engine_.Unattended = *access::NewPolicy("пароль", false, false);
    engine_.VideoCodecs = std::move(hostCodecs);
    engine_.OnID = [this](const std::string& s) {
      std::lock_guard lk(mu_);
      id_ = s;
      cv_.notify_all();
    };
    runner_ = std::jthread([this](std::stop_token st) { engine_.Run(st); });
    std::string id;
    {
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, 10s, [&] { return !id_.empty(); });
      id = id_;
    }
    viewer::Events ev;
    ev.OnFrame = [this](const std::shared_ptr<viewer::Picture>&) { frames_.Add("frame"); };
    viewer::Options o{.ICEAddresses = {"127.0.0.1"}};
    o.VideoCodecs = std::move(viewerCodecs);
    auto c = viewer::Connect({}, server_.url(), id, "зритель", "пароль", ev, o);
    EXPECT_TRUE(c.ok()) << c.err();
    if (c.ok()) conn = std::move(c).value();
  }
  ~VideoPair() {
    conn.reset();
    runner_.request_stop();
  }
  void Show(capture::Image img) { screen_.SetPicture(0, std::move(img)); }
  bool WaitFrames(std::size_t n) { return frames_.WaitCount("frame", n); }
  // PSNR of the viewer's picture against `want`, once it has one of that size.
  double PictureDB(const capture::Image& want) {
    auto pic = conn ? conn->picture() : nullptr;
    if (!pic || pic->width() != want.W() || pic->height() != want.H()) return 0;
    auto f = pic->Read();
    return capture::testing::PSNR({f.pixels(), f.width(), f.height(), f.stride()}, want.View());
  }
  // Waits until the picture reaches `db` against `want`; the best value seen.
  double WaitDB(const capture::Image& want, double db, std::chrono::milliseconds t) {
    const auto deadline = std::chrono::steady_clock::now() + t;
    double best = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      best = std::max(best, PictureDB(want));
      if (best >= db) break;
      std::this_thread::sleep_for(20ms);
    }
    return best;
  }

  std::shared_ptr<viewer::Conn> conn;

 private:
  signal::testing::TestServer server_{host::testing::LoopbackServerOptions()};
  host::testing::FakeScreen screen_;
  Recorder frames_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string id_;  // guarded by mu_
  host::Engine engine_;
  std::jthread runner_;
};

TEST(ViewerHostVideoTest, NegotiationBetweenOurHostAndOurViewer) {
  struct Case {
    std::vector<std::string> host, viewer;
    std::string want;
  } cases[] = {
      {{"vp9"}, {"vp9"}, "vp9"},
      {{}, {"vp9"}, ""},  // a host with video mode off answers "none"
      {{"vp9"}, {}, ""},  // a viewer that offers nothing is never asked
  };
  for (const auto& c : cases) {
    VideoPair p(c.host, c.viewer, 256, 128);
    ASSERT_TRUE(p.conn);
    ASSERT_TRUE(p.WaitFrames(1));
    if (!c.want.empty()) {
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (p.conn->VideoCodec() != c.want && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    } else {
      std::this_thread::sleep_for(300ms);
    }
    EXPECT_EQ(p.conn->VideoCodec(), c.want)
        << ::testing::PrintToString(c.host) << " " << ::testing::PrintToString(c.viewer);
  }
}

TEST(ViewerHostVideoTest, ThePictureIsTheScreenWithin45dBOnceMotionStops) {
  // An editor scrolling for a second at 20 frames a second, then still: the viewer's picture
  // follows in the motion stream, then the refinement stream makes it near-lossless.
  constexpr int kW = 384, kH = 256;
  capture::testing::SceneSequence seq(capture::testing::Scene::kScroll, kW, kH);
  capture::Image img;
  seq.Render(0, img);
  VideoPair p({"vp9"}, {"vp9"}, kW, kH);
  ASSERT_TRUE(p.conn);
  p.Show(img);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (p.conn->VideoCodec() != "vp9" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(p.conn->VideoCodec(), "vp9");
  for (int t = 1; t <= 20; ++t) {
    std::this_thread::sleep_for(50ms);
    seq.Render(t, img);
    p.Show(img);
  }
  // During motion the picture is the motion stream's; within a few seconds after it, the
  // refinement (RGB 4:4:4, quantiser 8) must have covered every tile.
  const double db = p.WaitDB(img, 45, 8s);
  EXPECT_GE(db, 45) << "the picture stopped at " << db << " dB";
}

}  // namespace
}  // namespace tovi
