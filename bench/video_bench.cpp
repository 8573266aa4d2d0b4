// Tiles against video mode on reproducible 1920x1080 desktop sequences (scrolling text, typing,
// a dragged window, a playing video region): 2 s still (the session's start, left out of the
// figures), 5 s of motion at 20 frames a second, then 1.5 s still. Both modes run the real host
// loop (Streamer) and the real viewer painters into a Picture over an unlimited link, and the
// report puts side by side: bits per second during the motion, SSIM and PSNR of what the viewer
// shows, encode and decode time per frame (thread CPU), and after the motion the time to 45 dB and
// the PSNR reached. Beside them: the bare motion encoder on every frame (same settings, no tiles,
// no refinement), bare SVT-AV1 where built with it, and JPEG 4:4:4 tiles over the settled region as
// the alternative to the refinement.
//
//   video_bench [frames of motion (100)] [scene name ...]
#include <time.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capture/testing/scenes.h"
#include "capture/tiler.h"
#include "host/capture_loop.h"
#include "host/video_encoder.h"
#include "host/video_rate.h"
#include "proto/video_frame.h"
#include "viewer/picture.h"
#include "viewer/tile_painter.h"
#include "viewer/video_decoder.h"

#ifdef TOVI_BENCH_AV1
#include <dav1d/dav1d.h>
#include <svt-av1/EbSvtAv1Enc.h>
#endif

namespace tovi {
namespace {

using capture::testing::Scene;
using capture::testing::SceneSequence;

constexpr int kW = 1920, kH = 1080, kFps = 20;
constexpr int kWarmUp = 40;        // still frames before the motion: the session's start
constexpr int kStill = 30;         // frames after the motion
constexpr int kMeasureEvery = 10;  // SSIM and PSNR on every this many motion frames

std::int64_t threadNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}
[[maybe_unused]] std::int64_t processNs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

capture::ImageView view(const viewer::Picture::Frame& f) {
  return {f.pixels(), f.width(), f.height(), f.stride()};
}

// The viewer's side of one mode: every message goes to the painter as the connection's
// painter would take it, one frame at a time.
class Viewer : public host::StreamSink {
 public:
  std::size_t Buffered() override { return 0; }
  base::Status SendVideo(std::span<const std::uint8_t> msg) override {
    bytes += static_cast<std::int64_t>(msg.size());
    const std::int64_t t0 = threadNs();
    if (msg[0] == proto::kVideoFrame) {
      (void)video.Feed(msg);
    } else if (msg[0] == proto::kVideoTile) {
      if (auto t = proto::DecodeTile(msg); t.ok()) (void)tiles.Paint(*pic, *t);
    } else if (msg[0] == proto::kVideoFrameEnd) {
      pic->Publish();
    }
    decodeNs += threadNs() - t0;
    return base::Ok();
  }
  void SendCtl(const proto::CtlMsg&) override {}
  // After a period: what video mode decoded is painted and shown.
  void Show() {
    const std::int64_t t0 = threadNs();
    if (video.Pending()) {
      video.Paint(*pic, false);
      pic->Publish();
      ++shown;
    }
    decodeNs += threadNs() - t0;
  }

