// End to end with real processes: `tovi --server` on loopback, the headless host
// (`tovi --service-helper`, and `tovi --service run`) under a private Xvfb with an enabled
// unattended policy in a temporary configuration folder, and the test viewer in this process.
// Both processes are the test build of the executable, pointed at each other through
// TOVI_TEST_SIGNAL_URL, TOVI_TEST_STUN_URL and TOVI_ICE_ADDRESSES.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/log.h"
#include "base/testing/subprocess.h"
#include "capture/testing/xvfb.h"
#include "config/config.h"
#include "config/testing/temp_home.h"
#include "device/device.h"
#include "host/testing/test_viewer.h"
#include "journal/journal.h"
#include "x11/connection.h"
#include "x11/xlib.h"

namespace tovi {
namespace {

using namespace std::chrono_literals;
using capture::testing::Xvfb;
using config::testing::Slurp;
using config::testing::TempHome;
using host::testing::TestViewer;

constexpr const char* kPassword = "секрет-e2e";

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds t = 20s) {
  auto deadline = std::chrono::steady_clock::now() + t;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

class HeadlessE2E : public ::testing::Test {
 protected:
  void StartAll(const Xvfb::Options& screen, std::vector<std::string> hostArgs,
                bool unattended = true) {
    auto x = Xvfb::Start(screen);
    if (!x.ok() && x.error().code == std::errc::not_supported) GTEST_SKIP() << x.err();
    ASSERT_TRUE(x.ok()) << x.err();
    xvfb = std::move(x).value();

    // The host's configuration: an enabled unattended policy, and its device key made here
    // so the test knows the ID it registers under.
    config::Config c;
    c.Name = "e2e-host";
    if (unattended) {
      ASSERT_TRUE(c.SetUnattended(kPassword, true, false).ok());
    }
    ASSERT_TRUE(config::Save(c).ok());
    auto dev = device::Load();
    ASSERT_TRUE(dev.ok()) << dev.err();
    hostID = dev->ConnectionID();

    const int port = base::FreeTCPPort();
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    url = "ws://" + addr + "/ws";
    const std::string stun = "stun:127.0.0.1:" + std::to_string(base::FreeUDPPort());
    auto s = base::Subprocess::Start({TOVI_BINARY, "--server", addr},
                                     {.env = {{"TOVI_TEST_STUN_URL", stun}}});
    ASSERT_TRUE(s.ok()) << s.err();
    server = std::move(s).value();
    ASSERT_TRUE(server->WaitForStderr("[signal] сервер слушает на " + addr, 20s))
        << server->Stderr();

    hostArgs.insert(hostArgs.begin(), TOVI_BINARY);
    auto h = base::Subprocess::Start(hostArgs, {.env = {
                                                    {"DISPLAY", xvfb->name()},
                                                    {"TOVI_TEST_SIGNAL_URL", url},
                                                    {"TOVI_ICE_ADDRESSES", "127.0.0.1"},
                                                }});
    ASSERT_TRUE(h.ok()) << h.err();
    hostProc = std::move(h).value();
    ASSERT_TRUE(waitFor([&] {
      return hostLog().find("[service] готов к подключениям") != std::string::npos;
    })) << hostLog()
        << hostProc->Stderr();

    auto conn = x11::Connection::Open(xvfb->name());
    ASSERT_TRUE(conn.ok()) << conn.err();
    probe = std::move(conn).value();
  }

  std::string hostLog() { return Slurp(home.toviDir() / "tovi.log"); }

  std::unique_ptr<TestViewer> Connect(const std::string& password = kPassword) {
    auto v = TestViewer::Connect(
        {.url = url, .hostID = hostID, .name = "e2e-зритель", .password = password});
    EXPECT_TRUE(v.ok()) << v.err() << "\n" << hostLog();
    return v.ok() ? std::move(v).value() : nullptr;
  }

  capture::Point pointer() {
    ::Display* dpy = probe->get();
    Window root, child;
    int rx = -1, ry = -1, wx, wy;
    unsigned mask;
    XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
  }

  // Answered in order on "control", so every earlier control message has been handled.
  void Sync(TestViewer& v, std::int64_t n) {
    ASSERT_TRUE(v.SendCtl({.Type = "ping", .Nonce = n}).ok());
    auto pong = v.WaitCtl("pong");
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->Nonce, n);
  }

  TempHome home;
  std::unique_ptr<Xvfb> xvfb;
  std::unique_ptr<x11::Connection> probe;
  std::unique_ptr<base::Subprocess> server, hostProc;
  std::string url, hostID;
};

TEST_F(HeadlessE2E, ServiceHelperServesAnUnattendedViewer) {
  StartAll({.width = 1000, .height = 700}, {"--service-helper"});
  if (IsSkipped()) return;

  // A wrong password needs consent, which the headless host refuses.
  auto wrong = TestViewer::Connect({.url = url, .hostID = hostID, .password = "не тот"});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.err(), "refused");

