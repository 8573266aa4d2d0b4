// The browser pages in Chromium on this machine, against the real programs, in a network
// namespace of this process's own (run as root; needs chromium and npm ci in src/web):
//   1. the viewer page: a full 1920x1080 frame (135 tiles) from the arrival of its first tile
//      to the frame drawn into the screen canvas, under a full-screen animation on the host;
//   2. glass-to-glass: a square drawn on the host's Xvfb screen until the viewer shows it,
//      the C++ viewer and the viewer page side by side in the same run, on an idle screen and
//      under the animation;
//   3. the browser-page host: from taking a captured 1920x1080 frame to its last message
//      handed to the data channel, when every tile changes.
// Prints p50 and p99 of each.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "common/host_screen.h"
#include "signal/testing/test_server.h"
#include "viewer/testing/headless_host.h"
#include "viewer/viewer.h"
#include "web/testing/browser.h"
#include "web/web.h"

namespace tovi::web {
namespace {

using namespace std::chrono_literals;
using testing::Browser;

constexpr int kW = 1920, kH = 1080;
constexpr int kChanges = 60;
constexpr capture::Rect kProbe{{96, 96}, {160, 160}};  // inside the tile at (0, 0)
constexpr const char* kPassword = "bench";
constexpr const char* kAddress = "10.77.0.1";

double epochMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

void row(const char* what, const std::vector<double>& ms) {
  if (ms.empty()) return (void)std::printf("%-44s no samples\n", what);
  std::printf("%-44s %8.1f %8.1f %6zu\n", what, percentile(ms, 0.5), percentile(ms, 0.99),
              ms.size());
}

bool near(const std::uint8_t* p, std::uint32_t rgb) {
  return std::abs(p[0] - int(rgb >> 16)) < 40 && std::abs(p[1] - int((rgb >> 8) & 0xff)) < 40 &&
         std::abs(p[2] - int(rgb & 0xff)) < 40;
}

// Glass to glass with the C++ viewer: the picture is checked at every frame end.
std::vector<double> cppLatency(bench::HostScreen& screen, const std::string& url,
                               const std::string& id) {
  std::mutex mu;
  std::condition_variable cv;
  std::uint32_t want = 0;
  double seenAt = -1;
  viewer::Events ev;
  ev.OnFrame = [&](const std::shared_ptr<viewer::Picture>& pic) {
    auto f = pic->Read();
    const int cx = 128, cy = 128;
    if (cx >= f.width() || cy >= f.height()) return;
    std::lock_guard lk(mu);
    if (seenAt < 0 && near(f.pixels() + cy * f.stride() + 4 * cx, want)) {
      seenAt = epochMs();
      cv.notify_all();
    }
  };
  auto conn = viewer::Connect({}, url, id, "bench", kPassword, ev, {.ICEAddresses = {kAddress}});
  if (!conn) {
    std::fprintf(stderr, "C++ viewer: %s\n", conn.err().data());
    return {};
  }
  std::this_thread::sleep_for(1s);
  std::mt19937 rng(42);
  std::vector<double> out;
  for (int i = 0; i < kChanges; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 60));
    std::unique_lock lk(mu);
    seenAt = -1;
    want = (i % 2) ? 0xff2020 : 0x2020ff;
    lk.unlock();
    const std::uint32_t colour = (i % 2) ? 0xff2020 : 0x2020ff;
    double drawn = 0;
    screen.Probe(colour, [&] { drawn = epochMs(); });
    lk.lock();
    if (cv.wait_for(lk, 5s, [&] { return seenAt >= 0; })) out.push_back(seenAt - drawn);
  }
  (*conn)->Close();
  return out;
}

// The viewer page's frames since the last call: [arrived, shown, tiles, r, g, b, ended,
// started, decoded] (epoch ms: first tile and frame end arrived on the page, decoding
// started and ended, frame drawn).
std::vector<std::array<double, 9>> pageFrames(Browser& b, const std::string& page) {
  auto v = b.Eval(page, R"(
    const f = window.benchFrames.splice(0);
    return f.map((x) => [x.arrived, x.shown, x.tiles, ...(x.probe || [0, 0, 0]), x.ended, x.started, x.decoded]);)");
  std::vector<std::array<double, 9>> out;
  if (!v || !v->is_array()) return out;
  for (const auto& f : v->as_array()) {
    std::array<double, 9> a{};
    for (int i = 0; i < 9; ++i)
      a[i] = f.as_array()[i].to_number<double>();
    out.push_back(a);
  }
  return out;
}

