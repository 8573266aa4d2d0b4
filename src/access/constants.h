// The derivation and challenge parameters. Every host and viewer must agree on them: changing
// any of them locks out every stored password and every peer of another version.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tovi::access {

constexpr std::uint32_t kArgonPasses = 1;
constexpr std::uint32_t kArgonMemoryKiB = 64 * 1024;
constexpr std::uint32_t kArgonLanes = 4;
constexpr std::size_t kVerifierBytes = 32;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kNonceBytes = 16;

}  // namespace tovi::access
