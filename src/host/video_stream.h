// VideoStream: video mode for frames of one size. A capture period's changed tiles become one
// frame of the motion stream, which the viewer paints over exactly those tiles; a tile or two
// (typing, a caret) and large changes that the encoder cannot keep up with go as JPEG tiles
// instead. Tiles that have stayed unchanged for a moment are then repainted by the refinement
// stream, a chunk at a time while the link's queue is drained, until the whole picture is
// near-lossless. The refinement stream encodes, on a thread of its own, a picture in which
// only the tiles being refined change, so it costs nothing where the screen moves or has been
// refined already. While the screen moves it gets a quarter of the bytes; once it is still,
// its chunks follow the link rather than the motion stream's rate: they come once after
// motion, and a slow link holds them back by its queue. Owned by one capture loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "capture/image.h"
#include "host/video_encoder.h"
#include "proto/video_frame.h"

namespace tovi::host {

// Counters for benchmarks and tests; thread CPU time of the encoders.
struct VideoStats {
  std::int64_t motionFrames = 0, refineFrames = 0, keyFrames = 0;
  std::int64_t motionBytes = 0, refineBytes = 0;  // frame bodies, without message headers
  std::int64_t refinedTiles = 0;
  std::int64_t motionNs = 0, refineNs = 0;
  std::int64_t tileFrames = 0;  // periods sent as JPEG tiles: the motion encoder was too slow
};

class VideoStream {
 public:
  using Send = std::function<base::Status(std::span<const std::uint8_t>)>;
  struct Period {
    base::TimePoint now;
    int targetKbps = 4000;     // the motion stream's rate, from RateControl
    int minQ = 42;             // its best quantiser
    std::size_t buffered = 0;  // queued on "video": refinement waits for a drained queue
    int capacityKbps = 0;      // what the link delivered at best lately; 0: unknown
    std::int64_t rttMs = 0;    // the viewer's last measured round trip; 0: unknown
    // The encoders' share of a core is used up (EncodePacer): changes wait for a later period.
    bool paced = false;
    // A motion frame that costs more than this (thread CPU) cannot keep up with the periods:
    // large changes then go as JPEG tiles while the link takes them.
    std::int64_t motionBudgetNs = 55'000'000;
    // Tests and benchmarks: a refinement frame started in the last period is waited for and
    // sent in this one, rather than by the first period after its thread has finished it.
    bool waitRefine = false;
  };
  struct Out {
    Send video;  // one message at a time
    // JPEG tile messages of these tiles and a frame end, as in tile mode.
    std::function<base::Status(const std::vector<capture::Rect>&)> tiles;
    std::uint32_t* numbers;  // counts the video frames of the session
  };
  enum class Outcome { kOk, kSendFailed, kEncoderFailed };

  static base::Result<std::unique_ptr<VideoStream>> Create(int w, int h);
  // Waits for a refinement frame being encoded.
  ~VideoStream();

  // One capture period. `changed` are the tiles (128-pixel grid) that differ from the last
  // period, all of them when `key`, which starts both streams afresh.
  Outcome Tick(const capture::ImageView& frame, const std::vector<capture::Rect>& changed, bool key,
               const Period& p, const Out& out, VideoStats* stats = nullptr);

  int W() const { return w_; }
  int H() const { return h_; }
  // Tiles changed since they were last refined (refinement still owed).
  int Unrefined() const;

 private:
  VideoStream(int w, int h, std::unique_ptr<Vp9Encoder> motion, std::unique_ptr<Vp9Encoder> refine);
  Outcome motion(const capture::ImageView& frame, bool key, const Period& p, const Out& out,
                 VideoStats* stats);
  Outcome tiles(const Period& p, const Out& out, VideoStats* stats);
  // Starts a refinement frame of settled tiles when none is being encoded.
  Outcome refine(const capture::ImageView& frame, const Period& p);
  // Sends the refinement frame that has been encoded, if any (`wait`: waits for it).
  Outcome sendRefined(const Period& p, const Out& out, VideoStats* stats, bool wait);
  // Whether the screen counts as moving (refinement then gets a share of motion's bytes).
  bool moving(const Period& p) const;
  // Bytes the refinement may send in this period.
  double budget(const Period& p) const;
  void setBit(std::size_t tile);
  capture::Rect tileRect(std::size_t tile) const;

  struct Worker;
  int w_, h_, cols_, rows_;
  std::unique_ptr<Vp9Encoder> motion_, refine_;
  bool refineKey_ = true;  // the refinement stream starts (again) with a keyframe
  // Per tile: when it last changed, and whether the refinement stream has it as it is now.
  std::vector<base::TimePoint> changedAt_;
  std::vector<bool> refined_;
  std::vector<bool> pending_;  // changed and not sent yet (a paced period left them)
  std::size_t pendingCount_ = 0;
  double motionNs_ = 0;            // what a motion frame has cost lately (thread CPU)
  std::int64_t lastMotionNs_ = 0;  // and the last one
  base::Bytes bitmap_;
  bool haveLast_ = false;
  base::TimePoint lastMotion_{}, lastRefine_{};
  double bytesPerTile_ = 8192;      // what refining one tile has cost lately
  double nsPerTile_ = 2e6;          // and its encoding, in thread CPU nanoseconds
  double savings_ = 0;              // refinement's share of the motion stream's bytes, unspent
  double changedPerFrame_ = 0;      // tiles changed per motion frame, lately
  double chunk_ = 64 << 10;         // a refinement frame's size while the screen is still
  double lastRefineBytes_ = 0;      // the last refinement frame, if it was the last period's
  std::unique_ptr<Worker> worker_;  // last: stops before the encoders go
};

// How long a tile must stay unchanged before it is refined.
inline constexpr auto kSettleTime = std::chrono::milliseconds(300);

}  // namespace tovi::host
