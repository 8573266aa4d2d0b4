#include "capture/tiler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace tovi::capture {

void PrintTo(const Rect& r, std::ostream* os) {
  *os << "(" << r.Min.X << "," << r.Min.Y << ")-(" << r.Max.X << "," << r.Max.Y << ")";
}

namespace {

Rect R(int x0, int y0, int x1, int y1) {
  return {{x0, y0}, {x1, y1}};
}

// A picture whose every pixel differs from its neighbours, so equal tiles are rare.
Image pattern(int w, int h, std::uint32_t seed = 1) {
  Image img(w, h);
  std::mt19937 rng(seed);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint32_t v = rng();
      std::memcpy(img.At(x, y), &v, 4);
    }
  }
  return img;
}

void touch(Image& img, int x, int y) {
  img.At(x, y)[1] ^= 0x40;
}

std::vector<Rect> allTiles(int w, int h, int ts) {
  std::vector<Rect> out;
  for (int y = 0; y < h; y += ts) {
    for (int x = 0; x < w; x += ts)
      out.push_back(R(x, y, std::min(x + ts, w), std::min(y + ts, h)));
  }
  return out;
}

std::vector<CrcPath> paths() {
  std::vector<CrcPath> p = {CrcPath::kTable};
  if (HardwareCrcAvailable()) p.push_back(CrcPath::kHardware);
  return p;
}

// One step of a case: what the test does to the tiler and what Diff must report.
struct Step {
  std::function<std::vector<Rect>(Tiler&)> act;
  std::vector<Rect> want;
};

struct Case {
  std::string name;
  std::vector<Step> steps;
};

std::vector<Case> cases() {
  static const Image a = pattern(300, 200);
  static const Image big = pattern(310, 200);
  static const Image wide = [] {  // `a` with its content kept, two columns wider
    Image w(302, 200);
    for (int y = 0; y < 200; ++y)
      std::memcpy(w.Row(y), a.Row(y), 4 * 300);
    return w;
  }();
  auto diff = [](const Image& img) { return [&img](Tiler& t) { return t.Diff(img); }; };
  auto changed = [](int x, int y) {
    return [x, y](Tiler& t) {
      Image b = a;
      touch(b, x, y);
      return t.Diff(b);
    };
  };
  auto reset = [](Tiler& t) {
    t.Reset();
    return std::vector<Rect>{};
  };
  auto empty = [](Tiler& t) { return t.Diff(Image()); };
  const std::vector<Rect> grid = {R(0, 0, 128, 128),     R(128, 0, 256, 128),
                                  R(256, 0, 300, 128),   R(0, 128, 128, 200),
                                  R(128, 128, 256, 200), R(256, 128, 300, 200)};
  return {
      {"first diff reports the 3x2 grid in order", {{diff(a), grid}}},
      {"identical image reports nothing", {{diff(a), grid}, {diff(a), {}}}},
      {"one pixel at (130,5) reports its tile only",
       {{diff(a), grid}, {changed(130, 5), {R(128, 0, 256, 128)}}}},
      {"a changed tile is stored: the same change again reports nothing",
       {{diff(a), grid}, {changed(130, 5), {R(128, 0, 256, 128)}}, {changed(130, 5), {}}}},
      {"reset reports every tile of an identical image",
       {{diff(a), grid}, {reset, {}}, {diff(a), grid}}},
      {"another size reports the whole new grid although content is equal",
       {{diff(a), grid},
        {diff(wide), allTiles(302, 200, 128)},
        {diff(big), allTiles(310, 200, 128)}}},
      {"empty image reports nothing and keeps the hashes",
       {{diff(a), grid}, {empty, {}}, {diff(a), {}}}},
      {"empty image keeps a pending reset",
       {{diff(a), grid}, {reset, {}}, {empty, {}}, {diff(a), grid}}},
      {"empty image before the first diff changes nothing", {{empty, {}}, {diff(a), grid}}},
      {"pixel just right of a tile edge changes only the right neighbour",
       {{diff(a), grid}, {changed(128, 127), {R(128, 0, 256, 128)}}}},
      {"pixel on a tile's last column changes only that tile",
       {{diff(a), grid}, {changed(127, 128), {R(0, 128, 128, 200)}}}},
      {"pixel in the cut last tile",
       {{diff(a), grid}, {changed(299, 199), {R(256, 128, 300, 200)}}}},
  };
}

