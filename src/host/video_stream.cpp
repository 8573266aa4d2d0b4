#include "host/video_stream.h"

#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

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
// A refinement frame is also kept to about this much encoding (on the refinement's own
// thread): a whole 1080p screen of text then takes a few of them.
constexpr double kRefineJobNs = 100'000'000;
// While the screen moves, refinement of what has settled elsewhere gets 30 % of the bytes the
// motion stream sends (a quarter of the whole), so motion keeps the link. It moves while a
// motion frame came within the settle time and they changed, lately, at least 5 % of the
// tiles (and at least four): a caret or a few typed letters leave the link to refinement.
constexpr double kRefineShareOfMotion = 0.3;
constexpr double kRefineSavingsMax = 64 << 10;
constexpr double kMovingShare = 0.05, kMovingMinTiles = 4;
// Changes of at most 2 tiles, or 3 % of them, go as JPEG tiles. When motion frames cost more
// than a period allows, so do changes of at least a quarter of the tiles while less than
// this waits on "video"; a motion frame every second still measures whether the encoder has
// caught up.
constexpr std::size_t kSmallTiles = 2, kSmallShare = 3;
constexpr double kTilesShare = 0.25;
constexpr std::size_t kTilesMaxQueued = 256 << 10;
constexpr auto kMotionProbe = 1s;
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
      pending_(changedAt_.size(), false),
      bitmap_(proto::TileBitmapSize(w, h)) {
  worker_ = std::make_unique<Worker>(*this, *refine_);
}

int VideoStream::Unrefined() const {
  return static_cast<int>(std::count(refined_.begin(), refined_.end(), false));
}

void VideoStream::setBit(std::size_t tile) {
  bitmap_[tile / 8] |= static_cast<std::uint8_t>(1u << (tile % 8));
}

capture::Rect VideoStream::tileRect(std::size_t tile) const {
  const int c = static_cast<int>(tile) % cols_, r = static_cast<int>(tile) / cols_;
  return {{c * kTile, r * kTile}, {std::min((c + 1) * kTile, w_), std::min((r + 1) * kTile, h_)}};
}

VideoStream::Outcome VideoStream::Tick(const capture::ImageView& frame,
                                       const std::vector<capture::Rect>& changed, bool key,
                                       const Period& p, const Out& out, VideoStats* stats) {
  const bool first = !haveLast_;
  haveLast_ = true;
  key = key || first;
  for (const auto& r : changed) {
    const int c = r.Min.X / kTile, row = r.Min.Y / kTile;
    if (c < 0 || c >= cols_ || row < 0 || row >= rows_) continue;
    const std::size_t i = static_cast<std::size_t>(row) * cols_ + c;
    if (!pending_[i]) ++pendingCount_;
    pending_[i] = true;
    changedAt_[i] = p.now;
    refined_[i] = false;
  }
  // A refinement frame finished meanwhile goes first: what changed since it was taken is
  // painted by what follows.
  if (const Outcome o = sendRefined(p, out, stats, p.waitRefine); o != Outcome::kOk) return o;
  if (key) return motion(frame, true, p, out, stats);
  if (pendingCount_ == 0) return p.paced ? Outcome::kOk : refine(frame, p);

  // A few tiles (a typed letter, a caret, a button) go as JPEG tiles: at 1080p a motion frame
  // costs its encoder and decoder some milliseconds however little changed, a tile almost
  // nothing, and the refinement comes soon after either way. So do large changes that the
  // motion encoder cannot keep up with, while the link takes them (a slow link is better
  // served by slow video), with a motion frame a second to measure whether it has caught up.
  const double share = double(pendingCount_) / double(pending_.size());
  if (pendingCount_ <= std::max<std::size_t>(kSmallTiles, pending_.size() * kSmallShare / 100)) {
    const Outcome o = tiles(p, out, stats);
    return o != Outcome::kOk || p.paced ? o : refine(frame, p);
  }
  const bool overloaded = motionNs_ > double(p.motionBudgetNs);
  if (overloaded && share >= kTilesShare && p.buffered < kTilesMaxQueued &&
      p.now - lastMotion_ < kMotionProbe)
    return tiles(p, out, stats);
  if (p.paced) return Outcome::kOk;
  const Outcome o = motion(frame, false, p, out, stats);
  if (o != Outcome::kOk || lastMotionNs_ > kRefineAfterMotionNs) return o;
  return refine(frame, p);
}

