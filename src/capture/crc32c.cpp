#include "capture/crc32c.h"

#include <array>
#include <bit>
#include <cstring>

namespace tovi::capture {
namespace {

constexpr std::uint32_t kPoly = 0x82F63B78;  // Castagnoli, reversed

using Table = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr Table makeTable() {
  Table t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k)
      c = (c >> 1) ^ (c & 1 ? kPoly : 0);
    t[0][i] = c;
  }
  for (int s = 1; s < 8; ++s) {
    for (int i = 0; i < 256; ++i)
      t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
  }
  return t;
}

// Built once, at compile time; read-only afterwards.
constexpr Table kTable = makeTable();

std::uint32_t tableUpdate(std::uint32_t c, const std::uint8_t* p, std::size_t n) {
  for (; n >= 8; n -= 8, p += 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    w ^= c;
    c = kTable[7][w & 0xff] ^ kTable[6][(w >> 8) & 0xff] ^ kTable[5][(w >> 16) & 0xff] ^
        kTable[4][(w >> 24) & 0xff] ^ kTable[3][(w >> 32) & 0xff] ^ kTable[2][(w >> 40) & 0xff] ^
        kTable[1][(w >> 48) & 0xff] ^ kTable[0][w >> 56];
  }
  for (; n > 0; --n, ++p)
    c = kTable[0][(c ^ *p) & 0xff] ^ (c >> 8);
  return c;
}

const bool kHardware = crc_internal::hwAvailable();

}  // namespace

bool HardwareCrcAvailable() {
  return kHardware;
}

CrcPath BestCrcPath() {
  return kHardware ? CrcPath::kHardware : CrcPath::kTable;
}

std::uint32_t Crc32cUpdate(std::uint32_t crc, const std::uint8_t* p, std::size_t n, CrcPath path) {
  if (path == CrcPath::kHardware && kHardware) return ~crc_internal::hwUpdate(~crc, p, n);
  return ~tableUpdate(~crc, p, n);
}

void Crc32cTiles(CrcPath path, const std::uint8_t* band, std::ptrdiff_t stride, int rows, int count,
                 std::size_t tileBytes, std::size_t lastBytes, std::uint32_t* crcs) {
  for (int i = 0; i < count; ++i)
    crcs[i] = ~0u;
  if (path == CrcPath::kHardware && kHardware) {
    crc_internal::hwTiles(band, stride, rows, count, tileBytes, lastBytes, crcs);
  } else {
    for (int y = 0; y < rows; ++y) {
      const std::uint8_t* row = band + y * stride;
      for (int i = 0; i < count; ++i) {
        crcs[i] = tableUpdate(crcs[i], row + i * tileBytes, i + 1 < count ? tileBytes : lastBytes);
      }
    }
  }
  for (int i = 0; i < count; ++i)
    crcs[i] = ~crcs[i];
}

}  // namespace tovi::capture
