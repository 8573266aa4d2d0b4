// The crc32-instruction kernels. Each function carries its own target attribute, so the rest
// of the program is built for the baseline CPU and these run only after the runtime check.
#include <cstring>

#include "capture/crc32c.h"

#if defined(__x86_64__)
#include <nmmintrin.h>
#define TOVI_CRC_TARGET __attribute__((target("sse4.2")))
#elif defined(__aarch64__)
#include <arm_acle.h>
#include <asm/hwcap.h>
#include <sys/auxv.h>
#define TOVI_CRC_TARGET __attribute__((target("+crc")))
#endif

namespace tovi::capture::crc_internal {

#if defined(__x86_64__) || defined(__aarch64__)
namespace {

inline std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The state is carried in 64 bits: a 32-bit round trip would add a zero-extending move to
// every step of the dependency chain.
#if defined(__x86_64__)
TOVI_CRC_TARGET inline std::uint64_t step64(std::uint64_t c, std::uint64_t v) {
  return _mm_crc32_u64(c, v);
}
TOVI_CRC_TARGET inline std::uint32_t step32(std::uint32_t c, std::uint32_t v) {
  return _mm_crc32_u32(c, v);
}
TOVI_CRC_TARGET inline std::uint32_t step8(std::uint32_t c, std::uint8_t v) {
  return _mm_crc32_u8(c, v);
}
#else
TOVI_CRC_TARGET inline std::uint64_t step64(std::uint64_t c, std::uint64_t v) {
  return __crc32cd(static_cast<std::uint32_t>(c), v);
}
TOVI_CRC_TARGET inline std::uint32_t step32(std::uint32_t c, std::uint32_t v) {
  return __crc32cw(c, v);
}
TOVI_CRC_TARGET inline std::uint32_t step8(std::uint32_t c, std::uint8_t v) {
  return __crc32cb(c, v);
}
#endif

TOVI_CRC_TARGET std::uint32_t update(std::uint32_t c, const std::uint8_t* p, std::size_t n) {
  for (; n >= 8; n -= 8, p += 8)
    c = step64(c, load64(p));
  if (n >= 4) {
    c = step32(c, load32(p));
    p += 4;
    n -= 4;
  }
  for (; n > 0; --n, ++p)
    c = step8(c, *p);
  return c;
}

// Three tiles of the same row at once: the instruction has a latency of about three cycles
// and a throughput of one per cycle, so three independent chains keep it busy.
TOVI_CRC_TARGET void update3(std::uint32_t* c, const std::uint8_t* p, std::size_t n) {
  std::uint64_t a = c[0], b = c[1], d = c[2];
  const std::uint8_t* q = p + n;
  const std::uint8_t* r = p + 2 * n;
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    a = step64(a, load64(p + k));
    b = step64(b, load64(q + k));
    d = step64(d, load64(r + k));
  }
  c[0] = static_cast<std::uint32_t>(a);
  c[1] = static_cast<std::uint32_t>(b);
  c[2] = static_cast<std::uint32_t>(d);
  if (k < n) {
    for (int i = 0; i < 3; ++i)
      c[i] = update(c[i], p + i * n + k, n - k);
  }
}

}  // namespace

bool hwAvailable() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.2");
#else
  return (getauxval(AT_HWCAP) & HWCAP_CRC32) != 0;
#endif
}

std::uint32_t hwUpdate(std::uint32_t state, const std::uint8_t* p, std::size_t n) {
  return update(state, p, n);
}

// Walks the band row by row, so memory is read strictly in order; the states of all tiles
// of the band stay in `states` between rows.
void hwTiles(const std::uint8_t* band, std::ptrdiff_t stride, int rows, int count,
             std::size_t tileBytes, std::size_t lastBytes, std::uint32_t* states) {
  const int full = lastBytes == tileBytes ? count : count - 1;
  for (int y = 0; y < rows; ++y) {
    const std::uint8_t* row = band + y * stride;
    int i = 0;
    for (; i + 3 <= full; i += 3)
      update3(states + i, row + i * tileBytes, tileBytes);
    for (; i < count; ++i) {
      states[i] = update(states[i], row + i * tileBytes, i < full ? tileBytes : lastBytes);
    }
  }
}

#else  // no crc32 instruction on this architecture

bool hwAvailable() {
  return false;
}
std::uint32_t hwUpdate(std::uint32_t state, const std::uint8_t*, std::size_t) {
  return state;
}
void hwTiles(const std::uint8_t*, std::ptrdiff_t, int, int, std::size_t, std::size_t,
             std::uint32_t*) {}

#endif

}  // namespace tovi::capture::crc_internal
