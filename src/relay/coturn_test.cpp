// Interop: coturn's own test client (turnutils_uclient) allocates on our relay and exchanges
// data with coturn's echo peer (turnutils_peer), all on 127.0.0.1.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "relay/auth.h"
#include "relay/relay.h"
#include "relay/testing/coturn_tools.h"
#include "relay/testing/process.h"
#include "relay/testing/turn_client.h"

namespace tovi::relay {
namespace {

using testing::HaveProgram;
using testing::kLoopback;
using testing::Process;
using testing::UdpSocket;

// Given to the relay and used to make the clients' credentials; the two must match or every
// allocation is refused.
constexpr char kSecret[] = "interop-secret";
constexpr std::uint16_t kMinPort = 31500;
constexpr std::uint16_t kMaxPort = 31699;

// Runs a relay inside the test process and coturn's client and echo peer as child processes. SetUp
// starts the relay and then the peer, uclient() runs one client to its end, and the tests read its
// printed totals, the relay's counters and the captured log.
class CoturnInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping comes before anything is started, so a machine without the tools reports a skip and
    // not a failure.
    if (!HaveProgram("turnutils_uclient") || !HaveProgram("turnutils_peer")) {
      GTEST_SKIP() << "coturn's test tools are not installed (package coturn)";
    }
    // Installed before Start so that no relay line is missed. The sink and logged() share log_,
    // hence the lock in both.
    base::SetLogSink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      log_.append(line).append("\n");
    });
    // Port 0 lets the system choose a free port, which uclient() reads back through LocalPort().
    // AllowLocalPeers is set because the echo peer is on 127.0.0.1.
    auto s = Start("127.0.0.1:0", "127.0.0.1", "tovi", kSecret, kMinPort, kMaxPort,
                   {.AllowLocalPeers = true});
    ASSERT_TRUE(s.ok()) << s.err();
    server_ = std::move(*s);
    auto peer = testing::StartTurnutilsPeer();
    ASSERT_TRUE(peer.proc) << "turnutils_peer did not start";
    peer_ = std::move(peer.proc);
    peerPort_ = peer.port;
  }
  // The sink captures this fixture and must go before its members do. They are destroyed in
  // reverse order, log_ and mu_ ahead of server_, so a line logged while the relay shuts down
  // would otherwise reach a dead string.
  void TearDown() override { base::SetLogSink({}); }

  // An exit of -1 means that the client could not be spawned or gave no exit status within the
  // wait; when the spawn fails, output is empty as well.
  struct Run {
    int exit = -1;
    std::string output;
  };
  // The fixed options name the relay's port, the credentials and the echo peer's address and port;
  // flags then choose the kind of traffic.
  Run uclient(const std::string& user, const std::string& password,
              const std::vector<std::string>& flags) {
    std::vector<std::string> argv = {"turnutils_uclient",
                                     "-p",
                                     std::to_string(server_->LocalPort()),
                                     "-u",
                                     user,
                                     "-w",
                                     password,
                                     "-e",
                                     "127.0.0.1",
                                     "-r",
                                     std::to_string(peerPort_)};
    // The caller's flags go in before the relay's address, which is the final argument and has no
    // option letter.
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.push_back("127.0.0.1");
    auto p = Process::Spawn(argv);
    if (!p) return {};
    auto status = p->Wait(60s);
    return {status.value_or(-1), p->Output()};
  }

  // Ten minutes of validity outlasts the 60 s that a client run may take, so credentials do not
  // expire in the middle of a run.
  Creds fresh() { return *Credentials(kSecret, 600s); }

  // Searches everything logged since SetUp, so a text looked for must be specific to the event
  // meant.
  bool logged(std::string_view part) {
    std::lock_guard lk(mu_);
    return log_.find(part) != std::string::npos;
  }

  std::unique_ptr<Server> server_;
  std::unique_ptr<Process> peer_;
  std::uint16_t peerPort_ = 0;
  std::mutex mu_;
  std::string log_;
};

