/*
 * Writes key-value pairs as form text and reads them back, working on bytes, so a UTF-8 letter
 * becomes several escapes. ParseQuery splits the text at its separators before it decodes the
 * pieces, which keeps an escaped & or = inside its value. FormValue then looks a key up in the
 * resulting list.
 */
#include "login/form.h"

#include <algorithm>
#include <cctype>

namespace tovi::login {
namespace {

void escapeInto(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    // A negative char would be undefined for isalnum and a wrong index into kHex. Byte 0xD1 gives
    // digits 13 and 1, so %D1.
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string EncodeForm(Form form) {
  std::stable_sort(form.begin(), form.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : form) {
    // Works as a first-pair test because a written pair leaves at least '=' in out.
    if (!out.empty()) out += '&';
    escapeInto(out, k);
    out += '=';
    escapeInto(out, v);
  }
  return out;
}

std::optional<std::string> UnescapeForm(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must exist: "%4" has size 2 and fails at i = 0, while "%41" passes.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

Form ParseQuery(std::string_view query) {
  Form out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // Advanced before the checks below, so a skipped pair cannot stall the loop.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    // Without '=' the whole pair is the key, and its value is empty.
    auto key = UnescapeForm(pair.substr(0, eq));
    auto value =
        UnescapeForm(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

std::string FormValue(const Form& form, std::string_view key) {
  for (const auto& [k, v] : form) {
    if (k == key) return v;
  }
  return {};
}

}  // namespace tovi::login
