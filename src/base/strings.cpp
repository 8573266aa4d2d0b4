/*
 * Converts bytes to and from Base64 and makes arbitrary text fit for UTF-8 output, log quoting and
 * JSON. All text functions rest on one strict UTF-8 decoder that returns 0 for anything invalid.
 * Callers then handle a single byte and try again at the next, so bad input cannot stall them or
 * swallow valid text after it.
 */
#include "base/strings.h"
#include "base/json.h"

#include <array>
#include <cstdio>

namespace tovi::base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts the alphabet at compile time. Entries left at -1 mark characters outside it, so zero
// stays free as the value of 'A'.
constexpr std::array<std::int8_t, 256> decodeTable() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t)
    v = -1;
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kDecode = decodeTable();

// Length of the UTF-8 sequence at s[i] and its code point, or 0 when it is not valid.
std::size_t utf8Seq(std::string_view s, std::size_t i, char32_t& cp) {
  // The cast to unsigned matters: a plain char may be negative above 0x7F and would break the
  // comparisons below.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  std::size_t n;
  char32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    // min is the smallest code point that needs this length. It exposes overlong forms: C0 AF
    // decodes to 0x2F, below 0x80, and is refused.
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, and this check keeps the loop from
  // reading past the view.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string Base64Encode(std::span<const std::uint8_t> d) {
  std::string out;
  // Rounds up to whole groups of three: 4 bytes give 6 / 3 * 4 = 8 characters.
  out.reserve((d.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= d.size(); i += 3) {
    // Three bytes form 24 bits, read out as four groups of six. "Man" is 4D 61 6E, giving the
    // indexes 19, 22, 5 and 46, hence "TWFu".
    std::uint32_t v = (d[i] << 16) | (d[i + 1] << 8) | d[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes remain, padded with zero bits: a lone "M" gives the indexes 19 and 16 and
  // becomes "TQ==".
  if (std::size_t rest = d.size() - i; rest > 0) {
    std::uint32_t v = d[i] << 16;
    if (rest == 2) v |= d[i + 1] << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Strict except for line breaks, which are dropped wherever they stand. Any other foreign
// character, a space included, or a length that is no multiple of four gives an empty optional.
// Empty text decodes to zero bytes.
std::optional<Bytes> Base64Decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') clean += c;
  if (clean.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(clean.size() / 4 * 3);
  for (std::size_t i = 0; i < clean.size(); i += 4) {
    const bool last = i + 4 == clean.size();
    int pad = 0;
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = clean[i + k];
      if (c == '=') {
        // Padding only at the end of the last quantum, at most two characters.
        if (!last || k < 2) return std::nullopt;
        ++pad;
        // Padding shifts like a digit of value zero, so the decoded bytes sit at the same
        // positions in v in every quantum.
        v <<= 6;
        continue;
      }
      // A digit after padding, as in "TQ=A", is refused.
      if (pad > 0) return std::nullopt;
      auto x = kDecode[static_cast<unsigned char>(c)];
      if (x < 0) return std::nullopt;
      v = (v << 6) | static_cast<std::uint32_t>(x);
    }
    // Padding tells how many bytes are real: none means three, one means two, two means one.
    // "TQ==" yields only 4D, while "TR==" is refused below because its low 16 bits are 0x1000.
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(v));
    // Bits below the last decoded byte must be zero, so every text has one meaning.
    if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0)) return std::nullopt;
  }
  return out;
}

std::size_t DecodeRune(std::string_view s, char32_t& cp) {
  return s.empty() ? 0 : utf8Seq(s, 0, cp);
}

// Valid sequences are copied whole and each invalid byte becomes one U+FFFD, so the result can be
// up to three times as long as the input.
std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = utf8Seq(s, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = utf8Seq(s, i, cp);
    // An invalid byte is shown by its value, not replaced, so the output still tells which byte
    // was there.
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
          out += buf;
        } else if ((cp >= 0x80 && cp < 0xA0) || cp == 0xAD || (cp >= 0x2028 && cp <= 0x2029) ||
                   cp == 0xFEFF) {
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
          out += buf;
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t plain = 0;  // start of the run of bytes copied as they are
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      char32_t cp;
      // A valid multi-byte sequence simply joins the pending run. An invalid lead byte falls
      // through to be replaced, and only that byte is consumed.
      if (std::size_t n = DecodeRune(s.substr(i), cp); n > 0) {
        i += n;
        continue;
      }
    }
    // Copies the run up to the byte that needs replacing, so plain stretches are appended in one
    // piece.
    out.append(s.substr(plain, i - plain));
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += "\xEF\xBF\xBD";  // a byte outside valid UTF-8
        }
    }
    // The next run starts just after the replaced byte.
    plain = ++i;
  }
  // When the last byte was replaced, plain equals the size and this appends nothing.
  out.append(s.substr(plain));
  out += '"';
}

}  // namespace tovi::base