struct PageRun {
  std::vector<double> latency;    // glass to glass
  std::vector<double> fullFrame;  // 135-tile frames, first tile's arrival to shown
  std::vector<double> fromEnd;    // the same frames, frame end's arrival to shown
  std::vector<double> decode;     // their tiles decoded (in parallel)
  std::vector<double> draw;       // and drawn
};

PageRun pageLatency(Browser& b, bench::HostScreen& screen, const std::string& origin,
                    const std::string& id, bool animate) {
  PageRun r;
  auto page = b.Open(origin + "/?id=" + id, 1920 + 40, 1080 + 120);
  if (!page) return r;
  (void)b.Type(*page, "#password", kPassword);
  (void)b.Click(*page, "#go");
  if (!b.WaitTrue(*page, "return mod.state.phase === 'connected'", 30s)) {
    std::fprintf(stderr, "viewer page: %s\n", b.Log().c_str());
    return r;
  }
  (void)b.Eval(*page, R"(
    window.benchFrames = [];
    mod.state.onFrame = (f) => window.benchFrames.push(f);
    mod.probe({x: 128, y: 128});
    // The host's default quality at full size, as the C++ viewer here gets it.
    mod.state.conn.setQuality(0, 100);
    return 1;)");
  screen.Animate(animate);
  std::this_thread::sleep_for(1s);
  (void)pageFrames(b, *page);
  std::mt19937 rng(42);
  for (int i = 0; i < kChanges; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 60));
    const std::uint32_t colour = (i % 2) ? 0xff2020 : 0x2020ff;
    double drawn = 0;
    screen.Probe(colour, [&] { drawn = epochMs(); });
    if (std::getenv("WEB_BENCH_DEBUG")) {
      auto d = b.Eval(page.value(), "return JSON.stringify([mod.state.frames, mod.state.remote])");
      std::fprintf(stderr, "change %d: %zu seen, %zu full %s\n", i, r.latency.size(),
                   r.fullFrame.size(), d ? boost::json::serialize(*d).c_str() : d.err().data());
    }
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() < deadline) {
      for (const auto& f : pageFrames(b, *page)) {
        if (f[2] == 135) {
          r.fullFrame.push_back(f[1] - f[0]);
          r.fromEnd.push_back(f[1] - f[6]);
          r.decode.push_back(f[8] - f[7]);
          r.draw.push_back(f[1] - f[8]);
        }
        const std::uint8_t px[3] = {static_cast<std::uint8_t>(f[3]),
                                    static_cast<std::uint8_t>(f[4]),
                                    static_cast<std::uint8_t>(f[5])};
        if (!seen && f[1] >= drawn && near(px, colour)) {
          r.latency.push_back(f[1] - drawn);
          seen = true;
        }
      }
      if (!seen) std::this_thread::sleep_for(5ms);
    }
  }
  screen.Animate(false);
  (void)b.Click(*page, "#disconnect");
  std::this_thread::sleep_for(1s);
  (void)b.Call({{"op", "close"}, {"page", *page}});
  return r;
}

// The browser-page host sharing its own 1920x1080 tab, animated everywhere, to the C++
// viewer: per frame from taking the captured frame to the last message handed to the channel.
std::vector<double> hostCost(Browser& b, const std::string& origin, const std::string& url) {
  std::vector<double> out;
  auto page = b.Open(origin + "/share", kW, kH);
  if (!page) return out;
  (void)b.Click(*page, "#start");
  if (!b.WaitTrue(*page, "return mod.state.status === 'готов к подключениям'")) return out;
  (void)b.Eval(*page, R"(
    const c = document.createElement('canvas');
    c.width = innerWidth; c.height = innerHeight;
    c.style.cssText = 'position:fixed;inset:0;z-index:9;pointer-events:none';
    document.body.append(c);
    const g = c.getContext('2d');
    let t = 0;
    const paint = () => {
      t++;
      const grad = g.createLinearGradient(t % 200, 0, c.width, c.height);
      grad.addColorStop(0, `hsl(${t % 360} 60% 60%)`);
      grad.addColorStop(1, `hsl(${(t + 180) % 360} 60% 40%)`);
      g.fillStyle = grad;
      g.fillRect(0, 0, c.width, c.height);
      g.fillStyle = '#111';
      g.font = '14px monospace';
      for (let y = 20; y < c.height; y += 22) g.fillText(('lorem ipsum dolor ' + t).repeat(12), (t * 3) % 40 - 40, y);
      requestAnimationFrame(paint);
    };
    paint();
    window.benchHost = [];
    mod.state.onFrame = (s, sentAt) => window.benchHost.push([s.grab, s.diffed, s.encoded, sentAt, s.tiles]);
    return 1;)");
  const std::string id = [&] {
    auto v = b.Eval(*page, "return mod.state.id");
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
  }();
  viewer::Events ev;
  std::atomic<int> frames{0};
  ev.OnFrame = [&](const std::shared_ptr<viewer::Picture>&) { ++frames; };
  auto pending = std::async(std::launch::async, [&] {
    return viewer::Connect({}, url, id, "bench", "", ev, {.ICEAddresses = {kAddress}});
  });
  if (!b.WaitTrue(*page, "return mod.state.request !== null")) return out;
  (void)b.Click(*page, "#allow");
  auto conn = pending.get();
  if (!conn) {
    std::fprintf(stderr, "C++ viewer: %s\n", conn.err().data());
    return out;
  }
  std::this_thread::sleep_for(10s);
  auto v = b.Eval(*page, "return window.benchHost.splice(0)");
  std::vector<double> diff;
  if (v && v->is_array()) {
    for (const auto& f : v->as_array()) {
      const auto& a = f.as_array();
      if (a[4].to_number<double>() != 135) continue;
      out.push_back(a[3].to_number<double>() - a[0].to_number<double>());
      diff.push_back(a[1].to_number<double>() - a[0].to_number<double>());
    }
  }
  row("browser-page host: grab + diff (ms)", diff);
  std::printf("  (C++ viewer received %d frames in 10 s)\n", frames.load());
  (*conn)->Close();
  return out;
}

