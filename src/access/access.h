// Unattended access: the verifier a host stores in place of the password, and the challenge
// and response by which a viewer proves it knows the password without sending it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include <boost/json/object.hpp>

#include "base/result.h"
#include "base/strings.h"
#include "proto/signal.h"

namespace tovi::access {

// What a host keeps about its unattended-access password, stored in config.json. The
// verifier is as good as the password for answering challenges: never log or show it.
struct Policy {
  base::Bytes Salt;      // kSaltBytes random bytes
  base::Bytes Verifier;  // Verifier(password, Salt)
  bool Control = false;  // grant Control to an unattended viewer
  bool Clipboard = false;

  // True when `response` is Response(Verifier, nonce). Compares in constant time; an empty
  // or wrongly sized response, or a policy without a proper verifier, is refused.
  bool Verify(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> response) const;

  // The rights of a viewer admitted by this policy: always View, never Files.
  proto::Permissions Rights() const;

  bool operator==(const Policy&) const = default;
};

// A new policy with a fresh salt. Fails only when the random source or the derivation does.
base::Result<Policy> NewPolicy(std::string_view password, bool control, bool clipboard);

// Argon2id of the password's UTF-8 bytes with `salt` (1 pass, 64 MiB, 4 lanes, 32 bytes).
// Takes about a tenth of a second and 64 MiB: keep it off UI and network threads. Fails
// for a salt shorter than 8 bytes (Argon2's minimum) or when the memory cannot be had.
base::Result<base::Bytes> Verifier(std::string_view password, std::span<const std::uint8_t> salt);

// kNonceBytes from the system's secure random source.
base::Result<base::Bytes> Nonce();

// HMAC-SHA256 of `nonce` keyed with `verifier`.
base::Bytes Response(std::span<const std::uint8_t> verifier, std::span<const std::uint8_t> nonce);

// The JSON form inside config.json: salt and verifier as padded Base64 (null when empty),
// then control and clipboard.
boost::json::object ToJSON(const Policy& p);
// Reads what it can: a member of the wrong type or with bad Base64 is skipped, the others
// are taken. Unknown members are ignored.
Policy PolicyFromJSON(const boost::json::object& o);

}  // namespace tovi::access
