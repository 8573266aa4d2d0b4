// The arithmetic of DeriveID on a SHA-256 digest, apart so that tests can reach digests no
// key produces on demand (such as eight leading zero bytes).
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tovi::device {

std::string idFromDigest(std::span<const std::uint8_t, 32> digest);

}  // namespace tovi::device
