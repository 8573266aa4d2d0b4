// The pages in a real browser (headless Chromium) against the real programs, inside a network
// namespace of this test's own: `tovi --server` (the test build) serving the pages, the
// headless host (`tovi --service-helper`) under a private Xvfb with two monitors, and the
// C++ viewer in this process. Needs root (the namespace), node with the npm packages of
// src/web (npm ci) and chromium; skips loudly without them.
#include <sched.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "base/log.h"
#include "base/testing/subprocess.h"
#include "capture/image.h"
#include "input/testing/event_window.h"
#include "journal/journal.h"
#include "proto/session.h"
#include "viewer/testing/fake_host.h"
#include "viewer/testing/headless_host.h"
#include "viewer/testing/recorder.h"
#include "viewer/viewer.h"
#include "web/testing/browser.h"
#include "x11/connection.h"
#include "x11/xlib.h"

namespace tovi::web {
namespace {

using namespace std::chrono_literals;
using testing::Browser;
using testing::Pixels;
using viewer::testing::HeadlessHost;
using viewer::testing::Recorder;

constexpr const char* kPassword = "пароль-браузера";
constexpr const char* kAddress = "10.77.0.1";  // the namespace's one interface
constexpr int kW = 640, kH = 400;              // each of the host's two monitors

bool sh(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// What the host shows: soft colour fields and gradients, different per monitor.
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

// Mean absolute difference per colour channel; huge when the sizes differ.
double MeanError(const Pixels& got, const std::uint8_t* want, int w, int h, int stride) {
  if (got.w != w || got.h != h) return 1e9;
  double sum = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c)
        sum += std::abs(int(got.at(x, y)[c]) - int(want[y * stride + 4 * x + c]));
  return sum / (3.0 * w * h);
}

// The namespace, the server, the host and the browser, once for the binary.
class WebEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    if (geteuid() != 0) return skip("not running as root (network namespace)");
    // Still one thread: the whole process, and every child, moves into the new namespace.
    if (::unshare(CLONE_NEWNET) != 0) return skip("no network namespace (needs CAP_SYS_ADMIN)");
    // A veth pair with both ends inside and a default route: Chromium gathers no candidate
    // without one. It leads nowhere; nothing links the namespace to any other network.
    if (!sh("ip link set lo up") || !sh("ip link add tovi0 type veth peer name tovi1") ||
        !sh("ip link set tovi1 up") ||
        !sh(std::string("ip addr add ") + kAddress + "/24 dev tovi0") ||
        !sh("ip link set tovi0 up") || !sh("ip route add default dev tovi0"))
      return skip("ip could not set up the namespace");
    iptables = sh("iptables -L INPUT -n");

    const int port = base::FreeTCPPort();
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    origin = "http://" + addr;
    url = "ws://" + addr + "/ws";
    const std::string stun = "stun:127.0.0.1:" + std::to_string(base::FreeUDPPort());
    auto s = base::Subprocess::Start({TOVI_BINARY, "--server", addr},
                                     {.env = {{"TOVI_TEST_STUN_URL", stun}}});
    ASSERT_TRUE(s.ok()) << s.err();
    server = std::move(s).value();
    ASSERT_TRUE(server->WaitForStderr("[signal] сервер слушает на " + addr, 20s))
        << server->Stderr();

    HeadlessHost::Options o{.binary = TOVI_BINARY,
                            .signalURL = url,
                            .screen = {.width = 2 * kW,
                                       .height = kH,
                                       .monitors = {{{0, 0}, {kW, kH}}, {{kW, 0}, {2 * kW, kH}}}},
                            .password = kPassword,
                            .env = {{"TOVI_ICE_ADDRESSES", kAddress}}};
    auto h = HeadlessHost::Start(o);
    if (!h.ok() && h.error().code == std::errc::not_supported) {
      twoDisplays = false;
      o.screen = {.width = kW, .height = kH};
      h = HeadlessHost::Start(o);
    }
    ASSERT_TRUE(h.ok()) << h.err();
    host = std::move(h).value();
    ASSERT_TRUE(DrawScenes().ok());

