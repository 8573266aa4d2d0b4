#include "login/process.h"

#include <gtest/gtest.h>

#include <chrono>

#include "login/testing/fake_tools.h"

namespace tovi::login {
namespace {
using testing::FakeTools;

TEST(OpenBrowser, StartsXdgOpenWithTheUrlAsItsOnlyArgumentAndDoesNotWait) {
  FakeTools tools;
  tools.XdgOpen();
  // Run through a shell, the $(touch pwned) part would create the file looked for at the end.
  const std::string url = "http://127.0.0.1:1/authorize?a=1&b=$(touch pwned);c='x' \"y\" `id` | z";
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(openBrowser(url).ok());
  // The stand-in waits for "release" before it ends; openBrowser has returned already.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_TRUE(tools.WaitForFile("xdg-open.args"));
  EXPECT_EQ(tools.Lines("xdg-open.args"), (std::vector<std::string>{"1", url}));
  tools.Touch("release");
  EXPECT_FALSE(tools.Read("pwned"));
}

TEST(OpenBrowser, ReportsAnOpenerThatCannotStart) {
  FakeTools tools;
  const std::string old = std::getenv("PATH");
  ::setenv("PATH", tools.Dir().c_str(), 1);
  // PATH holds only a directory without an xdg-open. It is restored before the assertions, so a
  // failing one cannot leave it changed.
  auto s = openBrowser("http://example.invalid/");
  ::setenv("PATH", old.c_str(), 1);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.err(), "xdg-open: No such file or directory");
}

TEST(RunTool, PassesArgumentsAndInputVerbatimAndCollectsOutput) {
  FakeTools tools;
  tools.Script("echoer", "printf '%s|' \"$@\"; cat; exit 7\n");
  auto r = RunTool({"echoer", "a b", "", "$HOME", "-n"}, "in\0put\n");
  ASSERT_TRUE(r.ok()) << r.err();
  // A nonzero exit is still an ok result; only death by a signal, below, becomes an error.
  EXPECT_EQ(r->exitCode, 7);
  EXPECT_EQ(r->out, "a b||$HOME|-n|in");  // the literal stops at its NUL

  tools.Script("killed", "kill -9 $$\n");
  auto k = RunTool({"killed"}, "");
  EXPECT_EQ(k.err(), "killed: killed by signal 9");
}

}  // namespace
}  // namespace tovi::login
