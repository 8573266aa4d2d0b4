#include "signal/limiter.h"

namespace tovi::signal {

connLimiter::connLimiter(base::Clock& clock, int max, base::Duration window)
    : clock_(clock), max_(max), window_(window) {}

bool connLimiter::allow(const std::string& ip) {
  const auto now = clock_.Now();
  std::lock_guard lk(mu_);
  auto it = seen_.find(ip);
  if (it == seen_.end() || now > it->second.reset) {
    seen_[ip] = ipBucket{1, now + window_};
    return true;
  }
  if (it->second.count >= max_) return false;
  ++it->second.count;
  return true;
}

void connLimiter::sweep() {
  const auto now = clock_.Now();
  std::lock_guard lk(mu_);
  std::erase_if(seen_, [&](const auto& kv) { return kv.second.reset < now; });
}

void connLimiter::sweepLoop(std::stop_token stop) {
  base::Ticker ticker(clock_, window_);
  while (ticker.Wait(stop))
    sweep();
}

std::size_t connLimiter::buckets() {
  std::lock_guard lk(mu_);
  return seen_.size();
}

}  // namespace tovi::signal
