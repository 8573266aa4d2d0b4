// Vp9Source: video mode frames for viewer tests, made the way a host makes them: libvpx VP9
// in realtime mode, the motion stream in 4:2:0 (full-range BT.601), the refinement stream in
// 4:4:4 with the R, G and B planes coded directly, each frame sent as "video" messages with
// its painted-tiles bitmap.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/strings.h"
#include "capture/image.h"
#include "proto/video_frame.h"

namespace tovi::viewer::testing {

class Vp9Source {
 public:
  enum class Kind { kMotion, kRefine };
  Vp9Source(Kind kind, int w, int h);
  ~Vp9Source();

  // The messages of the next frame of `img` (w x h) that paints `tiles` (indices of the
  // 128-pixel grid; empty: every tile). The frame number comes from `number`, counted up.
  std::vector<base::Bytes> Frame(const capture::Image& img, bool key, std::uint32_t& number,
                                 std::vector<int> tiles = {},
                                 std::size_t maxMessage = proto::kVideoMessageMax);
  // The bitstream of the last frame.
  const base::Bytes& bitstream() const { return bits_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Kind kind_;
  int w_, h_;
  base::Bytes bits_;
};

}  // namespace tovi::viewer::testing
