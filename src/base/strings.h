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

// The code point of the UTF-8 sequence at the start of `s` and its length in bytes; 0 when
// `s` is empty or does not start with a valid sequence (overlong, surrogate, truncated).
std::size_t DecodeRune(std::string_view s, char32_t& cp);
// `s` with every byte that is not part of a valid UTF-8 sequence replaced by U+FFFD, so it
// can go into JSON or XML that readers will accept.
std::string ValidUTF8(std::string_view s);

inline const char* BoolText(bool b) {
  return b ? "true" : "false";
}

}  // namespace tovi::base