    auto b = Browser::Start();
    if (!b.ok() && b.error().code == std::errc::not_supported) return skip(std::string(b.err()));
    ASSERT_TRUE(b.ok()) << b.err();
    browser = std::move(b).value();
  }

  void TearDown() override {
    browser.reset();
    host.reset();
    server.reset();
  }

  static base::Status DrawScenes() {
    auto st = host->xvfb().Put(0, 0, Scene(kW, kH, 0).View());
    if (st && twoDisplays) st = host->xvfb().Put(kW, 0, Scene(kW, kH, 1).View());
    return st;
  }

  static inline std::string skipWhy;
  static inline bool iptables = false;
  static inline bool twoDisplays = true;
  static inline std::string origin, url;
  static inline std::unique_ptr<base::Subprocess> server;
  static inline std::unique_ptr<HeadlessHost> host;
  static inline std::unique_ptr<Browser> browser;

 private:
  void skip(const std::string& why) {
    skipWhy = why;
    std::fprintf(stderr, "\n*** browser tests SKIPPED: %s ***\n\n", why.c_str());
  }
};

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new WebEnv);

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!WebEnv::skipWhy.empty()) GTEST_SKIP() << "SKIPPED LOUDLY (browser): " << WebEnv::skipWhy;
    ASSERT_TRUE(WebEnv::browser && WebEnv::host);
    ended = host().count("[service] сессия завершена");
  }
  void TearDown() override {
    for (const auto& p : pages) {
      (void)b().Call({{"op", "close"}, {"page", p}});
    }
    if (hostSession) {
      // The next test's request must not find the session still there.
      EXPECT_TRUE(host().WaitLog("[service] сессия завершена", ended + 1)) << host().log();
    }
    if (HasFailure()) std::fprintf(stderr, "--- browser log ---\n%s\n", b().Log().c_str());
  }

  Browser& b() { return *WebEnv::browser; }
  HeadlessHost& host() { return *WebEnv::host; }

  std::string Open(const std::string& path) {
    auto p = b().Open(WebEnv::origin + path);
    EXPECT_TRUE(p.ok()) << p.err();
    if (p.ok()) pages.push_back(*p);
    return p.ok() ? *p : "";
  }
  std::string Str(const std::string& page, const std::string& body) {
    auto v = b().Eval(page, body);
    return v && v->is_string() ? std::string(v->as_string()) : "";
  }
  // Fills the viewer page's form and submits it.
  void Submit(const std::string& page, const std::string& id, const std::string& password,
              const std::string& name) {
    ASSERT_TRUE(b().Type(page, "#id", id).ok());
    ASSERT_TRUE(b().Eval(page, "document.getElementById('password').value = ''; return 1").ok());
    if (!password.empty()) {
      ASSERT_TRUE(b().Type(page, "#password", password).ok());
    }
    ASSERT_TRUE(b().Type(page, "#name", name).ok());
    ASSERT_TRUE(b().Click(page, "#go").ok());
  }
  bool Connected(const std::string& page, std::chrono::milliseconds t = 30s) {
    return b().WaitTrue(page, "return mod.state.phase === 'connected'", t);
  }
  // The viewer page's picture.
  Pixels Snapshot(const std::string& page) {
    auto v = b().Eval(page, R"(
      const s = await mod.snapshot();
      if (!s.data) return {w: 0, h: 0, rgba: ''};
      const d = new Uint8Array(s.data);
      let t = '';
      for (let i = 0; i < d.length; i += 0x8000) t += String.fromCharCode(...d.subarray(i, i + 0x8000));
      return {w: s.w, h: s.h, rgba: btoa(t)};)");
    if (!v) return {};
    auto p = testing::ToPixels(*v);
    return p ? std::move(*p) : Pixels{};
  }
  // Waits until the viewer page shows `want` within JPEG error.
  bool WaitPicture(const std::string& page, const capture::Image& want,
                   std::chrono::milliseconds t = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + t;
    for (;;) {
      last = MeanError(Snapshot(page), want.Pix(), want.W(), want.H(), want.Stride());
      if (last <= 4.0) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
  }
  // The page coordinates of a pixel of the remote picture.
  std::pair<double, double> PagePoint(const std::string& page, int x, int y) {
    auto v = b().Eval(page, base::Sprintf(R"(
      const c = document.getElementById('canvas').getBoundingClientRect();
      const {w, h} = mod.state.remote;
      const s = Math.min(c.width / w, c.height / h);
      return [c.left + (c.width - w * s) / 2 + (%d + 0.5) * s, c.top + (c.height - h * s) / 2 + (%d + 0.5) * s];)",
                                          x, y));
    if (!v || !v->is_array()) return {-1, -1};
    return {v->as_array()[0].to_number<double>(), v->as_array()[1].to_number<double>()};
  }
  capture::Point Pointer() {
    auto conn = x11::Connection::Open(host().xvfb().name());
    if (!conn.ok()) return {-1, -1};
    ::Display* dpy = (*conn)->get();
    Window root, child;
    int rx = -1, ry = -1, wx, wy;
    unsigned mask;
    XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
  }

  // Starts sharing on a /share page (its own tab) and covers it with a known picture.
  std::string Share(const std::string& name) {
    const std::string page = Open("/share");
    EXPECT_TRUE(b().Type(page, "#name", name).ok());
    EXPECT_TRUE(b().Click(page, "#start").ok());
    EXPECT_TRUE(b().WaitTrue(page, "return mod.state.status === 'готов к подключениям'"))
        << Str(page, "return mod.state.status");
    EXPECT_TRUE(b().Eval(page, R"(
      const c = document.createElement('canvas');
      c.width = innerWidth; c.height = innerHeight;
      c.style.cssText = 'position:fixed;left:0;top:0;z-index:9;width:100%;height:100%;pointer-events:none';
      const g = c.getContext('2d');
      const colours = ['#e64a3c', '#3cb46e', '#3c6ee6', '#f0c83c', '#8c3cc8', '#3cc8c8'];
      for (let y = 0; y < c.height; y += 100)
        for (let x = 0; x < c.width; x += 160) {
          g.fillStyle = colours[(x / 160 + 2 * y / 100) % colours.length];
          g.fillRect(x, y, 160, 100);
        }
      document.body.append(c);
      return 1;)")
                    .ok());
    return page;
  }
  // Waits until `got()` shows what the share page shows, within the error of JPEG and of the
  // browser's own capture (its video frames are YUV 4:2:0, which shifts saturated colours by a
  // few steps: the mean error of the fields here is about 8; a wrong or misplaced picture
  // is far above 12).
  bool WaitSame(const std::string& sharePage, const std::function<Pixels()>& got,
                std::chrono::milliseconds t = 20s) {
    auto shown = b().Screenshot(sharePage);
    EXPECT_TRUE(shown.ok()) << shown.err();
    if (!shown.ok()) return false;
    const auto deadline = std::chrono::steady_clock::now() + t;
    for (;;) {
      last = MeanError(got(), shown->rgba.data(), shown->w, shown->h, shown->w * 4);
      if (last <= 12.0) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
  }

  std::vector<std::string> pages;
  int ended = 0;
  bool hostSession = false;
  double last = 0;
};

