// Vp9Encoder: one libvpx VP9 encoder in realtime mode with screen-content tuning, fed RGBA
// frames. Video mode runs two: the motion stream (4:2:0, full-range BT.601, rate-controlled)
// carries changes as they happen; the refinement stream (profile 1, 4:4:4 with the R, G and B
// planes coded directly, at a fixed low quantiser) repaints settled parts of the screen nearly
// losslessly: coloured text is blurred by 4:2:0 and even by a YUV round trip. Owned by one
// capture loop; not shared.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "capture/image.h"

namespace tovi::host {

class Vp9Encoder {
 public:
  enum class Kind { kMotion, kRefine };
  // An encoder for w x h frames; an error when libvpx refuses the configuration.
  static base::Result<std::unique_ptr<Vp9Encoder>> Create(Kind kind, int w, int h);
  ~Vp9Encoder();
  Vp9Encoder(const Vp9Encoder&) = delete;
  Vp9Encoder& operator=(const Vp9Encoder&) = delete;

  // Motion stream only: the rate in kbit/s and the best quantiser (0-63) allowed; applied to
  // the next frame when they changed.
  void SetRate(int targetKbps, int minQ);

  // Encodes the whole source image (see source()) as the next frame, `sinceLastMs` after the
  // previous one. The bitstream stays valid until the next call. A keyframe is made when
  // asked and for the first frame.
  base::Result<std::span<const std::uint8_t>> Encode(bool key, int sinceLastMs);

  // Copies `r` of `rgba` (the frame's size) into the source image.
  void Load(const capture::ImageView& rgba, const capture::Rect& r);
  void LoadAll(const capture::ImageView& rgba) { Load(rgba, {{0, 0}, {w_, h_}}); }
  // Sets the whole source image to black.
  void Clear();

  Kind kind() const { return kind_; }
  int W() const { return w_; }
  int H() const { return h_; }

 private:
  Vp9Encoder(Kind kind, int w, int h);
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Kind kind_;
  int w_, h_;
};

// The first of `ours` (best first) that `theirs` lists and this build encodes; empty: none, the
// viewer gets tiles.
std::string ChooseCodec(const std::vector<std::string>& ours,
                        const std::vector<std::string>& theirs);

// The refinement stream's quantiser: about 49 dB on text.
inline constexpr int kRefineQ = 8;

}  // namespace tovi::host