bool sh(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

int run(const char* binary) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (::unshare(CLONE_NEWNET) != 0 || !sh("ip link set lo up") ||
      !sh("ip link add tovi0 type veth peer name tovi1") || !sh("ip link set tovi1 up") ||
      !sh(std::string("ip addr add ") + kAddress + "/24 dev tovi0") ||
      !sh("ip link set tovi0 up") || !sh("ip route add default dev tovi0")) {
    std::fprintf(stderr, "needs root: a network namespace of its own\n");
    return 1;
  }
  signal::testing::TestServer server(signal::Options{
      .Extra = Install, .STUNURL = "stun:127.0.0.1:" + std::to_string(base::FreeUDPPort())});
  auto host = viewer::testing::HeadlessHost::Start({.binary = binary,
                                                    .signalURL = server.url(),
                                                    .screen = {.width = kW, .height = kH},
                                                    .password = kPassword,
                                                    .env = {{"TOVI_ICE_ADDRESSES", kAddress}}});
  if (!host) {
    std::fprintf(stderr, "host: %s\n", host.err().data());
    return 1;
  }
  auto b = Browser::Start();
  if (!b) {
    std::fprintf(stderr, "browser: %s\n", b.err().data());
    return 1;
  }
  const std::string origin = "http://" + server.hostPort();
  bench::HostScreen screen((*host)->xvfb(), kProbe);
  std::printf("%-44s %8s %8s %6s\n", "", "p50 ms", "p99 ms", "n");
  PageRun full;
  const char* only = std::getenv("WEB_BENCH_ONLY");
  for (bool animate : {false, true}) {
    if (only && std::string(only) != (animate ? "animated" : "idle")) continue;
    screen.Animate(animate);
    auto cpp = std::getenv("WEB_BENCH_SKIP_CPP") ? std::vector<double>{}
                                                 : cppLatency(screen, server.url(), (*host)->id());
    screen.Animate(false);
    if (!cpp.empty()) (*host)->WaitLog("[service] сессия завершена", animate ? 2 : 1);
    auto page = pageLatency(**b, screen, origin, (*host)->id(), animate);
    (*host)->WaitLog("[service] сессия завершена", animate ? 4 : 2);
    row(animate ? "glass-to-glass, animated, C++ viewer" : "glass-to-glass, idle, C++ viewer", cpp);
    row(animate ? "glass-to-glass, animated, viewer page" : "glass-to-glass, idle, viewer page",
        page.latency);
    if (animate) full = page;
  }
  row("viewer page: 135-tile frame, arrival to shown", full.fullFrame);
  row("  frame end's arrival to shown", full.fromEnd);
  row("  of which decoding 135 tiles", full.decode);
  row("  and drawing them", full.draw);
  row("browser-page host: 1080p frame, grab to sent", hostCost(**b, origin, server.url()));
  return 0;
}

}  // namespace
}  // namespace tovi::web

int main(int argc, char** argv) {
  return tovi::web::run(argc > 1 ? argv[1] : TOVI_BINARY);
}
