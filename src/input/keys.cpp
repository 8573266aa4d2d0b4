#include "input/keys.h"

#include <unordered_map>

#include "base/strings.h"

namespace tovi::input {
namespace {

// Built once, read-only afterwards.
const std::unordered_map<std::string_view, std::uint16_t>& namedKeys() {
  static const std::unordered_map<std::string_view, std::uint16_t> table = {
      {"Return", 36},      {"KP_Enter", 76},
      {"Tab", 48},         {"Space", 49},
      {"BackSpace", 51},   {"Escape", 53},
      {"Delete", 117},     {"Insert", 114},
      {"Home", 115},       {"End", 119},
      {"Prior", 116},      {"PageUp", 116},
      {"Next", 121},       {"PageDown", 121},
      {"Left", 123},       {"Right", 124},
      {"Down", 125},       {"Up", 126},
      {"F1", 122},         {"F2", 120},
      {"F3", 99},          {"F4", 118},
      {"F5", 96},          {"F6", 97},
      {"F7", 98},          {"F8", 100},
      {"F9", 101},         {"F10", 109},
      {"F11", 103},        {"F12", 111},
      {"LeftShift", 56},   {"RightShift", 60},
      {"LeftControl", 59}, {"RightControl", 62},
      {"LeftAlt", 58},     {"RightAlt", 61},
      {"LeftSuper", 55},   {"RightSuper", 54},
      {"CapsLock", 57},    {"-", 27},
      {"=", 24},           {"[", 33},
      {"]", 30},           {";", 41},
      {"'", 39},           {"`", 50},
      {"\\", 42},          {",", 43},
      {".", 47},           {"/", 44},
  };
  return table;
}

// Indexed by letter - 'a'; 0xffff: none.
constexpr std::uint16_t kLetters[26] = {0,  11, 8,  2,  14, 3, 5,  4,  34, 38, 40, 37, 46,
                                        45, 31, 35, 12, 15, 1, 17, 32, 9,  13, 7,  16, 6};
constexpr std::uint16_t kDigits[10] = {29, 18, 19, 20, 21, 23, 22, 26, 28, 25};

}  // namespace

std::optional<std::uint16_t> lookupMacKey(std::string_view name) {
  const auto& named = namedKeys();
  if (auto it = named.find(name); it != named.end()) return it->second;
  if (name.size() != 1) return std::nullopt;
  char c = name[0];
  if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (c >= 'a' && c <= 'z') return kLetters[c - 'a'];
  if (c >= '0' && c <= '9') return kDigits[c - '0'];
  return std::nullopt;
}

std::vector<std::string_view> keyNames() {
  static constexpr std::string_view kLettersAndDigits = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::vector<std::string_view> out;
  for (const auto& [name, code] : namedKeys())
    out.push_back(name);
  for (std::size_t i = 0; i < kLettersAndDigits.size(); ++i)
    out.push_back(kLettersAndDigits.substr(i, 1));
  return out;
}

std::uint64_t macModifierFlag(std::string_view name) {
  if (name == "LeftShift" || name == "RightShift") return kFlagShift;
  if (name == "LeftControl" || name == "RightControl") return kFlagControl;
  if (name == "LeftAlt" || name == "RightAlt") return kFlagAlternate;
  if (name == "LeftSuper" || name == "RightSuper") return kFlagCommand;
  return 0;
}

std::u32string decodeUTF8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t cp = 0;
    std::size_t n = base::DecodeRune(text, cp);
    if (n == 0) {
      cp = 0xfffd;
      n = 1;
    }
    out.push_back(cp);
    text.remove_prefix(n);
  }
  return out;
}

std::u16string toUTF16(std::u32string_view cps) {
  std::u16string out;
  out.reserve(cps.size());
  for (char32_t c : cps) {
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xd800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xdc00 + (c & 0x3ff)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

}  // namespace tovi::input
