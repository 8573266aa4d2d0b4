/*
 * Computes the relay's digests in one-shot calls. Between calls it keeps just constants and the
 * fetched HMAC implementation, and the CRC table is filled at compile time. The single-buffer HMAC
 * forwards to the multi-part one, so both take the same path. A failed library call or an
 * unexpected output length gives an empty optional, so a caller does not see a partial digest.
 */
#include "relay/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>

namespace tovi::relay {
namespace {

// Entry i is the CRC register after the byte i has been shifted through eight steps, lowest bit
// first. Entry 0 stays 0; 128 becomes 1 after seven shifts, and the eighth step turns it into
// 0xEDB88320.
constexpr std::array<std::uint32_t, 256> crcTable() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k)
      c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr auto kCrcTable = crcTable();

}  // namespace

std::optional<Sha1Digest> HmacSha1(std::span<const std::uint8_t> key,
                                   std::span<const std::uint8_t> data) {
  return HmacSha1(key, {data});
}

std::optional<Sha1Digest> HmacSha1(std::span<const std::uint8_t> key,
                                   std::initializer_list<std::span<const std::uint8_t>> parts) {
  // Fetched once: fetching is the expensive part of a one-shot HMAC in OpenSSL 3.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac) return std::nullopt;
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac),
                                                                &EVP_MAC_CTX_free);
  if (!ctx) return std::nullopt;
  char digest[] = "SHA1";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                               OSSL_PARAM_construct_end()};
  // An empty key still needs a valid pointer.
  static const std::uint8_t kNone = 0;
  if (!EVP_MAC_init(ctx.get(), key.empty() ? &kNone : key.data(), key.size(), params)) {
    return std::nullopt;
  }
  for (auto part : parts) {
    if (!part.empty() && !EVP_MAC_update(ctx.get(), part.data(), part.size())) return std::nullopt;
  }
  Sha1Digest out{};
  std::size_t n = 0;
  if (!EVP_MAC_final(ctx.get(), out.data(), &n, out.size()) || n != out.size()) {
    return std::nullopt;
  }
  return out;
}

std::optional<Md5Digest> Md5(std::span<const std::uint8_t> data) {
  Md5Digest out{};
  unsigned int n = 0;
  if (!EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_md5(), nullptr) ||
      n != out.size()) {
    return std::nullopt;
  }
  return out;
}

std::uint32_t Crc32(std::span<const std::uint8_t> data) {
  // The register starts at all ones so that leading zero bytes change the result. With the final
  // inversion, empty input gives 0.
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::uint8_t b : data)
    c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

bool SameDigest(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both sides.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tovi::relay
