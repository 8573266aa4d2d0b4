// Form encoding of query strings and request bodies (application/x-www-form-urlencoded).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovi::login {

using Form = std::vector<std::pair<std::string, std::string>>;

// "key=value&..." with the pairs sorted by key (pairs of one key keep their order); spaces
// become '+', every byte but letters, digits and "-_.~" becomes %XX.
std::string EncodeForm(Form form);

// Percent-decoding with '+' as space; empty when an escape is malformed.
std::optional<std::string> UnescapeForm(std::string_view s);

// The pairs of a query string in their order; a pair with a malformed escape or a ';' is left
// out, as a browser-facing server must not guess at what it means.
Form ParseQuery(std::string_view query);

// The first value of `key` in `form`; empty when it is absent.
std::string FormValue(const Form& form, std::string_view key);

}  // namespace tovi::login
