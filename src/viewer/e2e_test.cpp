// The viewer against the real headless host: `tovi --service-helper` (the test build) under
// a private Xvfb, registered with a rendezvous server on loopback, with an unattended
// password. One host serves the whole binary; each test connects and closes, and waits for
// the host to end the session before the next one asks.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "base/log.h"
#include "base/testing/fake_clock.h"
#include "capture/image.h"
#include "capture/testing/scenes.h"
#include "input/testing/event_window.h"
#include "signal/testing/test_server.h"
#include "viewer/testing/conn_peer.h"
#include "viewer/testing/headless_host.h"
#include "viewer/testing/recorder.h"
#include "viewer/viewer.h"
#include "x11/connection.h"
#include "x11/xlib.h"

namespace tovi::viewer {
namespace {

using namespace std::chrono_literals;
using testing::HeadlessHost;
using testing::Recorder;

constexpr const char* kPassword = "пароль-для-e2e";
constexpr int kW = 640, kH = 400;  // each of the two monitors

// The screen the host shows: soft colour fields and a gradient, different per monitor.
capture::Image Scene(int w, int h, int seed) {
  capture::Image img(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = img.Pix() + y * img.Stride() + 4 * x;
      const int field = (x / 160 + y / 100 + seed) % 4;
      p[0] = static_cast<std::uint8_t>(field == 0 ? 230 : 40 + x / 8);
      p[1] = static_cast<std::uint8_t>(field == 1 ? 220 : 60 + y / 4);
      p[2] = static_cast<std::uint8_t>(field == 2 ? 210 : 90 + seed * 60);
      p[3] = 255;
    }
  return img;
}

// Mean absolute difference per colour channel between a frame and a scene.
double MeanError(const Picture::Frame& f, const capture::Image& want) {
  if (f.width() != want.W() || f.height() != want.H()) return 1e9;
  double sum = 0;
  for (int y = 0; y < f.height(); ++y) {
    const std::uint8_t* a = f.pixels() + y * f.stride();
    const std::uint8_t* b = want.Pix() + y * want.Stride();
    for (int x = 0; x < 4 * f.width(); ++x)
      if (x % 4 != 3) sum += std::abs(int(a[x]) - int(b[x]));
  }
  return sum / (3.0 * f.width() * f.height());
}

// Where a frame and a scene differ by more than JPEG does: the box and its pixel count.
std::string Differences(const Picture::Frame& f, const capture::Image& want) {
  int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1, n = 0;
  for (int y = 0; y < f.height(); ++y)
    for (int x = 0; x < f.width(); ++x) {
      const std::uint8_t* a = f.pixels() + y * f.stride() + 4 * x;
      const std::uint8_t* b = want.Pix() + y * want.Stride() + 4 * x;
      int d = 0;
      for (int c = 0; c < 3; ++c)
        d = std::max(d, std::abs(int(a[c]) - int(b[c])));
      if (d <= 48) continue;
      ++n;
      x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
    }
  return base::Sprintf("%d pixels differ in (%d,%d)-(%d,%d)", n, x0, y0, x1, y1);
}

// The server and the host, once for the binary.
class HostEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    server = std::make_unique<signal::testing::TestServer>(
        signal::Options{.STUNURL = "stun:127.0.0.1:" + std::to_string(base::FreeUDPPort())});
    HeadlessHost::Options o{.binary = TOVI_BINARY,
                            .signalURL = server->url(),
                            .screen = {.width = 2 * kW,
                                       .height = kH,
                                       .monitors = {{{0, 0}, {kW, kH}}, {{kW, 0}, {2 * kW, kH}}}},
                            .password = kPassword};
    auto h = HeadlessHost::Start(o);
    if (!h.ok() && h.error().code == std::errc::not_supported) {
      // No RandR monitors here: one display, and the display switch is skipped.
      twoDisplays = false;
      o.screen = {.width = kW, .height = kH};
      h = HeadlessHost::Start(o);
    }
    ASSERT_TRUE(h.ok()) << h.err();
    host = std::move(h.value());
    ASSERT_TRUE(DrawScenes().ok());
  }
  // Both monitors' scenes.
  static base::Status DrawScenes() {
    auto st = host->xvfb().Put(0, 0, Scene(kW, kH, 0).View());
    if (st && twoDisplays) st = host->xvfb().Put(kW, 0, Scene(kW, kH, 1).View());
    return st;
  }
  void TearDown() override {
    host.reset();
    server.reset();
  }

