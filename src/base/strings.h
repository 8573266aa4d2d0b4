// Small text helpers shared by every package: standard Base64 and the double-quoted form
// used for peer-supplied names in log lines and error texts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovi::base {

using Bytes = std::vector<std::uint8_t>;

// Standard alphabet with '=' padding.
std::string Base64Encode(std::span<const std::uint8_t> data);
inline std::string Base64Encode(std::string_view s) {
  return Base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}
// Strict standard padded Base64; '\r' and '\n' anywhere are skipped. Empty on bad input.
std::optional<Bytes> Base64Decode(std::string_view text);

// `s` in double quotes with backslash escapes for quotes, backslashes, control characters
// and invalid UTF-8, so that untrusted text cannot forge or break a log line.
std::string Quote(std::string_view s);

inline const char* BoolText(bool b) { return b ? "true" : "false"; }

}  // namespace tovi::base
