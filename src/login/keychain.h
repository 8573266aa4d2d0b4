// Keychain: where the refresh token is kept between runs, so the next start signs in silently.
// The platform backends hand the secret to their tool on standard input; it never appears on
// a command line, in the log or in an error text.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tovi::login {

// One keychain item. Implementations may be called from several threads at once.
class Keychain {
 public:
  virtual ~Keychain() = default;
  // The stored secret; an error when there is none or it cannot be read.
  virtual base::Result<std::string> Get() = 0;
  // Stores `secret`, replacing the item's earlier secret.
  virtual base::Status Set(std::string_view secret) = 0;
  virtual base::Status Delete() = 0;
};

// A run of a keychain tool: its arguments and what it reads on standard input.
struct ToolCall {
  std::vector<std::string> argv;
  std::string input;
};

// How one keychain tool reads, writes and deletes an item.
struct KeychainCommands {
  ToolCall get;
  std::function<ToolCall(std::string_view secret)> set;
  ToolCall del;
};

// libsecret's secret-tool, with the attributes service and account (Linux).
KeychainCommands SecretToolCommands(std::string_view service, std::string_view account);
// The security tool's generic password with that service and account (macOS). The secret goes
// through the tool's interactive mode on standard input, as hex.
KeychainCommands SecurityCommands(std::string_view service, std::string_view account);

// A Keychain that runs `commands`' tools.
std::unique_ptr<Keychain> NewToolKeychain(KeychainCommands commands);

// The platform's item for the refresh token: service "Tovi", account "refresh-token".
std::shared_ptr<Keychain> SystemKeychain();

}  // namespace tovi::login
