/*
 * Cuts a video frame, a tile bitmap followed by a bitstream, into messages of limited size and
 * puts it together again. Each message repeats the frame's details and total body length, so
 * DecodeVideoFragment can check it alone and VideoAssembler::Add can compare it with those before
 * it. Fragments must be added in index order, as a gap drops the frame. SplitVideoBody then finds
 * the border between the two parts from the frame's width and height.
 */
#include "proto/video_frame.h"

#include <algorithm>

namespace tovi::proto {
namespace {

constexpr const char* kMalformed = "proto: malformed video frame";

void put16(std::uint8_t* d, unsigned v) {
  d[0] = static_cast<std::uint8_t>(v >> 8);
  d[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* d, std::uint32_t v) {
  d[0] = static_cast<std::uint8_t>(v >> 24);
  d[1] = static_cast<std::uint8_t>(v >> 16);
  d[2] = static_cast<std::uint8_t>(v >> 8);
  d[3] = static_cast<std::uint8_t>(v);
}
unsigned get16(const std::uint8_t* d) {
  return (unsigned{d[0]} << 8) | d[1];
}
std::uint32_t get32(const std::uint8_t* d) {
  return (std::uint32_t{d[0]} << 24) | (std::uint32_t{d[1]} << 16) | (std::uint32_t{d[2]} << 8) |
         d[3];
}

}  // namespace

std::size_t TileBitmapSize(int w, int h) {
  if (w <= 0 || h <= 0) return 0;
  // Rounded up, so a tile partly covered at the right or bottom edge counts as a whole one.
  const std::size_t cols = (static_cast<std::size_t>(w) + kVideoTileSize - 1) / kVideoTileSize;
  const std::size_t rows = (static_cast<std::size_t>(h) + kVideoTileSize - 1) / kVideoTileSize;
  // One bit per tile in whole bytes: 9 tiles take (9 + 7) / 8 = 2 bytes.
  return (cols * rows + 7) / 8;
}

base::Status SendVideoFrame(const VideoFrameInfo& info, std::span<const std::uint8_t> bitmap,
                            std::span<const std::uint8_t> bitstream,
                            const std::function<base::Status(std::span<const std::uint8_t>)>& send,
                            std::size_t maxMessage) {
  const std::size_t body = bitmap.size() + bitstream.size();
  // The comparison keeps the unsigned subtraction from wrapping when the limit is smaller than the
  // header.
  const std::size_t room =
      maxMessage > kVideoFrameHeaderSize ? maxMessage - kVideoFrameHeaderSize : 0;
  if (room == 0 || body == 0) return base::Err("proto: video frame has nothing to send");
  // Rounded up: a body of 2500 bytes with room for 1000 gives 3 fragments, the last of 500.
  const std::size_t count = (body + room - 1) / room;
  if (body > kVideoBodyMax || count > 0xFFFF) return base::Err("proto: video frame too large");
  // One buffer serves all fragments, so `send` must not keep the span after it returns.
  base::Bytes msg;
  msg.reserve(std::min(maxMessage, kVideoFrameHeaderSize + body));
  for (std::size_t k = 0, off = 0; k < count; ++k) {
    const std::size_t n = std::min(room, body - off);
    msg.resize(kVideoFrameHeaderSize + n);
    std::uint8_t* p = msg.data();
    p[0] = kVideoFrame;
    p[1] = info.Codec;
    p[2] = info.Flags;
    put32(p + 3, info.Number);
    put16(p + 7, static_cast<unsigned>(info.W));
    put16(p + 9, static_cast<unsigned>(info.H));
    put16(p + 11, static_cast<unsigned>(k));
    put16(p + 13, static_cast<unsigned>(count));
    put32(p + 15, static_cast<std::uint32_t>(body));
    // The body is the bitmap, then the bitstream.
    std::uint8_t* out = p + kVideoFrameHeaderSize;
    // `i` and `end` are offsets into the whole body, and a fragment may cross the border. With a
    // 10-byte bitmap and a first fragment of 30 bytes, 10 come from the bitmap and 20 from the
    // start of the bitstream.
    std::size_t i = off;
    const std::size_t end = off + n;
    if (i < bitmap.size()) {
      const std::size_t m = std::min(end, bitmap.size()) - i;
      out = std::copy_n(bitmap.data() + i, m, out);
      i += m;
    }
    if (i < end) std::copy_n(bitstream.data() + (i - bitmap.size()), end - i, out);
    off += n;
    if (auto st = send(msg); !st.ok()) return st;
  }
  return base::Ok();
}

base::Result<VideoFragment> DecodeVideoFragment(std::span<const std::uint8_t> msg) {
  if (msg.size() < kVideoFrameHeaderSize || msg[0] != kVideoFrame) return base::Err(kMalformed);
  VideoFragment f;
  f.Info.Codec = msg[1];
  f.Info.Flags = msg[2];
  f.Info.Number = get32(&msg[3]);
  f.Info.W = static_cast<int>(get16(&msg[7]));
  f.Info.H = static_cast<int>(get16(&msg[9]));
  f.Index = static_cast<int>(get16(&msg[11]));
  f.Count = static_cast<int>(get16(&msg[13]));
  f.BodyLen = get32(&msg[15]);
  f.Part = msg.subspan(kVideoFrameHeaderSize);
  // Checks what one fragment can show by itself; whether the parts add up to BodyLen is left to
  // VideoAssembler::Add.
  if (f.Info.W == 0 || f.Info.H == 0 || f.Count == 0 || f.Index >= f.Count ||
      f.BodyLen > kVideoBodyMax || f.Part.size() > f.BodyLen || f.Part.empty())
    return base::Err(kMalformed);
  return f;
}

VideoAssembler::Outcome VideoAssembler::Add(const VideoFragment& f) {
  // Dropped first, because it may point into `buf_`, which changes below, or into an earlier
  // message.
  view_ = {};
  if (f.Index == 0) {
    count_ = 0;  // whatever was under way is dropped
    info_ = f.Info;
    len_ = f.BodyLen;
    if (f.Count == 1) {
      if (f.Part.size() != len_) return Outcome::kBroken;
      // A frame in a single fragment is not copied, so the caller's message must stay alive while
      // the view is used.
      view_ = f.Part;
      return Outcome::kComplete;
    }
    buf_.assign(f.Part.begin(), f.Part.end());
    count_ = f.Count;
    next_ = 1;
    return Outcome::kPartial;
  }
  // A zero `count_` means no frame is under way, so after a break the remaining fragments are
  // refused until one with index 0 arrives. The size test keeps `buf_` from growing past the
  // announced length.
  if (count_ == 0 || f.Index != next_ || f.Count != count_ || f.BodyLen != len_ ||
      !(f.Info == info_) || buf_.size() + f.Part.size() > len_) {
    count_ = 0;
    return Outcome::kBroken;
  }
  buf_.insert(buf_.end(), f.Part.begin(), f.Part.end());
  if (++next_ < count_) return Outcome::kPartial;
  count_ = 0;
  // All fragments came, but together they may still be shorter than announced.
  if (buf_.size() != len_) return Outcome::kBroken;
  view_ = buf_;
  return Outcome::kComplete;
}

base::Result<VideoBody> SplitVideoBody(const VideoFrameInfo& info,
                                       std::span<const std::uint8_t> body) {
  const std::size_t n = TileBitmapSize(info.W, info.H);
  // A body exactly as long as the bitmap is accepted and gives an empty bitstream.
  if (n == 0 || body.size() < n) return base::Err(kMalformed);
  return VideoBody{body.first(n), body.subspan(n)};
}

}  // namespace tovi::proto
