// STUN messages (RFC 5389) with the TURN methods and attributes (RFC 5766) the relay speaks:
// a parser that views a received datagram without copying it, and a writer into a caller's
// buffer. Neither allocates, so both can sit on the relay's packet path.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "relay/crypto.h"

namespace tovi::relay::stun {

constexpr std::uint32_t kMagicCookie = 0x2112A442;
constexpr std::size_t kHeaderSize = 20;
constexpr std::size_t kTxIDSize = 12;
constexpr std::size_t kChannelHeaderSize = 4;

using TxID = std::array<std::uint8_t, kTxIDSize>;

enum class Method : std::uint16_t {
  kBinding = 0x001,
  kAllocate = 0x003,
  kRefresh = 0x004,
  kSend = 0x006,
  kData = 0x007,
  kCreatePermission = 0x008,
  kChannelBind = 0x009,
};

enum class Class : std::uint8_t { kRequest = 0, kIndication = 1, kSuccess = 2, kError = 3 };

namespace attr {
constexpr std::uint16_t kMappedAddress = 0x0001;
constexpr std::uint16_t kUsername = 0x0006;
constexpr std::uint16_t kMessageIntegrity = 0x0008;
constexpr std::uint16_t kErrorCode = 0x0009;
constexpr std::uint16_t kUnknownAttributes = 0x000A;
constexpr std::uint16_t kChannelNumber = 0x000C;
constexpr std::uint16_t kLifetime = 0x000D;
constexpr std::uint16_t kXorPeerAddress = 0x0012;
constexpr std::uint16_t kData = 0x0013;
constexpr std::uint16_t kRealm = 0x0014;
constexpr std::uint16_t kNonce = 0x0015;
constexpr std::uint16_t kXorRelayedAddress = 0x0016;
constexpr std::uint16_t kRequestedAddressFamily = 0x0017;
constexpr std::uint16_t kEvenPort = 0x0018;
constexpr std::uint16_t kRequestedTransport = 0x0019;
constexpr std::uint16_t kDontFragment = 0x001A;
constexpr std::uint16_t kXorMappedAddress = 0x0020;
constexpr std::uint16_t kReservationToken = 0x0022;
constexpr std::uint16_t kPriority = 0x0024;
constexpr std::uint16_t kUseCandidate = 0x0025;
constexpr std::uint16_t kSoftware = 0x8022;
constexpr std::uint16_t kFingerprint = 0x8028;
}  // namespace attr

// The comprehension-required attributes (type below 0x8000) this relay understands; any
// other one in a request earns 420 (Unknown Attribute).
bool KnownRequired(std::uint16_t type);

// An IPv4 transport address in host byte order.
struct Addr {
  std::uint32_t ip = 0;
  std::uint16_t port = 0;
  bool operator==(const Addr&) const = default;
};

enum class Family { kMissing, kIPv4, kIPv6, kBad };

// The kind of a datagram on the relay's listening port, from its first byte.
inline bool LooksLikeSTUN(std::span<const std::uint8_t> d) {
  return d.size() >= kHeaderSize && (d[0] & 0xC0) == 0;
}
inline bool LooksLikeChannelData(std::span<const std::uint8_t> d) {
  return d.size() >= kChannelHeaderSize && (d[0] & 0xC0) == 0x40;
}

std::uint16_t MessageType(Method m, Class c);

// A received message. Views the datagram, which must outlive it.
class Message {
 public:
  // A well-formed message: zero top bits, the magic cookie, a length that is a multiple of
  // four and matches the datagram, attributes that fit, at most a fixed number of them,
  // and a FINGERPRINT, if any, that is last and correct. Empty otherwise.
  static std::optional<Message> Parse(std::span<const std::uint8_t> datagram);

  Method method() const { return method_; }
  Class cls() const { return class_; }
  const TxID& txid() const { return txid_; }
  bool hasFingerprint() const { return hasFingerprint_; }
  bool hasIntegrity() const { return integrityAt_ != 0; }