  static inline std::unique_ptr<signal::testing::TestServer> server;
  static inline std::unique_ptr<HeadlessHost> host;
  static inline bool twoDisplays = true;
};

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new HostEnv);

class E2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(HostEnv::host) << "no host";
    ended = host().count("[service] сессия завершена");
  }
  void TearDown() override {
    const bool had = conn != nullptr;
    conn.reset();
    // The next test's request must not find the session still there.
    if (had) {
      EXPECT_TRUE(host().WaitLog("[service] сессия завершена", ended + 1)) << host().log();
    }
  }

  HeadlessHost& host() { return *HostEnv::host; }
  base::Result<std::shared_ptr<Conn>> Dial(const std::string& password, Recorder& r,
                                           const std::string& id = "") {
    return Connect({}, HostEnv::server->url(), id.empty() ? host().id() : id, "e2e-зритель",
                   password, r.events(), {.ICEAddresses = {"127.0.0.1"}});
  }
  void ConnectOK() {
    auto r = Dial(kPassword, rec);
    ASSERT_TRUE(r.ok()) << r.err() << "\n" << host().log();
    conn = r.value();
  }
  // Waits for a frame after the `n`th and returns the picture's size.
  bool WaitFrames(int n, std::chrono::milliseconds t = 20s) {
    return rec.WaitFor([&](const Recorder& r) { return r.frames_ >= n; }, t);
  }
  double ErrorAgainst(const capture::Image& want) {
    auto pic = conn->picture();
    if (!pic) return 1e9;
    return MeanError(pic->Read(), want);
  }
  // Waits until the picture shows `want` within JPEG error.
  bool WaitPicture(const capture::Image& want, std::chrono::milliseconds t = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + t;
    while (ErrorAgainst(want) > 4.0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  int ended = 0;
  Recorder rec;
  std::shared_ptr<Conn> conn;
};

TEST_F(E2ETest, UnattendedPasswordGivesThePictureOfTheScreen) {
  ConnectOK();
  // At Connect, then again when the host's session starts ("perms").
  const proto::Permissions granted{.View = true, .Control = true};
  ASSERT_TRUE(rec.WaitFor([](const Recorder& r) { return r.perms_.size() == 2; }));
  EXPECT_EQ(rec.perms(), (std::vector{granted, granted}));
  EXPECT_EQ(conn->Perms(), granted);
  ASSERT_TRUE(WaitFrames(1));
  EXPECT_EQ(rec.screens().front(), (std::pair{kW, kH}));
  // From the first frame on the picture is the host's screen, within JPEG error. (A tile
  // that overtakes "screen" on its way is dropped and brings a complete frame at once.)
  EXPECT_TRUE(WaitPicture(Scene(kW, kH, 0), 5s))
      << Differences(conn->picture()->Read(), Scene(kW, kH, 0)) << ", " << rec.frames()
      << " frames";
  if (HostEnv::twoDisplays) {
    ASSERT_TRUE(rec.WaitFor([](const Recorder& r) { return !r.displays_.empty(); }));
    const std::vector<proto::DisplayInfo> want = {{0, kW, kH, true}, {1, kW, kH, false}};
    EXPECT_EQ(rec.displays().front(), (std::pair{want, 0}));
  }
  ASSERT_TRUE(rec.WaitFor([](const Recorder& r) { return !r.stats_.empty(); }));
  EXPECT_FALSE(rec.stats().back().first);  // a direct pair on loopback
}

TEST_F(E2ETest, WrongOrNoPasswordNeedsConsentWhichTheHeadlessHostRefuses) {
  for (const std::string pw : {"не тот пароль", ""}) {
    Recorder r;
    auto c = Dial(pw, r);
    EXPECT_EQ(c.err(), "хост отклонил подключение") << pw;
    EXPECT_TRUE(r.closed().empty());
  }
}

TEST_F(E2ETest, BusyAndNotFound) {
  ConnectOK();
  Recorder other;
  EXPECT_EQ(Dial(kPassword, other).err(), "хост занят другой сессией");
  // An ID nobody registered (the host's own, with its last digit changed).
  std::string id = host().id();
  id.back() = id.back() == '1' ? '2' : '1';
  EXPECT_EQ(Dial(kPassword, other, id).err(), "хост с таким ID не в сети");
  EXPECT_TRUE(other.closed().empty());
  // The first connection is untouched.
  ASSERT_TRUE(host().xvfb().Fill({{10, 10}, {50, 50}}, 0x0000ff).ok());
  const int frames = rec.frames();
  ASSERT_TRUE(WaitFrames(frames + 1));
  ASSERT_TRUE(host().xvfb().Put(0, 0, Scene(kW, kH, 0).View()).ok());
}

TEST_F(E2ETest, LostOrMismatchedPictureIsRefreshedByTheHost) {
  ConnectOK();
  ASSERT_TRUE(WaitFrames(1));
  const auto scene = Scene(kW, kH, 0);
  // As if no "screen" had come: the next tile asks for a refresh, and the host answers with
  // the size and a complete frame.
  ConnTestPeer::setPicture(*conn, nullptr);
  ASSERT_TRUE(host().xvfb().Fill({{300, 200}, {340, 240}}, 0xffffff).ok());
  ASSERT_TRUE(rec.WaitFor([](const Recorder& r) { return r.screens_.size() >= 2; }));
  auto want = scene;
  for (int y = 200; y < 240; ++y)
    for (int x = 300; x < 340; ++x)
      std::fill_n(want.Pix() + y * want.Stride() + 4 * x, 4, 255);
  EXPECT_TRUE(WaitPicture(want));
  // A picture of another size: the tile lies outside it, with the same outcome.
  ConnTestPeer::setPicture(*conn, Picture::Create(100, 100));
  ASSERT_TRUE(host().xvfb().Put(0, 0, scene.View()).ok());
  ASSERT_TRUE(rec.WaitFor([](const Recorder& r) { return r.screens_.size() >= 3; }));
  EXPECT_TRUE(WaitPicture(scene));
  EXPECT_EQ(conn->picture()->width(), kW);
}

TEST_F(E2ETest, InputReachesTheHostsScreen) {
  auto win = input::testing::EventWindow::Open(host().xvfb().name());
  ASSERT_TRUE(win.ok()) << win.err();
  ConnectOK();
  ASSERT_TRUE(WaitFrames(1));
  (*win)->Clear();
  conn->MouseMove(120, 80);
  ASSERT_TRUE(rec.WaitFor([](const Recorder& r) {
    return !r.cursors_.empty() && r.cursors_.back() == std::pair{120, 80};
  }));
  conn->MouseButton(1, true, 121, 81);
  conn->MouseButton(1, false, 121, 81);
  conn->Key("Escape", true);
  conn->Key("Escape", false);
  conn->Text("hi");
  conn->SendCombo({"LeftShift", "A"});
  EXPECT_EQ((*win)->Wait(12), (std::vector<std::string>{
                                  "button 3 press", "button 3 release", "press Escape",
                                  "release Escape", "press h", "release h", "press i", "release i",
                                  "press Shift_L", "press A", "release A", "release Shift_L"}));
  // The window went over the scene; put it back for the next tests (the window's end and
  // the drawing come over two X connections: draw until the viewer sees the scene).
  win->reset();
  const auto scene = Scene(kW, kH, 0);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(HostEnv::DrawScenes().ok());
    if (WaitPicture(scene, 3s)) break;
  }
  EXPECT_TRUE(WaitPicture(scene, 1s));
}

