/*
 * Turns RGBA screen content into VP9 frames through libvpx. Load converts changed rectangles into
 * a planar source image that persists between frames, and Encode always submits that whole image,
 * so areas not loaded again keep their earlier content. The stream kind fixed in Create decides
 * the plane layout, the colour conversion and whether the rate can change. SetRate only records a
 * wish, which the next Encode passes to libvpx. ChooseCodec is independent of the encoder and
 * matches codec names.
 */
#include "host/video_encoder.h"

#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "base/strings.h"
#include "proto/video_frame.h"

namespace tovi::host {
namespace {

constexpr int kSpeed = 9;            // libvpx's fastest realtime setting
constexpr int kMotionMaxQ = 56;      // worst quality the motion stream may fall to
constexpr int kRefineKbps = 200000;  // refinement runs at a fixed quantiser: no rate limit

std::string vpxError(vpx_codec_ctx_t* c, const char* step) {
  const char* detail = vpx_codec_error_detail(c);
  return base::Sprintf("vp9: %s: %s%s%s", step, vpx_codec_error(c), detail ? ": " : "",
                       detail ? detail : "");
}

}  // namespace

// The order of `ours` decides; the order of `theirs` has no effect. An entry other than VP9 is
// passed over even if both sides list it.
std::string ChooseCodec(const std::vector<std::string>& ours,
                        const std::vector<std::string>& theirs) {
  for (const auto& c : ours) {
    if (c != proto::kCodecNameVP9) continue;  // the only one this build encodes
    if (std::find(theirs.begin(), theirs.end(), c) != theirs.end()) return c;
  }
  return {};
}

struct Vp9Encoder::Impl {
  vpx_codec_ctx_t ctx{};
  vpx_codec_enc_cfg_t cfg{};
  vpx_image_t* img = nullptr;
  // Set only after libvpx has initialised the context, so the destructor does not destroy one that
  // failed to start.
  bool inited = false;
  bool first = true;
  vpx_codec_pts_t pts = 0;
  // What SetRate asked for; `cfg` holds what was last handed to libvpx, and Encode compares the
  // two.
  int wantKbps = 0, wantMinQ = 0;
  // Backs the span that Encode returns, which is why the next call invalidates it.
  base::Bytes out;

