// Clipboard synchronisation end to end: a real host session and a real viewer over loopback,
// each with the X11 clipboard of its own Xvfb, and xclip as the applications the user copies
// from and pastes into. The two pollers run on a clock the test moves; the host engine is
// in this process (its toolbar's rights are the test's), and one test runs the real
// `tovi --service-helper` instead.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/log.h"
#include "base/testing/fake_clock.h"
#include "capture/testing/xvfb.h"
#include "clip/constants.h"
#include "clip/syncer.h"
#include "clip/testing/xclip.h"
#include "clip/x11_clipboard.h"
#include "host/engine.h"
#include "host/session.h"
#include "host/testing/fake_screen.h"
#include "host/testing/recorder.h"
#include "host/testing/test_viewer.h"
#include "input/testing/fake_injector.h"
#include "signal/testing/test_server.h"
#include "viewer/testing/headless_host.h"
#include "viewer/viewer.h"
#include "x11/connection.h"
#include "x11/xlib.h"

namespace tovi {
namespace {

using namespace std::chrono_literals;
using capture::testing::Xvfb;
using clip::testing::Copy;
using clip::testing::Paste;
using clip::testing::WaitPaste;
using host::testing::Recorder;

std::string bigText() {
  std::string s;
  for (int i = 0; s.size() < (5u << 20); ++i)
    s += "Съешь же ещё этих мягких французских булок, " + std::to_string(i) + "\n";
  return s;
}

std::string fakePNG(std::size_t n, int seed) {
  std::string s = "\x89PNG\r\n\x1a\n";
  for (std::size_t i = 0; s.size() < n; ++i)
    s.push_back(static_cast<char>(i * 13 + seed));
  return s;
}

constexpr const char* kPassword = "буфер";

// Two X servers, the in-process host's and the viewer's, and the real headless host (with a
// server of its own on a third), for the whole binary. The headless host sets HOME for this
// process: it starts before any test thread.
class Displays : public ::testing::Environment {
 public:
  void SetUp() override {
    for (auto* x : {&host, &viewer}) {
      auto s = Xvfb::Start({.width = 320, .height = 200});
      ASSERT_TRUE(s.ok()) << s.err();
      *x = std::move(s.value());
    }
    headlessServer = std::make_unique<signal::testing::TestServer>(
        signal::Options{.STUNURL = "stun:127.0.0.1:" + std::to_string(base::FreeUDPPort())});
    auto h = viewer::testing::HeadlessHost::Start({.binary = TOVI_BINARY,
                                                   .signalURL = headlessServer->url(),
                                                   .screen = {.width = 320, .height = 200},
                                                   .password = kPassword,
                                                   .control = false,
                                                   .clipboard = true});
    ASSERT_TRUE(h.ok()) << h.err();
    headless = std::move(h.value());
  }
  void TearDown() override {
    headless.reset();
    headlessServer.reset();
    host.reset();
    viewer.reset();
  }
  static inline std::unique_ptr<Xvfb> host, viewer;
  static inline std::unique_ptr<signal::testing::TestServer> headlessServer;
  static inline std::unique_ptr<viewer::testing::HeadlessHost> headless;
};
const auto* const kDisplays = ::testing::AddGlobalTestEnvironment(new Displays);

class ClipboardE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Displays::host && Displays::viewer);
    auto h = clip::OpenX11(hostX());
    auto v = clip::OpenX11(viewerX());
    ASSERT_TRUE(h.ok() && v.ok()) << h.err() << v.err();
    hostCb = h.value();
    viewerCb = v.value();

    engine.SignalURL = server.url();
    engine.Name = "хост";
    engine.Screen = &screen;
    engine.Injector = std::make_shared<input::testing::FakeInjector>();
    engine.ICEAddresses = {"127.0.0.1"};
    engine.Cursor = [] { return input::PointF{1, 1}; };
    engine.OnID = [this](const std::string& s) {
      std::lock_guard lk(mu);
      id = s;
    };
    engine.OnStatus = [this](const std::string& s) { statuses.Add(s); };
    engine.OnConsent = [](host::ConsentRequest r) {
      r.Respond(true, {.View = true, .Clipboard = true});
    };
    engine.OnSessionStart = [this](std::shared_ptr<host::Session> s) {
      std::lock_guard lk(mu);
      session = std::move(s);
    };
    engine.NewClipSyncer = [this](clip::FrameSender send) {
      return clip::NewSyncer(hostCb, std::move(send), &clock);
    };
    runner = std::jthread([this](std::stop_token st) { engine.Run(st); });
    ASSERT_TRUE(statuses.Wait("готов к подключениям"));

