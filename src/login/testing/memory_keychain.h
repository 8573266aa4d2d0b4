// MemoryKeychain: a Keychain in memory for tests, with counters and injectable failures.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "login/keychain.h"

namespace tovi::login::testing {

class MemoryKeychain final : public Keychain {
 public:
  MemoryKeychain() = default;
  explicit MemoryKeychain(std::string secret) : secret_(std::move(secret)) {}

  base::Result<std::string> Get() override;
  base::Status Set(std::string_view secret) override;
  base::Status Delete() override;

  // What is stored; empty when nothing is.
  std::optional<std::string> Stored();
  int Sets();
  int Deletes();
  // Makes every call of that kind fail (and change nothing).
  void FailGet(bool fail);
  void FailSet(bool fail);

 private:
  std::mutex mu_;
  std::optional<std::string> secret_;
  int sets_ = 0;
  int deletes_ = 0;
  bool failGet_ = false;
  bool failSet_ = false;
};

}  // namespace tovi::login::testing
