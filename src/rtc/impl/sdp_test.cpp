/*
 * Exercises ParseSdp and WriteSdp as a pair. Some tests feed the reader fixed texts and check the
 * fields it extracts or that it refuses them; the others fill a LocalSdp, write it and parse the
 * result, so a change of syntax on one side alone shows up as a failed round trip. The browser
 * offer doubles as the base text from which most of the refused inputs are made, by deleting or
 * appending one line.
 */
#include "rtc/impl/sdp.h"

#include <gtest/gtest.h>

namespace tovi::rtc::impl {
namespace {

// An offer as Chromium writes it for a data-channel-only connection.
constexpr const char* kChromeOffer =
    "v=0\r\n"
    "o=- 1441084128696966512 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "a=extmap-allow-mixed\r\n"
    "a=msid-semantic: WMS\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=candidate:3433053907 1 udp 2113937151 10.77.0.1 39716 typ host generation 0\r\n"
    "a=ice-ufrag:vVPX\r\n"
    "a=ice-pwd:J+rWccxd0JyadLS1AkLZqJHi\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "cd:03:C5:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:"
    "9B\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n";

TEST(SdpTest, ReadsABrowserOffer) {
  auto d = ParseSdp(kChromeOffer);
  ASSERT_TRUE(d.ok()) << d.err();
  EXPECT_EQ(d->dataIndex, 0);
  EXPECT_EQ(d->dataMid(), "0");
  EXPECT_EQ(d->iceUfrag, "vVPX");
  EXPECT_EQ(d->icePwd, "J+rWccxd0JyadLS1AkLZqJHi");
  ASSERT_EQ(d->fingerprints.size(), 1u);
  EXPECT_EQ(d->fingerprints[0].algorithm, "sha-256");
  // The offer spells the first pair "cd", so this also proves that the reader turns the hex into
  // upper case.
  EXPECT_EQ(d->fingerprints[0].value.substr(0, 5), "CD:03");
  EXPECT_EQ(d->setup, "actpass");
  EXPECT_EQ(d->maxMessageSize, 262144u);
  ASSERT_EQ(d->candidates.size(), 1u);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test: the stored candidate has lost its "a=".
  EXPECT_EQ(d->candidates[0].rfind("candidate:3433053907 1 udp", 0), 0u);
}

TEST(SdpTest, SessionLevelTransportLinesAndOtherSections) {
  // Bare \n line ends, transport lines ahead of the first m= line and an upper-case algorithm name
  // are all accepted. The data section comes second, hence index 1.
  std::string sdp =
      "v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\nt=0 0\n"
      "a=ice-ufrag:abcd\na=ice-pwd:0123456789012345678901\n"
      "a=fingerprint:SHA-256 AA:BB\na=setup:passive\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\na=mid:a\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\na=mid:data\n";
  auto d = ParseSdp(sdp);
  ASSERT_TRUE(d.ok()) << d.err();
  EXPECT_EQ(d->dataIndex, 1);
  EXPECT_EQ(d->dataMid(), "data");
  EXPECT_EQ(d->iceUfrag, "abcd");
  EXPECT_EQ(d->setup, "passive");
  EXPECT_EQ(d->fingerprints[0].algorithm, "sha-256");
  // Without an a=max-message-size line the field stays empty instead of receiving a default, so
  // callers can tell the two apart.
  EXPECT_FALSE(d->maxMessageSize.has_value());
}

TEST(SdpTest, RefusesUnusableDescriptions) {
  std::string ok = kChromeOffer;
  // Cuts from the first occurrence of the text through the end of that line. The text must occur
  // in the offer: erase throws when given npos as its start.
  auto without = [&](const std::string& line) {
    std::string s = ok;
    auto at = s.find(line);
    s.erase(at, s.find('\n', at) + 1 - at);
    return s;
  };
  struct Case {
    std::string name, sdp;
  } cases[] = {
      {"empty", ""},
      {"not sdp", "hello"},
      {"no data section", without("m=application")},
      {"no ufrag", without("a=ice-ufrag")},
      {"no fingerprint", without("a=fingerprint")},
      {"bad setup", ok + "a=setup:sideways\r\n"},
      {"bad sctp port", ok + "a=sctp-port:99999\r\n"},
      {"too large", ok + std::string(70000, 'x')},
      {"long line", ok + "a=x:" + std::string(5000, 'y') + "\r\n"},
      {"bad m line", "v=0\r\nm=application\r\n"},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(ParseSdp(c.sdp).ok()) << c.name;
  std::string many = "v=0\n";
  for (int i = 0; i < 3000; ++i)
    many += "a=x\n";
  EXPECT_FALSE(ParseSdp(many).ok());
}

TEST(SdpTest, WrittenOfferReadsBack) {
  LocalSdp l;
  l.sessionId = 42;
  l.iceUfrag = "uf";
  l.icePwd = "pwpwpwpwpwpwpwpwpwpwpw";
  l.fingerprint = {"sha-256", "AB:CD"};
  l.setup = "actpass";
  l.media = {MediaSection{"application", "UDP/DTLS/SCTP", "webrtc-datachannel", "0", false}};
  l.maxMessageSize = 262144;
  auto d = ParseSdp(WriteSdp(l));
  ASSERT_TRUE(d.ok()) << d.err();
  EXPECT_EQ(d->iceUfrag, "uf");
  // The defaulted comparison covers both the algorithm and the value.
  EXPECT_EQ(d->fingerprints[0], (Fingerprint{"sha-256", "AB:CD"}));
  EXPECT_EQ(d->maxMessageSize, 262144u);
}

TEST(SdpTest, AnswerRejectsSectionsOtherThanData) {
  LocalSdp l;
  l.offer = false;
  l.iceUfrag = "uf";
  l.icePwd = "pwpwpwpwpwpwpwpwpwpwpw";
  l.fingerprint = {"sha-256", "AB:CD"};
  l.setup = "active";
  l.media = {MediaSection{"audio", "UDP/TLS/RTP/SAVPF", "111", "a", true},
             MediaSection{"application", "UDP/DTLS/SCTP", "webrtc-datachannel", "data", false}};
  l.dataIndex = 1;
  std::string sdp = WriteSdp(l);
  EXPECT_NE(sdp.find("m=audio 0 UDP/TLS/RTP/SAVPF 111\r\n"), std::string::npos);
  // Only the data section's mid is bundled; the rejected audio section keeps its place in the list
  // but is not named here.
  EXPECT_NE(sdp.find("a=group:BUNDLE data\r\n"), std::string::npos);
  auto d = ParseSdp(sdp);
  ASSERT_TRUE(d.ok()) << d.err();
  EXPECT_EQ(d->dataIndex, 1);
  EXPECT_TRUE(d->media[0].rejected);
}

}  // namespace
}  // namespace tovi::rtc::impl
