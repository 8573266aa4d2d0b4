// Relay only (TOVI_FORCE_RELAY=1 in this process and in the host): the viewer reaches the
// real headless host through the TURN relay that the rendezvous server runs, and its
// statistics say so.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "base/testing/subprocess.h"
#include "signal/testing/test_server.h"
#include "viewer/testing/headless_host.h"
#include "viewer/testing/recorder.h"
#include "viewer/viewer.h"

namespace tovi::viewer {
namespace {

using namespace std::chrono_literals;
using testing::HeadlessHost;
using testing::Recorder;

constexpr const char* kPassword = "через-relay";

// Starts the signalling server with its TURN relay first and then the host, which needs the
// server's URL. The tests reach both through the static members.
class RelayEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    // Before any thread reads the environment.
    ::setenv("TOVI_FORCE_RELAY", "1", 1);
    // Picked before the options are built, because the listening address and the public URL must
    // name the same port.
    const int turnPort = base::FreeUDPPort();
    signal::TURNOptions turn{.ListenAddr = "127.0.0.1:" + std::to_string(turnPort),
                             .PublicIP = "127.0.0.1",
                             .PublicURL = "turn:127.0.0.1:" + std::to_string(turnPort),
                             .Realm = "tovi",
                             .Secret = "viewer-relay-secret",
                             .MinPort = 47840,
                             .MaxPort = 47879};
    server = std::make_unique<signal::testing::TestServer>(signal::Options{
        .TURN = turn, .STUNURL = "stun:127.0.0.1:" + std::to_string(base::FreeUDPPort())});
    // The host runs from its own binary, so the relay switch is handed to it explicitly as well.
    // The assertion below returns from SetUp with `host` still null if the start failed.
    auto h = HeadlessHost::Start({.binary = TOVI_BINARY,
                                  .signalURL = server->url(),
                                  .screen = {.width = 320, .height = 240},
                                  .password = kPassword,
                                  .env = {{"TOVI_FORCE_RELAY", "1"}}});
    ASSERT_TRUE(h.ok()) << h.err();
    host = std::move(h.value());
  }
  void TearDown() override {
    // The reverse of the start order: the host goes while its server is still up.
    host.reset();
    server.reset();
  }
  static inline std::unique_ptr<signal::testing::TestServer> server;
  static inline std::unique_ptr<HeadlessHost> host;
};

// GoogleTest takes ownership of the environment, so nothing here deletes it. Registration happens
// during static initialisation, before the tests run.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new RelayEnv);

TEST(RelayTest, StatisticsReportTheRelay) {
  ASSERT_TRUE(RelayEnv::host);
  // Declared before `r`, so it outlives the connection that is given its events.
  Recorder rec;
  auto r = Connect({}, RelayEnv::server->url(), RelayEnv::host->id(), "зритель", kPassword,
                   rec.events(), {.ICEAddresses = {"127.0.0.1"}});
  ASSERT_TRUE(r.ok()) << r.err() << RelayEnv::host->log();
  ASSERT_TRUE(rec.WaitFor([](const Recorder& r) { return r.frames_ >= 1; }, 20s));
  // A frame does not imply a statistics report, so this is a wait of its own; back() below needs a
  // non-empty list.
  ASSERT_TRUE(rec.WaitFor([](const Recorder& r) { return !r.stats_.empty(); }));
  EXPECT_TRUE(rec.stats().back().first) << "the selected pair is not relayed";
  // A ping's answer keeps reporting the relay, now with a round-trip time.
  ASSERT_TRUE(rec.WaitFor([](const Recorder& r) { return r.stats_.size() >= 3; }, 10s));
  EXPECT_TRUE(rec.stats().back().first);
  (*r)->Close();
  // Matches the host's log text literally: rewording that message in the host breaks this check.
  EXPECT_TRUE(
      RelayEnv::host->WaitLog("[service] сессия завершена: сессию завершила вторая сторона"))
      << RelayEnv::host->log();
}

}  // namespace
}  // namespace tovi::viewer