TEST_F(E2ETest, DisplaySwitchAndQualityPresets) {
  ConnectOK();
  ASSERT_TRUE(WaitFrames(1));
  if (HostEnv::twoDisplays) {
    conn->SetDisplay(1);
    ASSERT_TRUE(rec.WaitFor([](const Recorder& r) {
      return !r.displays_.empty() && r.displays_.back().second == 1;
    })) << rec.displays().size()
        << "\n"
        << host().log();
    EXPECT_TRUE(WaitPicture(Scene(kW, kH, 1)));
    conn->SetDisplay(0);
    EXPECT_TRUE(WaitPicture(Scene(kW, kH, 0)));
  }
  // The window's presets: a scale change brings a new size and a complete frame.
  struct Preset {
    int q, sc, w, h;
  };
  for (const Preset p : {Preset{45, 75, 480, 300}, Preset{40, 50, 320, 200},
                         Preset{60, 100, 640, 400}, Preset{80, 100, 640, 400}}) {
    const int frames = rec.frames();
    conn->SetQuality(p.q, p.sc);
    if (p.q == 80) {  // same scale: nothing is resent until the screen changes
      ASSERT_TRUE(host().xvfb().Fill({{0, 0}, {8, 8}}, 0x102030).ok());
    } else {
      ASSERT_TRUE(rec.WaitFor([&](const Recorder& r) {
        return r.screens_.back() == std::pair{p.w, p.h};
      }));
    }
    ASSERT_TRUE(WaitFrames(frames + 1)) << p.q;
    EXPECT_EQ(conn->picture()->width(), p.w);
  }
  conn->SetQuality(-1, 0);  // automatic: the scale stays until the link says otherwise
  ASSERT_TRUE(host().xvfb().Put(0, 0, Scene(kW, kH, 0).View()).ok());
  EXPECT_TRUE(WaitPicture(Scene(kW, kH, 0)));
}