VideoStream::Outcome VideoStream::motion(const capture::ImageView& frame, bool key, const Period& p,
                                         const Out& out, VideoStats* stats) {
  std::fill(bitmap_.begin(), bitmap_.end(), 0);
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    if (!key && !pending_[i]) continue;
    setBit(i);
    if (key) {
      changedAt_[i] = p.now;
      refined_[i] = false;
    } else {
      motion_->Load(frame, tileRect(i));
    }
  }
  const std::size_t count = key ? pending_.size() : pendingCount_;
  std::fill(pending_.begin(), pending_.end(), false);
  pendingCount_ = 0;
  if (key) {
    motion_->LoadAll(frame);
    refineKey_ = true;
  }
  motion_->SetRate(p.targetKbps, p.minQ);
  const std::int64_t t0 = threadCPUNs();
  auto bits = motion_->Encode(
      key, lastMotion_ == base::TimePoint{} ? kDefaultPeriodMs : msBetween(lastMotion_, p.now));
  lastMotionNs_ = threadCPUNs() - t0;
  if (!bits.ok()) return Outcome::kEncoderFailed;
  const proto::VideoFrameInfo info{.Codec = proto::kCodecVP9,
                                   .Flags = key ? proto::kVideoFlagKey : std::uint8_t{0},
                                   .Number = ++*out.numbers,
                                   .W = w_,
                                   .H = h_};
  if (!proto::SendVideoFrame(info, bitmap_, *bits, out.video).ok()) return Outcome::kSendFailed;
  lastMotion_ = p.now;
  const double bytes = double(bitmap_.size() + bits->size());
  // A keyframe is the whole picture again, not motion: it earns refinement nothing and says
  // nothing of what motion costs.
  if (!key) {
    savings_ = std::min(kRefineSavingsMax, savings_ + kRefineShareOfMotion * bytes);
    changedPerFrame_ = 0.75 * changedPerFrame_ + 0.25 * double(count);
    motionNs_ = motionNs_ == 0 ? double(lastMotionNs_) : 0.7 * motionNs_ + 0.3 * lastMotionNs_;
  }
  if (stats) {
    ++stats->motionFrames;
    stats->keyFrames += key;
    stats->motionBytes += static_cast<std::int64_t>(bytes);
    stats->motionNs += lastMotionNs_;
  }
  return Outcome::kOk;
}

