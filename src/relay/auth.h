// Who may use the relay: stateless nonces that go stale, and the long-term key of a
// time-limited user name, recomputed from the shared secret (no user list is kept).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "relay/crypto.h"

namespace tovi::relay {

// The password of a time-limited user name: Base64 of HMAC-SHA1(secret, username).
// Empty only when the digest fails.
std::string PasswordFor(std::string_view secret, std::string_view username);

class Authenticator {
 public:
  using NonceKey = std::array<std::uint8_t, 32>;
  // The text of a nonce: 16 hex digits of its issue time and 16 of its tag.
  using NonceText = std::array<char, 32>;

  Authenticator(std::string realm, std::string secret, const NonceKey& nonceKey);

  const std::string& realm() const { return realm_; }

  // A nonce issued at `now`. It carries its own issue time and a tag under a key only this
  // relay knows, so checking it needs no state.
  NonceText Nonce(base::TimePoint now) const;
  // True for a nonce of this relay issued less than kNonceLifetime before `now`.
  bool NonceFresh(std::string_view nonce, base::TimePoint now) const;

  enum class Verdict { kOK, kNotANumber, kExpired, kDigestFailed };
  // The long-term key for `username` at wall time `now`, or why there is none.
  Verdict KeyFor(std::string_view username, base::WallTime now, Md5Digest& key) const;

 private:
  std::string realm_;
  std::string secret_;
  NonceKey nonceKey_;
};

}  // namespace tovi::relay
