// Pixel format conversion of captured rows; built with its own optimisation flags so the
// loops are vectorised in every build type.
#pragma once

#include <cstdint>

namespace tovi::capture {

// n pixels of 32-bit little-endian X pixels with red in bits 16-23 (B, G, R, pad in memory)
// into R, G, B, A with A = 255: the pad byte is undefined on most servers.
void bgrxToRgba(const std::uint8_t* __restrict src, std::uint8_t* __restrict dst, int n);

}  // namespace tovi::capture
