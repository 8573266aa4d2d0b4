// The Data Channel Establishment Protocol (RFC 8832): DATA_CHANNEL_OPEN and _ACK, carried on
// the channel's own SCTP stream with PPID 50. Pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "base/result.h"
#include "base/strings.h"

namespace tovi::rtc::impl {

// SCTP payload protocol identifiers (RFC 8831).
enum Ppid : std::uint32_t {
  kPpidDcep = 50,
  kPpidString = 51,
  kPpidBinary = 53,
  kPpidStringEmpty = 56,
  kPpidBinaryEmpty = 57,
};

inline constexpr std::uint8_t kDcepAck = 0x02;
inline constexpr std::uint8_t kDcepOpen = 0x03;

// Channel types: the high bit means unordered.
inline constexpr std::uint8_t kChannelReliable = 0x00;
inline constexpr std::uint8_t kChannelRexmit = 0x01;
inline constexpr std::uint8_t kChannelTimed = 0x02;
inline constexpr std::uint8_t kChannelUnorderedBit = 0x80;

struct DcepOpen {
  std::uint8_t channelType = kChannelReliable;
  std::uint16_t priority = 256;
  std::uint32_t reliability = 0;  // retransmits or lifetime in ms, by type
  std::string label;
  std::string protocol;
  bool operator==(const DcepOpen&) const = default;
};
struct DcepAck {
  bool operator==(const DcepAck&) const = default;
};
using DcepMessage = std::variant<DcepOpen, DcepAck>;

base::Bytes EncodeDcepOpen(const DcepOpen& o);
base::Bytes EncodeDcepAck();
// Refuses truncated messages, unknown types, lengths that overrun the message and labels
// longer than kMaxLabelLength.
base::Result<DcepMessage> DecodeDcep(std::span<const std::uint8_t> msg);

}  // namespace tovi::rtc::impl
