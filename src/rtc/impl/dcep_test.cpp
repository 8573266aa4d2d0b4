/*
 * Checks the DCEP codec in both directions: an OPEN must give exact wire bytes and decode back to
 * an equal struct, an ACK must decode as an ACK, and malformed variants of a valid message must be
 * refused.
 */
#include "rtc/impl/dcep.h"

#include <gtest/gtest.h>

namespace tovi::rtc::impl {
namespace {

TEST(DcepTest, OpenRoundTripsInTheWireLayout) {
  DcepOpen o{kChannelReliable, 256, 0, "video", ""};
  base::Bytes b = EncodeDcepOpen(o);
  // type, channel type, priority 256, reliability 0, label length 5, protocol length 0.
  base::Bytes head(b.begin(), b.begin() + 12);
  EXPECT_EQ(head, (base::Bytes{0x03, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0, 5, 0, 0}));
  auto m = DecodeDcep(b);
  ASSERT_TRUE(m.ok()) << m.err();
  EXPECT_EQ(std::get<DcepOpen>(m.value()), o);

  // 0x01 | 0x80 gives channel type 0x81, so the unordered bit must survive next to a retransmit
  // limit, along with a non-empty protocol.
  DcepOpen u{kChannelRexmit | kChannelUnorderedBit, 0, 3, "x", "proto"};
  auto m2 = DecodeDcep(EncodeDcepOpen(u));
  ASSERT_TRUE(m2.ok());
  EXPECT_EQ(std::get<DcepOpen>(m2.value()), u);
}

TEST(DcepTest, Ack) {
  auto m = DecodeDcep(EncodeDcepAck());
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(std::holds_alternative<DcepAck>(m.value()));
}

TEST(DcepTest, RefusesMalformedMessages) {
  base::Bytes good = EncodeDcepOpen({kChannelReliable, 0, 0, "label", "p"});
  base::Bytes truncated(good.begin(), good.end() - 1);
  base::Bytes longer = good;
  longer.push_back(0);
  base::Bytes badType = good;
  badType[1] = 0x05;
  base::Bytes hugeLabel = good;
  // Byte 8 is the high byte of the label length, so 5 becomes 0xff05, or 65285, in a message of 18
  // bytes.
  hugeLabel[8] = 0xff;
  struct Case {
    const char* name;
    base::Bytes msg;
  } cases[] = {
      {"empty", {}},
      {"unknown message", {0x07}},
      {"short header", {0x03, 0x00, 0x00}},
      {"truncated", truncated},
      {"trailing bytes", longer},
      {"bad channel type", badType},
      {"label overruns", hugeLabel},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(DecodeDcep(c.msg).ok()) << c.name;
}

}  // namespace
}  // namespace tovi::rtc::impl
