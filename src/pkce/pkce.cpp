/*
 * Turns 32 random bytes into URL-safe text and derives a second text from its SHA-256 digest.
 * Generate() chains the two steps and passes on a failure of the random source.
 */
#include "pkce/pkce.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <span>

#include "base/strings.h"

namespace tovi::pkce {
namespace {

constexpr std::size_t kRandomBytes = 32;

std::string urlBase64(std::span<const std::uint8_t> data) {
  std::string s = base::Base64Encode(data);
  // 32 bytes encode to 44 characters, the last one '=', so 43 are left.
  while (!s.empty() && s.back() == '=')
    s.pop_back();
  for (char& c : s) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  return s;
}

}  // namespace

base::Result<std::string> RandomText() {
  std::array<std::uint8_t, kRandomBytes> buf{};
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
    return base::Err("pkce: secure random source failed");
  }
  return urlBase64(buf);
}

std::string Challenge(std::string_view verifier) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  // Hashes the characters of the verifier, not the 32 bytes they encode.
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return urlBase64(digest);
}

base::Result<Pair> Generate() {
  auto v = RandomText();
  if (!v.ok()) return std::move(v).error();
  Pair p{.verifier = std::move(*v)};
  p.challenge = Challenge(p.verifier);
  return p;
}

}  // namespace tovi::pkce
