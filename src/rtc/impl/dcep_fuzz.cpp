// libFuzzer: DCEP messages from a peer decode or are refused, never a crash; an OPEN that
// decodes encodes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "rtc/impl/dcep.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovi::rtc::impl;
  std::span<const std::uint8_t> in(data, size);
  auto m = DecodeDcep(in);
  if (!m.ok()) return 0;
  if (auto* o = std::get_if<DcepOpen>(&m.value())) {
    auto again = EncodeDcepOpen(*o);
    if (again.size() != size || !std::equal(again.begin(), again.end(), data)) __builtin_trap();
  }
  return 0;
}
