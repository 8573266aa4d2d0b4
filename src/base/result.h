// Result<T>: a value or an error text, the way every fallible call in Tovi reports failure.
// Errors carry a short step prefix ("relay: ", "token: ") added by the layer that knows the step.
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace tovi::base {

struct Error {
  std::string text;
  // The cause's code when one is known, so callers can test for it (address in use, timeout).
  std::error_code code;

  // The same error with `prefix` in front of its text; the code stays.
  Error Wrap(std::string_view prefix) const& { return {std::string(prefix) + text, code}; }
};

inline Error Err(std::string text, std::error_code code = {}) {
  return Error{std::move(text), code};
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }
  // The error text; empty when the result holds a value.
  std::string_view err() const { return ok() ? std::string_view{} : error().text; }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return err_; }
  Error&& error() && { return std::move(err_); }
  std::string_view err() const {
    return failed_ ? std::string_view(err_.text) : std::string_view{};
  }

 private:
  Error err_;
  bool failed_ = false;
};

using Status = Result<void>;

inline Status Ok() {
  return {};
}

}  // namespace tovi::base
