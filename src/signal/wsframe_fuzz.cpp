// libFuzzer target: the server's reader of client WebSocket frames.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "signal/wsframe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> buf(data, data + size);
  tovi::signal::ws::Reader r(4096);
  std::size_t off = 0;
  for (;;) {
    std::size_t used = 0;
    auto ev = r.Next({buf.data() + off, buf.size() - off}, used);
    if (used > buf.size() - off) __builtin_trap();
    off += used;
    using E = tovi::signal::ws::Reader::Event;
    if (ev == E::kMessage && r.payload().size() > 4096) __builtin_trap();
    if (ev == E::kNeedMore || ev == E::kClose || ev == E::kTooBig || ev == E::kProtocolError) break;
  }
  return 0;
}
