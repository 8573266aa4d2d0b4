/*
 * Checks the STUN writer and parser mostly by round trip: build() writes a datagram,
 * Message::Parse reads it and the accessors must return what went in. A mistake shared by both
 * sides would survive that, so the CRC, message type and XOR address tests pin literal values.
 * Other tests feed spoiled or oversized input that must be refused, fill a buffer past its end,
 * and write a Data indication head in front of a payload already in place.
 */
#include "relay/stun.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace tovi::relay::stun {
namespace {

constexpr TxID kTx = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// The writer works in a local 512-byte buffer, so the finished bytes are copied into the returned
// vector before that buffer goes away. A message built here has to fit those 512 bytes.
std::vector<std::uint8_t> build(Method m, Class c, const std::function<void(Writer&)>& f) {
  std::vector<std::uint8_t> buf(512);
  Writer w(buf, m, c, kTx);
  f(w);
  auto out = w.Finish();
  return {out.begin(), out.end()};
}

TEST(Crc32, KnownValue) {
  // The check value of CRC-32/ISO-HDLC.
  EXPECT_EQ(Crc32(AsBytes("123456789")), 0xCBF43926u);
}

TEST(Message, TypeEncodingOfEveryMethodAndClass) {
  // RFC 5766's well-known values.
  EXPECT_EQ(MessageType(Method::kBinding, Class::kRequest), 0x0001);
  // The class adds 0x0100 for a success, 0x0110 for an error and 0x0010 for an indication to the
  // method number: Allocate is 3, so its error is 0x0113.
  EXPECT_EQ(MessageType(Method::kBinding, Class::kSuccess), 0x0101);
  EXPECT_EQ(MessageType(Method::kAllocate, Class::kError), 0x0113);
  EXPECT_EQ(MessageType(Method::kSend, Class::kIndication), 0x0016);
  EXPECT_EQ(MessageType(Method::kData, Class::kIndication), 0x0017);
  EXPECT_EQ(MessageType(Method::kChannelBind, Class::kSuccess), 0x0109);
  for (auto m : {Method::kBinding, Method::kAllocate, Method::kRefresh, Method::kSend,
                 Method::kData, Method::kCreatePermission, Method::kChannelBind}) {
    for (auto c : {Class::kRequest, Class::kIndication, Class::kSuccess, Class::kError}) {
      auto raw = build(m, c, [](Writer&) {});
      auto msg = Message::Parse(raw);
      ASSERT_TRUE(msg);
      EXPECT_EQ(msg->method(), m);
      EXPECT_EQ(msg->cls(), c);
      EXPECT_EQ(msg->txid(), kTx);
    }
  }
}

TEST(Message, WrittenAttributesReadBack) {
  const Md5Digest key = *LongTermKey("user", "realm", "pass");
  auto raw = build(Method::kAllocate, Class::kSuccess, [&](Writer& w) {
    w.AddXorAddress(attr::kXorRelayedAddress, {0xC0000201, 32853});
    w.AddU32(attr::kLifetime, 600);
    w.AddText(attr::kRealm, "tovi");  // padded
    // Four fixed bytes and an 11-character reason make 15, so this value needs one byte of
    // padding.
    w.AddError(438, "Stale Nonce");
    std::uint16_t unknown[] = {0x0031, 0x0032, 0x0033};
    w.AddUnknownAttributes(unknown);
    // Integrity covers what stands before it and the fingerprint has to be last, so these two
    // calls close the message in this order.
    w.AddIntegrity(key);
    w.AddFingerprint();
  });
  ASSERT_EQ(raw.size() % 4, 0u);
  auto m = Message::Parse(raw);
  ASSERT_TRUE(m);
  Addr a;
  EXPECT_EQ(m->XorAddress(attr::kXorRelayedAddress, a), Family::kIPv4);
  EXPECT_EQ(a, (Addr{0xC0000201, 32853}));
  EXPECT_EQ(m->U32(attr::kLifetime), 600u);
  EXPECT_EQ(m->Text(attr::kRealm), "tovi");
  auto e = m->Get(attr::kErrorCode);
  ASSERT_TRUE(e);
  // The code travels as hundreds and remainder in bytes 2 and 3: 438 becomes 4 and 38.
  EXPECT_EQ((*e)[2], 4);
  EXPECT_EQ((*e)[3], 38);
  EXPECT_TRUE(m->hasFingerprint());
  EXPECT_TRUE(m->CheckIntegrity(key));
  Md5Digest other = key;
  other[0] ^= 1;
  EXPECT_FALSE(m->CheckIntegrity(other));
  EXPECT_EQ(m->XorAddress(attr::kXorMappedAddress, a), Family::kMissing);
}

TEST(Message, XorAddressMatchesRFC5769Sample) {
  // RFC 5769 2.2: 192.0.2.1 port 32853 is carried as 0xA147 and 0xE112A643.
  std::vector<std::uint8_t> raw = {0x01, 0x01, 0x00, 0x0C, 0x21, 0x12, 0xA4, 0x42, 1,    2,    3,
                                   4,    5,    6,    7,    8,    9,    10,   11,   12,   0x00, 0x20,
                                   0x00, 0x08, 0x00, 0x01, 0xA1, 0x47, 0xE1, 0x12, 0xA6, 0x43};
  // The port is XORed with the upper half of the cookie, 0x8055 ^ 0x2112 = 0xA147, and the address
  // with the whole cookie, 0xC0000201 ^ 0x2112A442 = 0xE112A643.
  auto m = Message::Parse(raw);
  ASSERT_TRUE(m);
  Addr a;
  ASSERT_EQ(m->XorAddress(attr::kXorMappedAddress, a), Family::kIPv4);
  EXPECT_EQ(a, (Addr{0xC0000201, 32853}));
}

TEST(Message, IntegrityIgnoresAttributesAfterIt) {
  const Md5Digest key = *LongTermKey("u", "r", "p");
  auto raw = build(Method::kRefresh, Class::kRequest, [&](Writer& w) {
    w.AddU32(attr::kLifetime, 0);
    w.AddIntegrity(key);
    w.AddU32(attr::kChannelNumber, 0x40000000);  // not covered: must not be seen
  });
  auto m = Message::Parse(raw);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->CheckIntegrity(key));
  EXPECT_FALSE(m->Has(attr::kChannelNumber));
  EXPECT_EQ(m->U32(attr::kLifetime), 0u);
}

