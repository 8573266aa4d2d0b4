#include "rtc/peer.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tovi::rtc {
namespace {

TEST(PeerTest, ToWebRTCKeepsCredentialsOnlyWithAUserName) {
  auto e = toWebRTC({{"turn:a:3478", "turn:b:3478?transport=tcp"}, "user", "secret"});
  EXPECT_EQ(e, (IceServer{{"turn:a:3478", "turn:b:3478?transport=tcp"}, "user", "secret"}));
  auto n = toWebRTC({{"stun:a:3478"}, "", "secret"});
  EXPECT_EQ(n, (IceServer{{"stun:a:3478"}, "", ""}));
}

TEST(PeerTest, PeerConfigDefaultsAndRelaySwitch) {
  unsetenv("TOVI_FORCE_RELAY");
  Config c = PeerConfig({});
  ASSERT_EQ(c.iceServers.size(), 1u);
  ASSERT_EQ(c.iceServers[0].urls.size(), 1u);
  EXPECT_EQ(c.iceServers[0].urls[0].rfind("stun:", 0), 0u);
  EXPECT_NE(c.iceServers[0].urls[0].find(":19302"), std::string::npos);
  EXPECT_TRUE(c.iceServers[0].username.empty());
  EXPECT_TRUE(c.iceServers[0].credential.empty());
  EXPECT_EQ(c.policy, TransportPolicy::kAll);

  std::vector<proto::ICEServer> two = {{{"stun:10.0.0.1"}, "", ""}, {{"turn:10.0.0.2"}, "u", "p"}};
  Config k = PeerConfig(two);
  ASSERT_EQ(k.iceServers.size(), 2u);
  EXPECT_EQ(k.iceServers[1].username, "u");

  struct Case {
    const char* value;
    TransportPolicy want;
  } cases[] = {{"1", TransportPolicy::kRelay}, {"true", TransportPolicy::kAll},
               {"yes", TransportPolicy::kAll}, {"01", TransportPolicy::kAll},
               {"1 ", TransportPolicy::kAll},  {"", TransportPolicy::kAll}};
  for (const auto& c : cases) {
    setenv("TOVI_FORCE_RELAY", c.value, 1);
    EXPECT_EQ(PeerConfig(two).policy, c.want) << '"' << c.value << '"';
  }
  unsetenv("TOVI_FORCE_RELAY");
}

TEST(PeerTest, MarshalCandidate) {
  EXPECT_EQ(MarshalCandidate(std::nullopt), (std::pair<std::string, bool>{"", false}));
  auto [text, ok] = MarshalCandidate(
      CandidateInit{"candidate:1 1 UDP 2015363327 127.0.0.1 5000 typ host", "0", 0, "abcd"});
  EXPECT_TRUE(ok);
  EXPECT_EQ(
      text,
      R"({"candidate":"candidate:1 1 UDP 2015363327 127.0.0.1 5000 typ host","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":null})");
}

class AddCandidateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config c;
    c.localAddresses = {"127.0.0.1"};
    auto a = PeerConnection::Create(c);
    auto b = PeerConnection::Create(c);
    ASSERT_TRUE(a.ok() && b.ok());
    pc = a.value();
    other = b.value();
    ASSERT_TRUE(other->CreateDataChannel("x").ok());
    auto offer = other->CreateOffer();
    ASSERT_TRUE(offer.ok());
    ASSERT_TRUE(pc->SetRemoteDescription(*offer).ok());
  }
  void TearDown() override {
    pc->Close();
    other->Close();
  }
  std::shared_ptr<PeerConnection> pc, other;
};

TEST_F(AddCandidateTest, EmptyJunkAndGoodTexts) {
  EXPECT_TRUE(AddCandidate(*pc, "").ok());
  EXPECT_FALSE(AddCandidate(*pc, "not json").ok());
  EXPECT_FALSE(AddCandidate(*pc, "[1,2]").ok());
  EXPECT_FALSE(AddCandidate(*pc, R"({"candidate":5})").ok());
  EXPECT_FALSE(
      AddCandidate(*pc, R"({"candidate":"candidate:garbage","sdpMid":"0","sdpMLineIndex":0})")
          .ok());
  EXPECT_FALSE(
      AddCandidate(*pc, R"({"candidate":"candidate:1 1 UDP 1 127.0.0.1 9 typ host","sdpMid":"zz"})")
          .ok());
  EXPECT_TRUE(
      AddCandidate(
          *pc,
          R"({"candidate":"candidate:1 1 UDP 2015363327 127.0.0.1 5000 typ host","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":null})")
          .ok());
  // Chromium's mDNS host names cannot be resolved here; they are skipped, not errors.
  EXPECT_TRUE(
      AddCandidate(
          *pc,
          R"({"candidate":"candidate:9 1 udp 2113937151 0b1f4a52-aaaa.local 5000 typ host generation 0","sdpMid":"0","sdpMLineIndex":0})")
          .ok());
  std::string huge = R"({"candidate":")" + std::string(5000, 'a') + R"("})";
  EXPECT_FALSE(AddCandidate(*pc, huge).ok());
}

TEST(PeerTest, CandidateBeforeRemoteDescriptionIsAnError) {
  Config c;
  c.localAddresses = {"127.0.0.1"};
  auto pc = PeerConnection::Create(c);
  ASSERT_TRUE(pc.ok());
  EXPECT_FALSE(
      AddCandidate(
          **pc,
          R"({"candidate":"candidate:1 1 UDP 2015363327 127.0.0.1 5000 typ host","sdpMid":"0","sdpMLineIndex":0})")
          .ok());
  EXPECT_EQ(SelectedPairRelayed(**pc).known, false);
  (*pc)->Close();
}

TEST(PeerTest, CreateRefusesBadServerUrls) {
  for (const char* url : {"http://x", "stun:", "turn:host:notaport", "turn:[::1", "stun:h:0"}) {
    Config c;
    c.iceServers = {IceServer{{url}, "u", "p"}};
    EXPECT_FALSE(PeerConnection::Create(c).ok()) << url;
  }
}

}  // namespace
}  // namespace tovi::rtc
