// Two real peer connections over 127.0.0.1 in one process: the viewer's side creates the
// session's five channels and offers, the host's side answers and takes them as they come.
#include "rtc/peer_connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <numeric>
#include <thread>

#include "rtc/peer.h"
#include "rtc/testing/rtc_testing.h"
#include "rtc/testing/turn_server.h"

namespace tovi::rtc {
namespace {

using namespace std::chrono_literals;
using testing::CandidateWire;
using testing::Inbox;
using testing::LoopbackConfig;
using testing::StateLog;
using testing::WaitFor;

const std::vector<std::string> kLabels = {"video", "input", "control", "clip", "file"};

base::Bytes pattern(std::size_t n, std::uint32_t seed) {
  base::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i)
    b[i] = static_cast<std::uint8_t>((i * 131 + seed) >> 3);
  return b;
}

// A connected pair: `viewer` offered with the five channels, `host` answered and holds the
// channels it was given, by label.
struct Session {
  std::shared_ptr<PeerConnection> viewer, host;
  std::map<std::string, std::shared_ptr<DataChannel>> viewerCh;
  std::mutex mu;
  std::map<std::string, std::shared_ptr<DataChannel>> hostCh;
  std::map<std::string, Inbox> atHost, atViewer;
  StateLog viewerStates, hostStates;
  std::unique_ptr<CandidateWire> wire;

  explicit Session(Config vc = LoopbackConfig(), Config hc = LoopbackConfig()) {
    auto v = PeerConnection::Create(vc);
    auto h = PeerConnection::Create(hc);
    EXPECT_TRUE(v.ok()) << v.err();
    EXPECT_TRUE(h.ok()) << h.err();
    viewer = v.value();
    host = h.value();
    viewerStates.Attach(*viewer);
    hostStates.Attach(*host);
    for (const auto& l : kLabels) {
      auto ch = viewer->CreateDataChannel(l);
      EXPECT_TRUE(ch.ok());
      viewerCh[l] = ch.value();
      atViewer[l].Attach(*ch.value());
    }
    host->OnDataChannel([this](std::shared_ptr<DataChannel> ch) {
      atHost[ch->label()].Attach(*ch);
      std::lock_guard lk(mu);
      hostCh[ch->label()] = ch;
    });
    wire = std::make_unique<CandidateWire>(viewer, host);
  }

  ~Session() {
    if (viewer) viewer->Close();
    if (host) host->Close();
  }

  bool Connect() {
    testing::Negotiate(*viewer, *host);
    wire->Ready();
    return WaitFor([&] {
      std::lock_guard lk(mu);
      if (hostCh.size() != kLabels.size()) return false;
      for (auto& [l, ch] : viewerCh)
        if (!ch->isOpen()) return false;
      for (auto& [l, ch] : hostCh)
        if (!ch->isOpen()) return false;
      return true;
    });
  }

  std::shared_ptr<DataChannel> At(const std::string& label) {
    std::lock_guard lk(mu);
    return hostCh[label];
  }

  void Restart(bool byViewer) {
    wire->Hold();
    if (byViewer)
      testing::Negotiate(*viewer, *host, true);
    else
      testing::Negotiate(*host, *viewer, true);
    wire->Ready();
  }
};

TEST(PeerConnectionTest, FiveChannelsOpenBothWaysAndCarryMessages) {
  Session s;
  ASSERT_TRUE(s.Connect());
  EXPECT_EQ(s.viewer->state(), PeerState::kConnected);
  EXPECT_EQ(s.host->state(), PeerState::kConnected);
  for (const auto& l : kLabels) {
    ASSERT_TRUE(s.viewerCh[l]->Send("to host " + l).ok());
    ASSERT_TRUE(s.At(l)->Send("to viewer " + l).ok());
  }
  for (const auto& l : kLabels) {
    ASSERT_TRUE(s.atHost[l].WaitCount(1));
    ASSERT_TRUE(s.atViewer[l].WaitCount(1));
    auto h = s.atHost[l].Take();
    auto v = s.atViewer[l].Take();
    EXPECT_EQ(std::string(h[0].begin(), h[0].end()), "to host " + l);
    EXPECT_EQ(std::string(v[0].begin(), v[0].end()), "to viewer " + l);
  }
  // The viewer's channels sit on one DTLS role's parity, the same ids on both sides.
  for (const auto& l : kLabels)
    EXPECT_EQ(s.viewerCh[l]->id(), s.At(l)->id()) << l;
  auto pair = s.viewer->SelectedPair();
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->local.type, "host");
  EXPECT_EQ(pair->local.address, "127.0.0.1");
}

