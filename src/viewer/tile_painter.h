// TilePainter: decodes the JPEG tiles of the screen stream with TurboJPEG and paints them
// into the back buffer of a Picture. A tile whose image fits its rectangle is decoded straight
// into the picture; only a larger image goes through a scratch buffer to be cropped. One
// painter per thread (the TurboJPEG handle is not shared).
#pragma once

#include <cstdint>
#include <span>

#include "base/strings.h"
#include "proto/session.h"
#include "viewer/picture.h"

namespace tovi::viewer {

class TilePainter {
 public:
  TilePainter();
  ~TilePainter();
  TilePainter(const TilePainter&) = delete;
  TilePainter& operator=(const TilePainter&) = delete;

  enum class Outcome {
    kPainted,  // painted (an empty rectangle paints nothing and counts as painted)
    kBadJPEG,  // the payload does not decode; the picture is unchanged
    kOutside,  // the rectangle does not lie inside the picture; the picture is unchanged
  };
  // Paints `tile` into `pic`, replacing pixels, from the decoded image's top-left corner;
  // the parts of the rectangle that the image does not cover stay as they were.
  Outcome Paint(Picture& pic, const proto::TileView& tile);
  // Whether the tile's image (by its header) fills its whole rectangle.
  bool Covers(const proto::TileView& tile);

 private:
  void reset();
  bool header(std::span<const std::uint8_t> jpeg, int& w, int& h);
  bool decode(std::span<const std::uint8_t> jpeg, std::uint8_t* dst, int w, int h,
              std::ptrdiff_t pitch);

  void* tj_;  // tjhandle
  base::Bytes scratch_;
};

}  // namespace tovi::viewer
