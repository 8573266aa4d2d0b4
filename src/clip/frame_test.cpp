#include "clip/frame.h"

#include <gtest/gtest.h>

namespace tovi::clip {
namespace {

base::Bytes bytes(std::initializer_list<int> v) {
  base::Bytes b;
  for (int x : v)
    b.push_back(static_cast<std::uint8_t>(x));
  return b;
}

TEST(FrameTest, EncodeTakesTheTextFirst) {
  EXPECT_EQ(Encode("hé", {}), bytes({1, 'h', 0xc3, 0xa9}));
  EXPECT_EQ(Encode("a", bytes({9})), bytes({1, 'a'}));
  EXPECT_EQ(Encode("", bytes({0x89, 'P'})), bytes({2, 0x89, 'P'}));
  EXPECT_EQ(Encode("", {}), bytes({2}));
}

TEST(FrameTest, Decode) {
  struct Case {
    base::Bytes frame;
    std::optional<Content> want;
  } cases[] = {
      {bytes({1, 'o', 'k'}), Content{.text = "ok"}},
      {bytes({1}), Content{}},
      {bytes({2, 1, 2, 3}), Content{.image = bytes({1, 2, 3})}},
      {bytes({2}), Content{}},
      {bytes({3, 'x'}), std::nullopt},
      {bytes({0}), std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Decode(c.frame), c.want) << c.frame.size();
  }
  // What is encoded decodes to itself.
  Content big{.text = std::string(5 << 20, 'z')};
  EXPECT_EQ(Decode(Encode(big)), big);
}

}  // namespace
}  // namespace tovi::clip
