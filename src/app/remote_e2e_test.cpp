// End to end, as a person uses it: the real desktop application (the test build of `tovi`)
// under one Xvfb connects to the real headless host (`tovi --service-helper`) under a second
// Xvfb with two monitors, through a rendezvous server on loopback. The test types the ID and
// password into the main window and then works the remote-session window through the X
// server (XTest): it compares what the window shows with the host's screen, clicks and
// types into the host, switches the monitor, copies and pastes across (xclip on each X
// server) and closes the window.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/log.h"
#include "base/testing/subprocess.h"
#include "capture/image.h"
#include "capture/testing/xvfb.h"
#include "clip/testing/xclip.h"
#include "config/testing/temp_home.h"
#include "input/testing/event_window.h"
#include "journal/journal.h"
#include "signal/testing/test_server.h"
#include "ui/testing/ui_state.h"
#include "viewer/testing/headless_host.h"
#include "x11/connection.h"
#include "x11/xlib.h"

namespace tovi {
namespace {

using namespace std::chrono_literals;
using capture::testing::Xvfb;
using config::testing::Slurp;
using ui::testing::Widget;
using ui::testing::Window;
using viewer::testing::HeadlessHost;
namespace json = boost::json;

constexpr const char* kPassword = "e2e-pass";
// The host's two monitors, side by side.
constexpr int kW1 = 960, kH1 = 600, kW2 = 640, kH2 = 480;

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds t = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + t;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// What the host shows on a monitor: colour fields with soft gradients, different per
// monitor, so a misplaced or stale picture cannot pass for the right one.
capture::Image Scene(int w, int h, int seed) {
  capture::Image img(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = img.Pix() + y * img.Stride() + 4 * x;
      const int field = (x / 120 + y / 100 + seed) % 5;
      p[0] = static_cast<std::uint8_t>(field == 0 ? 230 : 30 + x / 6);
      p[1] = static_cast<std::uint8_t>(field == 1 ? 220 : 50 + y / 4);
      p[2] = static_cast<std::uint8_t>(field == 2 ? 210 : 80 + seed * 80);
      p[3] = 255;
    }
  return img;
}

// The pixels of a rectangle of an X server's root window, as 0xRRGGBB.
std::vector<std::uint32_t> Grab(x11::Connection& c, int x, int y, int w, int h) {
  std::vector<std::uint32_t> out;
  XImage* img = XGetImage(c.get(), DefaultRootWindow(c.get()), x, y, static_cast<unsigned>(w),
                          static_cast<unsigned>(h), AllPlanes, ZPixmap);
  if (!img) return out;
  out.reserve(static_cast<std::size_t>(w) * h);
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i)
      out.push_back(static_cast<std::uint32_t>(XGetPixel(img, i, j) & 0xffffff));
  XDestroyImage(img);
  return out;
}

// Saves an X server's whole screen as <TOVI_UI_SHOTS>/<name>.ppm when the variable is set.
void Shot(x11::Connection& c, int w, int h, const std::string& name) {
  const char* dir = std::getenv("TOVI_UI_SHOTS");
  if (!dir || !*dir) return;
  const auto px = Grab(c, 0, 0, w, h);
  std::ofstream f(std::string(dir) + "/" + name + ".ppm", std::ios::binary);
  f << "P6\n" << w << " " << h << "\n255\n";
  for (std::uint32_t p : px) {
    const char rgb[3] = {char(p >> 16), char(p >> 8), char(p)};
    f.write(rgb, 3);
  }
}

struct Layout {
  float scale = 0, offX = 0, offY = 0;
};
Layout layoutOf(const Widget& s) {
  const float sx = float(s.w) / float(s.remoteW), sy = float(s.h) / float(s.remoteH);
  const float scale = sy < sx ? sy : sx;
  return {scale, (float(s.w) - float(s.remoteW) * scale) / 2,
          (float(s.h) - float(s.remoteH) * scale) / 2};
}

class RemoteE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<signal::testing::TestServer>(
        signal::Options{.STUNURL = "stun:127.0.0.1:" + std::to_string(base::FreeUDPPort())});
    // The host first: it takes this process's HOME for its own configuration.
    auto h = HeadlessHost::Start(
        {.binary = TOVI_BINARY,
         .signalURL = server->url(),
         .screen = {.width = kW1 + kW2,
                    .height = kH1,
                    .monitors = {{{0, 0}, {kW1, kH1}}, {{kW1, 0}, {kW1 + kW2, kH2}}}},
         .password = kPassword,
         .clipboard = true});
    if (!h.ok() && h.error().code == std::errc::not_supported) GTEST_SKIP() << h.err();
    ASSERT_TRUE(h.ok()) << h.err();
    host = std::move(h).value();
    ASSERT_TRUE(host->xvfb().Put(0, 0, Scene(kW1, kH1, 0).View()).ok());
    ASSERT_TRUE(host->xvfb().Put(kW1, 0, Scene(kW2, kH2, 1).View()).ok());
    auto hp = x11::Connection::Open(host->xvfb().name());
    ASSERT_TRUE(hp.ok()) << hp.err();
    hostX = std::move(hp).value();

