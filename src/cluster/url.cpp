/*
 * Parses and checks the Redis address and prints it back without its password. ParseRedisURL cuts
 * the text from the outside in: scheme, then authority and path at the first slash, then
 * credentials, host and port. Splitting comes before percent-decoding, so an escaped separator
 * stays part of the credentials. Parts that are absent keep the defaults of RedisURL, and the
 * first broken part ends the parse with an error that names the reason.
 */
#include "cluster/url.h"

#include <charconv>

namespace tovi::cluster {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of the user and password parts; false on a broken escape.
bool unescape(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // Both digits must be present: "%4" has size 2, and 0 + 2 >= 2 fails, while "%40" passes and
    // gives 4 * 16 + 0 = 64, which is '@'.
    if (i + 2 >= in.size()) return false;
    int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// Accepts only text that is a number to its last character and lies in lo..hi. Ten characters fit
// a long long with room to spare, so the range is checked before narrowing to int. On failure out
// is untouched.
bool parseInt(std::string_view s, int lo, int hi, int& out) {
  if (s.empty() || s.size() > 10) return false;
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < lo || v > hi) return false;
  out = static_cast<int>(v);
  return true;
}

}  // namespace

// A host with a colon is an IPv6 address and gets its brackets back, or the port could not be told
// from it. The password's length is hidden too, as the mask is fixed.
std::string RedisURL::Redacted() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::string auth;
  if (!user.empty() || !password.empty()) auth = (user.empty() ? "" : user) + ":***@";
  return "redis://" + auth + h + ":" + std::to_string(port) + "/" + std::to_string(db);
}

base::Result<RedisURL> ParseRedisURL(const std::string& url) {
  auto bad = [](const std::string& why) { return base::Err("cluster: redis url: " + why); };
  std::string_view rest = url;
  if (rest.starts_with("rediss://"))
    return bad(
        "rediss:// (TLS) is not supported: this build's hiredis (0.14) has no TLS; reach Redis "
        "through a TLS tunnel and give its local redis:// address");
  if (!rest.starts_with("redis://")) return bad("the scheme must be redis://");
  rest.remove_prefix(8);
  // Looked for in the whole rest, so a ? or # in a password has to be percent-encoded.
  if (rest.find_first_of("?#") != std::string_view::npos)
    return bad("query and fragment are not supported");

  RedisURL u;
  // The first slash ends the authority, so a slash in a password must be written %2F.
  std::string_view authority = rest.substr(0, rest.find('/'));
  std::string_view path =
      rest.find('/') == std::string_view::npos ? std::string_view() : rest.substr(rest.find('/'));

  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    // The first colon ends the user name; later ones belong to the password.
    auto colon = userinfo.find(':');
    std::string_view user = userinfo.substr(0, colon);
    std::string_view pass =
        colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1);
    // "redis://secret@host" is how some tools write a password alone.
    if (colon == std::string_view::npos) std::swap(user, pass);
    if (!unescape(user, u.user) || !unescape(pass, u.password))
      return bad("broken percent escape in the credentials");
    // Reached by "user:@h"; a name without a colon was taken as the password above.
    if (u.password.empty() && !u.user.empty()) return bad("a user name needs a password");
  }

  std::string_view portText;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return bad("unclosed [ in the host");
    // For "[::1]:6390" close is 4, the host becomes "::1" and after is ":6390".
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return bad("junk after the host");
      portText = after.substr(1);
      if (portText.empty()) return bad("empty port");
    }
  } else {
    // IPv6 needs brackets: a bare "::1" is cut at its first colon and ends as "no host".
    auto colon = authority.find(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      portText = authority.substr(colon + 1);
      if (portText.empty()) return bad("empty port");
    }
  }
  if (u.host.empty()) return bad("no host");
  // The cast keeps bytes above 127 from counting as negative, and so as below a space.
  for (char c : u.host)
    if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '@')
      return bad("bad character in the host");
  if (!portText.empty() && !parseInt(portText, 1, 65535, u.port)) return bad("bad port");

  // A lone "/" means database 0, the same as no path.
  if (!path.empty()) {
    path.remove_prefix(1);
    if (!path.empty() && !parseInt(path, 0, 1 << 20, u.db)) return bad("bad database number");
  }
  return u;
}

}  // namespace tovi::cluster
