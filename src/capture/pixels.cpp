/*
 * Swaps the red and blue bytes of each pixel and sets alpha to 255.
 */
#include "capture/pixels.h"

#include <cstring>

namespace tovi::capture {

void bgrxToRgba(const std::uint8_t* __restrict src, std::uint8_t* __restrict dst, int n) {
  for (int i = 0; i < n; ++i) {
    std::uint32_t v;
    std::memcpy(&v, src + 4 * i, 4);
    // For example, 0x00112233 becomes 0xff332211.
    v = ((v >> 16) & 0xffu) | (v & 0xff00u) | ((v & 0xffu) << 16) | 0xff000000u;
    std::memcpy(dst + 4 * i, &v, 4);
  }
}

}  // namespace tovi::capture
