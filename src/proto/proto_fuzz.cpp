// libFuzzer target: every decoder that reads bytes from a peer or a client.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "proto/session.h"
#include "proto/signal.h"
#include "proto/video_frame.h"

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
  // The input as a run of video fragments, each prefixed by its 16-bit length.
  tovi::proto::VideoAssembler a;
  for (std::size_t i = 0; i + 2 <= size;) {
    const std::size_t n = std::min<std::size_t>((data[i] << 8) | data[i + 1], size - i - 2);
    auto f = tovi::proto::DecodeVideoFragment({data + i + 2, n});
    i += 2 + n;
    if (!f.ok()) continue;
    if (f->Part.size() > f->BodyLen) __builtin_trap();
    if (a.Add(*f) == tovi::proto::VideoAssembler::Outcome::kComplete) {
      if (a.body().size() != f->BodyLen) __builtin_trap();
      (void)tovi::proto::SplitVideoBody(a.info(), a.body());
    }
  }
  return 0;
}
