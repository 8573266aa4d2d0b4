// Two peers forced onto the relay (TOVI_FORCE_RELAY=1) meet through the rendezvous server,
// which runs our relay and hands each side its credentials, and exchange data through it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <mutex>
#include <string>

#include "proto/signal.h"
#include "relay/testing/turn_client.h"
#include "rtc/peer.h"
#include "rtc/peer_connection.h"
#include "rtc/testing/rtc_testing.h"
#include "signal/client.h"
#include "signal/server.h"
#include "signal/testing/test_server.h"

namespace tovi::relay {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kMinPort = 31740;
constexpr std::uint16_t kMaxPort = 31779;

proto::SignalMsg next(signal::Client& c) {
  auto m = signal::testing::PopWithin(c.In, 10s);
  EXPECT_TRUE(m.has_value()) << "no message within 10 s";
  return m.value_or(proto::SignalMsg{.Type = "<none>"});
}

// A peer connection as a session builds one from a signalling message's ICE servers, on
// loopback only.
std::shared_ptr<rtc::PeerConnection> newPeer(const std::vector<proto::ICEServer>& servers) {
  rtc::Config c = rtc::testing::LoopbackConfig();
  rtc::Config session = rtc::PeerConfig(servers);
  EXPECT_EQ(session.policy, rtc::TransportPolicy::kRelay) << "TOVI_FORCE_RELAY=1 means relay only";
  c.iceServers = session.iceServers;
  c.policy = session.policy;
  auto pc = rtc::PeerConnection::Create(c);
  EXPECT_TRUE(pc.ok()) << pc.err();
  return pc.ok() ? pc.value() : nullptr;
}

TEST(RelayedSession, ForcedRelayPeersTalkThroughOurRelay) {
  ::setenv("TOVI_FORCE_RELAY", "1", 1);
  std::uint16_t turnPort;
  {
    testing::UdpSocket probe;
    turnPort = probe.addr().port;
  }
  signal::TURNOptions turn{.ListenAddr = "127.0.0.1:" + std::to_string(turnPort),
                           .PublicIP = "127.0.0.1",
                           .PublicURL = "turn:127.0.0.1:" + std::to_string(turnPort),
                           .Realm = "tovi",
                           .Secret = "session-secret",
                           .MinPort = kMinPort,
                           .MaxPort = kMaxPort};
  // Default, safe limits: both peers' remote candidates are allocations on the relay's public
  // address and ports, which stay reachable while loopback as such is refused.
  signal::testing::TestServer server({.TURN = turn});

  auto host = signal::Client::Dial(server.url());
  auto viewer = signal::Client::Dial(server.url());
  ASSERT_TRUE(host.ok() && viewer.ok());
  ASSERT_TRUE((*host)->Send({.Type = "register", .Name = "mac"}).ok());
  auto id = next(**host).HostID;
  ASSERT_TRUE((*viewer)->Send({.Type = "connect-request", .HostID = id}).ok());
  ASSERT_EQ(next(**host).Type, "connect-request");
  ASSERT_TRUE((*host)->Send({.Type = "connect-response", .Accepted = true}).ok());
  auto accepted = next(**viewer);
  ASSERT_EQ(accepted.ICEServers.size(), 2u);

  // The viewer offers with the list of the accepted response; the host answers with the
  // fresh list the server put on the offer. Candidates go straight across.
  auto v = newPeer(accepted.ICEServers);
  ASSERT_TRUE(v);
  auto ch = v->CreateDataChannel("control");
  ASSERT_TRUE(ch.ok());
  rtc::testing::Inbox atViewer;
  atViewer.Attach(**ch);
  auto offer = v->CreateOffer();
  ASSERT_TRUE(offer.ok()) << offer.err();
  ASSERT_TRUE((*viewer)->Send({.Type = "offer", .SDP = offer->sdp}).ok());
  auto relayedOffer = next(**host);
  ASSERT_EQ(relayedOffer.Type, "offer");
  ASSERT_EQ(relayedOffer.ICEServers.size(), 2u);
  auto h = newPeer(relayedOffer.ICEServers);
  ASSERT_TRUE(h);
  std::mutex mu;
  std::shared_ptr<rtc::DataChannel> hostCh;
  rtc::testing::Inbox atHost;
  h->OnDataChannel([&](std::shared_ptr<rtc::DataChannel> c) {
    atHost.Attach(*c);
    std::lock_guard lk(mu);
    hostCh = c;
  });
  rtc::testing::CandidateWire wire(v, h);
  ASSERT_TRUE(v->SetLocalDescription(*offer).ok());
  ASSERT_TRUE(h->SetRemoteDescription({rtc::SdpType::kOffer, relayedOffer.SDP}).ok());
  auto answer = h->CreateAnswer();
  ASSERT_TRUE(answer.ok()) << answer.err();
  ASSERT_TRUE(h->SetLocalDescription(*answer).ok());
  ASSERT_TRUE((*host)->Send({.Type = "answer", .SDP = answer->sdp}).ok());
  auto relayedAnswer = next(**viewer);
  ASSERT_EQ(relayedAnswer.Type, "answer");
  ASSERT_TRUE(v->SetRemoteDescription({rtc::SdpType::kAnswer, relayedAnswer.SDP}).ok());
  wire.Ready();

  ASSERT_TRUE(rtc::testing::WaitFor(
      [&] {
        std::lock_guard lk(mu);
        return (*ch)->isOpen() && hostCh && hostCh->isOpen();
      },
      20s))
      << "the channel did not open through the relay";

  const base::Bytes ping(3000, 0x5A), pong(5000, 0xA5);
  ASSERT_TRUE((*ch)->Send(ping).ok());
  ASSERT_TRUE(atHost.WaitCount(1));
  EXPECT_EQ(atHost.Take()[0], ping);
  {
    std::lock_guard lk(mu);
    ASSERT_TRUE(hostCh->Send(pong).ok());
  }
  ASSERT_TRUE(atViewer.WaitCount(1));
  EXPECT_EQ(atViewer.Take()[0], pong);

  for (auto* pc : {v.get(), h.get()}) {
    auto r = rtc::SelectedPairRelayed(*pc);
    EXPECT_TRUE(r.known);
    EXPECT_TRUE(r.relayed);
    auto pair = pc->SelectedPair();
    ASSERT_TRUE(pair);
    // Our end is an allocation on this relay: its announced address and one of its ports.
    EXPECT_EQ(pair->local.type, "relay");
    EXPECT_EQ(pair->local.address, "127.0.0.1");
    EXPECT_GE(pair->local.port, kMinPort);
    EXPECT_LE(pair->local.port, kMaxPort);
  }
  v->Close();
  h->Close();
  ::unsetenv("TOVI_FORCE_RELAY");
}

}  // namespace
}  // namespace tovi::relay
