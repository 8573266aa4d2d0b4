/*
 * Turns a 32-byte seed into an Ed25519 identity, stores the seed as Base64 text and derives the
 * host ID from the public key. Load reads and decodes the key file and passes the seed to
 * FromSeed; if one of these steps fails it goes on to create, which makes a random seed and writes
 * the file before returning the identity. Buffers that held the seed or its text are wiped with
 * OPENSSL_cleanse, since a compiler may remove a plain memset on memory that is not read again.
 */
#include "device/device.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "base/strings.h"
#include "config/config.h"
#include "config/files.h"
#include "device/constants.h"
#include "device/id.h"

namespace tovi::device {
namespace {

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// A freshly generated key pair written to `path`.
base::Result<Identity> create(const std::filesystem::path& path) {
  std::array<std::uint8_t, kSeedBytes> seed{};
  if (RAND_priv_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
    return base::Err("device: random source failed");
  }
  // The result is checked only after the seed is wiped, so the error path leaves no copy of it in
  // this array.
  auto id = Identity::FromSeed(seed);
  std::string text = base::Base64Encode(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  if (!id.ok()) {
    OPENSSL_cleanse(text.data(), text.size());
    return id;
  }
  // An identity is returned only once its file is written; otherwise the next start would produce
  // a different ID.
  auto status = config::MakeDirs(path.parent_path(), kFolderMode);
  if (status.ok()) status = config::WriteFileAtomic(path, text, kKeyMode);
  OPENSSL_cleanse(text.data(), text.size());
  if (!status.ok()) return status.error().Wrap("device: ");
  return id;
}

}  // namespace

base::Result<Identity> Identity::FromSeed(std::span<const std::uint8_t> seed) {
  if (seed.size() != kSeedBytes) return base::Err("device: seed is not 32 bytes");
  std::unique_ptr<EVP_PKEY, PKeyFree> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return base::Err("device: cannot build the Ed25519 key");
  Identity id;
  std::size_t len = id.pub_.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), id.pub_.data(), &len) != 1 || len != 32) {
    return base::Err("device: cannot read the Ed25519 public key");
  }
  std::copy(seed.begin(), seed.end(), id.priv_.begin());
  std::copy(id.pub_.begin(), id.pub_.end(), id.priv_.begin() + kSeedBytes);
  return id;
}

// Copies are member-wise, so each copy holds the private bytes and wipes its own.
Identity::~Identity() {
  OPENSSL_cleanse(priv_.data(), priv_.size());
}

std::string Identity::Key() const {
  return base::Base64Encode(pub_);
}

std::string Identity::ConnectionID() const {
  return DeriveID(pub_);
}

std::string idFromDigest(std::span<const std::uint8_t, 32> digest) {
  std::uint64_t n = 0;
  for (int i = 0; i < 8; ++i)
    n = (n << 8) | digest[i];
  // 1,123,456,789 becomes 123,456,789; 99,999,999 is below the floor and becomes 199,999,999. IDs
  // starting with 1 therefore have two sources and are about twice as likely.
  n %= kIDModulus;
  if (n < kIDFloor) n += kIDFloor;
  return std::to_string(n);
}

std::string DeriveID(std::span<const std::uint8_t> publicKey) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(publicKey.data(), publicKey.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return idFromDigest(digest);
}

base::Result<Identity> Load() {
  auto dir = config::Dir();
  if (!dir.ok()) return dir.error().Wrap("device: ");
  const auto path = *dir / kKeyFile;
  if (auto text = config::ReadFile(path, kMaxKeyFileBytes); text.ok()) {
    auto seed = base::Base64Decode(*text);
    OPENSSL_cleanse(text->data(), text->size());
    if (seed && seed->size() == kSeedBytes) {
      auto id = Identity::FromSeed(*seed);
      OPENSSL_cleanse(seed->data(), seed->size());
      if (id.ok()) return id;
    } else if (seed) {
      OPENSSL_cleanse(seed->data(), seed->size());
    }
  }
  // Missing, unreadable, damaged or foreign: this installation gets a new key and ID.
  return create(path);
}

}  // namespace tovi::device
