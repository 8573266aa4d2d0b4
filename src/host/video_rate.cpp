#include "host/video_rate.h"

#include <algorithm>
#include <cmath>

namespace tovi::host {
namespace {

using namespace std::chrono_literals;

constexpr int kDefaultVideoQuality = 70;
constexpr int kAutoVideoQuality = 85;            // automatic mode: the link decides below this
constexpr double kCeilingAt70 = 4000;            // kbit/s for 1920 x 1080
constexpr double kCeilingDoubling = 15;          // quality points per doubling
constexpr int kMinKbps = 150;                    // below this text becomes unreadable
constexpr std::size_t kBacklogBytes = 32 << 10;  // queued this much: delivery shows capacity
constexpr std::size_t kIdleBytes = 64 << 10;     // capacity unknown: queued less, grow
constexpr auto kCapacityWindow = 2s;
constexpr auto kQueueHigh = 100ms;  // queueing beyond the round trip that cuts the target
constexpr auto kQueueLow = 25ms;    // and below which it grows
constexpr auto kMinCutSpacing = 200ms;

int effective(int quality) {
  if (quality == -1) return kAutoVideoQuality;
  return quality >= 1 && quality <= 100 ? quality : kDefaultVideoQuality;
}

}  // namespace

int VideoCeilingKbps(int quality, int w, int h) {
  const double pixels = std::max(1.0, double(w) * double(h)) / (1920.0 * 1080.0);
  const double kbps =
      kCeilingAt70 * std::exp2((effective(quality) - kDefaultVideoQuality) / kCeilingDoubling);
  return std::max(kMinKbps, static_cast<int>(kbps * pixels));
}

int MotionMinQ(int quality) {
  return std::clamp(70 - 2 * effective(quality) / 5, 4, 52);
}

RateControl::RateControl(int startKbps) : target_(std::max(startKbps, kMinKbps)) {}

int RateControl::Update(const Sample& s, int ceilingKbps) {
  ceilingKbps = std::max(ceilingKbps, kMinKbps);
  if (!haveLast_ || s.now <= last_) {
    haveLast_ = true;
    last_ = s.now;
    lastBuffered_ = s.buffered;
    target_ = std::min(target_, ceilingKbps);
    return target_;
  }
  const double dt = std::chrono::duration<double>(s.now - last_).count();
  // What left the queue during the period; while data waited the whole time, that is what the
  // link (or the peer) can take.
  const double delivered =
      std::max(0.0, double(s.sent) + double(lastBuffered_) - double(s.buffered));
  if (lastBuffered_ >= kBacklogBytes && s.buffered > 0)
    deliveries_.push_back({s.now, static_cast<int>(delivered * 8 / dt / 1000)});
  while (!deliveries_.empty() && s.now - deliveries_.front().at > kCapacityWindow)
    deliveries_.pop_front();
  capacity_ = 0;
  for (const auto& d : deliveries_)
    capacity_ = std::max(capacity_, d.kbps);

  // The queued bytes include what is in flight: one round trip's worth is no queue.
  const std::int64_t rtt = std::max<std::int64_t>(s.rttMs, 0);
  const double inFlight = capacity_ > 0 ? capacity_ * 1000.0 / 8 * rtt / 1000 : 0;
  delay_ = std::chrono::milliseconds(0);
  if (capacity_ > 0) {
    const double waitMs = (double(s.buffered) - inFlight) * 8 / capacity_;  // bytes*8/kbps = ms
    delay_ = std::chrono::milliseconds(static_cast<std::int64_t>(std::max(0.0, waitMs)));
  }
  const auto cutSpacing =
      std::max<std::chrono::milliseconds>(kMinCutSpacing, std::chrono::milliseconds(rtt));
  if (capacity_ > 0 && delay_ > kQueueHigh) {
    if (s.now - lastCut_ >= cutSpacing) {
      target_ = static_cast<int>(std::min(target_, capacity_) * 0.85);
      lastCut_ = s.now;
    }
  } else if (capacity_ > 0 ? delay_ < kQueueLow : s.buffered < kIdleBytes) {
    target_ += std::max(target_ / 32, 20);  // about +50 % a second at 20 periods
  }
  target_ = std::clamp(target_, kMinKbps, ceilingKbps);
  last_ = s.now;
  lastBuffered_ = s.buffered;
  return target_;
}

void EncodePacer::Ran(base::TimePoint start, base::TimePoint end) {
  const auto cost = end - start;
  next_ = start + std::chrono::duration_cast<base::Duration>(cost / duty_);
}

}  // namespace tovi::host
