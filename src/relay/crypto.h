// The digests the relay needs, over OpenSSL: HMAC-SHA1 for credentials, nonces and
// MESSAGE-INTEGRITY, MD5 for the long-term key, CRC-32 for FINGERPRINT.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

namespace tovi::relay {

using Sha1Digest = std::array<std::uint8_t, 20>;
using Md5Digest = std::array<std::uint8_t, 16>;

inline std::span<const std::uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Empty only when OpenSSL fails.
std::optional<Sha1Digest> HmacSha1(std::span<const std::uint8_t> key,
                                   std::span<const std::uint8_t> data);
// The HMAC of the parts one after another, as if they were one buffer.
std::optional<Sha1Digest> HmacSha1(std::span<const std::uint8_t> key,
                                   std::initializer_list<std::span<const std::uint8_t>> parts);
std::optional<Md5Digest> Md5(std::span<const std::uint8_t> data);

// CRC-32 of ISO 3309 / ITU-T V.42, the one STUN's FINGERPRINT uses.
std::uint32_t Crc32(std::span<const std::uint8_t> data);

// Constant-time comparison for digests.
bool SameDigest(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace tovi::relay
