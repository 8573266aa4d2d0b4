// The formats of the session's data channels: the screen stream on "video" and the JSON
// records of "control" and "input".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/strings.h"
#include "proto/signal.h"

namespace tovi::proto {

// Data-channel labels, in the order the viewer creates them.
inline constexpr std::string_view kChanVideo = "video";
inline constexpr std::string_view kChanInput = "input";
inline constexpr std::string_view kChanControl = "control";
inline constexpr std::string_view kChanClip = "clip";
inline constexpr std::string_view kChanFile = "file";

// Screen-stream message types (first byte of every "video" message).
inline constexpr std::uint8_t kVideoTile = 1;
inline constexpr std::uint8_t kVideoFrameEnd = 2;
inline constexpr std::size_t kTileHeaderSize = 13;

struct DisplayInfo {
  int Index = 0;
  int W = 0;
  int H = 0;
  bool Primary = false;
  bool operator==(const DisplayInfo&) const = default;
};

// One "control" message. Every key but "t" is left out when zero, empty or absent.
struct CtlMsg {
  std::string Type;
  int W = 0;
  int H = 0;
  int X = 0;
  int Y = 0;
  std::optional<Permissions> Perms;
  std::int64_t Nonce = 0;
  std::vector<DisplayInfo> Displays;
  int Disp = 0;
  int Q = 0;
  int Sc = 0;
  // Video mode, which only our own peers speak (others ignore the type and the keys): the
  // codecs a viewer decodes ("codecs"), the one the host chose ("codec", empty: tiles), and
  // the viewer's last measured round trip in milliseconds (on its "ping").
  std::vector<std::string> Codecs;
  std::string Codec;
  std::int64_t RTT = 0;
  bool operator==(const CtlMsg&) const = default;
};

// One "input" message. "b" is always written; the others are left out when zero or empty.
struct InputMsg {
  std::string Type;
  int X = 0;
  int Y = 0;
  int Button = 0;
  bool Down = false;
  int DX = 0;
  int DY = 0;
  std::string Key;
  std::string Text;
  bool operator==(const InputMsg&) const = default;
};

std::string Marshal(const CtlMsg& m);
std::string Marshal(const InputMsg& m);
base::Result<CtlMsg> UnmarshalCtl(std::string_view text);
base::Result<InputMsg> UnmarshalInput(std::string_view text);

// A decoded tile; `Payload` points into the message it was decoded from.
struct TileView {
  int X = 0;
  int Y = 0;
  int W = 0;
  int H = 0;
  std::span<const std::uint8_t> Payload;
};

// Tile message: 13-byte header (type 1, x, y, w, h as 16-bit big-endian, payload length as
// 32-bit big-endian) followed by one JPEG image. Each integer is written as its low 16 bits.
base::Bytes EncodeTile(int x, int y, int w, int h, std::span<const std::uint8_t> jpeg);
// Writes the tile message into `out` (cleared first), so a sender can reuse its buffer.
void EncodeTileInto(base::Bytes& out, int x, int y, int w, int h,
                    std::span<const std::uint8_t> jpeg);
// Frame-end message: type 2 and the 32-bit big-endian frame number.
base::Bytes EncodeFrameEnd(std::uint32_t frame);
// For a message whose type byte is 1. Error "proto: malformed video packet" when shorter
// than the header or when its length is not exactly header plus the payload length field.
base::Result<TileView> DecodeTile(std::span<const std::uint8_t> msg);

}  // namespace tovi::proto