  std::shared_ptr<viewer::Picture> pic = viewer::Picture::Create(kW, kH);
  viewer::TilePainter tiles;
  viewer::VideoDecoder video;
  std::int64_t bytes = 0, decodeNs = 0;
  int shown = 0;
};

struct ModeResult {
  double mbps = 0;            // during the motion
  double ssim = 0, psnr = 0;  // mean over the measured motion frames
  double encodeMs = 0;        // per motion period that sent something (thread CPU)
  double motionEncodeMs = 0;  // video: the motion encoder alone, per motion frame
  double decodeMs = 0;        // per frame shown
  double settleMs = -1;       // after the motion: until 45 dB (-1: not within the still part)
  double finalDb = 0;         // at the end of the still part
  double stillKB = 0;         // sent during the still part
  double motionMbps = 0, refineMbps = 0;  // video: the two streams during the motion
  int motionFrames = 0;
  std::vector<int> changed;  // tiles changed during the motion (for the JPEG comparison)
};

ModeResult runMode(Scene scene, int motion, bool video) {
  SceneSequence seq(scene, kW, kH);
  Viewer v;
  host::StreamKnobs knobs;
  knobs.display.store(
      std::make_shared<const capture::Display>(capture::Display{0, {{0, 0}, {kW, kH}}}));
  knobs.codec.store(video ? proto::kCodecVP9 : 0);
  host::TickStats st;
  capture::Image img;
  base::TimePoint now{};
  // Period k shows the scene at sceneTime(k): still during the warm-up, then moving, then
  // still again.
  auto sceneTime = [&](int k) { return std::clamp(k - kWarmUp, 0, motion - 1); };
  int k = 0;
  host::Streamer s({.knobs = &knobs,
                    .sink = &v,
                    .grab =
                        [&](capture::Image& out) {
                          seq.Render(sceneTime(k), out);
                          return base::Ok();
                        },
                    .cursor = [] { return input::PointF{}; },
                    .defaultQuality = 70,
                    .stats = &st,
                    .now = [&] { return now; },
                    // Frame by frame as the screen changes: the figures do not depend on
                    // how the threads of a loaded machine interleave.
                    .syncRefinement = true});
  ModeResult r;
  capture::Tiler changes(128);
  std::vector<bool> touched((kW + 127) / 128 * ((kH + 127) / 128));
  struct Mark {
    std::int64_t bytes, encodeNs, motionNs, decodeNs, motionBytes, refineBytes, motionFrames;
    int shown;
  };
  auto mark = [&] {
    return Mark{v.bytes,
                st.encodeNs,
                st.video.motionNs,
                v.decodeNs,
                st.video.motionBytes,
                st.video.refineBytes,
                st.video.motionFrames,
                v.shown};
  };
  Mark start{}, end{};
  int sendingTicks = 0;
  double ssim = 0, psnr = 0;
  int measured = 0;
  const int first = kWarmUp + 1, last = kWarmUp + motion - 1;  // the motion's periods
  for (k = 0; k < kWarmUp + motion + kStill; ++k) {
    now += std::chrono::milliseconds(1000 / kFps);
    const std::int64_t before = v.bytes;
    s.Tick();
    v.Show();
    const int t = sceneTime(k);
    if (k < first) {
      // The start, and the warm-up in which video mode refines its first picture: the same
      // still screen for both modes, left out.
      start = mark();
      continue;
    }
    if (k <= last) {
      if (v.bytes > before) ++sendingTicks;
      seq.Render(t, img);
      for (const auto& rect : changes.Diff(img.View()))
        if (k > first) touched[(rect.Min.Y / 128) * ((kW + 127) / 128) + rect.Min.X / 128] = true;
      if (t % kMeasureEvery == 0) {
        auto f = v.pic->Read();
        ssim += capture::testing::SSIM(view(f), img.View());
        psnr += capture::testing::PSNR(view(f), img.View());
        ++measured;
      }
      if (k == last) end = mark();
      continue;
    }
    // Still: how soon and how close the picture comes to the screen.
    seq.Render(t, img);
    auto f = v.pic->Read();
    const double db = capture::testing::PSNR(view(f), img.View());
    if (r.settleMs < 0 && db >= 45) r.settleMs = (k - last) * 1000.0 / kFps;
    r.finalDb = db;
  }
  const double secs = (motion - 1.0) / kFps;
  r.mbps = (end.bytes - start.bytes) * 8.0 / secs / 1e6;
  r.motionMbps = (end.motionBytes - start.motionBytes) * 8.0 / secs / 1e6;
  r.refineMbps = (end.refineBytes - start.refineBytes) * 8.0 / secs / 1e6;
  r.encodeMs = (end.encodeNs - start.encodeNs) / 1e6 / std::max(sendingTicks, 1);
  r.motionFrames = static_cast<int>(end.motionFrames - start.motionFrames);
  r.motionEncodeMs =
      r.motionFrames > 0 ? (end.motionNs - start.motionNs) / 1e6 / r.motionFrames : 0;
  const int frames = video ? std::max(end.shown - start.shown, 1) : sendingTicks;
  r.decodeMs = (end.decodeNs - start.decodeNs) / 1e6 / std::max(frames, 1);
  r.stillKB = (v.bytes - end.bytes) / 1024.0;
  r.ssim = measured ? ssim / measured : 0;
  r.psnr = measured ? psnr / measured : 0;
  for (std::size_t i = 0; i < touched.size(); ++i)
    if (touched[i]) r.changed.push_back(static_cast<int>(i));
  return r;
}

// The motion encoder alone on every frame of the motion, with the settings video mode uses at
// the default quality.
struct BareResult {
  double mbps = 0, encodeMs = 0;
};

BareResult runBareVP9(Scene scene, int motion) {
  SceneSequence seq(scene, kW, kH);
  auto enc = host::Vp9Encoder::Create(host::Vp9Encoder::Kind::kMotion, kW, kH);
  if (!enc.ok()) return {};
  (*enc)->SetRate(host::VideoCeilingKbps(70, kW, kH), host::MotionMinQ(70));
  capture::Image img;
  std::int64_t bytes = 0, ns = 0;
  for (int t = 0; t < motion; ++t) {
    seq.Render(t, img);
    (*enc)->LoadAll(img.View());
    const std::int64_t t0 = threadNs();
    auto bits = (*enc)->Encode(t == 0, 1000 / kFps);
    if (t > 0) ns += threadNs() - t0;
    if (bits.ok() && t > 0) bytes += static_cast<std::int64_t>(bits->size());
  }
  return {bytes * 8.0 / ((motion - 1.0) / kFps) / 1e6, ns / 1e6 / (motion - 1)};
}

#ifdef TOVI_BENCH_AV1
struct Av1Result {
  double mbps = 0, cpuMs = 0, psnr = 0;
  int lag = 0;  // frames sent before the first one came out
};

// SVT-AV1 in its low-delay mode with screen-content tools, at the same rate, one logical
// processor; CPU time of the whole process (the encoder runs threads of its own).
Av1Result runBareAV1(Scene scene, int motion, int preset) {
  SceneSequence seq(scene, kW, kH);
  EbComponentType* h = nullptr;
  EbSvtAv1EncConfiguration cfg{};
  if (svt_av1_enc_init_handle(&h, nullptr, &cfg) != EB_ErrorNone) return {};
  cfg.enc_mode = static_cast<int8_t>(preset);
  cfg.source_width = kW;
  cfg.source_height = kH;
  cfg.frame_rate_numerator = kFps;
  cfg.frame_rate_denominator = 1;
  cfg.rate_control_mode = SVT_AV1_RC_MODE_CBR;
  cfg.target_bit_rate = static_cast<uint32_t>(host::VideoCeilingKbps(70, kW, kH)) * 1000;
  cfg.pred_structure = SVT_AV1_PRED_LOW_DELAY_B;
  cfg.intra_period_length = -1;
  cfg.screen_content_mode = 1;
  cfg.logical_processors = 1;
  cfg.look_ahead_distance = 0;
  cfg.enable_tpl_la = 0;
  cfg.scene_change_detection = 0;
  cfg.color_range = EB_CR_FULL_RANGE;
  Av1Result r;
  if (svt_av1_enc_set_parameter(h, &cfg) != EB_ErrorNone || svt_av1_enc_init(h) != EB_ErrorNone) {
    svt_av1_enc_deinit_handle(h);
    return r;
  }
  Dav1dSettings ds;
  dav1d_default_settings(&ds);
  ds.n_threads = 1;
  ds.max_frame_delay = 1;
  Dav1dContext* dec = nullptr;
  dav1d_open(&dec, &ds);
  std::vector<std::uint8_t> y(kW * kH), u(kW * kH / 4), vv(kW * kH / 4);
  std::vector<capture::Image> sources(static_cast<std::size_t>(motion));
  capture::Image out(kW, kH);
  std::int64_t bytes = 0;
  double psnr = 0;
  int measured = 0, got = 0;
  auto take = [&](EbBufferHeaderType* p) {
    if (p->pts > 0) bytes += p->n_filled_len;
    Dav1dData d;
    std::uint8_t* buf = dav1d_data_create(&d, p->n_filled_len);
    std::memcpy(buf, p->p_buffer, p->n_filled_len);
    if (dav1d_send_data(dec, &d) == 0) {
      Dav1dPicture pic{};
      if (dav1d_get_picture(dec, &pic) == 0) {
        const int idx = got++;
        if (idx % kMeasureEvery == 0 && idx > 0 && idx < motion) {
          // J420 back to RGBA, as the viewer would.
          for (int row = 0; row < kH; ++row)
            for (int col = 0; col < kW; ++col) {
              const auto* py = static_cast<const std::uint8_t*>(pic.data[0]);
              const auto* pu = static_cast<const std::uint8_t*>(pic.data[1]);
              const auto* pv = static_cast<const std::uint8_t*>(pic.data[2]);
              const double Y = py[row * pic.stride[0] + col];
              const double U = pu[(row / 2) * pic.stride[1] + col / 2] - 128.0;
              const double V = pv[(row / 2) * pic.stride[1] + col / 2] - 128.0;
              std::uint8_t* o = out.At(col, row);
              o[0] = static_cast<std::uint8_t>(std::clamp(Y + 1.402 * V, 0.0, 255.0));
              o[1] = static_cast<std::uint8_t>(std::clamp(Y - 0.344 * U - 0.714 * V, 0.0, 255.0));
              o[2] = static_cast<std::uint8_t>(std::clamp(Y + 1.772 * U, 0.0, 255.0));
              o[3] = 255;
            }
          psnr += capture::testing::PSNR(out.View(), sources[static_cast<std::size_t>(idx)].View());
          ++measured;
        }
        dav1d_picture_unref(&pic);
      }
    }
    svt_av1_enc_release_out_buffer(&p);
  };
  const std::int64_t c0 = processNs();
  for (int t = 0; t < motion; ++t) {
    seq.Render(t, sources[static_cast<std::size_t>(t)]);
    const auto& img = sources[static_cast<std::size_t>(t)];
    // Full-range BT.601 4:2:0, as the VP9 motion stream has it.
    for (int row = 0; row < kH; ++row)
      for (int col = 0; col < kW; ++col) {
        const std::uint8_t* p = img.At(col, row);
        y[row * kW + col] =
            static_cast<std::uint8_t>((19595 * p[0] + 38470 * p[1] + 7471 * p[2] + 32768) >> 16);
        if (row % 2 == 0 && col % 2 == 0) {
          u[(row / 2) * (kW / 2) + col / 2] = static_cast<std::uint8_t>(std::clamp(
              (-11059 * p[0] - 21709 * p[1] + 32768 * p[2] + 8421376 + 32768) >> 16, 0, 255));
          vv[(row / 2) * (kW / 2) + col / 2] = static_cast<std::uint8_t>(std::clamp(
              (32768 * p[0] - 27439 * p[1] - 5329 * p[2] + 8421376 + 32768) >> 16, 0, 255));
        }
      }
    EbSvtIOFormat io{};
    io.luma = y.data();
    io.cb = u.data();
    io.cr = vv.data();
    io.y_stride = kW;
    io.cb_stride = kW / 2;
    io.cr_stride = kW / 2;
    io.width = kW;
    io.height = kH;
    EbBufferHeaderType in{};
    in.size = sizeof(in);
    in.p_buffer = reinterpret_cast<std::uint8_t*>(&io);
    in.n_filled_len = kW * kH * 3 / 2;
    in.pts = t;
    in.pic_type = t == 0 ? EB_AV1_KEY_PICTURE : EB_AV1_INVALID_PICTURE;
    svt_av1_enc_send_picture(h, &in);
    // Whatever is ready within a frame period comes out now; the rest lags behind.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000 / kFps);
    EbBufferHeaderType* p = nullptr;
    for (;;) {
      const EbErrorType e = svt_av1_enc_get_packet(h, &p, 0);
      if (e == EB_ErrorNone) {
        if (p->pts == 0) r.lag = t;
        take(p);
        continue;
      }
      if (std::chrono::steady_clock::now() > until) break;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }
  EbBufferHeaderType eos{};
  eos.size = sizeof(eos);
  eos.flags = EB_BUFFERFLAG_EOS;
  svt_av1_enc_send_picture(h, &eos);
  EbBufferHeaderType* p = nullptr;
  while (svt_av1_enc_get_packet(h, &p, 1) == EB_ErrorNone) {
    const bool last = p->flags & EB_BUFFERFLAG_EOS;
    take(p);
    if (last) break;
  }
  r.cpuMs = (processNs() - c0) / 1e6 / motion;
  r.mbps = bytes * 8.0 / ((motion - 1.0) / kFps) / 1e6;
  r.psnr = measured ? psnr / measured : 0;
  svt_av1_enc_deinit(h);
  svt_av1_enc_deinit_handle(h);
  dav1d_close(&dec);
  return r;
}
#endif

// JPEG 4:4:4 tiles over the region the motion changed, on the still picture.
struct JpegResult {
  double kb = 0, psnr = 0;
};

JpegResult runJpeg444(Scene scene, int motion, const std::vector<int>& tiles, int quality) {
  SceneSequence seq(scene, kW, kH);
  capture::Image img, out(kW, kH);
  seq.Render(motion - 1, img);
  tjhandle c = tjInitCompress(), d = tjInitDecompress();
  const int cols = (kW + 127) / 128;
  std::int64_t bytes = 0;
  double sse = 0, n = 0;
  for (int i : tiles) {
    const int x = (i % cols) * 128, y = (i / cols) * 128;
    const capture::Rect r{{x, y}, {std::min(x + 128, kW), std::min(y + 128, kH)}};
    const auto v = img.View().Sub(r);
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    tjCompress2(c, v.Pix, v.W, static_cast<int>(v.Stride), v.H, TJPF_RGBA, &jpeg, &size, TJSAMP_444,
                quality, 0);
    bytes += static_cast<std::int64_t>(size) + proto::kTileHeaderSize;
    tjDecompress2(d, jpeg, size, out.At(x, y), v.W, static_cast<int>(out.Stride()), v.H, TJPF_RGBA,
                  0);
    tjFree(jpeg);
    const double db = capture::testing::PSNR(out.View().Sub(r), v);
    sse += v.W * v.H * 255.0 * 255.0 / std::pow(10.0, db / 10);
    n += v.W * v.H;
  }
  tjDestroy(c);
  tjDestroy(d);
  return {bytes / 1024.0, n > 0 ? 10 * std::log10(255.0 * 255.0 * n / std::max(sse, 1e-9)) : 0};
}

void report(Scene scene, int motion) {
  const ModeResult tiles = runMode(scene, motion, false);
  const ModeResult video = runMode(scene, motion, true);
  const BareResult bare = runBareVP9(scene, motion);
  std::printf("\n%s (%d frames of motion, then %d still)\n", capture::testing::SceneName(scene),
              motion, kStill);
  std::printf("  %-22s %9s %7s %7s %9s %9s %9s %9s %8s\n", "", "Mbit/s", "SSIM", "PSNR", "enc ms",
              "dec ms", "to 45 dB", "final dB", "still KB");
  auto row = [](const char* name, const ModeResult& r) {
    char settle[32];
    if (r.settleMs >= 0)
      std::snprintf(settle, sizeof settle, "%.0f ms", r.settleMs);
    else
      std::snprintf(settle, sizeof settle, "never");
    std::printf("  %-22s %9.3f %7.4f %7.2f %9.1f %9.2f %9s %9.2f %8.0f\n", name, r.mbps, r.ssim,
                r.psnr, r.encodeMs, r.decodeMs, settle, r.finalDb, r.stillKB);
  };
  row("tiles (JPEG q70)", tiles);
  row("video (VP9)", video);
  std::printf("  %-22s %9.3f motion + %.3f refinement\n", "", video.motionMbps, video.refineMbps);
  std::printf("  %-22s %9.3f %7s %7s %9.1f   (motion encoder alone %.1f ms over %d frames)\n",
              "bare VP9, every frame", bare.mbps, "", "", bare.encodeMs, video.motionEncodeMs,
              video.motionFrames);
#ifdef TOVI_BENCH_AV1
  for (int preset : {12, 13}) {
    const Av1Result av1 = runBareAV1(scene, motion, preset);
    std::printf("  %-22s %9.3f %7s %7.2f %9.1f   (process CPU; first frame out after %d more)\n",
                preset == 12 ? "bare SVT-AV1 preset 12" : "bare SVT-AV1 preset 13", av1.mbps, "",
                av1.psnr, av1.cpuMs, av1.lag);
  }
#endif
  if (!video.changed.empty()) {
    for (int q : {90, 95}) {
      const JpegResult j = runJpeg444(scene, motion, video.changed, q);
      std::printf("  JPEG 4:4:4 q%d over the %zu settled tiles: %.0f KB at %.2f dB\n", q,
                  video.changed.size(), j.kb, j.psnr);
    }
  }
  const double ratio = video.mbps > 0 ? tiles.mbps / video.mbps : 0;
  std::printf(
      "  tiles/video bits %.1fx (target >= 30 on scroll and drag); video/bare %.2fx "
      "(target <= 1.5); SSIM %s\n",
      ratio, bare.mbps > 0 ? video.mbps / bare.mbps : 0,
      video.ssim >= tiles.ssim ? "video >= tiles" : "video < tiles");
}

}  // namespace
}  // namespace tovi

int main(int argc, char** argv) {
  using tovi::capture::testing::Scene;
  int motion = 100;
  std::vector<Scene> scenes;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    bool named = false;
    for (Scene s : {Scene::kScroll, Scene::kTyping, Scene::kDrag, Scene::kVideo}) {
      if (a == tovi::capture::testing::SceneName(s)) {
        scenes.push_back(s);
        named = true;
      }
    }
    if (!named) motion = std::max(10, std::atoi(argv[i]));
  }
  if (scenes.empty()) scenes = {Scene::kScroll, Scene::kTyping, Scene::kDrag, Scene::kVideo};
  std::printf("1920x1080 at 20 frames/s; CPU times are the thread's (the process's for SVT-AV1)\n");
  for (Scene s : scenes)
    tovi::report(s, motion);
  return 0;
}
