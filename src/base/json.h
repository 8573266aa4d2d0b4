// Typed reading of JSON object members over Boost.JSON, shared by every package that reads
// JSON records. A member of the wrong type is left unread and remembered as an error, so a
// strict reader can refuse the record and a lenient one can take the other members.
#pragma once

#include <boost/json.hpp>
#include <concepts>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace tovi::base {

// Appends `s` as a JSON string (quotes included): the escapes JSON requires, and U+FFFD for
// every byte that is not part of valid UTF-8, so that any reader accepts the text. For
// writers that build records without a DOM.
void AppendJSONString(std::string& out, std::string_view s);

// Parses `text` as one JSON value; empty on a syntax error (never throws).
inline std::optional<boost::json::value> ParseJSON(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return std::nullopt;
  return v;
}

class JSONFields {
 public:
  explicit JSONFields(const boost::json::object& o) : o_(o) {}

  // A missing member or null leaves `out` unchanged.
  void Str(std::string_view key, std::string& out) {
    if (auto* v = find(key)) {
      if (v->is_string())
        out.assign(v->get_string().data(), v->get_string().size());
      else
        bad(key);
    }
  }
  void Bool(std::string_view key, bool& out) {
    if (auto* v = find(key)) {
      if (v->is_bool())
        out = v->get_bool();
      else
        bad(key);
    }
  }
  // Integer literals only, within the range of `I`.
  template <std::integral I>
  void Int(std::string_view key, I& out) {
    if (auto* v = find(key)) {
      if (v->is_int64() && fits<I>(v->get_int64()))
        out = static_cast<I>(v->get_int64());
      else if (v->is_uint64() &&
               v->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
        out = static_cast<I>(v->get_uint64());
      else
        bad(key);
    }
  }
  // The member when present and not null.
  const boost::json::value* Raw(std::string_view key) { return find(key); }
  const boost::json::object* Object(std::string_view key) {
    auto* v = find(key);
    if (!v) return nullptr;
    if (!v->is_object()) return bad(key), nullptr;
    return &v->get_object();
  }
  const boost::json::array* Array(std::string_view key) {
    auto* v = find(key);
    if (!v) return nullptr;
    if (!v->is_array()) return bad(key), nullptr;
    return &v->get_array();
  }
  // Records an error found by the caller in a nested member.
  void Fail(std::string_view key) { bad(key); }

  bool ok() const { return !failed_; }
  // The first member that had the wrong type; empty when none.
  const std::string& firstBad() const { return firstBad_; }

 private:
  template <class I>
  static bool fits(std::int64_t x) {
    if constexpr (std::is_signed_v<I>) {
      return x >= std::numeric_limits<I>::min() && x <= std::numeric_limits<I>::max();
    } else {
      return x >= 0 && static_cast<std::uint64_t>(x) <= std::numeric_limits<I>::max();
    }
  }
  const boost::json::value* find(std::string_view key) const {
    auto* v = o_.if_contains(key);
    return v && !v->is_null() ? v : nullptr;
  }
  void bad(std::string_view key) {
    if (!failed_) firstBad_ = std::string(key);
    failed_ = true;
  }

  const boost::json::object& o_;
  std::string firstBad_;
  bool failed_ = false;
};

}  // namespace tovi::base