    viewer::Events ev;
    ev.OnPerms = [this](const proto::Permissions& p) {
      perms.Add(std::string("clipboard ") + base::BoolText(p.Clipboard));
    };
    viewer::Options o{.ICEAddresses = {"127.0.0.1"}};
    o.NewClipSyncer = [this](clip::FrameSender send) {
      return clip::NewSyncer(viewerCb, std::move(send), &clock);
    };
    std::string hostID;
    {
      std::lock_guard lk(mu);
      hostID = id;
    }
    auto c = viewer::Connect({}, server.url(), hostID, "зритель", "", ev, o);
    ASSERT_TRUE(c.ok()) << c.err();
    conn = c.value();
    ASSERT_TRUE(statuses.Wait("сессия с «зритель» активна"));
    ASSERT_TRUE(perms.WaitCount("clipboard true", 2));  // at Connect, then the session's
    pollers = 2;
  }
  void TearDown() override {
    conn.reset();
    runner = {};
    owners.clear();
  }

  static std::string hostX() { return Displays::host->name(); }
  static std::string viewerX() { return Displays::viewer->name(); }
  std::shared_ptr<host::Session> Session() {
    std::lock_guard lk(mu);
    return session;
  }
  // One poll on both sides: time moves once both pollers wait for it.
  void Poll() {
    ASSERT_TRUE(clock.BlockUntilWaiters(pollers));
    clock.Advance(clip::kPollInterval);
  }
  // A user copies on one display.
  void CopyOn(const std::string& display, const std::string& target, const std::string& data) {
    auto p = Copy(display, target, data);
    ASSERT_TRUE(p.ok()) << p.err();
    owners.push_back(std::move(p.value()));
  }
  // Polls until a paste on `display` gives `want`.
  bool Arrives(const std::string& display, const std::string& target, const std::string& want) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      Poll();
      if (WaitPaste(display, target, want, 500ms) == want) return true;
    }
    return false;
  }

  signal::testing::TestServer server{host::testing::LoopbackServerOptions()};
  host::testing::FakeScreen screen{{capture::Display{0, {{0, 0}, {320, 200}}}}};
  base::FakeClock clock;  // both pollers'
  std::shared_ptr<clip::Clipboard> hostCb, viewerCb;
  Recorder statuses, perms;
  std::mutex mu;
  std::string id;
  std::shared_ptr<host::Session> session;
  int pollers = 0;
  host::Engine engine;
  std::jthread runner;
  std::shared_ptr<viewer::Conn> conn;
  std::vector<std::unique_ptr<base::Subprocess>> owners;
};

TEST_F(ClipboardE2ETest, TextBothWaysWithoutEcho) {
  CopyOn(hostX(), "UTF8_STRING", "Привет с хоста");
  ASSERT_TRUE(Arrives(viewerX(), "UTF8_STRING", "Привет с хоста"));
  // Nothing comes back: the host's xclip keeps the selection through more polls.
  for (int i = 0; i < 3; ++i)
    Poll();
  ASSERT_TRUE(clock.BlockUntilWaiters(pollers));
  EXPECT_TRUE(owners.back()->running());
  EXPECT_EQ(Paste(hostX()), "Привет с хоста");

  CopyOn(viewerX(), "text/plain;charset=utf-8", "Ответ зрителя ✓");
  EXPECT_TRUE(Arrives(hostX(), "UTF8_STRING", "Ответ зрителя ✓"));
  EXPECT_TRUE(owners.back()->running());
}

