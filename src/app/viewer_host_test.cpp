// The viewer package against the host engine, both in this process over a real server and
// real peers on loopback: what one side sends is what the other side understands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/log.h"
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

}  // namespace
}  // namespace tovi