TEST_F(BrowserTest, ViewerPageWithTheRealHost) {
  const std::string page = Open("/");
  // A wrong password needs consent, which the headless host refuses.
  Submit(page, host().id(), "не тот", "браузер");
  EXPECT_TRUE(b().WaitTrue(page, "return mod.state.status === 'хост отклонил подключение'"))
      << Str(page, "return mod.state.status");
  EXPECT_EQ(Str(page, "return mod.state.phase"), "idle");

  // The right password: the host's screen, within JPEG error.
  const std::string name = "браузер <b>e2e</b>";
  Submit(page, host().id(), kPassword, name);
  ASSERT_TRUE(Connected(page)) << Str(page, "return mod.state.status") << "\n" << host().log();
  hostSession = true;
  EXPECT_TRUE(b().WaitTrue(page,
                           "return document.getElementById('perms').textContent === "
                           "'Режим: управление'"));
  EXPECT_TRUE(WaitPicture(page, Scene(kW, kH, 0))) << "mean error " << last;
  EXPECT_TRUE(b().WaitTrue(page,
                           "return /^P2P · \\d+ мс$/.test(document.getElementById('link')"
                           ".textContent)"));

  // A click and typed text arrive on the host's X display.
  auto win = input::testing::EventWindow::Open(host().xvfb().name());
  ASSERT_TRUE(win.ok()) << win.err();
  (*win)->Clear();
  auto [px, py] = PagePoint(page, 200, 150);
  ASSERT_TRUE(b().Mouse(page, "click", px, py, "right").ok());
  EXPECT_EQ((*win)->Wait(2), (std::vector<std::string>{"button 3 press", "button 3 release"}));
  EXPECT_EQ(Pointer(), (capture::Point{200, 150}));
  ASSERT_TRUE(b().Type(page, "", "hi").ok());
  ASSERT_TRUE(b().Key(page, "Escape").ok());
  EXPECT_EQ((*win)->Wait(6),
            (std::vector<std::string>{"press h", "release h", "press i", "release i",
                                      "press Escape", "release Escape"}));
  win->reset();
  ASSERT_TRUE(WebEnv::DrawScenes().ok());
  EXPECT_TRUE(WaitPicture(page, Scene(kW, kH, 0))) << "mean error " << last;

  // The display switch: the second monitor's picture.
  if (WebEnv::twoDisplays) {
    EXPECT_TRUE(b().WaitTrue(page, "return !document.getElementById('displays').hidden"));
    EXPECT_EQ(Str(page,
                  "return [...document.getElementById('displays').options]"
                  ".map((o) => o.textContent).join('|')"),
              "Монитор 1 (640×400) — осн.|Монитор 2 (640×400)");
    ASSERT_TRUE(b().Eval(page, R"(
      const s = document.getElementById('displays');
      s.value = '1';
      s.dispatchEvent(new Event('change'));
      return 1;)")
                    .ok());
    EXPECT_TRUE(WaitPicture(page, Scene(kW, kH, 1))) << "mean error " << last;
  }

  // "Отключиться": the host ends the session on the viewer's "bye" and writes its journal.
  ASSERT_TRUE(b().Click(page, "#disconnect").ok());
  EXPECT_TRUE(b().WaitTrue(page, "return mod.state.status === 'закрыто пользователем'"));
  ASSERT_TRUE(
      host().WaitLog("[service] сессия завершена: сессию завершила вторая сторона", ended + 1))
      << host().log();
  // The record is appended right after the status line.
  std::string lines;
  for (int i = 0; i < 100 && (lines = host().journal()).find('\n') == std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);
  lines.pop_back();
  auto e = journal::UnmarshalEntry(lines.substr(lines.rfind('\n') + 1));
  ASSERT_TRUE(e) << lines;
  EXPECT_EQ(e->Peer, name);
  EXPECT_TRUE(e->Control);
  EXPECT_EQ(e->Reason, "сессию завершила вторая сторона");
}

