// The rendezvous server with its TURN relay: the relay starts and stops with Run, and every
// relayed offer and accepted connect-response carries fresh credentials that the relay takes.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "proto/signal.h"
#include "relay/testing/turn_client.h"
#include "signal/client.h"
#include "signal/server.h"
#include "signal/testing/test_server.h"

namespace tovi::signal {
namespace {

using namespace std::chrono_literals;
using relay::testing::TurnClient;
using relay::testing::UdpSocket;
using testing::PopWithin;
using testing::TestServer;

constexpr std::uint16_t kMinPort = 31720;
constexpr std::uint16_t kMaxPort = 31739;

proto::SignalMsg next(Client& c) {
  auto m = PopWithin(c.In);
  EXPECT_TRUE(m.has_value()) << "no message within 5 s";
  return m.value_or(proto::SignalMsg{.Type = "<none>"});
}

std::unique_ptr<Client> dial(const TestServer& s) {
  auto c = Client::Dial(s.url());
  EXPECT_TRUE(c.ok()) << c.err();
  return c.ok() ? std::move(c).value() : nullptr;
}

// A UDP port that was free a moment ago, for a relay whose URL must name its port.
std::uint16_t freeUDPPort() {
  UdpSocket probe;
  return probe.addr().port;
}

bool udpPortFree(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

std::int64_t unixNow() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())
      .time_since_epoch()
      .count();
}

TURNOptions turnOptions(std::uint16_t port) {
  return {.ListenAddr = "127.0.0.1:" + std::to_string(port),
          .PublicIP = "127.0.0.1",
          .PublicURL = "turn:127.0.0.1:" + std::to_string(port),
          .Realm = "tovi",
          .Secret = "signal-secret",
          .MinPort = kMinPort,
          .MaxPort = kMaxPort,
          .TTL = 120s};
}

// The relay entry of `list`, checked for shape: the STUN entry first, then the relay's URL with
// a user name that expires `ttl` from now and a 28-character password.
proto::ICEServer relayEntry(const std::vector<proto::ICEServer>& list, const std::string& url,
                            std::int64_t ttl) {
  EXPECT_EQ(list.size(), 2u);
  if (list.size() != 2) return {};
  EXPECT_EQ(list[0].URLs, std::vector<std::string>{"stun:127.0.0.1:3478"});
  EXPECT_TRUE(list[0].Username.empty() && list[0].Credential.empty());
  const auto& e = list[1];
  EXPECT_EQ(e.URLs, std::vector<std::string>{url});
  auto expires = std::stoll(e.Username);
  EXPECT_GE(expires, unixNow() + ttl - 2);
  EXPECT_LE(expires, unixNow() + ttl);
  EXPECT_EQ(e.Credential.size(), 28u);
  return e;
}

TEST(TURN, HandsOutFreshCredentialsThatTheRelayAccepts) {
  std::vector<std::string> lines;
  std::mutex mu;
  base::SetLogSink([&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  const auto port = freeUDPPort();
  const auto opts = turnOptions(port);
  TestServer s({.TURN = opts});
  {
    std::lock_guard lk(mu);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "[signal] TURN-relay включён: turn:127.0.0.1:" + std::to_string(port) +
                            " (relay-ip 127.0.0.1, порты 31720-31739)");
  }
  base::SetLogSink({});

  auto host = dial(s);
  ASSERT_TRUE(host->Send({.Type = "register", .Name = "mac"}).ok());
  auto id = next(*host).HostID;
  auto viewer = dial(s);
  ASSERT_TRUE(viewer->Send({.Type = "connect-request", .HostID = id}).ok());
  EXPECT_EQ(next(*host).Type, "connect-request");

  ASSERT_TRUE(host->Send({.Type = "connect-response", .Accepted = true}).ok());
  auto resp = next(*viewer);
  auto forViewer = relayEntry(resp.ICEServers, opts.PublicURL, 120);
  ASSERT_TRUE(viewer->Send({.Type = "offer", .SDP = "v=0"}).ok());
  auto offer = next(*host);
  auto forHost = relayEntry(offer.ICEServers, opts.PublicURL, 120);
  // Answers and candidates are relayed unchanged, without a list.
  ASSERT_TRUE(host->Send({.Type = "answer", .SDP = "v=0"}).ok());
  EXPECT_TRUE(next(*viewer).ICEServers.empty());

  // Both handed-out sets open allocations on the relay that Run started.
  for (const auto& e : {forViewer, forHost}) {
    TurnClient c(port);
    c.SetUser(e.Username, e.Credential);
    auto a = c.Allocate();
    EXPECT_TRUE(a.ok()) << "error " << a.code;
    EXPECT_GE(a.relayed.port, kMinPort);
    EXPECT_LE(a.relayed.port, kMaxPort);
  }

  // The relay stops with the server and gives its port back.
  EXPECT_TRUE(s.Stop().ok());
  EXPECT_TRUE(udpPortFree(port));
}

TEST(TURN, RelayThatCannotStartKeepsTheServerFromServing) {
  UdpSocket taken;
  struct Case {
    const char* name;
    TURNOptions turn;
    std::string want;  // the error's beginning
  };
  auto badIP = turnOptions(freeUDPPort());
  badIP.PublicIP = "turn.example.com";
  auto busy = turnOptions(taken.addr().port);
  const Case cases[] = {
      {"host name as public ip", badIP, "relay: некорректный public ip \"turn.example.com\""},
      {"listen address in use", busy, "relay: слушать " + busy.ListenAddr + ": "},
  };
  for (const auto& c : cases) {
    bool listened = false;
    auto st = signal::Run(std::stop_token{},
                          {.Addr = "127.0.0.1:0",
                           .TURN = c.turn,
                           .STUNURL = "stun:127.0.0.1:3478",
                           .OnListening = [&](const std::string&) { listened = true; }});
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_TRUE(st.err().starts_with(c.want)) << c.name << ": " << st.err();
    EXPECT_FALSE(listened) << c.name;
  }
}

TEST(TURN, DefaultCredentialLifetimeIsTenMinutes) {
  auto opts = turnOptions(freeUDPPort());
  opts.TTL = 0s;
  TestServer s({.TURN = opts});
  auto host = dial(s);
  ASSERT_TRUE(host->Send({.Type = "register"}).ok());
  auto id = next(*host).HostID;
  auto viewer = dial(s);
  ASSERT_TRUE(viewer->Send({.Type = "connect-request", .HostID = id}).ok());
  next(*host);
  ASSERT_TRUE(host->Send({.Type = "connect-response", .Accepted = true}).ok());
  relayEntry(next(*viewer).ICEServers, opts.PublicURL, 600);
}

}  // namespace
}  // namespace tovi::signal
