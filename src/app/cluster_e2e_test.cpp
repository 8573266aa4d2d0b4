// End to end across a cluster of real processes: a redis-server of the test's own, three
// `tovi --server --cluster` nodes (the test build), the real headless host under a private
// Xvfb reaching the service through a TCP balancer in front of nodes A and C, and the real
// viewer on node B. The host's node is then killed: the host comes back through node C with
// the same ID and the viewer reaches it again; then Redis stops and comes back mid-session.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "base/testing/subprocess.h"
#include "capture/image.h"
#include "cluster/testing/balancer.h"
#include "cluster/testing/redis_server.h"
#include "config/testing/temp_home.h"
#include "journal/journal.h"
#include "viewer/testing/headless_host.h"
#include "viewer/testing/recorder.h"
#include "viewer/viewer.h"

namespace tovi {
namespace {

using namespace std::chrono_literals;
using viewer::testing::HeadlessHost;
using viewer::testing::Recorder;

constexpr const char* kPassword = "кластер-пароль";
constexpr int kW = 480, kH = 320;

struct node {
  std::string addr;
  std::unique_ptr<base::Subprocess> proc;
  std::string url() const { return "ws://" + addr + "/ws"; }
};

capture::Image solid(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  capture::Image img(kW, kH);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      std::uint8_t* p = img.Pix() + y * img.Stride() + 4 * x;
      p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
    }
  return img;
}

// The picture's centre pixel is near (r, g, b).
bool shows(viewer::Conn& c, int r, int g, int b) {
  auto pic = c.picture();
  if (!pic) return false;
  auto f = pic->Read();
  if (f.width() != kW || f.height() != kH) return false;
  const std::uint8_t* p = f.pixels() + (kH / 2) * f.stride() + 4 * (kW / 2);
  return std::abs(p[0] - r) < 24 && std::abs(p[1] - g) < 24 && std::abs(p[2] - b) < 24;
}

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds t) {
  const auto deadline = std::chrono::steady_clock::now() + t;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(ClusterE2E, SessionsCrossNodesAndOutliveANodeAndRedis) {
  auto r = cluster::testing::RedisServer::Start();
  if (!r.ok() && r.error().code == std::errc::not_supported) GTEST_SKIP() << r.err();
  ASSERT_TRUE(r.ok()) << r.err();
  auto redis = std::move(r).value();

  const std::string stun = "stun:127.0.0.1:" + std::to_string(base::FreeUDPPort());
  node nodes[3];
  for (auto& n : nodes) {
    n.addr = "127.0.0.1:" + std::to_string(base::FreeTCPPort());
    auto p = base::Subprocess::Start({TOVI_BINARY, "--server", n.addr, "--cluster", redis->url()},
                                     {.env = {{"TOVI_TEST_STUN_URL", stun}}});
    ASSERT_TRUE(p.ok()) << p.err();
    n.proc = std::move(p).value();
  }
  for (auto& n : nodes)
    ASSERT_TRUE(n.proc->WaitForStderr("вошёл в кластер", 20s)) << n.proc->Stderr();
  node& a = nodes[0];
  node& b = nodes[1];
  node& c = nodes[2];
  auto port = [](const node& n) { return std::stoi(n.addr.substr(n.addr.rfind(':') + 1)); };
  cluster::testing::Balancer lb({port(a), port(c)});

  auto h = HeadlessHost::Start({.binary = TOVI_BINARY,
                                .signalURL = "ws://127.0.0.1:" + std::to_string(lb.port()) + "/ws",
                                .screen = {.width = kW, .height = kH},
                                .password = kPassword});
  if (!h.ok() && h.error().code == std::errc::not_supported) GTEST_SKIP() << h.err();
  ASSERT_TRUE(h.ok()) << h.err();
  auto host = std::move(h).value();
  ASSERT_TRUE(a.proc->WaitForStderr("[signal] хост зарегистрирован: " + host->id(), 10s))
      << a.proc->Stderr();
  ASSERT_TRUE(host->xvfb().Put(0, 0, solid(200, 30, 30).View()).ok());

  auto dial = [&](const std::string& password, Recorder& rec) {
    return viewer::Connect({}, b.url(), host->id(), "кластер-зритель", password, rec.events(),
                           {.ICEAddresses = {"127.0.0.1"}});
  };

  // A wrong password needs consent, which the headless host refuses.
  {
    Recorder rec;
    auto refused = dial("не тот", rec);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.err(), "хост отклонил подключение");
  }

  // The password is accepted without asking; frames arrive; the viewer ends the session and
  // the host writes its journal entry.
  {
    Recorder rec;
    auto conn = dial(kPassword, rec);
    ASSERT_TRUE(conn.ok()) << conn.err() << "\n" << host->log();
    EXPECT_EQ((*conn)->Perms(), (proto::Permissions{.View = true, .Control = true}));
    EXPECT_TRUE(waitFor([&] { return shows(**conn, 200, 30, 30); }, 20s)) << rec.frames();
    ASSERT_TRUE(host->xvfb().Put(0, 0, solid(30, 30, 200).View()).ok());
    EXPECT_TRUE(waitFor([&] { return shows(**conn, 30, 30, 200); }, 20s)) << rec.frames();
    (*conn)->Close();
    ASSERT_TRUE(host->WaitLog("[service] сессия завершена: сессию завершила вторая сторона"))
        << host->log();
  }
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  ASSERT_NE(xdg, nullptr);
  std::string lines;
  ASSERT_TRUE(waitFor(
      [&] {
        lines = config::testing::Slurp(std::filesystem::path(xdg) / "tovi" / "sessions.jsonl");
        return lines.find('\n') != std::string::npos;
      },
      10s));
  auto e = journal::UnmarshalEntry(lines.substr(0, lines.find('\n')));
  ASSERT_TRUE(e) << lines;
  EXPECT_EQ(e->Peer, "кластер-зритель");
  EXPECT_EQ(e->Reason, "сессию завершила вторая сторона");
  EXPECT_TRUE(e->Control);

  // Node A dies; the host comes back through node C under the same ID.
  a.proc->Kill(SIGKILL);
  a.proc->Wait();
  ASSERT_TRUE(host->WaitLog("[service] готов к подключениям", 2, 30s)) << host->log();
  ASSERT_TRUE(c.proc->WaitForStderr("[signal] хост зарегистрирован: " + host->id(), 10s))
      << c.proc->Stderr();

  Recorder rec;
  auto again = dial(kPassword, rec);
  ASSERT_TRUE(again.ok()) << again.err() << "\n" << host->log() << b.proc->Stderr();
  EXPECT_TRUE(waitFor([&] { return shows(**again, 30, 30, 200); }, 20s)) << rec.frames();

  // Redis stops and comes back, empty: the session goes on meanwhile, and afterwards the
  // host is found across nodes again.
  redis->Kill();
  for (node* n : {&b, &c})
    ASSERT_TRUE(n->proc->WaitForStderr("связь с Redis потеряна", 10s)) << n->proc->Stderr();
  ASSERT_TRUE(host->xvfb().Put(0, 0, solid(30, 200, 30).View()).ok());
  EXPECT_TRUE(waitFor([&] { return shows(**again, 30, 200, 30); }, 20s)) << rec.frames();
  ASSERT_TRUE(redis->Restart().ok());
  auto joined = [](node& n) {
    const std::string err = n.proc->Stderr();
    std::size_t count = 0;
    for (auto p = err.find("вошёл в кластер"); p != std::string::npos;
         p = err.find("вошёл в кластер", p + 1))
      ++count;
    return count;
  };
  EXPECT_TRUE(waitFor([&] { return joined(b) >= 2 && joined(c) >= 2; }, 20s))
      << b.proc->Stderr() << c.proc->Stderr();
  (*again)->Close();
  EXPECT_TRUE(host->WaitLog("[service] сессия завершена", 2)) << host->log();

  Recorder rec3;
  auto third = dial(kPassword, rec3);
  ASSERT_TRUE(third.ok()) << third.err() << "\n" << b.proc->Stderr() << c.proc->Stderr();
  EXPECT_TRUE(waitFor([&] { return shows(**third, 30, 200, 30); }, 20s)) << rec3.frames();
  (*third)->Close();
  EXPECT_TRUE(host->WaitLog("[service] сессия завершена", 3)) << host->log();
}

}  // namespace
}  // namespace tovi
