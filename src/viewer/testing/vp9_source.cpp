#include "viewer/testing/vp9_source.h"

#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <cstdlib>

namespace tovi::viewer::testing {

struct Vp9Source::Impl {
  vpx_codec_ctx_t ctx{};
  vpx_image_t* img = nullptr;
  vpx_codec_pts_t pts = 0;
  ~Impl() {
    vpx_codec_destroy(&ctx);
    vpx_img_free(img);
  }
};

Vp9Source::Vp9Source(Kind kind, int w, int h)
    : impl_(std::make_unique<Impl>()), kind_(kind), w_(w), h_(h) {
  const bool refine = kind == Kind::kRefine;
  vpx_codec_enc_cfg_t c{};
  vpx_codec_enc_config_default(vpx_codec_vp9_cx(), &c, 0);
  c.g_profile = refine ? 1 : 0;
  c.g_w = static_cast<unsigned>(w);
  c.g_h = static_cast<unsigned>(h);
  c.g_timebase = {1, 1000};
  c.g_threads = 1;
  c.g_lag_in_frames = 0;
  c.kf_mode = VPX_KF_DISABLED;
  c.rc_end_usage = VPX_CBR;
  c.rc_dropframe_thresh = 0;
  c.rc_target_bitrate = refine ? 100000 : 2000;
  c.rc_min_quantizer = refine ? 4 : 20;
  c.rc_max_quantizer = refine ? 4 : 56;
  if (vpx_codec_enc_init(&impl_->ctx, vpx_codec_vp9_cx(), &c, 0) != VPX_CODEC_OK) std::abort();
  vpx_codec_control(&impl_->ctx, VP8E_SET_CPUUSED, 9);
  vpx_codec_control(&impl_->ctx, VP9E_SET_TUNE_CONTENT, static_cast<int>(VP9E_CONTENT_SCREEN));
  vpx_codec_control(&impl_->ctx, VP9E_SET_COLOR_RANGE, static_cast<int>(VPX_CR_FULL_RANGE));
  vpx_codec_control(&impl_->ctx, VP9E_SET_COLOR_SPACE,
                    static_cast<int>(refine ? VPX_CS_SRGB : VPX_CS_BT_601));
  impl_->img = vpx_img_alloc(nullptr, refine ? VPX_IMG_FMT_I444 : VPX_IMG_FMT_I420,
                             static_cast<unsigned>(w), static_cast<unsigned>(h), 32);
}

Vp9Source::~Vp9Source() = default;

std::vector<base::Bytes> Vp9Source::Frame(const capture::Image& src, bool key,
                                          std::uint32_t& number, std::vector<int> tiles,
                                          std::size_t maxMessage) {
  vpx_image_t* img = impl_->img;
  const bool refine = kind_ == Kind::kRefine;
  if (refine) {
    // R, G, B bytes into VP9's G, B, R planes (libyuv's ARGB is B, G, R, A in memory).
    libyuv::SplitARGBPlane(src.Pix(), static_cast<int>(src.Stride()), img->planes[1],
                           img->stride[1], img->planes[0], img->stride[0], img->planes[2],
                           img->stride[2], nullptr, 0, w_, h_);
  } else {
    libyuv::ABGRToJ420(src.Pix(), static_cast<int>(src.Stride()), img->planes[0], img->stride[0],
                       img->planes[1], img->stride[1], img->planes[2], img->stride[2], w_, h_);
  }
  impl_->pts += 50;
  if (vpx_codec_encode(&impl_->ctx, img, impl_->pts, 50, key ? VPX_EFLAG_FORCE_KF : 0,
                       VPX_DL_REALTIME) != VPX_CODEC_OK)
    std::abort();
  bits_.clear();
  vpx_codec_iter_t it = nullptr;
  while (const vpx_codec_cx_pkt_t* p = vpx_codec_get_cx_data(&impl_->ctx, &it)) {
    if (p->kind != VPX_CODEC_CX_FRAME_PKT) continue;
    const auto* b = static_cast<const std::uint8_t*>(p->data.frame.buf);
    bits_.insert(bits_.end(), b, b + p->data.frame.sz);
  }
  const int cols = (w_ + 127) / 128, rows = (h_ + 127) / 128;
  if (tiles.empty())
    for (int i = 0; i < cols * rows; ++i)
      tiles.push_back(i);
  base::Bytes bitmap(proto::TileBitmapSize(w_, h_));
  for (int i : tiles)
    bitmap[static_cast<std::size_t>(i) / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
  const std::uint8_t flags = static_cast<std::uint8_t>((key ? proto::kVideoFlagKey : 0) |
                                                       (refine ? proto::kVideoFlagRefine : 0));
  std::vector<base::Bytes> out;
  (void)proto::SendVideoFrame(
      {.Codec = proto::kCodecVP9, .Flags = flags, .Number = ++number, .W = w_, .H = h_}, bitmap,
      bits_,
      [&](std::span<const std::uint8_t> m) {
        out.emplace_back(m.begin(), m.end());
        return base::Ok();
      },
      maxMessage);
  return out;
}

}  // namespace tovi::viewer::testing