TEST(Message, RefusesMalformedDatagrams) {
  auto good = build(Method::kBinding, Class::kRequest, [](Writer& w) {
    w.AddText(attr::kSoftware, "x");
    w.AddFingerprint();
  });
  // The unspoiled datagram must parse, or the refusals below would prove nothing.
  ASSERT_TRUE(Message::Parse(good));
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> spoil;
  };
  // The good datagram has 20 bytes of header and two attributes of 8, so its length field d[3] is
  // 16. Adding 1 breaks the alignment, adding 4 claims 40 bytes where 36 exist. Byte 20 + 3 is the
  // low length byte of the first attribute.
  const Case cases[] = {
      {"too short", [](auto& d) { d.resize(19); }},
      {"top bits set", [](auto& d) { d[0] |= 0x80; }},
      {"wrong cookie", [](auto& d) { d[4] ^= 1; }},
      {"length not a multiple of four", [](auto& d) { d[3] += 1; }},
      {"length beyond datagram", [](auto& d) { d[3] += 4; }},
      {"datagram beyond length",
       [](auto& d) {
         d.insert(d.end(), {0, 0, 0, 0});
       }},
      {"attribute runs past the end", [](auto& d) { d[20 + 3] = 200; }},
      {"fingerprint wrong", [](auto& d) { d.back() ^= 1; }},
      {"fingerprint not last",
       [](auto& d) {
         // The appended attribute is well formed and the header length grows with it, so the
         // lengths still agree while the fingerprint is no longer at the end.
         d.insert(d.end(), {0x80, 0x22, 0, 0});
         d[3] += 4;
       }},
  };
  for (const auto& c : cases) {
    auto d = good;
    c.spoil(d);
    EXPECT_FALSE(Message::Parse(d)) << c.name;
  }
}

