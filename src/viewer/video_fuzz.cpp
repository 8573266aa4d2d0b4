// libFuzzer target: the viewer's video mode from the first byte a host sends to the painted
// picture. The input is a run of "video" messages, each prefixed by its 16-bit length; frames
// that decode are painted into a picture of their size when that is small.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "viewer/picture.h"
#include "viewer/video_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tovi::viewer::VideoDecoder d;
  std::shared_ptr<tovi::viewer::Picture> pic;
  for (std::size_t i = 0; i + 2 <= size;) {
    const std::size_t n = std::min<std::size_t>((data[i] << 8) | data[i + 1], size - i - 2);
    (void)d.Feed({data + i + 2, n});
    i += 2 + n;
    if (!d.Pending()) continue;
    if (static_cast<long long>(d.W()) * d.H() > 1024 * 1024) {
      d.Drop();
      continue;
    }
    const bool fresh = !pic || pic->width() != d.W() || pic->height() != d.H();
    if (fresh) pic = tovi::viewer::Picture::Create(d.W(), d.H());
    if (!pic) return 0;
    d.Paint(*pic, fresh);
    pic->Publish();
  }
  return 0;
}
