/*
 * Parses and builds STUN and TURN messages directly in the caller's memory. On the way in, Parse
 * checks the whole datagram once and records where each attribute's value lies; the getters,
 * UnknownRequired and CheckIntegrity then rely on those offsets without checking bounds again. On
 * the way out, a Writer fills in the header, appends padded attributes and sets the final length
 * in Finish. Integrity goes after the attributes it covers and the fingerprint comes last, since
 * each is computed over the bytes already written. A failed write is remembered, so callers need
 * only test the result of Finish.
 */
#include "relay/stun.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace tovi::relay::stun {
namespace {

// Parse and AddFingerprint must apply the same value, or messages written here would fail the
// parser's own check.
constexpr std::uint32_t kFingerprintXor = 0x5354554E;
constexpr std::size_t kIntegritySize = 20;

// Rounds up to a multiple of four: 5 becomes 8, and 8 stays 8. Length fields hold the unpadded
// size, so walking or reserving attributes has to go through this.
std::size_t padded(std::size_t n) {
  return (n + 3) & ~std::size_t{3};
}

}  // namespace

bool KnownRequired(std::uint16_t type) {
  switch (type) {
    case attr::kMappedAddress:
    case attr::kUsername:
    case attr::kMessageIntegrity:
    case attr::kErrorCode:
    case attr::kUnknownAttributes:
    case attr::kChannelNumber:
    case attr::kLifetime:
    case attr::kXorPeerAddress:
    case attr::kData:
    case attr::kRealm:
    case attr::kNonce:
    case attr::kXorRelayedAddress:
    case attr::kRequestedAddressFamily:
    case attr::kEvenPort:
    case attr::kRequestedTransport:
    case attr::kDontFragment:
    case attr::kXorMappedAddress:
    case attr::kReservationToken:
    case attr::kPriority:
    case attr::kUseCandidate:
      return true;
    default:
      // Types from 0x8000 up may be ignored by a receiver, so they count as known and
      // UnknownRequired never reports them.
      return type >= 0x8000;
  }
}

// The class bits sit between the method bits, at bits 4 and 8, so the method is split into three
// groups around them. Allocate (0x003) with class error (3) gives 0x003 | 0x010 | 0x100 = 0x113.
// Parse undoes the same shifts.
std::uint16_t MessageType(Method m, Class c) {
  auto mv = static_cast<std::uint16_t>(m);
  auto cv = static_cast<std::uint16_t>(c);
  return static_cast<std::uint16_t>((mv & 0x000F) | (mv & 0x0070) << 1 | (mv & 0x0F80) << 2 |
                                    (cv & 1) << 4 | (cv & 2) << 7);
}

std::optional<Message> Message::Parse(std::span<const std::uint8_t> d) {
  // LooksLikeSTUN also guarantees a full header, which makes the fixed-offset reads below valid.
  if (!LooksLikeSTUN(d) || d.size() > 0xFFFF + kHeaderSize) return std::nullopt;
  const std::uint8_t* p = d.data();
  std::size_t bodyLen = Get16(p + 2);
  if (bodyLen % 4 != 0 || kHeaderSize + bodyLen != d.size()) return std::nullopt;
  if (Get32(p + 4) != kMagicCookie) return std::nullopt;

  Message m;
  m.data_ = d;
  std::uint16_t t = Get16(p);
  m.method_ = static_cast<Method>((t & 0x000F) | (t & 0x00E0) >> 1 | (t & 0x3E00) >> 2);
  m.class_ = static_cast<Class>((t >> 4 & 1) | (t >> 7 & 2));
  std::memcpy(m.txid_.data(), p + 8, kTxIDSize);

  std::size_t at = kHeaderSize;
  while (at < d.size()) {
    if (d.size() - at < 4) return std::nullopt;
    std::uint16_t type = Get16(p + at);
    std::uint16_t len = Get16(p + at + 2);
    // The padding must fit in the datagram too: a 5-byte value advances by 4 + 8 = 12 bytes.
    std::size_t next = at + 4 + padded(len);
    if (next > d.size()) return std::nullopt;
    if (type == attr::kFingerprint) {
      // Must be last, and covers everything before it.
      if (len != 4 || next != d.size()) return std::nullopt;
      // The CRC includes the header as received, whose length already counts this attribute. This
      // branch comes before the integrity test, so a fingerprint after MESSAGE-INTEGRITY is still
      // verified; it is not stored, so Get does not find it.
      if ((Crc32(d.first(at)) ^ kFingerprintXor) != Get32(p + at + 4)) return std::nullopt;
      m.hasFingerprint_ = true;
    } else if (m.integrityAt_ == 0) {
      // Attributes after MESSAGE-INTEGRITY are ignored: it does not protect them.
      if (type == attr::kMessageIntegrity) {
        if (len != kIntegritySize) return std::nullopt;
        m.integrityAt_ = at;
      }
      // Only stored attributes count towards the limit; a 33rd rejects the whole message rather
      // than being dropped silently.
      if (m.count_ == kMaxAttributes) return std::nullopt;
      m.attrs_[m.count_++] = {type, len, static_cast<std::uint32_t>(at + 4)};
    }
    at = next;
  }
  return m;
}

