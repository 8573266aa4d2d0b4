// The real executable: flags, exit statuses and the server mode.
#include <gtest/gtest.h>

#include <chrono>

#include "base/testing/subprocess.h"
#include "signal/client.h"
#include "signal/testing/test_server.h"

namespace tovi {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<base::Subprocess> start(std::vector<std::string> args) {
  args.insert(args.begin(), TOVI_BINARY);
  auto p = base::Subprocess::Start(args);
  EXPECT_TRUE(p.ok()) << p.err();
  return std::move(p).value();
}

TEST(ToviProcess, UnknownFlagPrintsTheListingAndExits2) {
  // Exit status 2 marks a usage error, as opposed to the 1 of a server that cannot listen.
  auto p = start({"-port", "80"});
  EXPECT_EQ(p->WaitFor(10s), 2);
  EXPECT_NE(p->Stderr().find("flag provided but not defined: -port"), std::string::npos);
  EXPECT_NE(p->Stderr().find("-service-helper"), std::string::npos);
}

TEST(ToviProcess, ServerModeServesWebSocketAndHealth) {
  const int port = base::FreeTCPPort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  // Both modes are requested, and the listening line shows that --server wins.
  auto p = start({"--server", addr, "--service-helper"});
  ASSERT_TRUE(p->WaitForStderr("[signal] сервер слушает на " + addr, 10s)) << p->Stderr();

  std::unique_ptr<signal::Client> c;
  // Retries the connection up to 100 times with 20 ms between attempts, about two seconds of
  // pauses in all.
  for (int i = 0; i < 100 && !c; ++i) {
    auto d = signal::Client::Dial("ws://" + addr + "/ws");
    if (d.ok())
      c = std::move(d).value();
    else
      std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send({.Type = "register", .DesiredID = "864213579"}).ok());
  auto m = signal::testing::PopWithin(c->In);
  ASSERT_TRUE(m.has_value());
  // The server grants the requested ID as it stands.
  EXPECT_EQ(m->HostID, "864213579");
  // The registration carried no name or device type, so the log shows an empty field and
  // "computer".
  EXPECT_TRUE(p->WaitForStderr("[signal] хост зарегистрирован: 864213579 (, computer)", 5s));

  // A second server on the same address cannot serve: one log line, status 1.
  auto second = start({"-server=" + addr});
  // The first server must still hold the address at this point, which is why its SIGTERM comes
  // last.
  EXPECT_EQ(second->WaitFor(10s), 1);
  EXPECT_NE(second->Stderr().find("already in use"), std::string::npos) << second->Stderr();
  p->Kill(SIGTERM);
}

}  // namespace
}  // namespace tovi
