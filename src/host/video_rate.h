// How fast video mode may send and encode. RateControl turns what the "video" channel shows
// (bytes still queued, bytes sent, the viewer's measured round trip) into the motion stream's
// target bitrate, below the ceiling of the viewer's quality preset; EncodePacer keeps the
// encoder's share of one core bounded, so a slow machine lowers the frame rate instead of
// falling behind. Pure logic over the times passed in, owned by one capture loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>

#include "base/clock.h"

namespace tovi::host {

// The viewer's quality request (1-100, 0 for the default, -1 automatic) as a ceiling in kbit/s
// for a w x h stream at 20 frames a second: 4 Mbit/s for a 1080p screen at quality 70,
// doubling every 15 points.
int VideoCeilingKbps(int quality, int w, int h);
// The motion stream's best quantiser (0-63) for that request: 42 at the default quality,
// finer for higher ones. Moving text needs little (what settles is refined), and this is
// already sharper than JPEG tiles at quality 70 by SSIM.
int MotionMinQ(int quality);

class RateControl {
 public:
  struct Sample {
    base::TimePoint now;
    std::size_t buffered = 0;  // queued on "video" and not yet acknowledged
    std::size_t sent = 0;      // bytes handed to "video" since the previous sample
    std::int64_t rttMs = 0;    // the viewer's last measurement; 0: unknown
  };

  explicit RateControl(int startKbps = 4000);
  // One capture period: updates and returns the target in kbit/s, at most `ceilingKbps`.
  int Update(const Sample& s, int ceilingKbps);

  int target() const { return target_; }
  // What the link delivered at best over the last seconds while data waited; 0: unknown.
  int capacityKbps() const { return capacity_; }
  // The time the queued bytes wait beyond one round trip, at the estimated capacity.
  std::chrono::milliseconds queueDelay() const { return delay_; }

 private:
  struct Delivery {
    base::TimePoint at;
    int kbps;
  };
  int target_;
  int capacity_ = 0;
  std::chrono::milliseconds delay_{0};
  bool haveLast_ = false;
  base::TimePoint last_{}, lastCut_{};
  std::size_t lastBuffered_ = 0;
  std::deque<Delivery> deliveries_;
};

class EncodePacer {
 public:
  // `duty`: the share of one core the encoder may use on average (0-1].
  explicit EncodePacer(double duty) : duty_(duty) {}
  // Whether a frame may be encoded now.
  bool Ready(base::TimePoint now) const { return now >= next_; }
  // An encode ran from `start` to `end`: the next waits until it has cost no more than the
  // duty share, counted from `start`.
  void Ran(base::TimePoint start, base::TimePoint end);

 private:
  double duty_;
  base::TimePoint next_{};
};

}  // namespace tovi::host