VideoStream::Outcome VideoStream::tiles(const Period&, const Out& out, VideoStats* stats) {
  std::vector<capture::Rect> rects;
  rects.reserve(pendingCount_);
  for (std::size_t i = 0; i < pending_.size(); ++i)
    if (pending_[i]) rects.push_back(tileRect(i));
  std::fill(pending_.begin(), pending_.end(), false);
  pendingCount_ = 0;
  // The motion stream's picture keeps what it had there: tiles it lists later are loaded
  // afresh, and the viewer paints nothing else from it.
  if (!out.tiles(rects).ok()) return Outcome::kSendFailed;
  if (stats) ++stats->tileFrames;
  return Outcome::kOk;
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

// ---------------------------------------------------------------- refinement

// Encodes refinement frames on a thread of its own, one at a time, so the capture loop answers
// the next change at once however long a large refinement takes. The loop writes `src` only
// while no job is out.
struct VideoStream::Worker {
  struct Job {
    std::vector<std::size_t> tiles;
    bool key = false;
    int sinceMs = kDefaultPeriodMs;
    base::TimePoint at;  // when the tiles were taken
  };
  struct Done {
    Job job;
    base::Result<base::Bytes> bits = base::Err("vp9: not encoded");
    std::int64_t ns = 0;
  };

  Worker(VideoStream& vs, Vp9Encoder& enc) : vs_(vs), enc_(enc) {
    src.Reshape(vs.w_, vs.h_);
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
  }
  // A job is out or its frame waits to be taken.
  bool Busy() const { return out_; }
  void Submit(Job j) {
    out_ = true;
    {
      std::lock_guard lk(mu_);
      job_ = std::move(j);
    }
    cv_.notify_all();
  }
  // The finished frame, if any; with `wait`, waits for the job that is out.
  std::optional<Done> Take(bool wait) {
    std::unique_lock lk(mu_);
    if (wait && out_) cv_.wait(lk, [&] { return done_.has_value(); });
    if (!done_) return std::nullopt;
    out_ = false;
    return std::exchange(done_, std::nullopt);
  }

  capture::Image src;

 private:
  void run(std::stop_token st) {
    for (;;) {
      Job j;
      {
        std::unique_lock lk(mu_);
        if (!cv_.wait(lk, st, [&] { return job_.has_value(); })) return;
        j = std::move(*std::exchange(job_, std::nullopt));
      }
      // A fresh refinement picture starts black: its keyframe then costs little beyond the
      // tiles.
      if (j.key) enc_.Clear();
      for (std::size_t i : j.tiles)
        enc_.Load(src.View(), vs_.tileRect(i));
      Done d{.job = std::move(j)};
      const std::int64_t t0 = threadCPUNs();
      auto bits = enc_.Encode(d.job.key, d.job.sinceMs);
      d.ns = threadCPUNs() - t0;
      if (bits.ok())
        d.bits = base::Bytes(bits->begin(), bits->end());
      else
        d.bits = bits.error();
      {
        std::lock_guard lk(mu_);
        done_ = std::move(d);
      }
      cv_.notify_all();
    }
  }

  VideoStream& vs_;
  Vp9Encoder& enc_;
  bool out_ = false;  // the loop's own: a job submitted and not taken
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Job> job_;    // guarded by mu_
  std::optional<Done> done_;  // guarded by mu_
  std::jthread thread_;       // last: stops and joins first
};

VideoStream::~VideoStream() = default;

VideoStream::Outcome VideoStream::sendRefined(const Period& p, const Out& out, VideoStats* stats,
                                              bool wait) {
  auto d = worker_->Take(wait);
  if (!d) return Outcome::kOk;
  if (!d->bits.ok()) return Outcome::kEncoderFailed;
  // Tiles that changed after they were taken are not painted from this frame (the viewer
  // decodes it all the same: the next one refers to it).
  std::fill(bitmap_.begin(), bitmap_.end(), 0);
  std::size_t painted = 0;
  for (std::size_t i : d->job.tiles) {
    if (changedAt_[i] > d->job.at) continue;
    setBit(i);
    refined_[i] = true;
    ++painted;
  }
  const std::uint8_t flags =
      proto::kVideoFlagRefine | (d->job.key ? proto::kVideoFlagKey : std::uint8_t{0});
  const proto::VideoFrameInfo info{
      .Codec = proto::kCodecVP9, .Flags = flags, .Number = ++*out.numbers, .W = w_, .H = h_};
  const base::Bytes& bits = *d->bits;
  if (!proto::SendVideoFrame(info, bitmap_, bits, out.video).ok()) return Outcome::kSendFailed;
  const double bytes = static_cast<double>(bitmap_.size() + bits.size());
  // An estimate that fell short is paid back from later savings.
  savings_ = moving(p) ? savings_ - bytes : 0.0;
  lastRefineBytes_ = bytes;
  const double n = static_cast<double>(d->job.tiles.size());
  bytesPerTile_ = std::max(256.0, 0.7 * bytesPerTile_ + 0.3 * bytes / n);
  nsPerTile_ = std::max(1e5, 0.7 * nsPerTile_ + 0.3 * double(d->ns) / n);
  if (stats) {
    ++stats->refineFrames;
    stats->keyFrames += d->job.key;
    stats->refineBytes += static_cast<std::int64_t>(bytes);
    stats->refinedTiles += static_cast<std::int64_t>(painted);
    stats->refineNs += d->ns;
  }
  return Outcome::kOk;
}

VideoStream::Outcome VideoStream::refine(const capture::ImageView& frame, const Period& p) {
  if (worker_->Busy()) return Outcome::kOk;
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
  const auto allowed = std::max<std::size_t>(
      1, static_cast<std::size_t>(std::min(budget / bytesPerTile_, kRefineJobNs / nsPerTile_)));
  Worker::Job job{.key = refineKey_,
                  .sinceMs = lastRefine_ == base::TimePoint{} ? kDefaultPeriodMs
                                                              : msBetween(lastRefine_, p.now),
                  .at = p.now};
  for (std::size_t i = 0; i < refined_.size() && job.tiles.size() < allowed; ++i) {
    if (!refined_[i] && !pending_[i] && p.now - changedAt_[i] >= kSettleTime)
      job.tiles.push_back(i);
  }
  if (job.tiles.empty()) return Outcome::kOk;
  for (std::size_t i : job.tiles) {
    const capture::Rect r = tileRect(i);
    for (int y = r.Min.Y; y < r.Max.Y; ++y)
      std::memcpy(worker_->src.At(r.Min.X, y), frame.Row(y) + 4 * r.Min.X,
                  std::size_t{4} * static_cast<std::size_t>(r.Dx()));
  }
  refineKey_ = false;
  lastRefine_ = p.now;
  worker_->Submit(std::move(job));
  return Outcome::kOk;
}

}  // namespace tovi::host