TEST(Tiler, Cases) {
  for (CrcPath path : paths()) {
    for (const Case& c : cases()) {
      SCOPED_TRACE(c.name + (path == CrcPath::kTable ? " [table]" : " [hardware]"));
      Tiler t(128, path);
      for (std::size_t i = 0; i < c.steps.size(); ++i) {
        EXPECT_THAT(c.steps[i].act(t), ::testing::ElementsAreArray(c.steps[i].want))
            << "step " << i;
      }
    }
  }
}

TEST(Tiler, RectCutsTheLastColumnAndRow) {
  Tiler t = NewTiler(128);
  t.Diff(Image(1440, 900));
  EXPECT_EQ(t.cols(), 12);
  EXPECT_EQ(t.rows(), 8);
  EXPECT_EQ(t.rect(0, 0), R(0, 0, 128, 128));
  EXPECT_EQ(t.rect(11, 7), R(1408, 896, 1440, 900));
}

TEST(Tiler, HashIsTheCrcOfTheTileRowsAndIgnoresOutsidePixels) {
  Image img = pattern(40, 30);
  Tiler t(16);
  const Rect r = R(16, 8, 32, 24);
  std::vector<std::uint8_t> rows;
  for (int y = r.Min.Y; y < r.Max.Y; ++y)
    rows.insert(rows.end(), img.At(16, y), img.At(32, y));
  const std::uint32_t h = t.hash(img, r);
  EXPECT_EQ(h, Crc32cUpdate(0, rows.data(), rows.size(), CrcPath::kTable));
  touch(img, 15, 10);
  touch(img, 32, 10);
  touch(img, 20, 7);
  touch(img, 20, 24);
  EXPECT_EQ(t.hash(img, r), h);
  touch(img, 31, 23);
  EXPECT_NE(t.hash(img, r), h);
}

TEST(Tiler, ViewWithPaddedRowsDiffsLikeAPackedImage) {
  const Image wide = pattern(500, 300, 3);
  const ImageView part = wide.View().Sub(R(37, 11, 337, 211));  // 300 x 200, stride 2000
  Image packed(300, 200);
  for (int y = 0; y < 200; ++y)
    std::memcpy(packed.Row(y), part.Row(y), 4 * 300);
  for (CrcPath path : paths()) {
    Tiler a(128, path), b(128, path);
    EXPECT_EQ(a.Diff(part), b.Diff(packed));
    touch(packed, 200, 150);
    Image changed = wide;
    touch(changed, 237, 161);
    EXPECT_EQ(a.Diff(changed.View().Sub(R(37, 11, 337, 211))), b.Diff(packed));
  }
}

// Random frames and random changed rectangles: Diff reports exactly the tiles that a
// change touched, in grid order, whatever the size, tile size or hash path.
TEST(Tiler, PropertyDiffCoversEveryChangeAndNothingMore) {
  std::mt19937 rng(2024);
  for (int round = 0; round < 60; ++round) {
    const int w = 1 + rng() % 520, h = 1 + rng() % 300;
    const int ts = std::vector<int>{128, 64, 16, 7, 1000}[rng() % 5];
    const CrcPath path = paths()[rng() % paths().size()];
    Image img = pattern(w, h, rng());
    Tiler t(ts, path);
    ASSERT_EQ(t.Diff(img), allTiles(w, h, ts));
    for (int frame = 0; frame < 4; ++frame) {
      std::set<std::pair<int, int>> touched;  // (row, col) of changed tiles
      const int changes = rng() % 4;
      for (int k = 0; k < changes; ++k) {
        const int x0 = rng() % w, y0 = rng() % h;
        const int x1 = x0 + 1 + rng() % std::min(w - x0, 200),
                  y1 = y0 + 1 + rng() % std::min(h - y0, 200);
        for (int y = y0; y < y1; ++y) {
          for (int x = x0; x < x1; ++x)
            img.At(x, y)[rng() % 4] ^= 1 + rng() % 255;
        }
        for (int r = y0 / ts; r <= (y1 - 1) / ts; ++r) {
          for (int c = x0 / ts; c <= (x1 - 1) / ts; ++c)
            touched.insert({r, c});
        }
      }
      std::vector<Rect> want;
      for (auto [r, c] : touched)
        want.push_back(t.rect(c, r));
      ASSERT_EQ(t.Diff(img), want)
          << "round " << round << " frame " << frame << " " << w << "x" << h << " tile " << ts;
    }
  }
}

}  // namespace
}  // namespace tovi::capture
