/*
 * Issues and checks the two things a relay client must present, without storing anything per
 * client. A user name is its own expiry time in wall-clock seconds, and its password is an HMAC of
 * that text, so KeyFor can recompute what Credentials handed out as long as both use the same
 * secret. A nonce carries its issue time and a keyed tag over it, and NonceFresh recomputes the
 * tag before it looks at the age.
 */
#include "relay/auth.h"

#include <charconv>
#include <cstring>

#include "base/strings.h"
#include "relay/constants.h"
#include "relay/relay.h"
#include "relay/stun.h"

namespace tovi::relay {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly 16 digits from the right, with leading zeros and no terminator, so the two halves
// of a nonce sit at fixed offsets.
void putHex(char* out, std::uint64_t v) {
  for (int i = 15; i >= 0; --i, v >>= 4)
    out[i] = kHex[v & 0xF];
}

// The whole text must be hex: from_chars stops at the first other character, and the pointer check
// turns that into a refusal.
bool readHex(std::string_view s, std::uint64_t& v) {
  v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  return r.ec == std::errc{} && r.ptr == s.data() + s.size();
}

// The tag is the first 8 bytes of the HMAC over the issue time. The time is laid out big-endian by
// hand, so the result does not depend on the machine's byte order.
std::uint64_t tagOf(const Authenticator::NonceKey& key, std::uint64_t issued) {
  std::uint8_t be[8];
  for (int i = 7; i >= 0; --i, issued >>= 8)
    be[i] = static_cast<std::uint8_t>(issued);
  auto mac = HmacSha1(key, be);
  if (!mac) return 0;
  std::uint64_t tag = 0;
  for (int i = 0; i < 8; ++i)
    tag = tag << 8 | (*mac)[i];
  return tag;
}

std::int64_t secondsOf(base::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// The HMAC covers the text, not the number, so "0600" and "600" have different passwords. Callers
// must treat an empty result as failure.
std::string PasswordFor(std::string_view secret, std::string_view username) {
  auto mac = HmacSha1(AsBytes(secret), AsBytes(username));
  if (!mac) return {};
  return base::Base64Encode(*mac);
}

base::Result<Creds> Credentials(std::string_view secret, base::Duration ttl, base::Clock& clock) {
  // Whole seconds make every call within one second give the same pair for the same secret and
  // ttl.
  auto expires = std::chrono::floor<std::chrono::seconds>(clock.WallNow() + ttl);
  Creds c;
  c.Username = std::to_string(expires.time_since_epoch().count());
  c.Password = PasswordFor(secret, c.Username);
  if (c.Password.empty()) return base::Err("relay: HMAC-SHA1 не вычислен");
  return c;
}

base::Result<Creds> Credentials(std::string_view secret, base::Duration ttl) {
  return Credentials(secret, ttl, base::SystemClock());
}

Authenticator::Authenticator(std::string realm, std::string secret, const NonceKey& nonceKey)
    : realm_(std::move(realm)), secret_(std::move(secret)), nonceKey_(nonceKey) {}

Authenticator::NonceText Authenticator::Nonce(base::TimePoint now) const {
  auto issued = static_cast<std::uint64_t>(secondsOf(now));
  NonceText n{};
  putHex(n.data(), issued);
  putHex(n.data() + 16, tagOf(nonceKey_, issued));
  return n;
}

bool Authenticator::NonceFresh(std::string_view nonce, base::TimePoint now) const {
  std::uint64_t issued = 0, tag = 0;
  // Checked first because substr(16) throws on a text shorter than 16.
  if (nonce.size() != std::tuple_size_v<NonceText>) return false;
  if (!readHex(nonce.substr(0, 16), issued) || !readHex(nonce.substr(16), tag)) return false;
  // Compare the tag before trusting the time in it.
  std::uint64_t want = tagOf(nonceKey_, issued);
  std::uint8_t a[8], b[8];
  for (int i = 7; i >= 0; --i, tag >>= 8, want >>= 8) {
    a[i] = static_cast<std::uint8_t>(tag);
    b[i] = static_cast<std::uint8_t>(want);
  }
  if (!SameDigest(a, b)) return false;
  auto t = static_cast<std::int64_t>(issued);
  auto nowS = secondsOf(now);
  // A nonce issued at second 1000 is fresh through 1599 and stale from 1600. One from the future
  // is refused.
  return t <= nowS && nowS - t < std::chrono::seconds(kNonceLifetime).count();
}

Authenticator::Verdict Authenticator::KeyFor(std::string_view username, base::WallTime now,
                                             Md5Digest& key) const {
  std::int64_t expires = 0;
  auto r = std::from_chars(username.data(), username.data() + username.size(), expires, 10);
  // from_chars reads "123:alice" as 123 and stops at the colon, so the end pointer must be checked
  // too. A number too large for 64 bits fails through r.ec.
  if (username.empty() || r.ec != std::errc{} || r.ptr != username.data() + username.size()) {
    return Verdict::kNotANumber;
  }
  // Usable up to and including its own second.
  auto nowS = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  if (expires < nowS) return Verdict::kExpired;
  std::string password = PasswordFor(secret_, username);
  if (password.empty()) return Verdict::kDigestFailed;
  auto k = stun::LongTermKey(username, realm_, password);
  if (!k) return Verdict::kDigestFailed;
  // The key is written only on kOK; other verdicts leave the caller's value as it was.
  key = *k;
  return Verdict::kOK;
}

}  // namespace tovi::relay
