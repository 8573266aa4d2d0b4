// Link loss between the viewer and the real headless host, in a network namespace of this
// test's own: iptables drops every UDP datagram (the peer-to-peer link) while the signalling
// connection (TCP) stays up, then lets them pass again. Needs the right to make namespaces
// and rules (root); skips loudly without it.
#include <sched.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/log.h"
#include "base/testing/fake_clock.h"
#include "rtc/testing/rtc_testing.h"
#include "signal/testing/test_server.h"
#include "viewer/testing/conn_peer.h"
#include "viewer/testing/headless_host.h"
#include "viewer/testing/recorder.h"
#include "viewer/viewer.h"

namespace tovi::viewer {
namespace {

using namespace std::chrono_literals;
using testing::HeadlessHost;
using testing::Recorder;

constexpr const char* kPassword = "связь";

bool sh(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

class LinkEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    // Still one thread: the whole process, and every child, moves into the new namespace.
    if (::unshare(CLONE_NEWNET) != 0) {
      skip = "no network namespace (needs CAP_SYS_ADMIN)";
      return;
    }
    if (!sh("ip link set lo up") || !sh("iptables -L INPUT -n")) {
      skip = "ip or iptables unusable in the namespace";
      return;
    }
    server = std::make_unique<signal::testing::TestServer>(
        signal::Options{.STUNURL = "stun:127.0.0.1:" + std::to_string(base::FreeUDPPort())});
    auto h = HeadlessHost::Start({.binary = TOVI_BINARY,
                                  .signalURL = server->url(),
                                  .screen = {.width = 320, .height = 240},
                                  .password = kPassword,
                                  // The host's own give-up runs in real time: 10 s, not 45.
                                  .env = {{"TOVI_TEST_GIVEUP_MS", "10000"}}});
    ASSERT_TRUE(h.ok()) << h.err();
    host = std::move(h.value());
  }
  void TearDown() override {
    host.reset();
    server.reset();
  }
  static inline std::string skip;
  static inline std::unique_ptr<signal::testing::TestServer> server;
  static inline std::unique_ptr<HeadlessHost> host;
};

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new LinkEnv);

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!LinkEnv::skip.empty()) GTEST_SKIP() << "SKIPPED LOUDLY (link loss): " << LinkEnv::skip;
    ASSERT_TRUE(LinkEnv::host);
    base::SetLogSink([this](std::string_view l) { restarts += l == "[viewer] ICE restart"; });
    auto r = Connect({}, LinkEnv::server->url(), host().id(), "зритель", kPassword, rec.events(),
                     {.Clock = &clock,
                      .ICEAddresses = {"127.0.0.1"},
                      .DisconnectedAfter = 600ms,
                      .FailedAfter = 60s});
    ASSERT_TRUE(r.ok()) << r.err() << host().log();
    conn = r.value();
    ASSERT_TRUE(rec.WaitFor([](const Recorder& r) { return r.frames_ >= 1; }));
  }
  void TearDown() override {
    Drop(false);
    conn.reset();
    base::SetLogSink({});
  }
  HeadlessHost& host() { return *LinkEnv::host; }
  void Drop(bool on) {
    if (on == dropping) return;
    ASSERT_TRUE(sh(std::string("iptables ") + (on ? "-A" : "-D") + " INPUT -p udp -j DROP"));
    dropping = on;
  }
  // The connection still carries input (the pointer comes back as "cursor") and screen.
  void ExpectWorking(int x) {
    conn->MouseMove(x, 30);
    EXPECT_TRUE(rec.WaitFor([&](const Recorder& r) {
      return !r.cursors_.empty() && r.cursors_.back() == std::pair{x, 30};
    }));
    const int frames = rec.frames();
    ASSERT_TRUE(host().xvfb().Fill({{0, 0}, {20, 20}}, 0x100000u * x % 0xffffff).ok());
    EXPECT_TRUE(rec.WaitFor([&](const Recorder& r) { return r.frames_ > frames; }));
  }

  base::FakeClock clock;
  Recorder rec;
  std::shared_ptr<Conn> conn;
  std::atomic<int> restarts{0};
  bool dropping = false;
};

std::string ufrag(const std::optional<rtc::Description>& d) {
  if (!d) return "";
  auto at = d->sdp.find("a=ice-ufrag:");
  return at == std::string::npos ? "" : d->sdp.substr(at, d->sdp.find('\n', at) - at);
}

TEST_F(LinkTest, LossRecoversThroughAnIceRestartWithTheSameChannels) {
  ExpectWorking(40);
  const auto hostUfrag = ufrag(ConnTestPeer::pc(*conn).RemoteDescription());
  ASSERT_FALSE(hostUfrag.empty());
  Drop(true);
  ASSERT_TRUE(rec.WaitFor([](const Recorder& r) { return r.reconnecting_ == std::vector{true}; }));
  // A disconnect that lasts: the restart offer leaves after 6 s, through the server.
  clock.Advance(5900ms);
  EXPECT_EQ(restarts.load(), 0);
  clock.Advance(100ms);
  EXPECT_EQ(restarts.load(), 1);
  Drop(false);
  ASSERT_TRUE(rec.WaitFor(
      [](const Recorder& r) {
        return r.reconnecting_ == std::vector{true, false};
      },
      30s))
      << host().log();
  EXPECT_TRUE(rec.closed().empty());
  // The host answered the restart (new ICE credentials) over the same connection.
  EXPECT_NE(ufrag(ConnTestPeer::pc(*conn).RemoteDescription()), hostUfrag);
  ExpectWorking(60);
  EXPECT_EQ(host().count("[service] сессия завершена"), 0);
}

// Last: the host's own give-up runs in real time.
TEST_F(LinkTest, LossPast40sClosesAndTheHostEndsItsSessionByItself) {
  Drop(true);
  ASSERT_TRUE(rec.WaitFor([](const Recorder& r) { return r.reconnecting_ == std::vector{true}; }));
  clock.Advance(39s);
  EXPECT_TRUE(rec.closed().empty());
  clock.Advance(1s);
  EXPECT_EQ(rec.closed(), std::vector<std::string>{"соединение не восстановилось"});
  // Neither the "bye" nor the close reached the host: it finds the link dead by itself.
  EXPECT_TRUE(host().WaitLog("[service] сессия завершена: соединение не восстановилось", 1, 60s))
      << host().log();
}

}  // namespace
}  // namespace tovi::viewer