  // The value of the first attribute of `type`. Attributes after MESSAGE-INTEGRITY are not
  // covered by it and are not returned.
  std::optional<std::span<const std::uint8_t>> Get(std::uint16_t type) const;
  bool Has(std::uint16_t type) const { return Get(type).has_value(); }
  std::optional<std::string_view> Text(std::uint16_t type) const;
  std::optional<std::uint32_t> U32(std::uint16_t type) const;
  Family XorAddress(std::uint16_t type, Addr& out) const;

  // Calls `f(value)` for every attribute of `type` covered by MESSAGE-INTEGRITY (or all, when
  // there is none), in order.
  template <class F>
  void ForEach(std::uint16_t type, F&& f) const {
    for (std::size_t i = 0; i < count_; ++i) {
      if (attrs_[i].type == type) f(data_.subspan(attrs_[i].at, attrs_[i].len));
    }
  }
  // Decodes an XOR-PEER-ADDRESS style value.
  static Family DecodeXorAddress(std::span<const std::uint8_t> v, Addr& out);

  // The comprehension-required attributes that KnownRequired does not know, up to `out`'s
  // size; returns how many it wrote.
  std::size_t UnknownRequired(std::span<std::uint16_t> out) const;

  // True when MESSAGE-INTEGRITY is present and matches `key`.
  bool CheckIntegrity(std::span<const std::uint8_t> key) const;

 private:
  struct Attribute {
    std::uint16_t type;
    std::uint16_t len;
    std::uint32_t at;  // offset of the value in the datagram
  };
  static constexpr std::size_t kMaxAttributes = 32;

  std::span<const std::uint8_t> data_;
  Method method_{};
  Class class_{};
  TxID txid_{};
  std::array<Attribute, kMaxAttributes> attrs_{};
  std::size_t count_ = 0;
  std::size_t integrityAt_ = 0;  // offset of the MESSAGE-INTEGRITY attribute's header
  bool hasFingerprint_ = false;
};

// Writes one message into `buf`. If the buffer turns out too small, the writer stops and
// `Finish` returns an empty span.
class Writer {
 public:
  Writer(std::span<std::uint8_t> buf, Method m, Class c, const TxID& txid);

  void Add(std::uint16_t type, std::span<const std::uint8_t> value);
  void AddText(std::uint16_t type, std::string_view value) { Add(type, AsBytes(value)); }
  void AddU32(std::uint16_t type, std::uint32_t v);
  void AddXorAddress(std::uint16_t type, Addr a);
  void AddError(int code, std::string_view reason);
  void AddUnknownAttributes(std::span<const std::uint16_t> types);
  // MESSAGE-INTEGRITY over everything written so far; add FINGERPRINT after it, if at all.
  void AddIntegrity(std::span<const std::uint8_t> key);
  void AddFingerprint();

  std::span<const std::uint8_t> Finish() const;

 private:
  std::uint8_t* reserve(std::uint16_t type, std::size_t len);
  void setLength(std::size_t bodyLen);

  std::span<std::uint8_t> buf_;
  std::size_t len_ = kHeaderSize;
  bool overflow_ = false;
};

// Writes the 36-byte head of a Data indication carrying `payloadLen` bytes from `peer` into
// `head`, which the payload directly follows, and zero-pads the payload to a multiple of
// four (up to three bytes past it, which must be writable). Returns the size of the whole
// message.
std::size_t WriteDataIndicationHead(std::uint8_t* head, const TxID& txid, Addr peer,
                                    std::size_t payloadLen);

// Reads a 16-bit or 32-bit big-endian value.
inline std::uint16_t Get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
inline std::uint32_t Get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
inline std::uint64_t Get64(const std::uint8_t* p) {
  return std::uint64_t{Get32(p)} << 32 | Get32(p + 4);
}
inline void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void Put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

inline void Put64(std::uint8_t* p, std::uint64_t v) {
  Put32(p, static_cast<std::uint32_t>(v >> 32));
  Put32(p + 4, static_cast<std::uint32_t>(v));
}

// The long-term credential key of RFC 5389: MD5(username ":" realm ":" password).
std::optional<Md5Digest> LongTermKey(std::string_view username, std::string_view realm,
                                     std::string_view password);

}  // namespace tovi::relay::stun
