#include "login/keychain.h"

#include "login/constants.h"
#include "login/process.h"

namespace tovi::login {
namespace {

class ToolKeychain final : public Keychain {
 public:
  explicit ToolKeychain(KeychainCommands c) : c_(std::move(c)) {}

  base::Result<std::string> Get() override {
    auto r = run(c_.get);
    if (!r.ok()) return std::move(r).error();
    std::string s = std::move(r->out);
    // The tools end what they print with a line break when they add one at all; a token
    // never ends with one.
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
      s.pop_back();
    return s;
  }
  base::Status Set(std::string_view secret) override {
    auto r = run(c_.set(secret));
    return r.ok() ? base::Ok() : base::Status(std::move(r).error());
  }
  base::Status Delete() override {
    auto r = run(c_.del);
    return r.ok() ? base::Ok() : base::Status(std::move(r).error());
  }

 private:
  // Error texts name the tool and its exit code only: its output may hold the secret.
  static base::Result<ToolResult> run(const ToolCall& call) {
    auto r = RunTool(call.argv, call.input);
    if (!r.ok()) return r.error().Wrap("keychain: ");
    if (r->exitCode != 0) {
      return base::Err("keychain: " + call.argv[0] + " exited with status " +
                       std::to_string(r->exitCode));
    }
    return r;
  }

  KeychainCommands c_;
};

std::string hex(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace

KeychainCommands SecretToolCommands(std::string_view service, std::string_view account) {
  std::vector<std::string> attrs = {"service", std::string(service), "account",
                                    std::string(account)};
  auto with = [&](std::vector<std::string> head) {
    head.insert(head.end(), attrs.begin(), attrs.end());
    return head;
  };
  // secret-tool reads the whole of a non-terminal standard input as the secret.
  std::vector<std::string> store =
      with({"secret-tool", "store", "--label=" + std::string(kKeychainLabel)});
  return KeychainCommands{
      .get = {with({"secret-tool", "lookup"}), ""},
      .set =
          [store](std::string_view secret) {
            return ToolCall{store, std::string(secret)};
          },
      .del = {with({"secret-tool", "clear"}), ""},
  };
}

KeychainCommands SecurityCommands(std::string_view service, std::string_view account) {
  std::string s(service), a(account);
  // `security -i` reads commands on standard input; -X takes the password as hex, so the
  // line needs no quoting whatever the token holds. -U replaces an existing item.
  std::string add = "add-generic-password -U -s " + s + " -a " + a + " -X ";
  return KeychainCommands{
      .get = {{"security", "find-generic-password", "-s", s, "-a", a, "-w"}, ""},
      .set =
          [add](std::string_view secret) {
            return ToolCall{{"security", "-i"}, add + hex(secret) + "\n"};
          },
      .del = {{"security", "delete-generic-password", "-s", s, "-a", a}, ""},
  };
}

std::unique_ptr<Keychain> NewToolKeychain(KeychainCommands commands) {
  return std::make_unique<ToolKeychain>(std::move(commands));
}

std::shared_ptr<Keychain> SystemKeychain() {
#if defined(__APPLE__)
  return NewToolKeychain(SecurityCommands(kKeychainService, kKeychainAccount));
#else
  return NewToolKeychain(SecretToolCommands(kKeychainService, kKeychainAccount));
#endif
}

}  // namespace tovi::login