TEST_F(BrowserTest, ViewerPageRecoversFromLinkLoss) {
  if (!WebEnv::iptables) GTEST_SKIP() << "SKIPPED LOUDLY (link loss): iptables unusable";
  const std::string page = Open("/");
  Submit(page, host().id(), kPassword, "браузер");
  ASSERT_TRUE(Connected(page)) << Str(page, "return mod.state.status");
  hostSession = true;
  ASSERT_TRUE(WaitPicture(page, Scene(kW, kH, 0))) << "mean error " << last;
  const std::string linkText = "return document.getElementById('link').textContent";
  // Every datagram of the peer-to-peer link is dropped; the signalling (TCP) stays.
  ASSERT_TRUE(sh("iptables -A INPUT -p udp -j DROP"));
  const bool down = b().WaitTrue(page, linkText + " === 'переподключение…'", 30s);
  ASSERT_TRUE(sh("iptables -D INPUT -p udp -j DROP"));
  ASSERT_TRUE(down) << Str(page, linkText);
  // The page restarts ICE through the server (6 s after the disconnect) and recovers.
  EXPECT_TRUE(b().WaitTrue(page, "return /^P2P · \\d+ мс$/.test(" + linkText.substr(7) + ")", 40s))
      << Str(page, linkText);
  ASSERT_TRUE(host().xvfb().Fill({{20, 20}, {100, 100}}, 0xffffff).ok());
  auto want = Scene(kW, kH, 0);
  for (int y = 20; y < 100; ++y)
    std::fill_n(want.Pix() + y * want.Stride() + 4 * 20, 4 * 80, 255);
  EXPECT_TRUE(WaitPicture(page, want)) << "mean error " << last;
  EXPECT_EQ(host().count("[service] сессия завершена"), ended);
  ASSERT_TRUE(WebEnv::DrawScenes().ok());
  ASSERT_TRUE(b().Click(page, "#disconnect").ok());
  EXPECT_TRUE(
      host().WaitLog("[service] сессия завершена: сессию завершила вторая сторона", ended + 1))
      << host().log();
}

