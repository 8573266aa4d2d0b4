/*
 * Turns video messages into painted tiles in two separate steps. Feed collects fragments and hands
 * a complete frame to decode, which checks it, runs the codec of its stream and marks the listed
 * tiles in from_. Paint later walks those marks and converts each tile from the latest image of
 * the marked stream. Marks add up over several frames while a stream keeps just its last image, so
 * a run of frames costs one conversion per tile.
 */
#include "viewer/video_decoder.h"

#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <algorithm>

namespace tovi::viewer {
namespace {

constexpr int kTile = proto::kVideoTileSize;
// Larger frames come only from a broken or hostile host; VP9's own levels stop at 16384.
constexpr int kMaxSide = 16384;

// The values index streams_; from_ stores them plus one, which leaves 0 free for a tile with
// nothing to paint.
enum Layer { kMotion = 0, kRefine = 1 };

}  // namespace

struct VideoDecoder::Stream {
  vpx_codec_ctx_t ctx{};
  bool inited = false;
  bool needKey = true;
  vpx_image_t* img = nullptr;  // the last decoded frame, valid until the next decode

  ~Stream() {
    if (inited) vpx_codec_destroy(&ctx);
  }
  // Creates the codec on first use, which decode reaches only with a keyframe whose header it has
  // checked. After a failure `inited` stays false, so the next keyframe tries again.
  bool init() {
    if (inited) return true;
    vpx_codec_dec_cfg_t cfg{};
    cfg.threads = 1;
    inited = vpx_codec_dec_init(&ctx, vpx_codec_vp9_dx(), &cfg, 0) == VPX_CODEC_OK;
    return inited;
  }
  // Clearing `img` makes paintTile skip tiles still marked for this stream. The codec context is
  // kept for the next keyframe.
  void fail() {
    needKey = true;
    img = nullptr;
  }
};

VideoDecoder::VideoDecoder() {
  streams_[kMotion] = std::make_unique<Stream>();
  streams_[kRefine] = std::make_unique<Stream>();
}

VideoDecoder::~VideoDecoder() = default;

VideoDecoder::Outcome VideoDecoder::Feed(std::span<const std::uint8_t> msg) {
  auto f = proto::DecodeVideoFragment(msg);
  if (!f.ok()) {
    // An unreadable fragment does not tell which stream it belonged to, so both must wait for a
    // keyframe.
    Lost();
    return Outcome::kBroken;
  }
  switch (assembler_.Add(*f)) {
    case proto::VideoAssembler::Outcome::kPartial:
      return Outcome::kPartial;
    case proto::VideoAssembler::Outcome::kBroken:
      Lost();
      return Outcome::kBroken;
    case proto::VideoAssembler::Outcome::kComplete:
      break;
  }
  return decode(assembler_.info(), assembler_.body());
}

VideoDecoder::Outcome VideoDecoder::decode(const proto::VideoFrameInfo& info,
                                           std::span<const std::uint8_t> body) {
  const int layer = info.Refine() ? kRefine : kMotion;
  Stream& s = *streams_[layer];
  auto parts = proto::SplitVideoBody(info, body);
  // From here on a failure stops only the frame's own stream; the other keeps its image and goes
  // on.
  if (info.Codec != proto::kCodecVP9 || !parts.ok() || info.W > kMaxSide || info.H > kMaxSide) {
    s.fail();
    return Outcome::kBroken;
  }
  if (s.needKey && !info.Key()) return Outcome::kDropped;
  if (info.Key()) {
    // The keyframe's own header must agree with the frame's size before anything is
    // allocated for it.
    vpx_codec_stream_info_t si{};
    si.sz = sizeof(si);
    if (vpx_codec_peek_stream_info(vpx_codec_vp9_dx(), parts->Bitstream.data(),
                                   static_cast<unsigned>(parts->Bitstream.size()),
                                   &si) != VPX_CODEC_OK ||
        !si.is_kf || static_cast<int>(si.w) != info.W || static_cast<int>(si.h) != info.H) {
      s.fail();
      return Outcome::kBroken;
    }
  }
  if (!s.init() || vpx_codec_decode(&s.ctx, parts->Bitstream.data(),
                                    static_cast<unsigned>(parts->Bitstream.size()), nullptr,
                                    0) != VPX_CODEC_OK) {
    s.fail();
    return Outcome::kBroken;
  }
  // A null iterator asks for the first picture of the packet, the only one used.
  vpx_codec_iter_t it = nullptr;
  vpx_image_t* img = vpx_codec_get_frame(&s.ctx, &it);
  // paintTile addresses the planes by layer: full-size ones for refinement, halved chroma for
  // motion. Another format would make it read outside them.
  const vpx_img_fmt_t want = layer == kRefine ? VPX_IMG_FMT_I444 : VPX_IMG_FMT_I420;
  if (!img || img->fmt != want || static_cast<int>(img->d_w) != info.W ||
      static_cast<int>(img->d_h) != info.H) {
    s.fail();
    return Outcome::kBroken;
  }
  s.needKey = false;
  s.img = img;

  if (pending_ && (info.W != w_ || info.H != h_)) Drop();
  // Marks belong to one grid, so a new size starts an empty one, rounded up: 300 x 200 gives 3 x 2
  // tiles of 128. The other stream's image may still have the old size; paintTile then skips it.
  if (info.W != w_ || info.H != h_) {
    w_ = info.W;
    h_ = info.H;
    cols_ = (w_ + kTile - 1) / kTile;
    rows_ = (h_ + kTile - 1) / kTile;
    from_.assign(static_cast<std::size_t>(cols_) * rows_, 0);
  }
  const auto bits = parts->Tiles;
  // The bitmap runs row by row, lowest bit first: tile 10 is bit 2 of byte 1. A later frame
  // overwrites the mark of an earlier one.
  for (std::size_t i = 0; i < from_.size(); ++i) {
    if (bits[i / 8] & (1u << (i % 8))) from_[i] = static_cast<std::uint8_t>(layer + 1);
  }
  pending_ = true;
  return Outcome::kDecoded;
}

void VideoDecoder::paintTile(Picture& pic, int layer, int col, int row) {
  const vpx_image_t* img = streams_[layer]->img;
  if (!img || static_cast<int>(img->d_w) != w_ || static_cast<int>(img->d_h) != h_ ||
      pic.width() != w_ || pic.height() != h_)
    return;
  // At width 300, column 2 starts at 256 and is cut to 44 pixels. Tile origins are even, so
  // halving them for the chroma planes below is exact.
  const int x = col * kTile, y = row * kTile;
  const int w = std::min(kTile, w_ - x), h = std::min(kTile, h_ - y);
  const Rect r{x, y, x + w, y + h};
  std::uint8_t* dst = pic.back() + y * pic.stride() + 4 * x;
  const int dstStride = static_cast<int>(pic.stride());
  auto plane = [&](int p, int px, int py) { return img->planes[p] + py * img->stride[p] + px; };
  pic.BeginPaint(r);
  if (layer == kRefine) {
    // Planes G, B, R; libyuv's ARGB is B, G, R, A in memory, so our R goes in as its "b".
    libyuv::MergeARGBPlane(plane(1, x, y), img->stride[1], plane(0, x, y), img->stride[0],
                           plane(2, x, y), img->stride[2], nullptr, 0, dst, dstStride, w, h);
  } else {
    // libyuv's ABGR is R, G, B, A in memory, the picture's order.
    libyuv::J420ToABGR(plane(0, x, y), img->stride[0], plane(1, x / 2, y / 2), img->stride[1],
                       plane(2, x / 2, y / 2), img->stride[2], dst, dstStride, w, h);
  }
  pic.EndPaint(r);
}

// With `all`, unmarked tiles come from the motion stream too, while a refinement mark still wins.
void VideoDecoder::Paint(Picture& pic, bool all) {
  if (!pending_ && !all) return;
  for (int row = 0; row < rows_; ++row) {
    for (int col = 0; col < cols_; ++col) {
      const std::uint8_t from = from_[static_cast<std::size_t>(row) * cols_ + col];
      if (from == 1 + kRefine) {
        paintTile(pic, kRefine, col, row);
      } else if (from == 1 + kMotion || all) {
        paintTile(pic, kMotion, col, row);
      }
    }
  }
  Drop();
}

// The decoded images stay, so a later Paint with `all` can still draw from them.
void VideoDecoder::Drop() {
  std::fill(from_.begin(), from_.end(), 0);
  pending_ = false;
}

void VideoDecoder::Lost() {
  streams_[kMotion]->fail();
  streams_[kRefine]->fail();
}

}  // namespace tovi::viewer
