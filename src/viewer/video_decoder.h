// VideoDecoder: video mode on the viewer's painter. It puts each frame's fragments back
// together, decodes the host's two VP9 streams with libvpx (motion: 4:2:0; refinement: 4:4:4
// R, G, B planes) and paints the tiles each frame lists, converted to RGBA with libyuv, into the
// back buffer of a Picture; the caller then publishes it. Frames decoded one after the other
// without a paint in between are painted once, each tile from the stream that listed it last.
// A stream that lost a frame or failed to decode one takes nothing but a keyframe until it
// gets one: the caller asks the host for it. One per painter thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "proto/video_frame.h"
#include "viewer/picture.h"

namespace tovi::viewer {

class VideoDecoder {
 public:
  VideoDecoder();
  ~VideoDecoder();
  VideoDecoder(const VideoDecoder&) = delete;
  VideoDecoder& operator=(const VideoDecoder&) = delete;

  enum class Outcome {
    kPartial,  // a fragment of a frame still incomplete
    kDecoded,  // a frame was decoded: Pending() is true
    kDropped,  // a stream waits for a keyframe: the frame was not used (ask for one)
    kBroken,   // malformed, undecodable or of an unknown codec: ask for a keyframe
  };
  // One "video" message of type 3.
  Outcome Feed(std::span<const std::uint8_t> msg);

  // Decoded frames wait to be painted; W() x H() is their size.
  bool Pending() const { return pending_; }
  int W() const { return w_; }
  int H() const { return h_; }
  // Paints the waiting tiles into `pic` (of size W() x H()); with `all`, every tile the motion
  // stream has, as for a picture that has just been made. Then nothing waits.
  void Paint(Picture& pic, bool all);
  // Forgets what waits without painting it.
  void Drop();
  // Messages were lost on the way: both streams wait for a keyframe.
  void Lost();

 private:
  struct Stream;
  Outcome decode(const proto::VideoFrameInfo& info, std::span<const std::uint8_t> body);
  void paintTile(Picture& pic, int layer, int col, int row);

  proto::VideoAssembler assembler_;
  std::unique_ptr<Stream> streams_[2];  // motion, refinement
  bool pending_ = false;
  int w_ = 0, h_ = 0, cols_ = 0, rows_ = 0;
  // Per tile of the pending frames: 0 nothing to paint, 1 motion, 2 refinement.
  std::vector<std::uint8_t> from_;
};

}  // namespace tovi::viewer
