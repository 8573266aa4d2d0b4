// The "file" channel's frames (integers big-endian), one message each:
//   start: 1, name length N (2 bytes), N bytes of name (UTF-8), file size (8 bytes)
//   data:  2, 1 to 16,384 bytes of the file
//   end:   3
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/strings.h"

namespace tovi::filexfer {

inline constexpr std::uint8_t kFrameStart = 1;
inline constexpr std::uint8_t kFrameData = 2;
inline constexpr std::uint8_t kFrameEnd = 3;
inline constexpr std::size_t kMaxChunk = 16384;  // file bytes in one data frame
inline constexpr std::size_t kStartOverhead = 11;

struct Start {
  std::string name;
  std::uint64_t size = 0;
  bool operator==(const Start&) const = default;
};

// A name longer than 65,535 bytes is cut there (base names are far shorter).
base::Bytes EncodeStart(const std::string& name, std::uint64_t size);
// `chunk` holds 1 to kMaxChunk bytes.
base::Bytes EncodeData(std::span<const std::uint8_t> chunk);
base::Bytes EncodeEnd();

// The type byte; 0 for an empty message.
std::uint8_t FrameType(std::span<const std::uint8_t> frame);
// A start frame: at least 11 bytes, type 1, and exactly 11 plus the name length long.
std::optional<Start> DecodeStart(std::span<const std::uint8_t> frame);

}  // namespace tovi::filexfer
