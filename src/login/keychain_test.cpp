#include "login/keychain.h"

#include <gtest/gtest.h>

#include "login/testing/fake_tools.h"

namespace tovi::login {
namespace {
using testing::FakeTools;

// A secret that would do damage if anything passed it through a shell or a command line.
const std::string kNastySecret = "tok en'\"$(touch pwned);`id` & -X \\x41\n%s\x01ё";

// Stores, replaces, reads back and deletes through `kc`, whose tool keeps its secret in the
// file "secret" of `tools`.
void roundTrip(Keychain& kc, const FakeTools& tools) {
  EXPECT_FALSE(kc.Get().ok());
  ASSERT_TRUE(kc.Set("first").ok());
  ASSERT_TRUE(kc.Set(kNastySecret).ok());
  EXPECT_EQ(tools.Read("secret"), kNastySecret);  // handed over byte for byte
  ASSERT_TRUE(kc.Set("rotated").ok());
  auto got = kc.Get();
  ASSERT_TRUE(got.ok()) << got.err();
  EXPECT_EQ(*got, "rotated");
  ASSERT_TRUE(kc.Delete().ok());
  EXPECT_FALSE(kc.Get().ok());
  EXPECT_FALSE(tools.Read("pwned"));
}

TEST(Keychain, SecretToolBackendStoresReadsAndDeletes) {
  FakeTools tools;
  tools.SecretTool();
  roundTrip(*SystemKeychain(), tools);

  const std::vector<std::string> want = {
      "lookup service Tovi account refresh-token",
      "store --label=Tovi service Tovi account refresh-token",
      "store --label=Tovi service Tovi account refresh-token",
      "store --label=Tovi service Tovi account refresh-token",
      "lookup service Tovi account refresh-token",
      "clear service Tovi account refresh-token",
      "lookup service Tovi account refresh-token",
  };
  EXPECT_EQ(tools.Lines("secret-tool.argv"), want);
}

TEST(Keychain, SecurityBackendHandsTheSecretOverOnStandardInput) {
  auto cmds = SecurityCommands("Tovi", "refresh-token");
  ToolCall set = cmds.set("ab\n");
  EXPECT_EQ(set.argv, (std::vector<std::string>{"security", "-i"}));
  EXPECT_EQ(set.input, "add-generic-password -U -s Tovi -a refresh-token -X 61620a\n");
  EXPECT_EQ(cmds.get.argv, (std::vector<std::string>{"security", "find-generic-password", "-s",
                                                     "Tovi", "-a", "refresh-token", "-w"}));
  EXPECT_EQ(cmds.del.argv, (std::vector<std::string>{"security", "delete-generic-password", "-s",
                                                     "Tovi", "-a", "refresh-token"}));

  // The same commands against a stand-in of the tool.
  FakeTools tools;
  tools.Security();
  roundTrip(*NewToolKeychain(cmds), tools);
  for (const auto& line : tools.Lines("security.argv")) {
    EXPECT_EQ(line.find("rotated"), std::string::npos) << line;
    EXPECT_EQ(line.find("tok en"), std::string::npos) << line;
  }
}

TEST(Keychain, FailuresNameTheToolButNeverTheSecret) {
  FakeTools tools;
  tools.Script("secret-tool", "cat >/dev/null; echo \"$*\"; exit 3\n");
  auto kc = SystemKeychain();
  auto s = kc->Set("hunter2");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.err(), "keychain: secret-tool exited with status 3");
  auto g = kc->Get();
  EXPECT_EQ(g.err(), "keychain: secret-tool exited with status 3");

  // A tool that ends without reading its input costs an error, not the process.
  tools.Script("secret-tool", "exit 0\n");
  EXPECT_TRUE(kc->Set(std::string(1 << 20, 'x')).ok());

  // Not installed at all.
  auto missing = NewToolKeychain(SecretToolCommands("Tovi", "refresh-token"));
  auto old = std::string(std::getenv("PATH"));
  ::setenv("PATH", tools.Dir().c_str(), 1);
  std::remove(tools.Path("secret-tool").c_str());
  auto m = missing->Get();
  ::setenv("PATH", old.c_str(), 1);
  EXPECT_EQ(m.err(), "keychain: secret-tool: No such file or directory");
}

}  // namespace
}  // namespace tovi::login
