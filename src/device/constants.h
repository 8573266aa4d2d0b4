// The device key file and the ID space.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace tovi::device {

constexpr char kKeyFile[] = "device.key";
constexpr std::size_t kSeedBytes = 32;
constexpr mode_t kKeyMode = 0600;
constexpr mode_t kFolderMode = 0700;
// A valid key file is 44 characters (and maybe a line break); anything far larger is foreign.
constexpr std::size_t kMaxKeyFileBytes = 4096;
constexpr std::uint64_t kIDModulus = 1'000'000'000;  // nine digits
constexpr std::uint64_t kIDFloor = 100'000'000;      // no leading zero

}  // namespace tovi::device
