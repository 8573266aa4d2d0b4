// libFuzzer target: the "file" frame decoder and the receiver's name handling, fed whatever
// a peer may send.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "filexfer/frames.h"
#include "filexfer/names.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovi::filexfer;
  std::span<const std::uint8_t> f(data, size);
  (void)FrameType(f);
  if (auto s = DecodeStart(f)) {
    // What decodes encodes back to the same frame.
    auto again = EncodeStart(s->name, s->size);
    if (again.size() != size || !std::equal(again.begin(), again.end(), data)) __builtin_trap();
  }
  // Whatever the name, it stays one harmless element of a path.
  const std::string name = safeName(std::string(reinterpret_cast<const char*>(data), size));
  if (name.empty() || name == "." || name == ".." || name.size() > 255 ||
      name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
    __builtin_trap();
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) __builtin_trap();
  return 0;
}
