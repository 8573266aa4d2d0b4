// This installation's device key pair: created on first use, kept in device.key in the
// configuration folder, and the source of the host's stable nine-digit ID.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"

namespace tovi::device {

// An Ed25519 key pair. The private half only recreates the public one; it is never shown,
// logged or sent.
class Identity {
 public:
  // The pair of a 32-byte seed (RFC 8032).
  static base::Result<Identity> FromSeed(std::span<const std::uint8_t> seed);

  Identity(const Identity&) = default;
  Identity& operator=(const Identity&) = default;
  ~Identity();

  // The device key: padded Base64 of the public key, 44 characters. Sent at registration and
  // stored by the address book.
  std::string Key() const;
  // The ID the host asks the signalling server for: DeriveID of the public key.
  std::string ConnectionID() const;
  std::span<const std::uint8_t, 32> PublicKey() const { return pub_; }

 private:
  Identity() = default;

  std::array<std::uint8_t, 64> priv_{};  // seed followed by the public key
  std::array<std::uint8_t, 32> pub_{};
};

// Loads device.key from the configuration folder, or makes a new pair and writes it (0600;
// the folder 0700 when it has to be created) when the file is missing, damaged or foreign.
// Fails only when the folder cannot be determined or the new key cannot be made or written.
base::Result<Identity> Load();

// Nine decimal digits, the first not zero, from the first 8 bytes of SHA-256(publicKey)
// read big-endian, modulo 10^9, lifted by 10^8 when below it.
std::string DeriveID(std::span<const std::uint8_t> publicKey);

}  // namespace tovi::device