// A present but zero-length attribute yields an empty span, which differs from the nullopt of an
// absent one.
std::optional<std::span<const std::uint8_t>> Message::Get(std::uint16_t type) const {
  for (std::size_t i = 0; i < count_; ++i) {
    if (attrs_[i].type == type) return data_.subspan(attrs_[i].at, attrs_[i].len);
  }
  return std::nullopt;
}

std::optional<std::string_view> Message::Text(std::uint16_t type) const {
  auto v = Get(type);
  if (!v) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(v->data()), v->size());
}

// A value of the wrong size looks the same as a missing attribute.
std::optional<std::uint32_t> Message::U32(std::uint16_t type) const {
  auto v = Get(type);
  if (!v || v->size() != 4) return std::nullopt;
  return Get32(v->data());
}

Family Message::XorAddress(std::uint16_t type, Addr& out) const {
  auto v = Get(type);
  if (!v) return Family::kMissing;
  return DecodeXorAddress(*v, out);
}

// Writes `out` only for IPv4; an IPv6 value is recognised by its size but not decoded. A port sent
// as 0x2C84 becomes 0x2C84 ^ 0x2112 = 0x0D96, which is 3478.
Family Message::DecodeXorAddress(std::span<const std::uint8_t> v, Addr& out) {
  if (v.size() < 4) return Family::kBad;
  const std::uint8_t* p = v.data();
  switch (p[1]) {
    case 0x01:
      if (v.size() != 8) return Family::kBad;
      out.port = static_cast<std::uint16_t>(Get16(p + 2) ^ (kMagicCookie >> 16));
      out.ip = Get32(p + 4) ^ kMagicCookie;
      return Family::kIPv4;
    case 0x02:
      return v.size() == 20 ? Family::kIPv6 : Family::kBad;
    default:
      return Family::kBad;
  }
}

std::size_t Message::UnknownRequired(std::span<std::uint16_t> out) const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < count_ && n < out.size(); ++i) {
    auto type = attrs_[i].type;
    if (KnownRequired(type)) continue;
    // Searches only the entries written so far, so a repeated unknown type is listed once and
    // takes one slot.
    if (std::find(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n), type) !=
        out.begin() + static_cast<std::ptrdiff_t>(n)) {
      continue;
    }
    out[n++] = type;
  }
  return n;
}

bool Message::CheckIntegrity(std::span<const std::uint8_t> key) const {
  if (integrityAt_ == 0) return false;
  // The digest covers the message up to MESSAGE-INTEGRITY, with the header's length set as
  // if MESSAGE-INTEGRITY were the last attribute.
  std::uint8_t head[kHeaderSize];
  std::memcpy(head, data_.data(), kHeaderSize);
  // The header is patched in a copy because the datagram is read-only. With MESSAGE-INTEGRITY at
  // offset 52 the length becomes 52 + 4 + 20 - 20 = 56, even if a fingerprint made the received
  // length 64.
  Put16(head + 2, static_cast<std::uint16_t>(integrityAt_ + 4 + kIntegritySize - kHeaderSize));
  auto mac = HmacSha1(key, {std::span<const std::uint8_t>(head, kHeaderSize),
                            data_.subspan(kHeaderSize, integrityAt_ - kHeaderSize)});
  return mac && SameDigest(*mac, data_.subspan(integrityAt_ + 4, kIntegritySize));
}

Writer::Writer(std::span<std::uint8_t> buf, Method m, Class c, const TxID& txid) : buf_(buf) {
  if (buf_.size() < kHeaderSize) {
    overflow_ = true;
    return;
  }
  Put16(buf_.data(), MessageType(m, c));
  Put16(buf_.data() + 2, 0);
  Put32(buf_.data() + 4, kMagicCookie);
  std::memcpy(buf_.data() + 8, txid.data(), kTxIDSize);
}

std::uint8_t* Writer::reserve(std::uint16_t type, std::size_t len) {
  // The overflow test must come first: after a failed constructor the buffer is shorter than len_,
  // and the subtraction would wrap. The flag is sticky, so a smaller attribute cannot slip in
  // after one that did not fit.
  if (overflow_ || len > 0xFFFF || buf_.size() - len_ < 4 + padded(len)) {
    overflow_ = true;
    return nullptr;
  }
  std::uint8_t* p = buf_.data() + len_;
  Put16(p, type);
  Put16(p + 2, static_cast<std::uint16_t>(len));
  // Clears only the padding; the caller must fill all `len` value bytes.
  std::memset(p + 4 + len, 0, padded(len) - len);
  len_ += 4 + padded(len);
  return p + 4;
}

