// Which queued screen messages the painter leaves out when it has fallen behind.
#include "viewer/video_batch.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace tovi::viewer {
namespace {

// Tile messages whose payload says whether the image fills the rectangle.
base::Bytes Tile(int x, int y, bool fills = true, int w = 128, int h = 128) {
  const std::string p = fills ? "full" : "part";
  return proto::EncodeTile(x, y, w, h, {reinterpret_cast<const std::uint8_t*>(p.data()), p.size()});
}
// The `covers` rule for these tests: a payload other than "full" counts as leaving part of its
// rectangle bare.
bool Fills(const proto::TileView& t) {
  return std::string(t.Payload.begin(), t.Payload.end()) == "full";
}
const base::Bytes kEnd = proto::EncodeFrameEnd(1);

// Turns a plan into one letter per message so that a whole batch compares as a string. Without a
// frame end `publish` is npos, which equals no index, so no P appears.
std::string Skipped(const std::vector<base::Bytes>& batch) {
  auto p = PlanBatch(batch, Fills);
  std::string s;
  for (std::size_t i = 0; i < batch.size(); ++i)
    s += p.skip[i] ? 's' : (i == p.publish ? 'P' : '.');
  return s;
}

TEST(PlanBatchTest, OnlyTheNewestCompleteFrameIsDecodedAndShown) {
  struct Case {
    const char* name;
    std::vector<base::Bytes> batch;
    const char* want;  // s: skipped, P: the frame end published, .: handled
  };
  // Traced for the three frames: index 7 is published, tile 6 fills its rectangle and is
  // remembered, frame end 5 is skipped, tile 4 is the newest at x 128 and stays, and tiles 3, 1
  // and 0 are hidden by 6 or 4. With frame end 2 skipped too, that reads "ssss.s.P".
  const Case cases[] = {
      {"one frame", {Tile(0, 0), Tile(128, 0), kEnd}, "..P"},
      {"no frame end yet", {Tile(0, 0), Tile(0, 0)}, ".."},
      {"three frames of the same tiles",
       {Tile(0, 0), Tile(128, 0), kEnd, Tile(0, 0), Tile(128, 0), kEnd, Tile(0, 0), kEnd},
       "ssss.s.P"},
      {"a later tile that does not fill its rectangle hides nothing",
       {Tile(0, 0), kEnd, Tile(0, 0, false), kEnd},
       ".s.P"},
      {"another size of rectangle is another tile",
       {Tile(0, 0), kEnd, Tile(0, 0, true, 64, 64), kEnd},
       ".s.P"},
      {"tiles after the last frame end wait for theirs",
       {Tile(0, 0), kEnd, Tile(0, 0), kEnd, Tile(0, 0)},
       "ss.P."},
      {"malformed and unknown messages are left to the painter",
       {base::Bytes{1, 2}, base::Bytes{}, base::Bytes{9}, kEnd, kEnd},
       "...sP"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Skipped(c.batch), c.want) << c.name;
}

}  // namespace
}  // namespace tovi::viewer
