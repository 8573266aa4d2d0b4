/*
 * Checks that Image zeroes new pixels, reuses storage, copies deeply, is empty after a move and
 * hands out views into its own pixels.
 */
#include "capture/image.h"

#include <gtest/gtest.h>

namespace tovi::capture {
namespace {

TEST(Image, NewImageIsZeroAndReshapeKeepsLargeEnoughStorage) {
  Image img(3, 2);
  EXPECT_EQ(img.Stride(), 12);
  for (int i = 0; i < 24; ++i)
    EXPECT_EQ(img.Pix()[i], 0);
  const std::uint8_t* before = img.Pix();
  img.Reshape(2, 3);
  // 3x2 and 2x3 both take 24 bytes, so the buffer stays.
  EXPECT_EQ(img.Pix(), before);
  EXPECT_EQ(img.W(), 2);
  img.Reshape(4, 4);
  EXPECT_EQ(img.H(), 4);
}

TEST(Image, CopyIsDeepAndMoveLeavesEmpty) {
  Image a(2, 2);
  a.At(1, 1)[0] = 7;
  Image b = a;
  b.At(1, 1)[0] = 9;
  EXPECT_EQ(a.At(1, 1)[0], 7);
  Image c = std::move(a);
  EXPECT_TRUE(a.Empty());  // NOLINT: checking the moved-from state on purpose
  EXPECT_EQ(c.At(1, 1)[0], 7);
}

TEST(Image, SubViewStartsAtItsCorner) {
  Image img(4, 3);
  img.At(2, 1)[3] = 5;
  ImageView v = img.View().Sub({{2, 1}, {4, 3}});
  EXPECT_EQ(v.W, 2);
  EXPECT_EQ(v.H, 2);
  // The view keeps its parent's stride, 4 * 4 bytes, though it is two pixels wide.
  EXPECT_EQ(v.Stride, 16);
  EXPECT_EQ(v.Row(0)[3], 5);
  EXPECT_TRUE(Image().View().Empty());
}

}  // namespace
}  // namespace tovi::capture
