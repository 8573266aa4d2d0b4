// Proof Key for Code Exchange (RFC 7636, method S256) for the browser sign-in: a random
// verifier kept by the application and the challenge sent with the authorization request.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace tovi::pkce {

struct Pair {
  std::string verifier;   // 43 characters of unpadded URL-safe Base64
  std::string challenge;  // Challenge(verifier)
};

// A fresh verifier from 32 bytes of the secure random source, and its challenge.
base::Result<Pair> Generate();

// Unpadded URL-safe Base64 of the SHA-256 digest of `verifier` (43 characters).
std::string Challenge(std::string_view verifier);

// 32 bytes of the secure random source as unpadded URL-safe Base64 (43 characters); the
// verifier and the sign-in's state value are made this way.
base::Result<std::string> RandomText();

}  // namespace tovi::pkce