TEST_F(BrowserTest, CppViewerWatchesTheBrowserPageHost) {
  const std::string share = Share("вкладка <i>теста</i>");
  const std::string id = Str(share, "return mod.state.id");
  ASSERT_EQ(id.size(), 9u);
  Recorder rec;
  auto pending = std::async(std::launch::async, [&] {
    return viewer::Connect({}, WebEnv::url, id, "зритель <script>", "", rec.events(),
                           {.ICEAddresses = {kAddress}});
  });
  // The page asks its user, naming the viewer as text.
  ASSERT_TRUE(b().WaitTrue(share, "return mod.state.request !== null"));
  EXPECT_EQ(Str(share, "return document.getElementById('who').textContent"), "зритель <script>");
  EXPECT_EQ(Str(share, "return document.getElementById('who').children.length + ''"), "0");
  ASSERT_TRUE(b().Click(share, "#allow").ok());
  auto conn = pending.get();
  ASSERT_TRUE(conn.ok()) << conn.err() << "\n" << b().Log();
  // View only, as announced at acceptance and again when the session starts.
  const proto::Permissions viewOnly{.View = true};
  ASSERT_TRUE(rec.WaitFor([](const Recorder& r) { return r.perms_.size() == 2; }));
  EXPECT_EQ(rec.perms(), (std::vector{viewOnly, viewOnly}));
  EXPECT_TRUE(b().WaitTrue(share, "return !document.getElementById('session').hidden"));
  EXPECT_EQ(Str(share, "return document.getElementById('peer').textContent"), "зритель <script>");
  // The picture is the page as the browser shows it.
  EXPECT_TRUE(WaitSame(share,
                       [&] {
                         Pixels p;
                         auto pic = (*conn)->picture();
                         if (!pic) return p;
                         auto f = pic->Read();
                         p.w = f.width();
                         p.h = f.height();
                         p.rgba.resize(static_cast<std::size_t>(p.w) * p.h * 4);
                         for (int y = 0; y < p.h; ++y)
                           std::copy_n(f.pixels() + y * f.stride(), 4 * p.w,
                                       p.rgba.data() + y * p.w * 4);
                         return p;
                       }))
      << "mean error " << last;
  // Input is not sent at all: the grant has no control.
  (*conn)->MouseButton(0, true, 10, 10);
  // The page's user ends the session.
  ASSERT_TRUE(b().Click(share, "#end").ok());
  EXPECT_TRUE(rec.WaitFor([](const Recorder& r) { return !r.closed_.empty(); }));
  EXPECT_EQ(rec.closed(), std::vector<std::string>{"хост завершил сессию"});
  EXPECT_TRUE(b().WaitTrue(
      share, "return mod.state.status === 'сессия завершена: завершена пользователем'"));
}

