/*
 * Answers keychain calls from one optional secret held in memory. Every method here holds the same
 * mutex for its whole body, so a call from another thread sees an update entirely or not at all.
 */
#include "login/testing/memory_keychain.h"

namespace tovi::login::testing {

base::Result<std::string> MemoryKeychain::Get() {
  std::lock_guard lk(mu_);
  if (failGet_) return base::Err("keychain: locked");
  if (!secret_) return base::Err("keychain: no item");
  return *secret_;
}

base::Status MemoryKeychain::Set(std::string_view secret) {
  std::lock_guard lk(mu_);
  // Counted before the failure check, so a refused write still shows in Sets().
  ++sets_;
  if (failSet_) return base::Err("keychain: read-only");
  secret_ = std::string(secret);
  return base::Ok();
}

base::Status MemoryKeychain::Delete() {
  std::lock_guard lk(mu_);
  ++deletes_;
  // Having nothing to delete is an error, though the attempt is already counted.
  if (!secret_) return base::Err("keychain: no item");
  secret_.reset();
  return base::Ok();
}

std::optional<std::string> MemoryKeychain::Stored() {
  std::lock_guard lk(mu_);
  return secret_;
}

int MemoryKeychain::Sets() {
  std::lock_guard lk(mu_);
  return sets_;
}

int MemoryKeychain::Deletes() {
  std::lock_guard lk(mu_);
  return deletes_;
}

void MemoryKeychain::FailGet(bool fail) {
  std::lock_guard lk(mu_);
  failGet_ = fail;
}

void MemoryKeychain::FailSet(bool fail) {
  std::lock_guard lk(mu_);
  failSet_ = fail;
}

}  // namespace tovi::login::testing