  auto v = Connect();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->granted(), (proto::Permissions{.View = true, .Control = true}));
  auto perms = v->WaitCtl("perms");
  ASSERT_TRUE(perms);
  EXPECT_EQ(perms->Perms, v->granted());

  // The first frame: the size, every tile of the grid in order, frame 1, the pointer.
  auto sc = v->WaitCtl("screen");
  ASSERT_TRUE(sc);
  EXPECT_EQ(sc->W, 1000);
  EXPECT_EQ(sc->H, 700);
  auto f = v->WaitFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->number, 1u);
  EXPECT_EQ(f->Rects(), host::testing::GridRects(1000, 700));
  EXPECT_TRUE(v->WaitCtl("cursor"));

  // Nothing while the screen stays as it is (several 50 ms ticks).
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(v->VideoPending(), 0u);

  // A drawing: only its tile, as the next frame, in its colour.
  ASSERT_TRUE(xvfb->Fill({{140, 140}, {200, 190}}, 0xff0000).ok());
  f = v->WaitFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->number, 2u);
  EXPECT_THAT(f->Rects(), ::testing::ElementsAre("128 128 128 128"));
  auto img = host::testing::DecodeJPEG(f->tiles[0].jpeg);
  ASSERT_FALSE(img.Empty());
  EXPECT_GT(img.At(40, 30)[0], 200);
  EXPECT_LT(img.At(40, 30)[1], 60);
  EXPECT_LT(img.At(0, 0)[0], 60);

  Sync(*v, 12345);

  // Quality 85 at half size: a new size and a complete frame.
  ASSERT_TRUE(v->SendCtl({.Type = "quality", .Q = 85, .Sc = 50}).ok());
  sc = v->WaitCtl("screen");
  ASSERT_TRUE(sc);
  EXPECT_EQ(sc->W, 500);
  EXPECT_EQ(sc->H, 350);
  f = v->WaitFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Rects(), host::testing::GridRects(500, 350));

  // A pointer move lands on the X server through the scale, and comes back as "cursor".
  v->TakeCtl();
  ASSERT_TRUE(v->SendInput({.Type = "mm", .X = 100, .Y = 50}).ok());
  ASSERT_TRUE(waitFor(
      [&] {
        return pointer() == capture::Point{200, 100};
      },
      10s))
      << pointer().X << "," << pointer().Y;
  EXPECT_TRUE(waitFor(
      [&] {
        auto cur = v->WaitCtl("cursor", 1s);  // earlier ones may still report the old position
        return cur && cur->X == 100 && cur->Y == 50;
      },
      10s));

  // Refresh: the same size and every tile again.
  ASSERT_TRUE(v->SendCtl({.Type = "refresh"}).ok());
  sc = v->WaitCtl("screen");
  ASSERT_TRUE(sc);
  EXPECT_EQ(sc->W, 500);
  f = v->WaitFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Rects(), host::testing::GridRects(500, 350));

  // The viewer ends the session; the host writes its journal line.
  ASSERT_TRUE(v->SendCtl({.Type = "bye"}).ok());
  ASSERT_TRUE(waitFor([&] {
    return hostLog().find("[service] сессия завершена: сессию завершила вторая сторона") !=
           std::string::npos;
  })) << hostLog();
  EXPECT_NE(hostLog().find("[service] сессия с «e2e-зритель» активна"), std::string::npos);
  // The record is appended right after the status line is written.
  std::string lines;
  EXPECT_TRUE(waitFor([&] {
    lines = Slurp(home.toviDir() / "sessions.jsonl");
    return lines.find('\n') != std::string::npos;
  }));
  auto e = journal::UnmarshalEntry(lines.substr(0, lines.find('\n')));
  ASSERT_TRUE(e) << lines;
  EXPECT_EQ(e->Peer, "e2e-зритель");
  EXPECT_TRUE(e->Control);
  EXPECT_FALSE(e->Clipboard);
  EXPECT_FALSE(e->Files);
  EXPECT_FALSE(e->Relayed);
  EXPECT_EQ(e->Reason, "сессию завершила вторая сторона");
  EXPECT_FALSE(e->Start.IsZero());
  EXPECT_GE(e->End.At, e->Start.At);
  EXPECT_TRUE(hostProc->running());
}