TEST(PeerConnectionTest, TenThousandMessagesArriveInOrder) {
  Session s;
  ASSERT_TRUE(s.Connect());
  constexpr std::uint32_t kCount = 10000;
  auto input = s.viewerCh["input"];
  for (std::uint32_t i = 0; i < kCount; ++i) {
    base::Bytes m(4 + i % 200);
    for (int k = 0; k < 4; ++k)
      m[k] = static_cast<std::uint8_t>(i >> (8 * k));
    ASSERT_TRUE(input->Send(m).ok());
  }
  ASSERT_TRUE(s.atHost["input"].WaitCount(kCount, 30s));
  auto got = s.atHost["input"].Take();
  ASSERT_EQ(got.size(), kCount);
  for (std::uint32_t i = 0; i < kCount; ++i) {
    ASSERT_EQ(got[i].size(), 4 + i % 200) << i;
    std::uint32_t n =
        got[i][0] | got[i][1] << 8 | got[i][2] << 16 | static_cast<std::uint32_t>(got[i][3]) << 24;
    ASSERT_EQ(n, i);
  }
}

TEST(PeerConnectionTest, MessageSizesUpToTheLimit) {
  Session s;
  ASSERT_TRUE(s.Connect());
  auto file = s.At("file");
  const std::size_t sizes[] = {0, 1, 64 * 1024, 256 * 1024};
  for (std::size_t i = 0; i < std::size(sizes); ++i)
    ASSERT_TRUE(file->Send(pattern(sizes[i], i)).ok());
  ASSERT_TRUE(s.atViewer["file"].WaitCount(std::size(sizes)));
  auto got = s.atViewer["file"].Take();
  for (std::size_t i = 0; i < std::size(sizes); ++i)
    EXPECT_EQ(got[i], pattern(sizes[i], i)) << sizes[i];
  // Above the peer's limit is refused at once and nothing is queued.
  EXPECT_EQ(file->maxMessageSize(), kMaxMessageSize);
  EXPECT_FALSE(file->Send(base::Bytes(kMaxMessageSize + 1)).ok());
  EXPECT_EQ(file->bufferedAmount(), 0u);
  // The offerer's own channels learn the limit from the answer too.
  EXPECT_EQ(s.viewerCh["file"]->maxMessageSize(), kMaxMessageSize);
  ASSERT_TRUE(s.viewerCh["file"]->Send(pattern(kMaxMessageSize, 9)).ok());
  ASSERT_TRUE(s.atHost["file"].WaitCount(1));
  EXPECT_EQ(s.atHost["file"].Take()[0], pattern(kMaxMessageSize, 9));
}

// A message larger than SCTP's send buffer goes out whole, and the small messages of
// another channel keep passing while it does.
TEST(PeerConnectionTest, LargeMessagesBesideSmallOnes) {
  Session s;
  ASSERT_TRUE(s.Connect());
  const std::size_t sizes[] = {kMaxMessageSize, 5 * 1024 * 1024 + 1, 1024 * 1024 + 7};
  auto clip = s.viewerCh["clip"];
  auto control = s.viewerCh["control"];
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    ASSERT_TRUE(clip->Send(pattern(sizes[i], 100 + i)).ok());
    ASSERT_TRUE(control->Send("ping " + std::to_string(i)).ok());
  }
  ASSERT_TRUE(s.atHost["control"].WaitCount(std::size(sizes), 30s));
  ASSERT_TRUE(s.atHost["clip"].WaitCount(std::size(sizes), 30s));
  auto got = s.atHost["clip"].Take();
  for (std::size_t i = 0; i < std::size(sizes); ++i)
    EXPECT_TRUE(got[i] == pattern(sizes[i], 100 + i)) << sizes[i];
  EXPECT_TRUE(WaitFor([&] { return clip->bufferedAmount() == 0; }));
  // The send buffer is back to its usual size: a burst of small messages still flows.
  for (int i = 0; i < 2000; ++i)
    ASSERT_TRUE(control->Send(pattern(1000, i)).ok());
  EXPECT_TRUE(s.atHost["control"].WaitCount(std::size(sizes) + 2000, 30s));
  EXPECT_TRUE(WaitFor([&] { return control->bufferedAmount() == 0; }));
}