// 5 MiB of text and 3 MiB images: INCR on both X servers, one large message between peers.
TEST_F(ClipboardE2ETest, LargeTextAndImagesBothWays) {
  const std::string down = bigText(), up = "↑ " + bigText();
  CopyOn(hostX(), "UTF8_STRING", down);
  EXPECT_TRUE(Arrives(viewerX(), "UTF8_STRING", down));
  CopyOn(viewerX(), "UTF8_STRING", up);
  EXPECT_TRUE(Arrives(hostX(), "UTF8_STRING", up));
  const std::string fromViewer = fakePNG(3 << 20, 1), fromHost = fakePNG(3 << 20, 2);
  CopyOn(viewerX(), "image/png", fromViewer);
  EXPECT_TRUE(Arrives(hostX(), "image/png", fromViewer));
  CopyOn(hostX(), "image/png", fromHost);
  EXPECT_TRUE(Arrives(viewerX(), "image/png", fromHost));
}

TEST_F(ClipboardE2ETest, RevokeAndGrant) {
  CopyOn(hostX(), "UTF8_STRING", "до отзыва");
  ASSERT_TRUE(Arrives(viewerX(), "UTF8_STRING", "до отзыва"));
  Session()->SetClipboard(false);
  ASSERT_TRUE(perms.Wait("clipboard false"));
  pollers = 0;  // both stopped
  CopyOn(viewerX(), "UTF8_STRING", "пока нельзя");
  clock.Advance(3 * clip::kPollInterval);
  // Granted again: what is on the clipboards now stays where it is.
  Session()->SetClipboard(true);
  ASSERT_TRUE(perms.WaitCount("clipboard true", 3));
  pollers = 2;
  for (int i = 0; i < 3; ++i)
    Poll();
  ASSERT_TRUE(clock.BlockUntilWaiters(pollers));
  EXPECT_EQ(Paste(hostX()), "до отзыва");
  // A new copy goes across again.
  CopyOn(viewerX(), "UTF8_STRING", "после выдачи");
  EXPECT_TRUE(Arrives(hostX(), "UTF8_STRING", "после выдачи"));
}

// An application on the host that owns the clipboard and never answers: each poll gives up
// on it after its step limit, and the next copy still goes across.
TEST_F(ClipboardE2ETest, AnOwnerThatNeverAnswers) {
  auto silent = x11::Connection::Open(hostX());
  ASSERT_TRUE(silent.ok()) << silent.err();
  ::Display* d = (*silent)->get();
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", 0), w, CurrentTime);
  XSync(d, 0);
  for (int i = 0; i < 2; ++i)
    Poll();
  CopyOn(hostX(), "UTF8_STRING", "после молчуна");
  EXPECT_TRUE(Arrives(viewerX(), "UTF8_STRING", "после молчуна"));
}

// The real headless host (`tovi --service-helper`) shares its display's clipboard when its
// unattended policy grants the right.
TEST(HeadlessClipboardTest, TextAndImageBothWays) {
  ASSERT_TRUE(Displays::headless);
  auto& host = Displays::headless;
  const std::string hostX = host->xvfb().name(), viewerX = Displays::viewer->name();
  auto cb = clip::OpenX11(viewerX);
  ASSERT_TRUE(cb.ok()) << cb.err();
  viewer::Options o{.ICEAddresses = {"127.0.0.1"}};
  o.NewClipSyncer = [&](clip::FrameSender send) { return clip::NewSyncer(*cb, std::move(send)); };
  Recorder perms;
  viewer::Events ev;
  ev.OnPerms = [&](const proto::Permissions& p) {
    perms.Add(std::string("clipboard ") + base::BoolText(p.Clipboard));
  };
  auto conn =
      viewer::Connect({}, Displays::headlessServer->url(), host->id(), "зритель", kPassword, ev, o);
  ASSERT_TRUE(conn.ok()) << conn.err() << host->log();
  ASSERT_TRUE(perms.WaitCount("clipboard true", 2, 30s)) << host->log();

  auto hostCopy = Copy(hostX, "UTF8_STRING", "с настоящего хоста");
  ASSERT_TRUE(hostCopy.ok()) << hostCopy.err();
  EXPECT_EQ(WaitPaste(viewerX, "UTF8_STRING", "с настоящего хоста", 30s), "с настоящего хоста")
      << host->log();
  const std::string png = fakePNG(1 << 20, 3);
  auto viewerCopy = Copy(viewerX, "image/png", png);
  ASSERT_TRUE(viewerCopy.ok()) << viewerCopy.err();
  EXPECT_TRUE(WaitPaste(hostX, "image/png", png, 30s) == png) << host->log();
  conn->reset();
}

}  // namespace
}  // namespace tovi