    // The application's own screen, home and session bus.
    auto x = Xvfb::Start({.width = 1400, .height = 1000});
    ASSERT_TRUE(x.ok()) << x.err();
    appXvfb = std::move(x).value();
    auto ap = x11::Connection::Open(appXvfb->name());
    ASSERT_TRUE(ap.ok()) << ap.err();
    appX = std::move(ap).value();
    char tmpl[] = "/tmp/tovi-remote-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    appHome = tmpl;
    auto bus = base::Subprocess::Start({"dbus-daemon", "--session", "--nofork", "--print-address=1",
                                        "--address=unix:tmpdir=/tmp"});
    ASSERT_TRUE(bus.ok()) << bus.err();
    this->bus = std::move(bus).value();
    ASSERT_TRUE(this->bus->WaitForStdout("unix:", 10s));
    std::string busAddr = this->bus->Stdout();
    busAddr = busAddr.substr(0, busAddr.find('\n'));

    stateFile = (appHome / "ui-state.json").string();
    auto app = base::Subprocess::Start({TOVI_BINARY, "--name", "e2e-зритель"},
                                       {.env = {{"DISPLAY", appXvfb->name()},
                                                {"QT_QPA_PLATFORM", "xcb"},
                                                {"HOME", appHome.string()},
                                                {"XDG_CONFIG_HOME", (appHome / ".config").string()},
                                                {"DBUS_SESSION_BUS_ADDRESS", busAddr},
                                                {"TOVI_TEST_SIGNAL_URL", server->url()},
                                                {"TOVI_ICE_ADDRESSES", "127.0.0.1"},
                                                {"TOVI_TEST_UI_STATE", stateFile}},
                                        .unsetEnv = {"WAYLAND_DISPLAY", "QT_IM_MODULE"}});
    ASSERT_TRUE(app.ok()) << app.err();
    this->app = std::move(app).value();
  }

  void TearDown() override {
    app.reset();
    bus.reset();
    if (!appHome.empty()) std::filesystem::remove_all(appHome);
  }

  std::string appLog() { return Slurp(appHome / ".config" / "tovi" / "tovi.log"); }
  std::string logs() { return "\n--- application:\n" + appLog() + "\n--- host:\n" + host->log(); }

  std::vector<Window> windows() { return ui::testing::ReadWindows(stateFile); }
  std::optional<Window> window(const std::string& title) {
    for (auto& w : windows())
      if (w.title == title) return w;
    return std::nullopt;
  }
  std::optional<Widget> find(const std::string& title,
                             const std::function<bool(const Widget&)>& f) {
    auto w = window(title);
    if (!w) return std::nullopt;
    for (auto& g : w->widgets)
      if (f(g)) return g;
    return std::nullopt;
  }
  std::optional<Widget> byText(const std::string& title, const std::string& text) {
    return find(title, [&](const Widget& g) { return g.text == text; });
  }
  std::optional<Widget> screen() {
    return find(remoteTitle, [](const Widget& g) { return g.cls == "tovi::ui::RemoteScreen"; });
  }

  // The person at the application: the pointer and the keyboard of its X server.
  void moveTo(int x, int y) {
    XTestFakeMotionEvent(appX->get(), -1, x, y, CurrentTime);
    XSync(appX->get(), 0);
  }
  void click(int x, int y) {
    moveTo(x, y);
    std::this_thread::sleep_for(50ms);
    XTestFakeButtonEvent(appX->get(), 1, 1, CurrentTime);
    XTestFakeButtonEvent(appX->get(), 1, 0, CurrentTime);
    XSync(appX->get(), 0);
  }
  void click(const Widget& g) { click(g.x + g.w / 2, g.y + g.h / 2); }
  void key(unsigned long keysym, bool down) {
    XTestFakeKeyEvent(appX->get(), XKeysymToKeycode(appX->get(), keysym), down, CurrentTime);
    XSync(appX->get(), 0);
  }
  void tap(unsigned long keysym) {
    key(keysym, true);
    key(keysym, false);
    std::this_thread::sleep_for(15ms);
  }
  void type(const std::string& ascii) {
    for (char c : ascii) {
      const bool upper = c >= 'A' && c <= 'Z';
      if (upper) key(XK_Shift_L, true);
      tap(c == '-'   ? XK_minus
          : c == ' ' ? XK_space
                     : static_cast<unsigned long>(upper ? c - 'A' + 'a' : c));
      if (upper) key(XK_Shift_L, false);
    }
  }
  // Chooses the entry `steps` below the current one of a drop-down, with its pop-up list.
  void choose(const Widget& combo, int steps) {
    // The list is a window of its own, without a title; it takes the keyboard when it opens.
    auto listOpen = [&] { return window("").has_value(); };
    click(combo);
    ASSERT_TRUE(waitFor(listOpen, 10s));
    std::this_thread::sleep_for(100ms);
    for (int i = 0; i < steps; ++i)
      tap(XK_Down);
    tap(XK_Return);
    ASSERT_TRUE(waitFor([&] { return !listOpen(); }, 10s));
  }

  // Mean colour difference between the picture area of the screen widget on the
  // application's X server and the host's monitor at `origin`, sampled every third pixel.
  double pictureError(const Widget& s, int originX) {
    const Layout l = layoutOf(s);
    const int px = int(std::ceil(l.offX)) + 2, py = int(std::ceil(l.offY)) + 2;
    const int pw = int(float(s.remoteW) * l.scale) - 4, ph = int(float(s.remoteH) * l.scale) - 4;
    if (pw <= 0 || ph <= 0) return 1e9;
    const auto shown = Grab(*appX, s.x + px, s.y + py, pw, ph);
    const auto truth = Grab(*hostX, originX, 0, s.remoteW, s.remoteH);
    if (shown.empty() || truth.empty()) return 1e9;
    double sum = 0;
    long n = 0;
    for (int j = 0; j < ph; j += 3)
      for (int i = 0; i < pw; i += 3) {
        const int rx = std::min(s.remoteW - 1, int((float(px + i) + 0.5f - l.offX) / l.scale));
        const int ry = std::min(s.remoteH - 1, int((float(py + j) + 0.5f - l.offY) / l.scale));
        const std::uint32_t a = shown[std::size_t(j) * pw + i];
        const std::uint32_t b = truth[std::size_t(ry) * s.remoteW + rx];
        for (int sh : {16, 8, 0})
          sum += std::abs(int((a >> sh) & 0xff) - int((b >> sh) & 0xff));
        n += 3;
      }
    return sum / double(n);
  }

  std::pair<int, int> hostPointer() { return ui::testing::PointerAt(*hostX); }
  void closeWindow(const std::string& title) { ui::testing::CloseWindow(*appX, title); }

  std::unique_ptr<signal::testing::TestServer> server;
  std::unique_ptr<HeadlessHost> host;
  std::unique_ptr<x11::Connection> hostX, appX;
  std::unique_ptr<Xvfb> appXvfb;
  std::filesystem::path appHome;
  std::unique_ptr<base::Subprocess> bus, app;
  std::string stateFile, remoteTitle;
};

