// Video mode's frames on the "video" channel (type 3), beside the tile and frame-end
// messages. One encoded frame travels as one or more fragments, each a message of at most
// kVideoMessageMax bytes, so that any peer's message limit holds:
//
//   0  type, always 3          7  width (16 bits)        13  fragment count (16 bits)
//   1  codec (kCodecVP9)       9  height (16 bits)       15  body length (32 bits)
//   2  flags (key, refine)    11  fragment index         19  this fragment's part of the body
//   3  frame number (32 bits)
//
// Integers are big-endian. The body (all fragments' parts in order) is the bitmap of the
// 128-pixel tiles this frame paints (row by row, least significant bit first, one bit per tile
// of the frame's grid) followed by the codec's bitstream of the frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/strings.h"

namespace tovi::proto {

inline constexpr std::uint8_t kVideoFrame = 3;
inline constexpr std::size_t kVideoFrameHeaderSize = 19;
// 64 KiB is what a peer that states no limit accepts (RFC 8841).
inline constexpr std::size_t kVideoMessageMax = 64 * 1024;
// A frame body beyond this is refused: 1080p keyframes are a few hundred KiB.
inline constexpr std::size_t kVideoBodyMax = 32 << 20;
inline constexpr int kVideoTileSize = 128;  // the grid of the painted-tiles bitmap

// Codec ids of the frame header and their names in "codecs" and "codec".
inline constexpr std::uint8_t kCodecVP9 = 1;
inline constexpr std::string_view kCodecNameVP9 = "vp9";

inline constexpr std::uint8_t kVideoFlagKey = 1;     // decodable on its own
inline constexpr std::uint8_t kVideoFlagRefine = 2;  // the refinement stream, not the motion one

struct VideoFrameInfo {
  std::uint8_t Codec = kCodecVP9;
  std::uint8_t Flags = 0;
  std::uint32_t Number = 0;  // counts every video frame of the session, both streams
  int W = 0, H = 0;          // the frame's size in pixels
  bool Key() const { return Flags & kVideoFlagKey; }
  bool Refine() const { return Flags & kVideoFlagRefine; }
  bool operator==(const VideoFrameInfo&) const = default;
};

struct VideoFragment {
  VideoFrameInfo Info;
  int Index = 0, Count = 0;
  std::uint32_t BodyLen = 0;
  std::span<const std::uint8_t> Part;  // a view into the message
};

// Bytes of the painted-tiles bitmap for a frame of w by h pixels.
std::size_t TileBitmapSize(int w, int h);

// Sends the frame whose body is `bitmap` followed by `bitstream` as fragments through `send`,
// stopping at the first failure. Each message is at most `maxMessage` bytes (header included).
base::Status SendVideoFrame(const VideoFrameInfo& info, std::span<const std::uint8_t> bitmap,
                            std::span<const std::uint8_t> bitstream,
                            const std::function<base::Status(std::span<const std::uint8_t>)>& send,
                            std::size_t maxMessage = kVideoMessageMax);

// For a message whose type byte is 3. Checks the header on its own: sizes not zero, index
// below count, body length within kVideoBodyMax and not shorter than the part.
base::Result<VideoFragment> DecodeVideoFragment(std::span<const std::uint8_t> msg);

// Puts fragments back together. The channel is ordered, so a frame's fragments arrive one after
// the other; anything else (a missing fragment, a foreign one in between, lengths that do not
// add up) drops the frame being assembled.
class VideoAssembler {
 public:
  enum class Outcome { kPartial, kComplete, kBroken };
  // On kComplete, info() and body() describe the frame until the next call (a frame of one
  // fragment is not copied: its body is a view into that message, which must live as long).
  Outcome Add(const VideoFragment& f);
  const VideoFrameInfo& info() const { return info_; }
  std::span<const std::uint8_t> body() const { return view_; }

 private:
  VideoFrameInfo info_;
  int next_ = 0, count_ = 0;  // count_ 0: no frame under way
  std::uint32_t len_ = 0;
  base::Bytes buf_;
  std::span<const std::uint8_t> view_;
};

// A complete body split into the bitmap and the bitstream; an error when it is shorter than the
// bitmap of its frame's size.
struct VideoBody {
  std::span<const std::uint8_t> Tiles;
  std::span<const std::uint8_t> Bitstream;
};
base::Result<VideoBody> SplitVideoBody(const VideoFrameInfo& info,
                                       std::span<const std::uint8_t> body);

}  // namespace tovi::proto
