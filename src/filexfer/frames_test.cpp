/*
 * Compares encoded frames byte for byte and checks that DecodeStart returns what was encoded and
 * refuses malformed frames.
 */
#include "filexfer/frames.h"

#include <gtest/gtest.h>

namespace tovi::filexfer {
namespace {

TEST(FramesTest, Encode) {
  // Each byte of the size is different, so a wrong byte order would show.
  EXPECT_EQ(EncodeStart("a.txt", 0x0102030405060708),
            (base::Bytes{1, 0, 5, 'a', '.', 't', 'x', 't', 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(EncodeStart("", 0).size(), kStartOverhead);
  EXPECT_EQ(EncodeData(base::Bytes{9, 8}), (base::Bytes{2, 9, 8}));
  EXPECT_EQ(EncodeEnd(), base::Bytes{3});
  EXPECT_EQ(FrameType(base::Bytes{}), 0);
  EXPECT_EQ(FrameType(EncodeEnd()), kFrameEnd);
}

TEST(FramesTest, DecodeStart) {
  EXPECT_EQ(DecodeStart(EncodeStart("отчёт.pdf", 1234)), (Start{"отчёт.pdf", 1234}));
  EXPECT_EQ(DecodeStart(EncodeStart("", 0)), (Start{"", 0}));
  base::Bytes good = EncodeStart("x", 7);
  base::Bytes longer = good, shorter = good, wrongType = good;
  longer.push_back(0);
  shorter.pop_back();
  wrongType[0] = 2;
  // One byte too many or too few breaks the exact length rule, and ten bytes of type 1 fall one
  // short of the smallest start frame.
  for (const auto& f : {longer, shorter, wrongType, base::Bytes(10, 1), base::Bytes{}})
    EXPECT_FALSE(DecodeStart(f).has_value()) << f.size();
}

}  // namespace
}  // namespace tovi::filexfer
