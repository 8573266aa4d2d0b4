// The key-name vocabulary of input messages ("k"): named keys, single letters (capitals fold
// to lower case), digits and punctuation, with their macOS virtual key codes and modifier
// flags. Other platforms map the same names to their own keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovi::input {

// CoreGraphics event flag masks of the modifiers.
inline constexpr std::uint64_t kFlagShift = 0x20000;
inline constexpr std::uint64_t kFlagControl = 0x40000;
inline constexpr std::uint64_t kFlagAlternate = 0x80000;
inline constexpr std::uint64_t kFlagCommand = 0x100000;

// CoreGraphics mouse event types.
inline constexpr int kMouseLeftDown = 1;
inline constexpr int kMouseLeftUp = 2;
inline constexpr int kMouseRightDown = 3;
inline constexpr int kMouseRightUp = 4;
inline constexpr int kMouseMoved = 5;
inline constexpr int kMouseLeftDragged = 6;
inline constexpr int kMouseRightDragged = 7;
inline constexpr int kMouseOtherDown = 25;
inline constexpr int kMouseOtherUp = 26;
inline constexpr int kMouseOtherDragged = 27;

// The macOS virtual key code of a key name: the named keys, then a one-byte name as a letter
// (A-Z folded to a-z) or a digit. Names are otherwise matched exactly.
std::optional<std::uint16_t> lookupMacKey(std::string_view name);

// Every name of the vocabulary: the named keys, the letters "a" to "z" and the digits, each
// once (the capitals, which fold to the letters, are not listed).
std::vector<std::string_view> keyNames();

// The event flag of a modifier name ("LeftShift" ... "RightSuper"); 0 for other names.
std::uint64_t macModifierFlag(std::string_view name);

// `text` as Unicode code points; each byte of an invalid UTF-8 sequence becomes U+FFFD.
std::u32string decodeUTF8(std::string_view text);
// Code points as UTF-16 (outside the basic plane as surrogate pairs).
std::u16string toUTF16(std::u32string_view cps);

}  // namespace tovi::input
