/*
 * Encodes and decodes the messages that open a data channel and acknowledge it. Numbers are
 * big-endian, and an open message is a fixed header followed by label and protocol without
 * terminators. Decoding checks type, size and length limits before it copies any text.
 */
#include "rtc/impl/dcep.h"

#include "rtc/constants.h"

namespace tovi::rtc::impl {
namespace {

void put16(base::Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void put32(base::Bytes& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v >> 16));
  put16(b, static_cast<std::uint16_t>(v));
}
std::uint16_t get16(std::span<const std::uint8_t> m, std::size_t at) {
  return static_cast<std::uint16_t>(m[at] << 8 | m[at + 1]);
}
std::uint32_t get32(std::span<const std::uint8_t> m, std::size_t at) {
  return static_cast<std::uint32_t>(get16(m, at)) << 16 | get16(m, at + 2);
}

// Type 1, channel type 1, priority 2, reliability 4 and two lengths of 2 bytes each.
constexpr std::size_t kOpenHeader = 12;

}  // namespace

base::Bytes EncodeDcepOpen(const DcepOpen& o) {
  base::Bytes b;
  b.reserve(kOpenHeader + o.label.size() + o.protocol.size());
  b.push_back(kDcepOpen);
  b.push_back(o.channelType);
  put16(b, o.priority);
  put32(b, o.reliability);
  put16(b, static_cast<std::uint16_t>(o.label.size()));
  put16(b, static_cast<std::uint16_t>(o.protocol.size()));
  b.insert(b.end(), o.label.begin(), o.label.end());
  b.insert(b.end(), o.protocol.begin(), o.protocol.end());
  return b;
}

base::Bytes EncodeDcepAck() {
  return {kDcepAck};
}

base::Result<DcepMessage> DecodeDcep(std::span<const std::uint8_t> m) {
  if (m.empty()) return base::Err("dcep: empty message");
  if (m[0] == kDcepAck) return DcepMessage{DcepAck{}};
  if (m[0] != kDcepOpen) return base::Err("dcep: unknown message type");
  // The reads at fixed offsets below rely on this check, as get16 and get32 do none.
  if (m.size() < kOpenHeader) return base::Err("dcep: truncated open");
  DcepOpen o;
  o.channelType = m[1];
  // The unordered bit is masked out for the check only; o.channelType keeps it.
  switch (o.channelType & ~kChannelUnorderedBit) {
    case kChannelReliable:
    case kChannelRexmit:
    case kChannelTimed:
      break;
    default:
      return base::Err("dcep: unknown channel type");
  }
  o.priority = get16(m, 2);
  o.reliability = get32(m, 4);
  std::size_t labelLen = get16(m, 8);
  std::size_t protoLen = get16(m, 10);
  if (labelLen > kMaxLabelLength || protoLen > kMaxLabelLength)
    return base::Err("dcep: label too long");
  // The size must match exactly: a label of 4 and an empty protocol require 16 bytes, and trailing
  // bytes are refused.
  if (m.size() != kOpenHeader + labelLen + protoLen) return base::Err("dcep: bad open length");
  auto text = [&](std::size_t at, std::size_t n) {
    // Copies the bytes, so the result does not depend on the input buffer.
    return std::string(reinterpret_cast<const char*>(m.data() + at), n);
  };
  o.label = text(kOpenHeader, labelLen);
  o.protocol = text(kOpenHeader + labelLen, protoLen);
  return DcepMessage{std::move(o)};
}

}  // namespace tovi::rtc::impl