TEST_F(E2ETest, CloseTwiceEndsTheHostsSessionOnce) {
  ConnectOK();
  ASSERT_TRUE(WaitFrames(1));
  const std::string told = "[service] сессия завершена: сессию завершила вторая сторона";
  const int before = host().count(told);
  conn->Close();
  conn->Close();
  EXPECT_EQ(rec.closed(), std::vector<std::string>{"закрыто пользователем"});
  // The host was told, not left to find a dead link.
  EXPECT_TRUE(host().WaitLog(told, before + 1)) << host().log();
  conn.reset();
  EXPECT_EQ(rec.closed().size(), 1u);
}

TEST_F(E2ETest, VideoModeWithTheRealHostConvergesAfterMotion) {
  ConnectOK();
  ASSERT_TRUE(WaitFrames(1));
  ASSERT_TRUE(rec.WaitFor([&](const Recorder&) { return conn->VideoCodec() == "vp9"; }));
  EXPECT_TRUE(host().WaitLog("[host] видео: vp9"));
  // Text scrolling on the host's screen for a second, then still.
  capture::testing::SceneSequence seq(capture::testing::Scene::kScroll, kW, kH);
  capture::Image img;
  for (int t = 0; t <= 20; ++t) {
    seq.Render(t, img);
    ASSERT_TRUE(host().xvfb().Put(0, 0, img.View()).ok());
    std::this_thread::sleep_for(50ms);
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  double db = 0;
  while (db < 45 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    auto f = conn->picture()->Read();
    db = capture::testing::PSNR({f.pixels(), f.width(), f.height(), f.stride()}, img.View());
  }
  EXPECT_GE(db, 45) << host().log();
  ASSERT_TRUE(HostEnv::DrawScenes().ok());
  EXPECT_TRUE(WaitPicture(Scene(kW, kH, 0)));
}

}  // namespace
}  // namespace tovi::viewer