TEST_F(BrowserTest, ViewerPageWatchesTheBrowserPageHost) {
  const std::string share = Share("вкладка");
  const std::string id = Str(share, "return mod.state.id");
  const std::string page = Open("/");
  Submit(page, id, "", "соседняя вкладка");
  ASSERT_TRUE(b().WaitTrue(share, "return mod.state.request !== null"));
  ASSERT_TRUE(b().Click(share, "#allow").ok());
  ASSERT_TRUE(Connected(page)) << Str(page, "return mod.state.status");
  EXPECT_TRUE(b().WaitTrue(page,
                           "return document.getElementById('perms').textContent === "
                           "'Браузер: просмотр'"));
  EXPECT_EQ(Str(page, "return document.title"),
            "Tovi Browser — " + id.substr(0, 3) + " " + id.substr(3, 3) + " " + id.substr(6));
  EXPECT_TRUE(b().WaitTrue(page, "return document.getElementById('send').hidden"));
  EXPECT_TRUE(WaitSame(share, [&] { return Snapshot(page); })) << "mean error " << last;
  // The viewer leaves; the sharing page sees why.
  ASSERT_TRUE(b().Click(page, "#disconnect").ok());
  EXPECT_TRUE(b().WaitTrue(
      share, "return mod.state.status === 'сессия завершена: сессию завершила вторая сторона'"))
      << Str(share, "return mod.state.status");
}

base::Bytes Frame(std::uint8_t kind, std::string_view body) {
  base::Bytes b(1 + body.size(), kind);
  std::copy(body.begin(), body.end(), b.begin() + 1);
  return b;
}

base::Bytes Pattern(std::size_t n, int seed) {
  base::Bytes b(n);
  std::mt19937 rng(seed);
  for (auto& c : b)
    c = static_cast<std::uint8_t>(rng());
  return b;
}

