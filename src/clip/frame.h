// The "clip" channel's frame: one message, a kind byte then the content (no length field).
//   1 = text, UTF-8 bytes;  2 = image, PNG bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/strings.h"
#include "clip/clipboard.h"

namespace tovi::clip {

inline constexpr std::uint8_t kFrameText = 1;
inline constexpr std::uint8_t kFrameImage = 2;

// Kind 1 with the text when it is not empty, else kind 2 with the image.
base::Bytes Encode(const std::string& text, const base::Bytes& image);
inline base::Bytes Encode(const Content& c) {
  return Encode(c.text, c.image);
}
// Empty for an empty message or an unknown kind.
std::optional<Content> Decode(std::span<const std::uint8_t> frame);

}  // namespace tovi::clip
