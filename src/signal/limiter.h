// connLimiter: fixed-window limit of new WebSocket connections per client address.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>

#include "base/clock.h"

namespace tovi::signal {

class connLimiter {
 public:
  connLimiter(base::Clock& clock, int max, base::Duration window);

  // Counts one connection from `ip`; false when the address has used up its window.
  bool allow(const std::string& ip);
  // Deletes buckets whose window ended before now. Called by sweepLoop every window.
  void sweep();
  // Sweeps once per window until `stop`.
  void sweepLoop(std::stop_token stop);

  std::size_t buckets();

 private:
  struct ipBucket {
    int count = 0;
    base::TimePoint reset;
  };

  base::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, ipBucket> seen_;
  const int max_;
  const base::Duration window_;
};

}  // namespace tovi::signal
