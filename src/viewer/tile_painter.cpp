#include "viewer/tile_painter.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>

namespace tovi::viewer {
namespace {

// Tiles are 128 pixels square; an image this large only comes from a broken or hostile
// host, and decoding it aside would take gigabytes.
constexpr long long kMaxScratchPixels = 4096LL * 4096;

}  // namespace

TilePainter::TilePainter() : tj_(tjInitDecompress()) {}

TilePainter::~TilePainter() {
  if (tj_) tjDestroy(tj_);
}

void TilePainter::reset() {
  // After a failed call TurboJPEG 2.1 can leave the handle mid-image, and it then misreads
  // the next tile (even reporting success with a 0 x 0 header): start afresh.
  if (tj_) tjDestroy(tj_);
  tj_ = tjInitDecompress();
}

bool TilePainter::header(std::span<const std::uint8_t> jpeg, int& w, int& h) {
  if (!tj_ || jpeg.empty()) return false;
  int subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj_, jpeg.data(), static_cast<unsigned long>(jpeg.size()), &w, &h,
                          &subsamp, &colorspace) == 0 &&
      w > 0 && h > 0)
    return true;
  reset();
  return false;
}

bool TilePainter::decode(std::span<const std::uint8_t> jpeg, std::uint8_t* dst, int w, int h,
                         std::ptrdiff_t pitch) {
  // Warnings (a truncated or corrupt stream that libjpeg would patch up) count as failures:
  // a damaged tile is dropped rather than painted grey.
  if (tjDecompress2(tj_, jpeg.data(), static_cast<unsigned long>(jpeg.size()), dst, w,
                    static_cast<int>(pitch), h, TJPF_RGBA, 0) == 0)
    return true;
  reset();
  return false;
}

bool TilePainter::Covers(const proto::TileView& t) {
  int jw = 0, jh = 0;
  return header(t.Payload, jw, jh) && jw >= t.W && jh >= t.H;
}

TilePainter::Outcome TilePainter::Paint(Picture& pic, const proto::TileView& t) {
  int jw = 0, jh = 0;
  if (!header(t.Payload, jw, jh)) return Outcome::kBadJPEG;
  const Rect target{t.X, t.Y, t.X + t.W, t.Y + t.H};
  if (target.empty()) return Outcome::kPainted;
  const Rect whole{0, 0, pic.width(), pic.height()};
  if (!whole.contains(target)) {
    // Rare (a stream that does not match the announced size): a tile that does not decode
    // still gets no reaction, so decode it before asking for a refresh.
    if (static_cast<long long>(jw) * jh > kMaxScratchPixels) return Outcome::kBadJPEG;
    scratch_.resize(std::size_t{4} * jw * jh);
    return decode(t.Payload, scratch_.data(), jw, jh, std::ptrdiff_t{4} * jw) ? Outcome::kOutside
                                                                              : Outcome::kBadJPEG;
  }

  const Rect painted{t.X, t.Y, t.X + std::min(jw, t.W), t.Y + std::min(jh, t.H)};
  std::uint8_t* at = pic.back() + static_cast<std::ptrdiff_t>(t.Y) * pic.stride() + 4 * t.X;
  if (jw <= t.W && jh <= t.H) {
    pic.BeginPaint(painted);
    if (!decode(t.Payload, at, jw, jh, pic.stride())) {
      pic.Revert(painted);
      return Outcome::kBadJPEG;
    }
    pic.EndPaint(painted);
    return Outcome::kPainted;
  }

  // The image is larger than its rectangle: decode aside and take its top-left part.
  if (static_cast<long long>(jw) * jh > kMaxScratchPixels) return Outcome::kBadJPEG;
  scratch_.resize(std::size_t{4} * jw * jh);
  if (!decode(t.Payload, scratch_.data(), jw, jh, std::ptrdiff_t{4} * jw)) return Outcome::kBadJPEG;
  pic.BeginPaint(painted);
  const std::size_t row = std::size_t{4} * (painted.x1 - painted.x0);
  for (int y = 0; y < painted.y1 - painted.y0; ++y)
    std::memcpy(at + y * pic.stride(), scratch_.data() + std::size_t{4} * jw * y, row);
  pic.EndPaint(painted);
  return Outcome::kPainted;
}

}  // namespace tovi::viewer
