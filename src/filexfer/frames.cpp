/*
 * Builds and parses the frames as plain byte vectors, with every integer written high byte first.
 * DecodeStart accepts exactly the layout EncodeStart produces, so a decoded frame encodes back to
 * the same bytes.
 */
#include "filexfer/frames.h"

#include <algorithm>

namespace tovi::filexfer {

base::Bytes EncodeStart(const std::string& name, std::uint64_t size) {
  // 0xffff is the most the two-byte length field can hold.
  const std::size_t n = std::min<std::size_t>(name.size(), 0xffff);
  base::Bytes f;
  f.reserve(n + kStartOverhead);
  f.push_back(kFrameStart);
  f.push_back(static_cast<std::uint8_t>(n >> 8));
  f.push_back(static_cast<std::uint8_t>(n));
  f.insert(f.end(), name.begin(), name.begin() + static_cast<std::ptrdiff_t>(n));
  for (int shift = 56; shift >= 0; shift -= 8)
    f.push_back(static_cast<std::uint8_t>(size >> shift));
  return f;
}

base::Bytes EncodeData(std::span<const std::uint8_t> chunk) {
  base::Bytes f;
  f.reserve(1 + chunk.size());
  f.push_back(kFrameData);
  f.insert(f.end(), chunk.begin(), chunk.end());
  return f;
}

base::Bytes EncodeEnd() {
  return {kFrameEnd};
}

std::uint8_t FrameType(std::span<const std::uint8_t> frame) {
  return frame.empty() ? 0 : frame[0];
}

std::optional<Start> DecodeStart(std::span<const std::uint8_t> f) {
  // This check comes first because the next line reads f[1] and f[2]. For a.txt, n is 5 and the
  // frame must be 16 bytes, with the file size starting at index 8.
  if (f.size() < kStartOverhead || f[0] != kFrameStart) return std::nullopt;
  const std::size_t n = static_cast<std::size_t>(f[1]) << 8 | f[2];
  if (f.size() != n + kStartOverhead) return std::nullopt;
  Start s;
  s.name.assign(f.begin() + 3, f.begin() + 3 + static_cast<std::ptrdiff_t>(n));
  for (std::size_t i = 0; i < 8; ++i)
    s.size = s.size << 8 | f[3 + n + i];
  return s;
}

}  // namespace tovi::filexfer
