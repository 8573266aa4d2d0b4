// Tiler: cuts successive captures into a fixed grid of square tiles and reports the tiles
// that changed since the previous capture. Owned by one capture loop; not shared.
#pragma once

#include <cstdint>
#include <vector>

#include "capture/crc32c.h"
#include "capture/image.h"

namespace tovi::capture {

class Tiler {
 public:
  // `tileSize` > 0 pixels; `path` picks the hash kernel (benchmarks compare them).
  explicit Tiler(int tileSize, CrcPath path = BestCrcPath());

  // The next Diff reports every tile.
  void Reset() { forceFull = true; }

  // The tiles that changed since the last non-empty image, in grid order (row by row from
  // the top, left to right), in image coordinates. Every tile is reported after Reset, on
  // the first call and when the size changed. An empty image reports nothing and changes
  // nothing. Allocates only the result (and the hash list when the size changes).
  std::vector<Rect> Diff(const ImageView& image);

  // The rectangle of tile (col, row) of the current grid, cut at the image's edge.
  Rect rect(int col, int row) const;
  // The CRC-32C of the pixel bytes of `r` (within `image`), row by row.
  std::uint32_t hash(const ImageView& image, const Rect& r) const;

  int cols() const { return cols_; }
  int rows() const { return rows_; }

 private:
  void resize(int w, int h);

  int tileSize;
  CrcPath path;
  int imgW = 0;
  int imgH = 0;
  int cols_ = 0;
  int rows_ = 0;
  std::vector<std::uint32_t> hashes;
  std::vector<std::uint32_t> band;  // one row of tile hashes, reused by every Diff
  bool forceFull = true;
};

// A Tiler with tiles of `tileSize` pixels whose first Diff reports every tile.
inline Tiler NewTiler(int tileSize) {
  return Tiler(tileSize);
}

}  // namespace tovi::capture