  ~Impl() {
    if (inited) vpx_codec_destroy(&ctx);
    if (img) vpx_img_free(img);
  }
};

Vp9Encoder::Vp9Encoder(Kind kind, int w, int h)
    : impl_(std::make_unique<Impl>()), kind_(kind), w_(w), h_(h) {}

Vp9Encoder::~Vp9Encoder() = default;

base::Result<std::unique_ptr<Vp9Encoder>> Vp9Encoder::Create(Kind kind, int w, int h) {
  // Checked before the casts below, where a negative size would become a huge unsigned one.
  if (w <= 0 || h <= 0 || w > 16384 || h > 16384) return base::Err("vp9: unsupported frame size");
  std::unique_ptr<Vp9Encoder> e(new Vp9Encoder(kind, w, h));
  Impl& m = *e->impl_;
  vpx_codec_iface_t* iface = vpx_codec_vp9_cx();
  if (vpx_codec_enc_config_default(iface, &m.cfg, 0) != VPX_CODEC_OK)
    return base::Err("vp9: no default configuration");
  const bool refine = kind == Kind::kRefine;
  vpx_codec_enc_cfg_t& c = m.cfg;
  c.g_profile = refine ? 1 : 0;  // profile 1: 4:4:4
  c.g_w = static_cast<unsigned>(w);
  c.g_h = static_cast<unsigned>(h);
  c.g_timebase = {1, 1000};  // milliseconds
  c.g_threads = 1;
  // Without lookahead each encode call yields its own frame; Encode relies on this when it treats
  // empty output as an error.
  c.g_lag_in_frames = 0;
  c.g_error_resilient = 0;
  c.g_pass = VPX_RC_ONE_PASS;
  c.kf_mode = VPX_KF_DISABLED;  // keyframes only when asked
  c.rc_end_usage = VPX_CBR;
  c.rc_dropframe_thresh = 0;  // every frame carries changes the viewer must see
  c.rc_resize_allowed = 0;
  c.rc_undershoot_pct = 50;
  c.rc_overshoot_pct = 50;
  // Buffer sizes are in milliseconds of data at the target rate: at 2000 kbit/s, 600 ms is 150000
  // bytes.
  c.rc_buf_initial_sz = 500;
  c.rc_buf_optimal_sz = 600;
  c.rc_buf_sz = 1000;
  if (refine) {
    c.rc_target_bitrate = kRefineKbps;
    c.rc_min_quantizer = kRefineQ;
    c.rc_max_quantizer = kRefineQ;
  } else {
    // Starting values, in force until SetRate asks for others.
    c.rc_target_bitrate = 2000;
    c.rc_min_quantizer = 42;
    c.rc_max_quantizer = kMotionMaxQ;
  }
  // Starting from the configured values keeps the first Encode from reconfiguring for nothing.
  m.wantKbps = static_cast<int>(c.rc_target_bitrate);
  m.wantMinQ = static_cast<int>(c.rc_min_quantizer);
  if (vpx_codec_enc_init(&m.ctx, iface, &c, 0) != VPX_CODEC_OK)
    return base::Err(vpxError(&m.ctx, "init"));
  m.inited = true;
  vpx_codec_control(&m.ctx, VP8E_SET_CPUUSED, kSpeed);
  vpx_codec_control(&m.ctx, VP9E_SET_TUNE_CONTENT, static_cast<int>(VP9E_CONTENT_SCREEN));
  // No adaptive quantisation: it spends bits improving static areas, which the viewer never
  // repaints from this stream (the refinement stream does that).
  vpx_codec_control(&m.ctx, VP9E_SET_AQ_MODE, 0u);
  vpx_codec_control(&m.ctx, VP9E_SET_NOISE_SENSITIVITY, 0);
  vpx_codec_control(&m.ctx, VP9E_SET_FRAME_PERIODIC_BOOST, 0u);
  vpx_codec_control(&m.ctx, VP9E_SET_COLOR_RANGE, static_cast<int>(VPX_CR_FULL_RANGE));
  vpx_codec_control(&m.ctx, VP9E_SET_COLOR_SPACE,
                    static_cast<int>(refine ? VPX_CS_SRGB : VPX_CS_BT_601));
  // Rows are aligned to 32 bytes, so a row may be longer than the picture is wide; code that
  // writes the planes must step by `stride`, not by `w`.
  m.img = vpx_img_alloc(nullptr, refine ? VPX_IMG_FMT_I444 : VPX_IMG_FMT_I420,
                        static_cast<unsigned>(w), static_cast<unsigned>(h), 32);
  if (!m.img) return base::Err("vp9: out of memory");
  // Gives the image defined content, so whatever has not been loaded before the first Encode is
  // black.
  e->Clear();
  return e;
}

// The upper clamp keeps the minimum quantiser from passing the configured maximum, a combination
// libvpx rejects. SetRate(0, 60) is stored as 1 kbit/s and 56.
void Vp9Encoder::SetRate(int targetKbps, int minQ) {
  impl_->wantKbps = std::max(targetKbps, 1);
  impl_->wantMinQ = std::clamp(minQ, 0, kMotionMaxQ);
}

void Vp9Encoder::Clear() {
  vpx_image_t* img = impl_->img;
  const bool refine = kind_ == Kind::kRefine;
  // Half sizes round up so that an odd last column or row still has chroma: a width of 1367 needs
  // 684 samples.
  const int cw = refine ? w_ : (w_ + 1) / 2, ch = refine ? h_ : (h_ + 1) / 2;
  libyuv::SetPlane(img->planes[0], img->stride[0], w_, h_, 0);
  // Black: zero in every RGB plane; in full-range YUV, Y 0 and both chroma planes 128.
  libyuv::SetPlane(img->planes[1], img->stride[1], cw, ch, refine ? 0 : 128);
  libyuv::SetPlane(img->planes[2], img->stride[2], cw, ch, refine ? 0 : 128);
}

void Vp9Encoder::Load(const capture::ImageView& rgba, const capture::Rect& r0) {
  // Clipped to both the encoder's frame and the given view, so neither is accessed out of bounds.
  // If the view is smaller, the remainder of the source image stays as it was.
  const capture::Rect r = r0.Intersect({{0, 0}, {std::min(w_, rgba.W), std::min(h_, rgba.H)}});
  if (r.Empty()) return;
  vpx_image_t* img = impl_->img;
  const std::uint8_t* src = rgba.Row(r.Min.Y) + 4 * r.Min.X;
  const int stride = static_cast<int>(rgba.Stride);
  if (kind_ == Kind::kRefine) {
    // All three planes have full resolution here, so one offset rule serves them all.
    auto at = [&](int p) { return img->planes[p] + r.Min.Y * img->stride[p] + r.Min.X; };
    // libyuv's ARGB is B, G, R, A in memory, so from R, G, B, A bytes its "r" plane receives
    // our blue. VP9's RGB planes are G, B, R.
    libyuv::SplitARGBPlane(src, stride, at(1), img->stride[1], at(0), img->stride[0], at(2),
                           img->stride[2], nullptr, 0, r.Dx(), r.Dy());
    return;
  }
  // Tiles start on even pixels, so the chroma planes line up with the rectangle.
  const int cx = r.Min.X / 2, cy = r.Min.Y / 2;
  // libyuv's ABGR is R, G, B, A in memory, which matches the input, and J420 is the full-range
  // form that Create announces. A rectangle at (128, 64) writes luma from there and chroma from
  // (64, 32).
  libyuv::ABGRToJ420(src, stride, img->planes[0] + r.Min.Y * img->stride[0] + r.Min.X,
                     img->stride[0], img->planes[1] + cy * img->stride[1] + cx, img->stride[1],
                     img->planes[2] + cy * img->stride[2] + cx, img->stride[2], r.Dx(), r.Dy());
}

base::Result<std::span<const std::uint8_t>> Vp9Encoder::Encode(bool key, int sinceLastMs) {
  Impl& m = *impl_;
  // The refinement stream is never reconfigured, so SetRate has no effect on it.
  if (kind_ == Kind::kMotion && (m.wantKbps != static_cast<int>(m.cfg.rc_target_bitrate) ||
                                 m.wantMinQ != static_cast<int>(m.cfg.rc_min_quantizer))) {
    m.cfg.rc_target_bitrate = static_cast<unsigned>(m.wantKbps);
    m.cfg.rc_min_quantizer = static_cast<unsigned>(m.wantMinQ);
    if (vpx_codec_enc_config_set(&m.ctx, &m.cfg) != VPX_CODEC_OK)
      return base::Err(vpxError(&m.ctx, "rate"));
  }
  // At least 1 ms, because libvpx needs timestamps that strictly increase even when two frames
  // fall in the same millisecond. A pause of 5000 ms counts as 1000, so `pts` can run behind the
  // real clock.
  const int duration = std::clamp(sinceLastMs, 1, 1000);
  m.pts += duration;
  const vpx_enc_frame_flags_t flags = key || m.first ? VPX_EFLAG_FORCE_KF : 0;
  if (vpx_codec_encode(&m.ctx, m.img, m.pts, static_cast<unsigned long>(duration), flags,
                       VPX_DL_REALTIME) != VPX_CODEC_OK)
    return base::Err(vpxError(&m.ctx, "encode"));
  // Cleared only after a successful encode, so if the first attempt fails the next one still
  // forces a keyframe.
  m.first = false;
  m.out.clear();
  vpx_codec_iter_t it = nullptr;
  while (const vpx_codec_cx_pkt_t* p = vpx_codec_get_cx_data(&m.ctx, &it)) {
    // libvpx can also return packets that are not frame data, such as statistics; they do not
    // belong in the bitstream.
    if (p->kind != VPX_CODEC_CX_FRAME_PKT) continue;
    const auto* b = static_cast<const std::uint8_t*>(p->data.frame.buf);
    // Copied because the packet memory belongs to libvpx and is reused by later encode calls.
    m.out.insert(m.out.end(), b, b + p->data.frame.sz);
  }
  if (m.out.empty()) return base::Err("vp9: the encoder produced no frame");
  return std::span<const std::uint8_t>(m.out);
}

}  // namespace tovi::host
