// libFuzzer target: every decoder that reads bytes from a peer or a client.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "proto/session.h"
#include "proto/signal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = tovi::proto::UnmarshalSignal(text); m.ok()) {
    // What decodes must encode and decode to the same record.
    auto again = tovi::proto::UnmarshalSignal(tovi::proto::Marshal(*m));
    if (!again.ok() || !(*again == *m)) __builtin_trap();
  }
  (void)tovi::proto::UnmarshalCtl(text);
  (void)tovi::proto::UnmarshalInput(text);
  if (auto t = tovi::proto::DecodeTile({data, size}); t.ok()) {
    if (t->Payload.data() + t->Payload.size() != data + size) __builtin_trap();
  }
  return 0;
}
