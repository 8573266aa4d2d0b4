#include "input/keys.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tovi::input {
namespace {

TEST(Keys, LookupMacKey) {
  struct Case {
    std::string_view name;
    std::optional<std::uint16_t> code;
  };
  const Case cases[] = {
      {"A", 0},
      {"a", 0},
      {"z", 6},
      {"Z", 6},
      {"m", 46},
      {"5", 23},
      {"0", 29},
      {"9", 25},
      {"F5", 96},
      {"F12", 111},
      {"Prior", 116},
      {"PageUp", 116},
      {"Next", 121},
      {"PageDown", 121},
      {"Return", 36},
      {"KP_Enter", 76},
      {"Space", 49},
      {"LeftShift", 56},
      {"RightSuper", 54},
      {"CapsLock", 57},
      {"\\", 42},
      {"`", 50},
      {"/", 44},
      {"'", 39},
      {"Print", std::nullopt},
      {"ab", std::nullopt},
      {"", std::nullopt},
      {"return", std::nullopt},
      {"!", std::nullopt},
      {"f5", std::nullopt},
      {"\xd0\xb0", std::nullopt},  // Cyrillic а: two bytes, no key
  };
  for (const Case& c : cases)
    EXPECT_EQ(lookupMacKey(c.name), c.code) << "name " << c.name;
}

TEST(Keys, KeyNamesListTheWholeVocabularyOnce) {
  const auto names = keyNames();
  const std::set<std::string_view> unique(names.begin(), names.end());
  EXPECT_EQ(names.size(), 50u + 26u + 10u);
  EXPECT_EQ(unique.size(), names.size());
  for (std::string_view n : names)
    EXPECT_TRUE(lookupMacKey(n)) << n;
  EXPECT_TRUE(unique.contains("PageUp"));
  EXPECT_TRUE(unique.contains("q"));
  EXPECT_FALSE(unique.contains("Q"));
}

TEST(Keys, EveryLetterAndDigitHasItsOwnCode) {
  std::set<std::uint16_t> codes;
  for (char c = 'a'; c <= 'z'; ++c)
    codes.insert(*lookupMacKey(std::string(1, c)));
  for (char c = '0'; c <= '9'; ++c)
    codes.insert(*lookupMacKey(std::string(1, c)));
  EXPECT_EQ(codes.size(), 36u);
}

TEST(Keys, ModifierFlags) {
  struct Case {
    std::string_view name;
    std::uint64_t flag;
  };
  const Case cases[] = {
      {"LeftShift", 0x20000},
      {"RightShift", 0x20000},
      {"LeftControl", 0x40000},
      {"RightControl", 0x40000},
      {"LeftAlt", 0x80000},
      {"RightAlt", 0x80000},
      {"LeftSuper", 0x100000},
      {"RightSuper", 0x100000},
      {"CapsLock", 0},
      {"a", 0},
      {"Shift", 0},
      {"", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(macModifierFlag(c.name), c.flag) << "name " << c.name;
}

TEST(Keys, UTF8AndUTF16) {
  EXPECT_EQ(decodeUTF8("aй€😀"), U"aй€😀");
  EXPECT_EQ(toUTF16(U"aй😀"), u"aй😀");
  EXPECT_EQ(toUTF16(U"😀").size(), 2u);
  // Each byte of a broken sequence is one replacement character, as Go's []rune does.
  EXPECT_EQ(decodeUTF8("a\xff"
                       "b"),
            U"a\ufffdb");
  EXPECT_EQ(decodeUTF8("\xd0"), U"\ufffd");
  EXPECT_EQ(decodeUTF8("\xc0\xaf"), U"\ufffd\ufffd");            // overlong
  EXPECT_EQ(decodeUTF8("\xed\xa0\x80"), U"\ufffd\ufffd\ufffd");  // surrogate
  EXPECT_EQ(decodeUTF8(""), U"");
}

}  // namespace
}  // namespace tovi::input
