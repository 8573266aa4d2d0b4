#include "host/video_stream.h"

#include <time.h>

#include <algorithm>

namespace tovi::host {
namespace {

using namespace std::chrono_literals;

constexpr int kTile = proto::kVideoTileSize;
// Refinement waits while more than this is queued on "video" (it must not delay motion): a
// tenth of a second at the link's capacity when that is known, else a fixed amount.
constexpr auto kRefineQueueTime = 100ms;
constexpr std::size_t kRefineQueueMin = 32 << 10, kRefineQueueUnknown = 128 << 10;
// One refinement frame: a tenth of a second of the link, or at least 64 KiB (10 Mbit/s at
// 20 periods a second) while the link's capacity is unknown; a quarter of that in a period
// that also carried motion, and only when that motion frame was quick to encode.
constexpr auto kRefineChunkTime = 100ms;
constexpr std::size_t kRefineChunkMin = 16 << 10, kRefineChunkMax = 256 << 10;
constexpr std::size_t kRefineChunkUnknown = 64 << 10;
constexpr std::size_t kRefineShareWhileMoving = 4;
constexpr std::int64_t kRefineAfterMotionNs = 20'000'000;
constexpr int kDefaultPeriodMs = 50;

double bytesIn(int kbps, std::chrono::milliseconds t) {
  return kbps * 1000.0 / 8 * std::chrono::duration<double>(t).count();
}

std::int64_t threadCPUNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

int msBetween(base::TimePoint a, base::TimePoint b) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
}

}  // namespace

base::Result<std::unique_ptr<VideoStream>> VideoStream::Create(int w, int h) {
  auto motion = Vp9Encoder::Create(Vp9Encoder::Kind::kMotion, w, h);
  if (!motion.ok()) return motion.error();
  auto refine = Vp9Encoder::Create(Vp9Encoder::Kind::kRefine, w, h);
  if (!refine.ok()) return refine.error();
  return std::unique_ptr<VideoStream>(
      new VideoStream(w, h, std::move(motion).value(), std::move(refine).value()));
}

VideoStream::VideoStream(int w, int h, std::unique_ptr<Vp9Encoder> motion,
                         std::unique_ptr<Vp9Encoder> refine)
    : w_(w),
      h_(h),
      cols_((w + kTile - 1) / kTile),
      rows_((h + kTile - 1) / kTile),
      motion_(std::move(motion)),
      refine_(std::move(refine)),
      changedAt_(static_cast<std::size_t>(cols_) * rows_),
      refined_(changedAt_.size(), false),
      bitmap_(proto::TileBitmapSize(w, h)) {}

int VideoStream::Unrefined() const {
  return static_cast<int>(std::count(refined_.begin(), refined_.end(), false));
}

void VideoStream::setBit(std::size_t tile) {
  bitmap_[tile / 8] |= static_cast<std::uint8_t>(1u << (tile % 8));
}

VideoStream::Outcome VideoStream::Tick(const capture::ImageView& frame,
                                       const std::vector<capture::Rect>& changed, bool key,
                                       const Period& p, const Send& send, std::uint32_t& numbers,
                                       VideoStats* stats) {
  const bool first = !haveLast_;
  haveLast_ = true;
  key = key || first;

  bool motionRan = false;
  std::int64_t motionNs = 0;
  if (key || !changed.empty()) {
    std::fill(bitmap_.begin(), bitmap_.end(), 0);
    auto mark = [&](std::size_t i) {
      setBit(i);
      changedAt_[i] = p.now;
      refined_[i] = false;
    };
    if (key) {
      for (std::size_t i = 0; i < changedAt_.size(); ++i)
        mark(i);
      motion_->LoadAll(frame);
      refineKey_ = true;
    } else {
      for (const auto& r : changed) {
        const int c = r.Min.X / kTile, row = r.Min.Y / kTile;
        if (c < 0 || c >= cols_ || row < 0 || row >= rows_) continue;
        mark(static_cast<std::size_t>(row) * cols_ + c);
        motion_->Load(frame, r);
      }
    }
    motion_->SetRate(p.targetKbps, p.minQ);
    const std::int64_t t0 = threadCPUNs();
    auto bits = motion_->Encode(key, first ? kDefaultPeriodMs : msBetween(lastMotion_, p.now));
    motionNs = threadCPUNs() - t0;
    if (!bits.ok()) return Outcome::kEncoderFailed;
    const proto::VideoFrameInfo info{.Codec = proto::kCodecVP9,
                                     .Flags = key ? proto::kVideoFlagKey : std::uint8_t{0},
                                     .Number = ++numbers,
                                     .W = w_,
                                     .H = h_};
    if (!proto::SendVideoFrame(info, bitmap_, *bits, send).ok()) return Outcome::kSendFailed;
    lastMotion_ = p.now;
    motionRan = true;
    if (stats) {
      ++stats->motionFrames;
      stats->keyFrames += key;
      stats->motionBytes += static_cast<std::int64_t>(bitmap_.size() + bits->size());
      stats->motionNs += motionNs;
    }
  }

  if (motionRan && motionNs > kRefineAfterMotionNs) return Outcome::kOk;
  return refine(frame, p, motionRan, send, numbers, stats);
}

