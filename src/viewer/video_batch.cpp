#include "viewer/video_batch.h"

#include <unordered_set>

namespace tovi::viewer {

BatchPlan PlanBatch(const std::vector<base::Bytes>& msgs,
                    const std::function<bool(const proto::TileView&)>& covers) {
  BatchPlan p;
  p.skip.assign(msgs.size(), false);
  for (std::size_t i = msgs.size(); i-- > 0;) {
    if (!msgs[i].empty() && msgs[i][0] == proto::kVideoFrameEnd) {
      p.publish = i;
      break;
    }
  }
  if (p.publish == BatchPlan::npos) return p;
  // Backwards from the frame that will be shown: the first tile met for a rectangle is its
  // newest; older ones under a newest that fills the rectangle are dropped.
  std::unordered_set<std::uint64_t> filled;
  for (std::size_t i = p.publish + 1; i-- > 0;) {
    const auto& m = msgs[i];
    if (m.empty()) continue;
    if (m[0] == proto::kVideoFrameEnd) {
      p.skip[i] = i != p.publish;
      continue;
    }
    if (m[0] != proto::kVideoTile) continue;
    auto t = proto::DecodeTile(m);
    if (!t || t->W == 0 || t->H == 0) continue;
    const std::uint64_t key = std::uint64_t(t->X) << 48 | std::uint64_t(t->Y) << 32 |
                              std::uint64_t(t->W) << 16 | std::uint64_t(t->H);
    if (filled.contains(key)) {
      p.skip[i] = true;
    } else if (covers(*t)) {
      filled.insert(key);
    }
  }
  return p;
}

}  // namespace tovi::viewer