TEST_F(HeadlessE2E, WithoutUnattendedAccessEveryRequestIsRefused) {
  StartAll({.width = 320, .height = 240}, {"--service-helper", "--name", "другое-имя"}, false);
  if (IsSkipped()) return;
  const std::string warning =
      "[service] ВНИМАНИЕ: unattended-доступ не настроен — служба будет отклонять все "
      "подключения (GUI для подтверждения нет). Задайте пароль в приложении (вкладка "
      "«Настройки») и перезапустите службу.";
  for (const char* password : {"", kPassword}) {
    auto v = TestViewer::Connect({.url = url, .hostID = hostID, .password = password});
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.err(), "refused");
  }
  std::string log = hostLog();
  auto first = log.find(warning);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << "written once";
  EXPECT_TRUE(server->WaitForStderr(
      "[signal] хост зарегистрирован: " + hostID + " (другое-имя, computer)", 5s))
      << server->Stderr();
}

TEST_F(HeadlessE2E, ServiceRunSwitchesDisplaysAndStopsAtCtrlC) {
  StartAll(
      {.width = 1280, .height = 480, .monitors = {{{0, 0}, {640, 480}}, {{640, 0}, {1280, 480}}}},
      {"--service", "run"});
  if (IsSkipped()) return;
  EXPECT_TRUE(hostProc->WaitForStdout("Headless-хост запущен (Ctrl+C для остановки).", 5s));

  auto v = Connect();
  ASSERT_TRUE(v);
  auto ds = v->WaitCtl("displays");
  ASSERT_TRUE(ds);
  EXPECT_EQ(ds->Disp, 0);
  EXPECT_THAT(ds->Displays, ::testing::ElementsAre(proto::DisplayInfo{0, 640, 480, true},
                                                   proto::DisplayInfo{1, 640, 480, false}));
  ASSERT_TRUE(v->WaitFrame());

  ASSERT_TRUE(xvfb->Fill({{640, 0}, {1280, 480}}, 0x00ff00).ok());
  ASSERT_TRUE(v->SendCtl({.Type = "setdisp", .Disp = 1}).ok());
  ds = v->WaitCtl("displays");
  ASSERT_TRUE(ds);
  EXPECT_EQ(ds->Disp, 1);
  ASSERT_TRUE(waitFor([&] {
    auto f = v->WaitFrame(5s);
    if (!f || f->Rects() != host::testing::GridRects(640, 480)) return false;
    auto img = host::testing::DecodeJPEG(f->tiles[0].jpeg);
    return !img.Empty() && img.At(10, 10)[1] > 200 && img.At(10, 10)[0] < 60;
  }));

  // Frame coordinates now map onto the second monitor.
  ASSERT_TRUE(v->SendInput({.Type = "mm", .X = 10, .Y = 20}).ok());
  ASSERT_TRUE(waitFor(
      [&] {
        return pointer() == capture::Point{650, 20};
      },
      10s))
      << pointer().X << "," << pointer().Y;

  hostProc->Kill(SIGINT);
  auto code = hostProc->WaitFor(10s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
}

}  // namespace
}  // namespace tovi
