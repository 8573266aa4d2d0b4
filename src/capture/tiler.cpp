#include "capture/tiler.h"

#include <algorithm>

namespace tovi::capture {

Tiler::Tiler(int tileSize, CrcPath path) : tileSize(std::max(tileSize, 1)), path(path) {}

void Tiler::resize(int w, int h) {
  imgW = w;
  imgH = h;
  cols_ = (w + tileSize - 1) / tileSize;
  rows_ = (h + tileSize - 1) / tileSize;
  hashes.assign(static_cast<std::size_t>(cols_) * rows_, 0);
  band.assign(cols_, 0);
}

Rect Tiler::rect(int col, int row) const {
  int x = col * tileSize;
  int y = row * tileSize;
  return {{x, y}, {std::min(x + tileSize, imgW), std::min(y + tileSize, imgH)}};
}

std::uint32_t Tiler::hash(const ImageView& image, const Rect& r) const {
  std::uint32_t crc = 0;
  for (int y = r.Min.Y; y < r.Max.Y; ++y) {
    crc = Crc32cUpdate(crc, image.Row(y) + 4 * r.Min.X, std::size_t{4} * r.Dx(), path);
  }
  return crc;
}

std::vector<Rect> Tiler::Diff(const ImageView& image) {
  if (image.Empty()) return {};
  const bool full = forceFull || image.W != imgW || image.H != imgH;
  if (full) {
    if (image.W != imgW || image.H != imgH) resize(image.W, image.H);
    forceFull = false;
  }

  std::vector<Rect> changed;
  if (full) changed.reserve(hashes.size());
  const std::size_t tileBytes = std::size_t{4} * tileSize;
  const std::size_t lastBytes = std::size_t{4} * (imgW - (cols_ - 1) * tileSize);
  for (int r = 0; r < rows_; ++r) {
    const int y = r * tileSize;
    Crc32cTiles(path, image.Row(y), image.Stride, std::min(tileSize, imgH - y), cols_, tileBytes,
                lastBytes, band.data());
    std::uint32_t* stored = hashes.data() + static_cast<std::size_t>(r) * cols_;
    for (int c = 0; c < cols_; ++c) {
      if (!full && band[c] == stored[c]) continue;
      stored[c] = band[c];
      changed.push_back(rect(c, r));
    }
  }
  return changed;
}

}  // namespace tovi::capture