std::size_t VideoStream::chunkBytes(const Period& p, bool motionRan) {
  std::size_t chunk = kRefineChunkUnknown;
  if (p.capacityKbps > 0) {
    chunk = std::clamp(static_cast<std::size_t>(bytesIn(p.capacityKbps, kRefineChunkTime)),
                       kRefineChunkMin, kRefineChunkMax);
  }
  return motionRan ? chunk / kRefineShareWhileMoving : chunk;
}

VideoStream::Outcome VideoStream::refine(const capture::ImageView& frame, const Period& p,
                                         bool motionRan, const Send& send, std::uint32_t& numbers,
                                         VideoStats* stats) {
  // What is in flight for a round trip counts as queued too.
  const std::size_t queueLimit =
      p.capacityKbps > 0
          ? std::max(kRefineQueueMin,
                     static_cast<std::size_t>(bytesIn(
                         p.capacityKbps, kRefineQueueTime + std::chrono::milliseconds(p.rttMs))))
          : kRefineQueueUnknown;
  if (p.buffered > queueLimit) return Outcome::kOk;
  const auto allowed =
      std::max<std::size_t>(1, static_cast<std::size_t>(chunkBytes(p, motionRan) / bytesPerTile_));
  std::vector<std::size_t> chosen;
  for (std::size_t i = 0; i < refined_.size() && chosen.size() < allowed; ++i) {
    if (!refined_[i] && p.now - changedAt_[i] >= kSettleTime) chosen.push_back(i);
  }
  if (chosen.empty()) return Outcome::kOk;

  std::fill(bitmap_.begin(), bitmap_.end(), 0);
  // A fresh refinement picture starts black: its keyframe then costs little beyond the tiles.
  if (refineKey_) refine_->Clear();
  for (std::size_t i : chosen) {
    const int c = static_cast<int>(i) % cols_, r = static_cast<int>(i) / cols_;
    refine_->Load(frame, {{c * kTile, r * kTile},
                          {std::min((c + 1) * kTile, w_), std::min((r + 1) * kTile, h_)}});
    setBit(i);
  }
  const std::int64_t t0 = threadCPUNs();
  auto bits =
      refine_->Encode(refineKey_, lastRefine_ == base::TimePoint{} ? kDefaultPeriodMs
                                                                   : msBetween(lastRefine_, p.now));
  const std::int64_t ns = threadCPUNs() - t0;
  if (!bits.ok()) return Outcome::kEncoderFailed;
  const std::uint8_t flags =
      proto::kVideoFlagRefine | (refineKey_ ? proto::kVideoFlagKey : std::uint8_t{0});
  const proto::VideoFrameInfo info{
      .Codec = proto::kCodecVP9, .Flags = flags, .Number = ++numbers, .W = w_, .H = h_};
  if (!proto::SendVideoFrame(info, bitmap_, *bits, send).ok()) return Outcome::kSendFailed;
  const double bytes = static_cast<double>(bitmap_.size() + bits->size());
  bytesPerTile_ = std::max(256.0, 0.7 * bytesPerTile_ + 0.3 * bytes / chosen.size());
  for (std::size_t i : chosen)
    refined_[i] = true;
  lastRefine_ = p.now;
  if (stats) {
    ++stats->refineFrames;
    stats->keyFrames += refineKey_;
    stats->refineBytes += static_cast<std::int64_t>(bytes);
    stats->refinedTiles += static_cast<std::int64_t>(chosen.size());
    stats->refineNs += ns;
  }
  refineKey_ = false;
  return Outcome::kOk;
}

}  // namespace tovi::host
