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
// One refinement frame while the screen is still: it starts at 64 KiB and doubles each time
// the link has taken the last one by the next period (so a fast link refines a whole screen
// of text within a few periods), halves when the queue is not drained, and stays within a
// tenth of a second of the link's capacity once that is known. In a period that carried
// motion, only when that motion frame was quick to encode.
constexpr double kRefineChunkMin = 16 << 10;
constexpr double kRefineChunkMax = 1 << 20;
constexpr std::size_t kDrainedBytes = 16 << 10;
constexpr auto kRefineChunkTime = 100ms;
constexpr std::int64_t kRefineAfterMotionNs = 20'000'000;
// While the screen moves, refinement of what has settled elsewhere gets 30 % of the bytes the
// motion stream sends (a quarter of the whole), so motion keeps the link. It moves while a
// motion frame came within the settle time and they changed, lately, at least 5 % of the
// tiles (and at least four): a caret or a few typed letters leave the link to refinement.
constexpr double kRefineShareOfMotion = 0.3;
constexpr double kRefineSavingsMax = 64 << 10;
constexpr double kMovingShare = 0.05, kMovingMinTiles = 4;
constexpr int kDefaultPeriodMs = 50;

double bytesIn(int kbps, base::Duration t) {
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
    // A keyframe is the whole picture again, not motion: it earns refinement nothing.
    if (!key) {
      savings_ = std::min(kRefineSavingsMax,
                          savings_ + kRefineShareOfMotion * double(bitmap_.size() + bits->size()));
      changedPerFrame_ = 0.75 * changedPerFrame_ + 0.25 * double(changed.size());
    }
    if (stats) {
      ++stats->motionFrames;
      stats->keyFrames += key;
      stats->motionBytes += static_cast<std::int64_t>(bitmap_.size() + bits->size());
      stats->motionNs += motionNs;
    }
  }

  if (motionRan && motionNs > kRefineAfterMotionNs) return Outcome::kOk;
  return refine(frame, p, send, numbers, stats);
}

bool VideoStream::moving(const Period& p) const {
  return lastMotion_ != base::TimePoint{} && p.now - lastMotion_ < kSettleTime &&
         changedPerFrame_ >= std::max(kMovingMinTiles, kMovingShare * double(refined_.size()));
}

double VideoStream::budget(const Period& p) const {
  // The screen moves: refinement lives on what motion has saved up.
  if (moving(p)) return savings_;
  if (p.capacityKbps > 0)
    return std::min(chunk_, std::max(kRefineChunkMin, bytesIn(p.capacityKbps, kRefineChunkTime)));
  return chunk_;
}

VideoStream::Outcome VideoStream::refine(const capture::ImageView& frame, const Period& p,
                                         const Send& send, std::uint32_t& numbers,
                                         VideoStats* stats) {
  // What is in flight for a round trip counts as queued too.
  const std::size_t queueLimit =
      p.capacityKbps > 0
          ? std::max(kRefineQueueMin,
                     static_cast<std::size_t>(bytesIn(
                         p.capacityKbps, kRefineQueueTime + std::chrono::milliseconds(p.rttMs))))
          : kRefineQueueUnknown;
  const bool moving = this->moving(p);
  if (p.buffered > queueLimit) {
    chunk_ = std::max(kRefineChunkMin, chunk_ / 2);
    return Outcome::kOk;
  }
  // The last chunk is through: the link takes more.
  if (!moving && lastRefineBytes_ >= chunk_ / 2 && p.buffered < kDrainedBytes)
    chunk_ = std::min(kRefineChunkMax, chunk_ * 2);
  lastRefineBytes_ = 0;
  const double budget = this->budget(p);
  if (moving && budget < bytesPerTile_) return Outcome::kOk;
  const auto allowed = std::max<std::size_t>(1, static_cast<std::size_t>(budget / bytesPerTile_));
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
  // An estimate that fell short is paid back from later savings.
  savings_ = moving ? savings_ - bytes : 0.0;
  lastRefineBytes_ = bytes;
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