// A peer that accepts less (Chromium: 256 KiB) gets nothing larger: the send is refused
// whole, the channel stays usable, and the other direction keeps our own limit.
TEST(PeerConnectionTest, PeerWithASmallerLimit) {
  Config small = LoopbackConfig();
  small.maxMessageSize = 256 * 1024;
  Session s(small, LoopbackConfig());
  ASSERT_TRUE(s.Connect());
  auto toViewer = s.At("clip");
  EXPECT_EQ(toViewer->maxMessageSize(), 256u * 1024);
  auto st = toViewer->Send(pattern(256 * 1024 + 1, 1));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.err(), "rtc: message of 262145 bytes above the peer's limit of 262144");
  EXPECT_EQ(toViewer->bufferedAmount(), 0u);
  ASSERT_TRUE(toViewer->Send(pattern(256 * 1024, 2)).ok());
  ASSERT_TRUE(s.atViewer["clip"].WaitCount(1));
  EXPECT_TRUE(s.atViewer["clip"].Take()[0] == pattern(256 * 1024, 2));
  EXPECT_EQ(s.viewerCh["clip"]->maxMessageSize(), kMaxMessageSize);
  ASSERT_TRUE(s.viewerCh["clip"]->Send(pattern(3 * 1024 * 1024, 3)).ok());
  ASSERT_TRUE(s.atHost["clip"].WaitCount(1, 20s));
  EXPECT_TRUE(s.atHost["clip"].Take()[0] == pattern(3 * 1024 * 1024, 3));
  for (std::size_t bad : {std::size_t{0}, kMaxMessageSize + 1}) {
    Config c = LoopbackConfig();
    c.maxMessageSize = bad;
    EXPECT_FALSE(PeerConnection::Create(c).ok()) << bad;
  }
}

TEST(PeerConnectionTest, BufferedAmountRisesUnderLoadAndDrains) {
  Session s;
  ASSERT_TRUE(s.Connect());
  auto video = s.At("video");
  std::atomic<int> lows{0};
  video->OnBufferedAmountLow(64 * 1024, [&] { ++lows; });
  const base::Bytes tile = pattern(60 * 1024, 7);
  constexpr int kTiles = 200;  // 12 MB, far above what SCTP takes in at once
  for (int i = 0; i < kTiles; ++i)
    ASSERT_TRUE(video->Send(tile).ok());
  EXPECT_GT(video->bufferedAmount(), 4u * 1024 * 1024);
  ASSERT_TRUE(s.atViewer["video"].WaitCount(kTiles, 30s));
  EXPECT_TRUE(WaitFor([&] { return video->bufferedAmount() == 0; }));
  EXPECT_TRUE(WaitFor([&] { return lows.load() >= 1; }));
  auto got = s.atViewer["video"].Take();
  EXPECT_EQ(got.back(), tile);
}

TEST(PeerConnectionTest, ChannelCloseIsSeenByThePeer) {
  Session s;
  ASSERT_TRUE(s.Connect());
  std::atomic<bool> hostSaw{false}, viewerSaw{false};
  s.At("clip")->OnClose([&] { hostSaw = true; });
  s.viewerCh["clip"]->OnClose([&] { viewerSaw = true; });
  ASSERT_TRUE(s.viewerCh["clip"]->Send("last words").ok());
  s.viewerCh["clip"]->Close();
  EXPECT_TRUE(WaitFor([&] { return hostSaw && viewerSaw; }));
  EXPECT_TRUE(s.atHost["clip"].WaitCount(1));
  EXPECT_FALSE(s.At("clip")->Send("x").ok());
  // The other channels are untouched.
  ASSERT_TRUE(s.viewerCh["control"]->Send("still here").ok());
  EXPECT_TRUE(s.atHost["control"].WaitCount(1));
}

