// libFuzzer target: the "clip" frame decoder, fed whatever a peer may send.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "clip/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto c = tovi::clip::Decode({data, size});
  if (!c) {
    if (size > 0 && (data[0] == 1 || data[0] == 2)) __builtin_trap();
    return 0;
  }
  if (!c->text.empty() && !c->image.empty()) __builtin_trap();
  // A frame with content encodes back to itself.
  if (!c->text.empty() || !c->image.empty()) {
    auto again = tovi::clip::Encode(*c);
    if (again.size() != size || !std::equal(again.begin(), again.end(), data)) __builtin_trap();
  }
  return 0;
}