TEST_F(CoturnInterop, ChannelDataBothWaysWithRtpAndRtcpAllocations) {
  // Without -c every client also allocates an RTCP port through EVEN-PORT and a
  // reservation token; data goes over ChannelBind channels.
  auto c = fresh();
  // Three clients with 40 messages each make 120, a lower bound here because RTCP traffic adds to
  // it. Loss is judged by comparing received with sent.
  auto run = uclient(c.Username, c.Password, {"-m", "3", "-l", "500", "-n", "40", "-z", "5"});
  ASSERT_EQ(run.exit, 0) << run.output;
  auto t = testing::ParseUclientTotals(run.output);
  // Its totals count RTCP packets as well.
  EXPECT_GE(t.sent, 120) << run.output;
  EXPECT_EQ(t.received, t.sent) << run.output;
  EXPECT_EQ(t.lost, 0) << run.output;
  auto st = server_->stats();
  // The relay's own counters must cover at least what the client reports, which shows that the
  // data really went through it.
  EXPECT_GE(st.toPeer, static_cast<std::uint64_t>(t.sent));
  EXPECT_GE(st.toClient, static_cast<std::uint64_t>(t.received));
}

TEST_F(CoturnInterop, SendAndDataIndications) {
  auto c = fresh();
  auto run =
      uclient(c.Username, c.Password, {"-s", "-c", "-m", "2", "-l", "300", "-n", "40", "-z", "5"});
  ASSERT_EQ(run.exit, 0) << run.output;
  auto t = testing::ParseUclientTotals(run.output);
  // With -c there is no RTCP allocation, so the total is exactly 2 clients x 40 messages = 80.
  EXPECT_EQ(t.sent, 80) << run.output;
  EXPECT_EQ(t.received, 80) << run.output;
  EXPECT_EQ(t.lost, 0) << run.output;
}

TEST_F(CoturnInterop, ExtraPermissionAndChannelRequests) {
  // -G sends additional CreatePermission and ChannelBind requests during the run.
  auto c = fresh();
  auto run =
      uclient(c.Username, c.Password, {"-G", "-c", "-m", "2", "-l", "1000", "-n", "40", "-z", "5"});
  ASSERT_EQ(run.exit, 0) << run.output;
  auto t = testing::ParseUclientTotals(run.output);
  // Again 2 x 40 messages: the additional requests must neither lose data nor add to the count.
  EXPECT_EQ(t.sent, 80) << run.output;
  EXPECT_EQ(t.received, 80) << run.output;
}

TEST_F(CoturnInterop, RefusesBadCredentials) {
  // A minute in the past. Its password below is the correct one for that name, so the expiry is
  // the only reason to refuse it.
  const auto expiredUser =
      std::to_string(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())
                         .time_since_epoch()
                         .count() -
                     60);
  const auto valid = fresh();
  struct Case {
    const char* name;
    std::string user, password;
    const char* log;
  };
  // The client prints the same failure for all three, so the expected log text is what tells the
  // reasons apart. The wrong-password case uses a valid, unexpired name, which gets it past the
  // user name checks.
  const Case cases[] = {
      {"user name abc", "abc", "x", "имя пользователя не число: \"abc\""},
      {"expired user name", expiredUser, PasswordFor(kSecret, expiredUser),
       "срок имени пользователя истёк"},
      {"wrong password", valid.Username, "d3MkedcmkIHri5gpdtDiMT==", "неверный пароль для"},
  };
  for (const auto& c : cases) {
    auto run = uclient(c.user, c.password, {"-c", "-n", "1"});
    EXPECT_NE(run.exit, 0) << c.name << "\n" << run.output;
    EXPECT_NE(run.output.find("Cannot complete Allocation"), std::string::npos) << c.name << "\n"
                                                                                << run.output;
    EXPECT_TRUE(logged(c.log)) << c.name;
  }
  // After all the refusals the relay must count no allocation.
  EXPECT_EQ(server_->stats().allocations, 0u);
}

}  // namespace
}  // namespace tovi::relay