TEST(PeerConnectionTest, ConnectionCloseIsSeenByThePeer) {
  Session s;
  ASSERT_TRUE(s.Connect());
  std::atomic<int> closes{0};
  s.At("control")->OnClose([&] { ++closes; });
  s.viewer->Close();
  EXPECT_TRUE(s.hostStates.WaitFor(PeerState::kClosed));
  EXPECT_EQ(closes.load(), 1);
  EXPECT_EQ(s.viewer->state(), PeerState::kClosed);
  EXPECT_FALSE(s.viewerCh["control"]->Send("x").ok());
  EXPECT_FALSE(s.viewer->CreateOffer().ok());
}

// What one side sends right before it closes reaches the other side's OnMessage, in order,
// before that channel's OnClose and the connection's kClosed: a "bye" and then the close,
// a burst still in SCTP's buffer, and more than fits into it.
enum class CloseBy { kConnection, kChannel, kConnectionInHandler };
struct CloseCase {
  const char* name;
  std::size_t count;
  std::size_t size;
  CloseBy by;
};

void PrintTo(const CloseCase& c, std::ostream* os) {
  *os << c.name;
}

class CloseDeliveryTest : public ::testing::TestWithParam<CloseCase> {};

TEST_P(CloseDeliveryTest, MessagesSentBeforeCloseArriveBeforeOnClose) {
  const CloseCase& c = GetParam();
  testing::LogCounter lingeredOut(testing::kLingerTimeoutLog);
  // A bound far above any acknowledgement's delay, even on a machine busy with builds: the
  // test is about the order of delivery, and the close must not need the bound at all.
  Config vc = LoopbackConfig();
  vc.closeLinger = 15s;
  Session s(vc);
  ASSERT_TRUE(s.Connect());
  Inbox& inbox = s.atHost["control"];
  std::atomic<int> atChannelClose{-1}, atClosed{-1};
  s.At("control")->OnClose([&] { atChannelClose = static_cast<int>(inbox.size()); });
  s.host->OnStateChange([&](PeerState st) {
    if (st == PeerState::kClosed) atClosed = static_cast<int>(inbox.size());
  });
  auto control = s.viewerCh["control"];
  auto sendAll = [&] {
    for (std::size_t i = 0; i < c.count; ++i)
      ASSERT_TRUE(control->Send(pattern(c.size, static_cast<std::uint32_t>(i))).ok());
  };
  switch (c.by) {
    case CloseBy::kConnection:
      sendAll();
      s.viewer->Close();
      break;
    case CloseBy::kChannel:
      sendAll();
      control->Close();
      break;
    case CloseBy::kConnectionInHandler: {
      // As the host does on the viewer's "bye": send, then close, on the network thread.
      auto viewer = s.viewer;
      s.viewerCh["input"]->OnMessage([&, viewer](base::Bytes) {
        sendAll();
        viewer->Close();
      });
      ASSERT_TRUE(s.At("input")->Send("go").ok());
      break;
    }
  }
  ASSERT_TRUE(WaitFor([&] { return atChannelClose.load() >= 0; }, 20s));
  EXPECT_EQ(atChannelClose.load(), static_cast<int>(c.count));
  if (c.by != CloseBy::kChannel) {
    ASSERT_TRUE(WaitFor([&] { return atClosed.load() >= 0; }));
    EXPECT_EQ(atClosed.load(), static_cast<int>(c.count));
    EXPECT_TRUE(WaitFor([] { return testing::LiveAssociations() == 0; }));
    // The peer acknowledged everything: the close did not wait out its bound.
    EXPECT_EQ(lingeredOut.count(), 0);
  }
  auto got = inbox.Take();
  ASSERT_EQ(got.size(), c.count);
  for (std::size_t i = 0; i < c.count; ++i)
    ASSERT_EQ(got[i], pattern(c.size, static_cast<std::uint32_t>(i))) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CloseDeliveryTest,
    ::testing::Values(CloseCase{"Bye", 1, 3, CloseBy::kConnection},
                      CloseCase{"ByeInHandler", 1, 3, CloseBy::kConnectionInHandler},
                      CloseCase{"Burst", 300, 1000, CloseBy::kConnection},
                      CloseCase{"BurstInHandler", 300, 1000, CloseBy::kConnectionInHandler},
                      CloseCase{"MoreThanSctpBuffers", 24, 64 * 1024, CloseBy::kConnection},
                      CloseCase{"ChannelBurst", 300, 1000, CloseBy::kChannel}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PeerConnectionTest, CloseGivesUpOnAPeerThatAcknowledgesNothing) {
  testing::LogCounter lingeredOut(testing::kLingerTimeoutLog);
  Config vc = LoopbackConfig();
  vc.closeLinger = 500ms;
  Session s(vc);
  ASSERT_TRUE(s.Connect());
  // The viewer hears nothing more from the host: no acknowledgement can reach it.
  testing::SetReceiving(*s.viewer, false);
  ASSERT_TRUE(s.viewerCh["control"]->Send("bye").ok());
  s.viewer->Close();
  // Close returned without waiting for the peer; the linger ends on its own, with an abort
  // that the host learns of from close_notify.
  EXPECT_EQ(lingeredOut.count(), 0);
  EXPECT_EQ(s.viewer->state(), PeerState::kClosed);
  EXPECT_TRUE(s.hostStates.WaitFor(PeerState::kClosed));
  EXPECT_EQ(lingeredOut.count(), 1);
  EXPECT_TRUE(s.atHost["control"].WaitCount(1));
  EXPECT_TRUE(WaitFor([] { return testing::LiveAssociations() == 0; }));
}

class RestartTest : public ::testing::TestWithParam<bool> {};

TEST_P(RestartTest, IceRestartKeepsChannelsAndTraffic) {
  const bool byViewer = GetParam();
  Session s;
  ASSERT_TRUE(s.Connect());
  auto before = s.viewer->LocalDescription()->sdp;
  // Traffic flows through the restart, both ways.
  std::atomic<bool> stop{false};
  std::atomic<std::uint32_t> sent{0};
  std::thread pump([&] {
    auto ch = s.viewerCh["video"];
    while (!stop) {
      if (ch->bufferedAmount() < 256 * 1024 && ch->Send(pattern(1000, sent)).ok()) ++sent;
      std::this_thread::sleep_for(200us);
    }
  });
  std::this_thread::sleep_for(50ms);
  s.Restart(byViewer);
  PeerConnection& restarter = byViewer ? *s.viewer : *s.host;
  auto ufragOf = [](const std::string& sdp) { return sdp.substr(sdp.find("a=ice-ufrag:"), 20); };
  if (byViewer) {
    EXPECT_NE(ufragOf(before), ufragOf(restarter.LocalDescription()->sdp));
  }
  std::this_thread::sleep_for(300ms);
  stop = true;
  pump.join();
  ASSERT_TRUE(s.atHost["video"].WaitCount(sent, 20s)) << s.atHost["video"].size() << " of " << sent;
  auto got = s.atHost["video"].Take();
  for (std::uint32_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(got[i], pattern(1000, i)) << i;
  // Every channel still works in both directions after the new pair is in use.
  for (const auto& l : kLabels) {
    if (l == "video") continue;
    ASSERT_TRUE(s.viewerCh[l]->Send("after " + l).ok());
    ASSERT_TRUE(s.At(l)->Send("back " + l).ok());
    EXPECT_TRUE(s.atHost[l].WaitCount(1)) << l;
    EXPECT_TRUE(s.atViewer[l].WaitCount(1)) << l;
  }
  for (auto st : s.viewerStates.states())
    EXPECT_NE(st, PeerState::kFailed);
  EXPECT_EQ(s.viewer->state(), PeerState::kConnected);
  EXPECT_EQ(s.host->state(), PeerState::kConnected);
}

INSTANTIATE_TEST_SUITE_P(BothSides, RestartTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "ByViewer" : "ByHost"; });

TEST(PeerConnectionTest, SilenceGivesDisconnectedThenFailedAndRecovers) {
  Session s;
  ASSERT_TRUE(s.Connect());
  testing::SetReceiving(*s.host, false);
  EXPECT_TRUE(s.hostStates.WaitFor(PeerState::kDisconnected, 5s));
  EXPECT_TRUE(s.hostStates.WaitFor(PeerState::kFailed, 5s));
  testing::SetReceiving(*s.host, true);
  EXPECT_TRUE(s.hostStates.WaitFor(PeerState::kConnected, 5s));
  ASSERT_TRUE(s.viewerCh["control"]->Send("ping").ok());
  EXPECT_TRUE(s.atHost["control"].WaitCount(1));
}

TEST(PeerConnectionTest, ManyConnectionsInOneProcessCleanUp) {
  for (int round = 0; round < 3; ++round) {
    std::vector<std::unique_ptr<Session>> sessions;
    for (int i = 0; i < 4; ++i)
      sessions.push_back(std::make_unique<Session>());
    for (auto& s : sessions)
      ASSERT_TRUE(s->Connect());
    for (auto& s : sessions) {
      ASSERT_TRUE(s->viewerCh["input"]->Send("hi").ok());
      EXPECT_TRUE(s->atHost["input"].WaitCount(1));
    }
  }
  EXPECT_TRUE(WaitFor([] { return testing::LiveAssociations() == 0; }));
}

TEST(PeerConnectionTest, WrongFingerprintIsRefused) {
  auto v = PeerConnection::Create(LoopbackConfig());
  auto h = PeerConnection::Create(LoopbackConfig());
  ASSERT_TRUE(v.ok() && h.ok());
  auto viewer = v.value(), host = h.value();
  StateLog vs, hs;
  vs.Attach(*viewer);
  hs.Attach(*host);
  ASSERT_TRUE(viewer->CreateDataChannel("control").ok());
  CandidateWire wire(viewer, host);
  auto offer = viewer->CreateOffer();
  ASSERT_TRUE(offer.ok());
  ASSERT_TRUE(viewer->SetLocalDescription(*offer).ok());
  // A man in the middle would have to present another certificate than the one announced.
  std::string sdp = offer->sdp;
  auto at = sdp.find("a=fingerprint:sha-256 ") + 22;
  sdp[at] = sdp[at] == 'A' ? 'B' : 'A';
  ASSERT_TRUE(host->SetRemoteDescription({SdpType::kOffer, sdp}).ok());
  auto answer = host->CreateAnswer();
  ASSERT_TRUE(answer.ok());
  ASSERT_TRUE(host->SetLocalDescription(*answer).ok());
  ASSERT_TRUE(viewer->SetRemoteDescription(*answer).ok());
  wire.Ready();
  EXPECT_TRUE(hs.WaitFor(PeerState::kFailed, 10s));
  EXPECT_NE(viewer->state(), PeerState::kConnected);
  viewer->Close();
  host->Close();
}

TEST(PeerConnectionTest, MalformedDescriptionsAreErrors) {
  auto pc = PeerConnection::Create(LoopbackConfig());
  ASSERT_TRUE(pc.ok());
  EXPECT_FALSE((*pc)->SetRemoteDescription({SdpType::kOffer, "garbage"}).ok());
  EXPECT_FALSE((*pc)->SetRemoteDescription({SdpType::kAnswer, "v=0\r\n"}).ok());
  EXPECT_FALSE((*pc)->CreateAnswer().ok());
  EXPECT_FALSE((*pc)->SetLocalDescription({SdpType::kOffer, "v=0\r\n"}).ok());
  (*pc)->Close();
}

TEST(PeerConnectionTest, HostPairIsNotRelayed) {
  Session s;
  ASSERT_TRUE(s.Connect());
  auto r = SelectedPairRelayed(*s.viewer);
  EXPECT_TRUE(r.known);
  EXPECT_FALSE(r.relayed);
}

TEST(PeerConnectionTest, RelayOnlyThroughTurn) {
  std::string why;
  auto turn = testing::TurnServer::Start(&why);
  if (!turn) GTEST_SKIP() << "SKIPPED LOUDLY: no TURN server for the relay test: " << why;
  // What the signalling server hands out, through the same conversion as a session.
  std::vector<proto::ICEServer> servers = {{{turn->url()}, turn->username(), turn->password()}};
  Config c = LoopbackConfig();
  c.iceServers = PeerConfig(servers).iceServers;
  c.policy = TransportPolicy::kRelay;
  Session s(c, c);
  ASSERT_TRUE(s.Connect());
  for (auto* pc : {s.viewer.get(), s.host.get()}) {
    auto r = SelectedPairRelayed(*pc);
    EXPECT_TRUE(r.known);
    EXPECT_TRUE(r.relayed);
    // Relay-only: our own end is a relay candidate, never a host one.
    EXPECT_EQ(pc->SelectedPair()->local.type, "relay");
  }
  ASSERT_TRUE(s.viewerCh["file"]->Send(pattern(64 * 1024, 3)).ok());
  ASSERT_TRUE(s.atHost["file"].WaitCount(1));
  EXPECT_EQ(s.atHost["file"].Take()[0], pattern(64 * 1024, 3));
  EXPECT_GE(turn->allocations(), 2);
}

TEST(PeerConnectionTest, SendersOnSeveralThreadsKeepEachChannelInOrder) {
  Session s;
  ASSERT_TRUE(s.Connect());
  constexpr std::uint32_t kEach = 2000;
  const std::vector<std::string> labels = {"video", "input", "control", "clip"};
  std::vector<std::thread> senders;
  for (const auto& l : labels) {
    senders.emplace_back([&, l] {
      for (std::uint32_t i = 0; i < kEach; ++i) {
        base::Bytes m(4);
        std::memcpy(m.data(), &i, 4);
        ASSERT_TRUE(s.viewerCh[l]->Send(m).ok());
      }
    });
  }
  for (auto& t : senders)
    t.join();
  for (const auto& l : labels) {
    ASSERT_TRUE(s.atHost[l].WaitCount(kEach, 20s)) << l;
    auto got = s.atHost[l].Take();
    for (std::uint32_t i = 0; i < kEach; ++i) {
      std::uint32_t n;
      std::memcpy(&n, got[i].data(), 4);
      ASSERT_EQ(n, i) << l;
    }
  }
}

TEST(PeerConnectionTest, HandlersMayCloseTheConnection) {
  Session s;
  ASSERT_TRUE(s.Connect());
  // As the host does on "bye": the message handler ends the session on the network thread.
  std::atomic<bool> closed{false};
  auto host = s.host;
  s.At("control")->OnMessage([host](base::Bytes) { host->Close(); });
  s.host->OnStateChange([&](PeerState st) {
    if (st == PeerState::kClosed) closed = true;
  });
  ASSERT_TRUE(s.viewerCh["control"]->Send("bye").ok());
  EXPECT_TRUE(WaitFor([&] { return closed.load(); }));
  EXPECT_TRUE(s.viewerStates.WaitFor(PeerState::kClosed));
}

TEST(PeerConnectionTest, ControlMessagesPassABulkTransfer) {
  Session s;
  ASSERT_TRUE(s.Connect());
  // Count video arrivals on the host and note the count when the small message lands.
  std::atomic<int> videos{0}, videosBeforeControl{-1};
  s.At("video")->OnMessage([&](base::Bytes) { ++videos; });
  s.At("control")->OnMessage([&](base::Bytes) { videosBeforeControl = videos.load(); });
  constexpr int kTiles = 200;
  const base::Bytes tile = pattern(60 * 1024, 1);
  for (int i = 0; i < kTiles; ++i)
    ASSERT_TRUE(s.viewerCh["video"]->Send(tile).ok());
  ASSERT_TRUE(s.viewerCh["control"]->Send("pong").ok());
  ASSERT_TRUE(
      WaitFor([&] { return videos.load() == kTiles && videosBeforeControl.load() >= 0; }, 30s));
  EXPECT_LT(videosBeforeControl.load(), kTiles / 2);
}

}  // namespace
}  // namespace tovi::rtc
