// CRC-32C (Castagnoli, reversed polynomial 0x82F63B78), the tile hash. Computed with the
// CPU's crc32 instruction where there is one (SSE4.2 on x86-64, the CRC extension on ARM64)
// and with a slice-by-8 table otherwise; every path gives the same value.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tovi::capture {

enum class CrcPath { kTable, kHardware };

// Whether this CPU has the crc32 instruction.
bool HardwareCrcAvailable();
// kHardware when available, else kTable.
CrcPath BestCrcPath();

// Continues `crc` over `n` bytes: Crc32cUpdate(Crc32cUpdate(0, a), b) is the CRC-32C of a
// followed by b, and starting from 0 gives the standard check value 0xE3069283 for
// "123456789". kHardware on a CPU without the instruction falls back to the table.
std::uint32_t Crc32cUpdate(std::uint32_t crc, const std::uint8_t* p, std::size_t n,
                           CrcPath path = BestCrcPath());

// Hashes one band of tiles side by side: `rows` pixel rows starting at `band`, `stride`
// bytes apart, each row cut into `count` pieces of `tileBytes` bytes except the last, which
// has `lastBytes` (<= tileBytes). crcs[i] receives the CRC-32C of piece i of every row in
// turn. The hardware path runs independent tiles interleaved to hide the instruction's
// latency.
void Crc32cTiles(CrcPath path, const std::uint8_t* band, std::ptrdiff_t stride, int rows, int count,
                 std::size_t tileBytes, std::size_t lastBytes, std::uint32_t* crcs);

namespace crc_internal {
// Raw (uninverted) state updates, implemented per CPU in crc32c_hw.cpp.
bool hwAvailable();
std::uint32_t hwUpdate(std::uint32_t state, const std::uint8_t* p, std::size_t n);
void hwTiles(const std::uint8_t* band, std::ptrdiff_t stride, int rows, int count,
             std::size_t tileBytes, std::size_t lastBytes, std::uint32_t* states);
}  // namespace crc_internal

}  // namespace tovi::capture