constexpr const char* kMain = "Tovi — удалённый рабочий стол";

TEST_F(RemoteE2E, SeeAndControlTheHostInTheWindow) {
  // The main window: the ID and the password typed in, Enter connects.
  ASSERT_TRUE(waitFor([&] { return byText(kMain, "готов к подключениям").has_value(); }, 30s))
      << logs() << app->Stderr();
  auto idField = find(kMain, [](const Widget& g) {
    return g.cls == "QLineEdit" && g.placeholder.find("ID") != std::string::npos;
  });
  auto pwField = find(kMain, [](const Widget& g) {
    return g.cls == "QLineEdit" && g.placeholder.starts_with("пароль доступа");
  });
  ASSERT_TRUE(idField && pwField);
  click(*idField);
  type(host->id());
  click(*pwField);
  type(kPassword);
  tap(XK_Return);

  const std::string id = host->id();
  remoteTitle = "Tovi — " + id.substr(0, 3) + " " + id.substr(3, 3) + " " + id.substr(6);
  ASSERT_TRUE(waitFor([&] {
    auto s = screen();
    return s && s->remoteW == kW1;
  })) << logs();
  EXPECT_TRUE(byText(remoteTitle, "Режим: управление"));
  // The first monitor is selected; the window fits the picture.
  ASSERT_TRUE(
      waitFor([&] { return byText(remoteTitle, "Монитор 1 (960×600) — осн.").has_value(); }));

  // A steady picture: high quality at full scale (automatic quality may scale down).
  auto quality = byText(remoteTitle, "Качество: авто");
  ASSERT_TRUE(quality);
  choose(*quality, 1);
  ASSERT_TRUE(waitFor([&] { return byText(remoteTitle, "Качество: высокое").has_value(); }, 10s));

  // What the window shows is the host's first monitor, within JPEG error.
  double err = 0;
  EXPECT_TRUE(waitFor([&] {
    auto s = screen();
    return s && s->remoteW == kW1 && (err = pictureError(*s, 0)) < 5.0;
  })) << "mean error "
      << err;
  Shot(*appX, appXvfb->width(), appXvfb->height(), "remote-e2e-monitor1");

  // A click lands on the host pixel under it.
  {
    auto s = screen();
    ASSERT_TRUE(s);
    const Layout l = layoutOf(*s);
    const int wx = int(l.offX + 700 * l.scale) + 1, wy = int(l.offY + 420 * l.scale) + 1;
    const int rx = int((float(wx) - l.offX) / l.scale), ry = int((float(wy) - l.offY) / l.scale);
    click(s->x + wx, s->y + wy);
    EXPECT_TRUE(waitFor([&] { return hostPointer() == std::make_pair(rx, ry); }, 10s))
        << hostPointer().first << "," << hostPointer().second << " want " << rx << "," << ry;
  }

  // The second monitor: its picture, and clicks land on it.
  auto disp = byText(remoteTitle, "Монитор 1 (960×600) — осн.");
  ASSERT_TRUE(disp);
  choose(*disp, 1);
  ASSERT_TRUE(waitFor([&] {
    auto s = screen();
    return s && s->remoteW == kW2 && byText(remoteTitle, "Монитор 2 (640×480)");
  })) << logs();
  EXPECT_TRUE(waitFor([&] {
    auto s = screen();
    return s && s->remoteW == kW2 && (err = pictureError(*s, kW1)) < 5.0;
  })) << "mean error "
      << err;
  Shot(*appX, appXvfb->width(), appXvfb->height(), "remote-e2e-monitor2");
  {
    auto s = screen();
    ASSERT_TRUE(s);
    const Layout l = layoutOf(*s);
    const int wx = int(l.offX + 100 * l.scale) + 1, wy = int(l.offY + 50 * l.scale) + 1;
    const int rx = int((float(wx) - l.offX) / l.scale), ry = int((float(wy) - l.offY) / l.scale);
    click(s->x + wx, s->y + wy);
    EXPECT_TRUE(waitFor([&] { return hostPointer() == std::make_pair(kW1 + rx, ry); }, 10s))
        << hostPointer().first << "," << hostPointer().second;
  }

  // Typing arrives in a window of the host (which covers its screen and takes the keys).
  auto ew = input::testing::EventWindow::Open(host->xvfb().name());
  ASSERT_TRUE(ew.ok()) << ew.err();
  type("Hi 5");
  std::vector<std::string> presses;
  EXPECT_TRUE(waitFor(
      [&] {
        for (const auto& e : (*ew)->Wait(1, false, 100ms))
          if (e.starts_with("press ") && !e.ends_with("Shift_L")) presses.push_back(e);
        return presses.size() >= 4;
      },
      10s));
  EXPECT_THAT(presses, ::testing::ElementsAre("press H", "press i", "press space", "press 5"));

  // The clipboard goes both ways between the application's desktop and the host's.
  {
    using clip::testing::Copy;
    using clip::testing::WaitPaste;
    auto onHost = Copy(host->xvfb().name(), "UTF8_STRING", "скопировано на хосте");
    ASSERT_TRUE(onHost.ok()) << onHost.err();
    EXPECT_EQ(WaitPaste(appXvfb->name(), "UTF8_STRING", "скопировано на хосте", 20s),
              "скопировано на хосте")
        << logs();
    auto here = Copy(appXvfb->name(), "UTF8_STRING", "скопировано у зрителя");
    ASSERT_TRUE(here.ok()) << here.err();
    EXPECT_EQ(WaitPaste(host->xvfb().name(), "UTF8_STRING", "скопировано у зрителя", 20s),
              "скопировано у зрителя")
        << logs();
  }

  // Closing the window ends the host's session, which is journalled there.
  closeWindow(remoteTitle);
  ASSERT_TRUE(host->WaitLog("[service] сессия завершена")) << logs();
  std::vector<journal::Entry> entries;
  ASSERT_TRUE(waitFor([&] {
    journal::Store store(host->toviDir() / "sessions.jsonl");
    auto got = store.List(0);
    if (got.ok()) entries = *got;
    return entries.size() == 1;
  })) << logs();
  EXPECT_EQ(entries[0].Peer, "e2e-зритель");
  EXPECT_EQ(entries[0].Reason, "сессию завершила вторая сторона");
  EXPECT_TRUE(entries[0].Clipboard);
  EXPECT_TRUE(waitFor([&] { return !window(remoteTitle); }));
  EXPECT_TRUE(window(kMain)) << "the application goes on";
}

}  // namespace
}  // namespace tovi