// Files and clipboard text both ways, with a host (made of our signalling client and peer
// connection) that grants them; the headless host never grants files.
TEST_F(BrowserTest, ViewerPageFilesAndClipboardBothWays) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("tovi-web-files-" + std::to_string(getpid()));
  fs::create_directories(dir / "downloads");
  struct Cleanup {
    fs::path d;
    ~Cleanup() { fs::remove_all(d); }
  } cleanup{dir};

  auto fh = viewer::testing::FakeHost::Start(
      {.url = WebEnv::url,
       .perms = proto::Permissions{.View = true, .Control = true, .Clipboard = true, .Files = true},
       .iceAddresses = {kAddress}});
  ASSERT_TRUE(fh.ok()) << fh.err();
  auto& host = **fh;
  const std::string page = Open("/");
  ASSERT_TRUE(b().Call({{"op", "grant"},
                        {"page", page},
                        {"permissions",
                         {"clipboard-read", "clipboard-write", "clipboard-sanitized-write"}}})
                  .ok());
  ASSERT_TRUE(b().Downloads(page, (dir / "downloads").string()).ok());
  Submit(page, host.id(), "", "файлы");
  ASSERT_TRUE(Connected(page)) << Str(page, "return mod.state.status");
  ASSERT_TRUE(host.WaitChannels());
  EXPECT_TRUE(b().WaitTrue(page, "return !document.getElementById('send').disabled"));

  // Up: the page sends a chosen file in 16 KiB frames.
  const base::Bytes up = Pattern((1 << 20) + 3, 1);
  {
    std::ofstream f(dir / "проба.bin", std::ios::binary);
    f.write(reinterpret_cast<const char*>(up.data()), static_cast<std::streamsize>(up.size()));
  }
  ASSERT_TRUE(b().Call({{"op", "upload"},
                        {"page", page},
                        {"selector", "#file"},
                        {"paths", {(dir / "проба.bin").string()}}})
                  .ok());
  const std::size_t frames = 2 + (up.size() + 16383) / 16384;
  ASSERT_TRUE(host.WaitReceived("file", frames, 20s)) << host.Received("file").size();
  auto got = host.Received("file");
  base::Bytes start = got.front();
  EXPECT_EQ(start[0], 1);
  EXPECT_EQ(std::string(start.begin() + 3, start.end() - 8), "проба.bin");
  base::Bytes body;
  for (std::size_t i = 1; i + 1 < got.size(); ++i) {
    EXPECT_EQ(got[i][0], 2);
    EXPECT_LE(got[i].size(), 16385u);
    body.insert(body.end(), got[i].begin() + 1, got[i].end());
  }
  EXPECT_EQ(got.back(), base::Bytes{3});
  EXPECT_TRUE(body == up);
  EXPECT_TRUE(b().WaitTrue(page,
                           "return document.getElementById('transfers').textContent"
                           ".includes('проба.bin: отправлен')"));

  // Down: the host's file lands in the downloads under its safe name.
  const base::Bytes down = Pattern(3 << 20, 2);
  const std::string name = "../папка/отчёт.txt";
  base::Bytes s{1, static_cast<std::uint8_t>(name.size() >> 8),
                static_cast<std::uint8_t>(name.size())};
  s.insert(s.end(), name.begin(), name.end());
  for (int i = 7; i >= 0; --i)
    s.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(down.size()) >> (8 * i)));
  ASSERT_TRUE(host.Send("file", s).ok());
  for (std::size_t off = 0; off < down.size(); off += 16384) {
    base::Bytes d{2};
    d.insert(d.end(), down.begin() + off, down.begin() + std::min(down.size(), off + 16384));
    ASSERT_TRUE(host.Send("file", d).ok());
  }
  ASSERT_TRUE(host.Send("file", {3}).ok());
  const fs::path saved = dir / "downloads" / "отчёт.txt";
  bool complete = false;
  for (int i = 0; i < 300 && !complete; ++i) {
    std::error_code ec;
    complete = fs::exists(saved, ec) && fs::file_size(saved, ec) == down.size();
    if (!complete) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(complete) << Str(page, "return document.getElementById('transfers').textContent");
  std::ifstream in(saved, std::ios::binary);
  base::Bytes disk((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(disk == down);

  // Clipboard: the host's text is written to the browser's clipboard and not sent back; a
  // new text copied in the browser goes to the host once.
  ASSERT_TRUE(host.Send("clip", Frame(1, "от хоста")).ok());
  EXPECT_TRUE(b().WaitTrue(page, "return (await navigator.clipboard.readText()) === 'от хоста'"))
      << Str(page, "return navigator.clipboard.readText()");
  {
    auto w = b().Eval(page, "await navigator.clipboard.writeText('из браузера'); return 1");
    ASSERT_TRUE(w.ok()) << w.err() << " focus " << Str(page, "return String(document.hasFocus())");
  }
  ASSERT_TRUE(host.WaitReceived("clip", 1));
  std::this_thread::sleep_for(1500ms);  // two more polls
  EXPECT_EQ(host.Received("clip"), std::vector<base::Bytes>{Frame(1, "из браузера")});

  ASSERT_TRUE(b().Click(page, "#disconnect").ok());
  EXPECT_TRUE(host.WaitCtl("bye"));
}

}  // namespace
}  // namespace tovi::web
