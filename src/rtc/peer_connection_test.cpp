// Two real peer connections over 127.0.0.1 in one process: the viewer's side creates the
// session's five channels and offers, the host's side answers and takes them as they come.
#include "rtc/peer_connection.h"

#include <gtest/gtest.h>

#include <map>
#include <numeric>
#include <thread>

#include "rtc/testing/rtc_testing.h"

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

}  // namespace
}  // namespace tovi::rtc
