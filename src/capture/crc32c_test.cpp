/*
 * Checks the CRC-32C code in three ways: fixed vectors with known results, random buffers on which
 * the implementations must agree, and tiled bands where one call yields a checksum per tile. The
 * table version is the reference in the last two, and the fixed vectors are what tie it to the
 * standard. The random data comes from fixed seeds, so a failure repeats on the next run.
 */
#include "capture/crc32c.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string_view>
#include <vector>

namespace tovi::capture {
namespace {

// The hardware path is listed only where the CPU offers it, so the same tests run on machines
// without the instruction.
std::vector<CrcPath> paths() {
  std::vector<CrcPath> p = {CrcPath::kTable};
  if (HardwareCrcAvailable()) p.push_back(CrcPath::kHardware);
  return p;
}

std::uint32_t crcOf(std::string_view s, CrcPath path) {
  return Crc32cUpdate(0, reinterpret_cast<const std::uint8_t*>(s.data()), s.size(), path);
}

TEST(Crc32c, StandardVectorsOnEveryPath) {
  if (!HardwareCrcAvailable()) std::puts("no crc32 instruction here: checking the table only");
  // The check value of the Castagnoli CRC and the iSCSI vectors of RFC 3720, B.4.
  std::vector<std::uint8_t> zeros(32, 0), ones(32, 0xff), up(32), down(32);
  for (int i = 0; i < 32; ++i) {
    up[i] = static_cast<std::uint8_t>(i);
    down[i] = static_cast<std::uint8_t>(31 - i);
  }
  for (CrcPath path : paths()) {
    SCOPED_TRACE(path == CrcPath::kTable ? "table" : "hardware");
    EXPECT_EQ(crcOf("123456789", path), 0xE3069283u);
    EXPECT_EQ(crcOf("", path), 0u);
    EXPECT_EQ(Crc32cUpdate(0, zeros.data(), 32, path), 0x8A9136AAu);
    EXPECT_EQ(Crc32cUpdate(0, ones.data(), 32, path), 0x62A8AB43u);
    EXPECT_EQ(Crc32cUpdate(0, up.data(), 32, path), 0x46DD794Eu);
    EXPECT_EQ(Crc32cUpdate(0, down.data(), 32, path), 0x113FDB5Cu);
  }
}

TEST(Crc32c, ChainingAndPathsAgreeOnRandomData) {
  std::mt19937 rng(7);
  std::vector<std::uint8_t> buf(4096 + 16);
  for (auto& b : buf)
    b = static_cast<std::uint8_t>(rng());
  for (int round = 0; round < 300; ++round) {
    // Offsets 0 to 15 cover unaligned starts. At most 15 + 4095 = 4110 bytes of the 4112 are
    // reached. With n = 0 the cut must be 0, since rng() % 0 is undefined.
    std::size_t off = rng() % 16, n = rng() % 4096, cut = n ? rng() % n : 0;
    const std::uint8_t* p = buf.data() + off;
    std::uint32_t whole = Crc32cUpdate(0, p, n, CrcPath::kTable);
    for (CrcPath path : paths()) {
      ASSERT_EQ(Crc32cUpdate(0, p, n, path), whole) << "n=" << n << " off=" << off;
      // A finished CRC is a valid seed for the bytes that follow, so two chained calls must equal
      // one.
      ASSERT_EQ(Crc32cUpdate(Crc32cUpdate(0, p, cut, path), p + cut, n - cut, path), whole);
    }
  }
}

TEST(Crc32c, TilesMatchOneTileAtATime) {
  std::mt19937 rng(11);
  struct Shape {
    int count;
    std::size_t tileBytes, lastBytes;
    int rows;
    std::ptrdiff_t pad;
  };
  const Shape shapes[] = {
      {1, 512, 512, 128, 0}, {3, 512, 512, 128, 0}, {15, 512, 512, 17, 0},
      {12, 512, 128, 4, 64}, {4, 512, 4, 3, 4},     {7, 28, 20, 5, 8},
      {5, 12, 12, 9, 0},     {2, 8, 3, 2, 1},       {30, 512, 512, 2, 0},
  };
  for (const Shape& s : shapes) {
    // Distance between rows, padding included: shape {12, 512, 128, 4, 64} gives 512 * 11 + 128 +
    // 64 = 5824.
    const std::ptrdiff_t stride =
        static_cast<std::ptrdiff_t>(s.tileBytes * (s.count - 1) + s.lastBytes) + s.pad;
    std::vector<std::uint8_t> band(stride * s.rows);
    for (auto& b : band)
      b = static_cast<std::uint8_t>(rng());
    std::vector<std::uint32_t> want(s.count);
    for (int i = 0; i < s.count; ++i) {
      std::uint32_t c = 0;
      for (int y = 0; y < s.rows; ++y) {
        c = Crc32cUpdate(c, band.data() + y * stride + i * s.tileBytes,
                         i + 1 < s.count ? s.tileBytes : s.lastBytes, CrcPath::kTable);
      }
      want[i] = c;
    }
    for (CrcPath path : paths()) {
      // The odd fill value exposes a slot that is left unwritten or taken as a seed.
      std::vector<std::uint32_t> got(s.count, 12345);
      Crc32cTiles(path, band.data(), stride, s.rows, s.count, s.tileBytes, s.lastBytes, got.data());
      EXPECT_EQ(got, want) << "count=" << s.count << " tile=" << s.tileBytes
                           << " last=" << s.lastBytes << " path=" << static_cast<int>(path);
    }
  }
}

}  // namespace
}  // namespace tovi::capture