TEST(Message, RefusesTooManyAttributes) {
  // Forty attributes of 8 bytes and the header take 340 bytes, which fits build's buffer, so the
  // refusal comes from their number and not from a cut message.
  auto raw = build(Method::kBinding, Class::kRequest, [](Writer& w) {
    for (int i = 0; i < 40; ++i)
      w.AddU32(attr::kSoftware, 0);
  });
  EXPECT_FALSE(Message::Parse(raw));
}

TEST(Message, ReportsUnknownComprehensionRequiredAttributes) {
  auto raw = build(Method::kAllocate, Class::kRequest, [](Writer& w) {
    w.AddU32(0x0031, 0);
    w.AddU32(0x8031, 0);  // optional: ignored
    w.AddU32(0x0031, 0);  // listed once
    w.AddU32(attr::kLifetime, 1);
    w.AddU32(0x0030, 0);
  });
  auto m = Message::Parse(raw);
  ASSERT_TRUE(m);
  std::array<std::uint16_t, 4> out{};
  // Types below 0x8000 must be understood by the receiver. Of the five written, 0x0031 and 0x0030
  // remain, in the order they first appear.
  ASSERT_EQ(m->UnknownRequired(out), 2u);
  EXPECT_EQ(out[0], 0x0031);
  EXPECT_EQ(out[1], 0x0030);
}

TEST(Writer, StopsWhenTheBufferIsFull) {
  std::array<std::uint8_t, 32> buf{};
  Writer w(buf, Method::kBinding, Class::kSuccess, kTx);
  w.AddU32(attr::kLifetime, 1);
  EXPECT_EQ(w.Finish().size(), 28u);
  // The header and one 8-byte attribute leave 4 of the 32 bytes. After the overflow Finish returns
  // nothing instead of a shortened message.
  w.AddText(attr::kSoftware, "too long for the rest");
  EXPECT_TRUE(w.Finish().empty());
}

TEST(DataIndication, HeadAndPaddingFormAValidMessage) {
  for (std::size_t len : {0u, 1u, 3u, 4u, 1000u, 1001u}) {
    // The head is 36 bytes: 20 of header, 12 for the peer address and 4 in front of the data.
    // Three spare bytes take the largest padding, and the 0xEE fill exposes bytes left unwritten.
    std::vector<std::uint8_t> buf(36 + len + 3, 0xEE);
    for (std::size_t i = 0; i < len; ++i)
      buf[36 + i] = static_cast<std::uint8_t>(i);
    std::size_t n = WriteDataIndicationHead(buf.data(), kTx, {0x7F000001, 5000}, len);
    // Parse refuses a length that disagrees with the header, so n has to count head, payload and
    // padding: 40 for a payload of 1.
    auto m = Message::Parse(std::span(buf.data(), n));
    ASSERT_TRUE(m) << len;
    EXPECT_EQ(m->method(), Method::kData);
    EXPECT_EQ(m->cls(), Class::kIndication);
    Addr peer;
    EXPECT_EQ(m->XorAddress(attr::kXorPeerAddress, peer), Family::kIPv4);
    EXPECT_EQ(peer, (Addr{0x7F000001, 5000}));
    auto data = m->Get(attr::kData);
    ASSERT_TRUE(data);
    ASSERT_EQ(data->size(), len);
    for (std::size_t i = 0; i < len; ++i)
      ASSERT_EQ((*data)[i], static_cast<std::uint8_t>(i));
  }
}

}  // namespace
}  // namespace tovi::relay::stun