void Writer::setLength(std::size_t bodyLen) {
  Put16(buf_.data() + 2, static_cast<std::uint16_t>(bodyLen));
}

void Writer::Add(std::uint16_t type, std::span<const std::uint8_t> value) {
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (auto* p = reserve(type, value.size()); p && !value.empty()) {
    std::memcpy(p, value.data(), value.size());
  }
}

void Writer::AddU32(std::uint16_t type, std::uint32_t v) {
  if (auto* p = reserve(type, 4)) Put32(p, v);
}

void Writer::AddXorAddress(std::uint16_t type, Addr a) {
  if (auto* p = reserve(type, 8)) {
    p[0] = 0;
    p[1] = 0x01;
    Put16(p + 2, static_cast<std::uint16_t>(a.port ^ (kMagicCookie >> 16)));
    Put32(p + 4, a.ip ^ kMagicCookie);
  }
}

void Writer::AddError(int code, std::string_view reason) {
  if (auto* p = reserve(attr::kErrorCode, 4 + reason.size())) {
    p[0] = 0;
    p[1] = 0;
    // The code is sent as its hundreds digit and the remainder: 420 becomes 4 and 20.
    p[2] = static_cast<std::uint8_t>(code / 100 & 0x7);
    p[3] = static_cast<std::uint8_t>(code % 100);
    std::memcpy(p + 4, reason.data(), reason.size());
  }
}

void Writer::AddUnknownAttributes(std::span<const std::uint16_t> types) {
  if (auto* p = reserve(attr::kUnknownAttributes, types.size() * 2)) {
    for (std::size_t i = 0; i < types.size(); ++i)
      Put16(p + 2 * i, types[i]);
  }
}

void Writer::AddIntegrity(std::span<const std::uint8_t> key) {
  if (overflow_) return;
  std::size_t before = len_;
  // The length must count the attribute before it exists, because CheckIntegrity hashes the header
  // in that form.
  setLength(before + 4 + kIntegritySize - kHeaderSize);
  auto mac = HmacSha1(key, std::span<const std::uint8_t>(buf_.data(), before));
  if (!mac) {
    // A failed HMAC is treated like an overflow, so Finish returns nothing instead of a message
    // without its integrity.
    overflow_ = true;
    return;
  }
  Add(attr::kMessageIntegrity, *mac);
}

void Writer::AddFingerprint() {
  if (overflow_) return;
  std::size_t before = len_;
  // The 8 is the attribute's header plus the CRC. Anything added afterwards would make Parse
  // reject the message, as the fingerprint would no longer be last.
  setLength(before + 8 - kHeaderSize);
  std::uint32_t crc = Crc32(std::span<const std::uint8_t>(buf_.data(), before)) ^ kFingerprintXor;
  AddU32(attr::kFingerprint, crc);
}

std::span<const std::uint8_t> Writer::Finish() const {
  if (overflow_) return {};
  Put16(buf_.data() + 2, static_cast<std::uint16_t>(len_ - kHeaderSize));
  return buf_.first(len_);
}

std::size_t WriteDataIndicationHead(std::uint8_t* head, const TxID& txid, Addr peer,
                                    std::size_t payloadLen) {
  std::size_t pad = padded(payloadLen) - payloadLen;
  // The 12 is the whole peer address attribute and the 4 is the DATA header. Five payload bytes
  // need 3 of padding, so body is 24 and the result 44. payloadLen must not exceed 65516, or body
  // no longer fits its 16-bit field.
  std::size_t body = 12 + 4 + payloadLen + pad;
  Put16(head, MessageType(Method::kData, Class::kIndication));
  Put16(head + 2, static_cast<std::uint16_t>(body));
  Put32(head + 4, kMagicCookie);
  std::memcpy(head + 8, txid.data(), kTxIDSize);
  std::uint8_t* a = head + kHeaderSize;
  Put16(a, attr::kXorPeerAddress);
  Put16(a + 2, 8);
  a[4] = 0;
  a[5] = 0x01;
  Put16(a + 6, static_cast<std::uint16_t>(peer.port ^ (kMagicCookie >> 16)));
  Put32(a + 8, peer.ip ^ kMagicCookie);
  Put16(a + 12, attr::kData);
  Put16(a + 14, static_cast<std::uint16_t>(payloadLen));
  // Touches only the bytes after the payload, so the payload may already be in place at head + 36.
  std::memset(head + kHeaderSize + 16 + payloadLen, 0, pad);
  return kHeaderSize + body;
}

std::optional<Md5Digest> LongTermKey(std::string_view username, std::string_view realm,
                                     std::string_view password) {
  std::string text;
  // The extra 2 is for the colons, so the appends do not reallocate and copy the password around.
  text.reserve(username.size() + realm.size() + password.size() + 2);
  text.append(username).append(":").append(realm).append(":").append(password);
  return Md5(AsBytes(text));
}

}  // namespace tovi::relay::stun
