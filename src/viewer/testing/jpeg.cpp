#include "viewer/testing/jpeg.h"

#include <turbojpeg.h>

namespace tovi::viewer::testing {

base::Bytes Pattern(int w, int h, std::uint32_t seed) {
  base::Bytes b(std::size_t{4} * w * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &b[(std::size_t{4} * (y * w + x))];
      p[0] = static_cast<std::uint8_t>(x * 3 + seed * 37);
      p[1] = static_cast<std::uint8_t>(y * 5 + seed * 11);
      p[2] = static_cast<std::uint8_t>((x + y) * 2 + seed);
      p[3] = 255;
    }
  return b;
}

base::Bytes EncodeJPEG(std::span<const std::uint8_t> rgba, int w, int h, int quality) {
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  base::Bytes res;
  if (tjCompress2(tj, rgba.data(), w, 4 * w, h, TJPF_RGBA, &out, &size, TJSAMP_420, quality, 0) ==
      0)
    res.assign(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return res;
}

base::Bytes DecodeJPEG(std::span<const std::uint8_t> jpeg, int& w, int& h) {
  tjhandle tj = tjInitDecompress();
  int ss = 0, cs = 0;
  base::Bytes res;
  if (tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &ss, &cs) == 0) {
    res.resize(std::size_t{4} * w * h);
    if (tjDecompress2(tj, jpeg.data(), jpeg.size(), res.data(), w, 4 * w, h, TJPF_RGBA, 0) != 0)
      res.clear();
  }
  tjDestroy(tj);
  return res;
}

}  // namespace tovi::viewer::testing
