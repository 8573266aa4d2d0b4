// What the painter may leave out when it has fallen behind. Of a run of queued screen
// messages only the last complete frame will be shown: the frame ends before it are not
// published, and a tile there whose rectangle a later tile of that frame's run repaints
// completely need not be decoded at all.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "base/strings.h"
#include "proto/session.h"

namespace tovi::viewer {

struct BatchPlan {
  std::vector<bool> skip;  // per message: leave it out
  // The one frame end to publish (every earlier one is skipped); npos when the run has none.
  std::size_t publish = npos;
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
};

// `covers` tells whether a tile's image fills its whole rectangle.
BatchPlan PlanBatch(const std::vector<base::Bytes>& msgs,
                    const std::function<bool(const proto::TileView&)>& covers);

}  // namespace tovi::viewer
