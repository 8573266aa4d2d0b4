// The shared picture and the tile painter: what a reader sees between and after frames, and
// how each kind of tile changes (or does not change) the picture.
#include "viewer/picture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>

#include <turbojpeg.h>
#include "viewer/testing/jpeg.h"
#include "viewer/tile_painter.h"

namespace tovi::viewer {
namespace {

using testing::DecodeJPEG;
using testing::EncodeJPEG;
using testing::Pattern;

// The front buffer as bytes.
base::Bytes Front(const Picture& pic) {
  auto f = pic.Read();
  return base::Bytes(f.pixels(), f.pixels() + f.stride() * f.height());
}

struct Tile {
  proto::TileView view;
  base::Bytes jpeg;
  base::Bytes pixels;  // what TurboJPEG decodes from `jpeg`
  int jw = 0, jh = 0;
};

// A tile message's view for a JPEG of jw x jh painted at (x, y) into a w x h rectangle.
Tile MakeTile(int x, int y, int w, int h, int jw, int jh, std::uint32_t seed) {
  Tile t;
  t.jpeg = EncodeJPEG(Pattern(jw, jh, seed), jw, jh, 80);
  t.pixels = DecodeJPEG(t.jpeg, t.jw, t.jh);
  t.view = {x, y, w, h, t.jpeg};
  return t;
}

// Paints `t` into a plain RGBA buffer the simple way: the reference for the painter.
void PaintReference(base::Bytes& ref, int picW, const Tile& t) {
  const int w = std::min(t.jw, t.view.W), h = std::min(t.jh, t.view.H);
  for (int y = 0; y < h; ++y)
    std::memcpy(&ref[std::size_t{4} * ((t.view.Y + y) * picW + t.view.X)],
                &t.pixels[std::size_t{4} * y * t.jw], std::size_t{4} * w);
}

TEST(PictureTest, StartsAllZero) {
  auto pic = Picture::Create(300, 200);
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->stride(), 1200);
  EXPECT_EQ(Front(*pic), base::Bytes(1200 * 200, 0));
  EXPECT_FALSE(Picture::Create(0, 10));
  EXPECT_FALSE(Picture::Create(10, -1));
}

TEST(PictureTest, ReadersSeeOnlyCompleteFrames) {
  auto pic = Picture::Create(256, 128);
  TilePainter painter;
  auto a = MakeTile(0, 0, 128, 128, 128, 128, 1);
  auto b = MakeTile(128, 0, 128, 128, 128, 128, 2);
  ASSERT_EQ(painter.Paint(*pic, a.view), TilePainter::Outcome::kPainted);
  // Half a frame painted: the reader still sees the empty picture.
  EXPECT_EQ(Front(*pic), base::Bytes(4 * 256 * 128, 0));
  ASSERT_EQ(painter.Paint(*pic, b.view), TilePainter::Outcome::kPainted);
  pic->Publish();
  base::Bytes ref(4 * 256 * 128, 0);
  PaintReference(ref, 256, a);
  PaintReference(ref, 256, b);
  EXPECT_EQ(Front(*pic), ref);
}

TEST(PictureTest, PublishWaitsForTheReaderOfTheOldFrame) {
  auto pic = Picture::Create(128, 128);
  TilePainter painter;
  auto t = MakeTile(0, 0, 128, 128, 128, 128, 3);
  std::atomic<bool> published{false};
  std::optional<Picture::Frame> lease(pic->Read());
  const std::uint8_t* leased = lease->pixels();
  std::thread p([&] {
    ASSERT_EQ(painter.Paint(*pic, t.view), TilePainter::Outcome::kPainted);
    pic->Publish();
    published = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(published.load());
  EXPECT_EQ(leased[0], 0);  // the leased pixels never changed under the reader
  lease.reset();
  p.join();
  EXPECT_TRUE(published.load());
  EXPECT_NE(Front(*pic), base::Bytes(4 * 128 * 128, 0));
}

// Random frames of random tiles on a grid, with images smaller and larger than their
// rectangles: after every frame end the front buffer equals the simple reference, whichever
// buffer the frame went into.
TEST(PictureTest, EveryFrameEqualsTheReference) {
  constexpr int kW = 700, kH = 300;  // the last column and row are narrower
  auto pic = Picture::Create(kW, kH);
  TilePainter painter;
  base::Bytes ref(std::size_t{4} * kW * kH, 0);
  std::mt19937 rng(7);
  std::vector<Tile> pool;
  for (int y = 0; y < kH; y += 128)
    for (int x = 0; x < kW; x += 128) {
      const int w = std::min(128, kW - x), h = std::min(128, kH - y);
      for (int v = 0; v < 3; ++v) {
        // Variant 0 fits exactly, 1 is smaller than its rectangle, 2 larger (cropped).
        const int jw = v == 0 ? w : v == 1 ? std::max(1, w - 17) : w + 9;
        const int jh = v == 0 ? h : v == 1 ? std::max(1, h - 5) : h + 30;
        pool.push_back(MakeTile(x, y, w, h, jw, jh, static_cast<std::uint32_t>(pool.size())));
      }
    }
  for (int frame = 0; frame < 40; ++frame) {
    const int n = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < n; ++i) {
      const Tile& t = pool[rng() % pool.size()];
      ASSERT_EQ(painter.Paint(*pic, t.view), TilePainter::Outcome::kPainted);
      PaintReference(ref, kW, t);
    }
    pic->Publish();
    ASSERT_EQ(Front(*pic), ref) << "frame " << frame;
  }
}

TEST(PictureTest, TooManyRectanglesStillPublishesEverything) {
  // Thousands of one-pixel tiles in one frame overflow the tracking: the whole picture is
  // then caught up, and the next frames stay right.
  constexpr int kW = 80, kH = 60;
  auto pic = Picture::Create(kW, kH);
  TilePainter painter;
  base::Bytes ref(std::size_t{4} * kW * kH, 0);
  std::vector<Tile> dots;
  for (int i = 0; i < 16; ++i)
    dots.push_back(MakeTile(0, 0, 1, 1, 1, 1, static_cast<std::uint32_t>(i)));
  for (int frame = 0; frame < 3; ++frame) {
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        Tile t = dots[(x + y + frame) % dots.size()];
        t.view.X = x;
        t.view.Y = y;
        ASSERT_EQ(painter.Paint(*pic, t.view), TilePainter::Outcome::kPainted);
        PaintReference(ref, kW, t);
      }
    pic->Publish();
    ASSERT_EQ(Front(*pic), ref) << "frame " << frame;
  }
}

TEST(TilePainterTest, TilesThatDoNotPaint) {
  auto good = MakeTile(0, 0, 64, 64, 64, 64, 5);
  base::Bytes truncated(good.jpeg.begin(), good.jpeg.begin() + good.jpeg.size() / 2);
  base::Bytes garbage(500, 0x5a);
  struct Case {
    const char* name;
    proto::TileView view;
    TilePainter::Outcome want;
  };
  const Case cases[] = {
      {"empty payload", {0, 0, 64, 64, {}}, TilePainter::Outcome::kBadJPEG},
      {"not a JPEG", {0, 0, 64, 64, garbage}, TilePainter::Outcome::kBadJPEG},
      {"truncated JPEG", {0, 0, 64, 64, truncated}, TilePainter::Outcome::kBadJPEG},
      {"beyond the right edge", {100, 0, 64, 64, good.jpeg}, TilePainter::Outcome::kOutside},
      {"beyond the bottom edge", {0, 100, 64, 64, good.jpeg}, TilePainter::Outcome::kOutside},
      {"outside and not a JPEG", {100, 0, 64, 64, garbage}, TilePainter::Outcome::kBadJPEG},
      {"width 0", {0, 0, 0, 64, good.jpeg}, TilePainter::Outcome::kPainted},
      {"height 0 outside", {500, 500, 64, 0, good.jpeg}, TilePainter::Outcome::kPainted},
  };
  for (const auto& c : cases) {
    auto pic = Picture::Create(128, 128);
    TilePainter painter;
    // A first frame, so that a failed paint has something to leave unchanged.
    auto first = MakeTile(0, 0, 128, 128, 128, 128, 9);
    ASSERT_EQ(painter.Paint(*pic, first.view), TilePainter::Outcome::kPainted);
    pic->Publish();
    const auto before = Front(*pic);
    EXPECT_EQ(painter.Paint(*pic, c.view), c.want) << c.name;
    // The next frame paints one pixel elsewhere; it must show the first frame around it,
    // whatever the failed tile left in the buffer it was painted into.
    auto dot = MakeTile(127, 127, 1, 1, 1, 1, 4);
    ASSERT_EQ(painter.Paint(*pic, dot.view), TilePainter::Outcome::kPainted)
        << c.name << tjGetErrorStr2(nullptr);
    pic->Publish();
    auto want = before;
    PaintReference(want, 128, dot);
    EXPECT_EQ(Front(*pic), want) << c.name;
  }
}

}  // namespace
}  // namespace tovi::viewer
