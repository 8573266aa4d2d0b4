// The engine's decisions on connection requests, through a real signalling server on
// loopback, with a painted screen, a recording injector and a hand-moved clock.
#include "host/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/log.h"
#include "base/testing/fake_clock.h"
#include "base/testing/subprocess.h"
#include "host/session.h"
#include "host/testing/fake_screen.h"
#include "host/testing/recorder.h"
#include "host/testing/test_viewer.h"
#include "input/testing/fake_injector.h"
#include "signal/client.h"
#include "signal/testing/test_server.h"

namespace tovi::host {
namespace {

using namespace std::chrono_literals;
using signal::testing::PopWithin;
using testing::FakeScreen;
using testing::Recorder;

const access::Policy& policy() {
  static const access::Policy p = *access::NewPolicy("пароль", true, true);
  return p;
}

std::string respond(const proto::SignalMsg& challenge, std::string_view password) {
  auto salt = *base::Base64Decode(challenge.Salt);
  auto nonce = *base::Base64Decode(challenge.Nonce);
  return base::Base64Encode(access::Response(*access::Verifier(password, salt), nonce));
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetLogSink([this](std::string_view l) { logs.Add(std::string(l)); });
    engine.SignalURL = server.url();
    engine.Name = "host-1";
    engine.Clock = &clock;
    engine.Screen = &screen;
    engine.Injector = inj;
    engine.ICEAddresses = {"127.0.0.1"};
    engine.OnID = [this](const std::string& id) {
      std::lock_guard lk(mu);
      hostID = id;
    };
    engine.OnStatus = [this](const std::string& s) { statuses.Add(s); };
    engine.OnSessionEnd = [this] { events.Add("session end"); };
    engine.OnSessionRecord = [this](const journal::Entry& e) { events.Add("record " + e.Reason); };
  }
  void TearDown() override {
    if (runner.joinable()) {
      runner.request_stop();
      runner.join();
    }
    base::SetLogSink(nullptr);
  }

  void Start() {
    runner = std::jthread([this](std::stop_token st) { engine.Run(st); });
    ASSERT_TRUE(statuses.Wait("готов к подключениям"));
  }
  std::string id() {
    std::lock_guard lk(mu);
    return hostID;
  }
  // A viewer's signalling connection that has asked for this host.
  std::unique_ptr<signal::Client> Ask(const std::string& name) {
    auto c = signal::Client::Dial(server.url());
    EXPECT_TRUE(c.ok()) << c.err();
    if (!c.ok()) return nullptr;
    EXPECT_TRUE((*c)->Send({.Type = "connect-request", .HostID = id(), .Name = name}).ok());
    return std::move(c).value();
  }
  std::optional<proto::SignalMsg> Next(signal::Client& c, std::chrono::milliseconds t = 10s) {
    return PopWithin(c.In, t);
  }

  signal::testing::TestServer server{testing::LoopbackServerOptions()};
  base::FakeClock clock;
  FakeScreen screen{{capture::Display{0, {{0, 0}, {640, 480}}}}};
  std::shared_ptr<input::testing::FakeInjector> inj =
      std::make_shared<input::testing::FakeInjector>();
  Recorder statuses, logs, events;
  std::mutex mu;
  std::string hostID;
  Engine engine;
  std::jthread runner;
};

TEST_F(EngineTest, RegistersWithTheDeviceKeyAndReportsTheID) {
  auto dev = device::Identity::FromSeed(base::Bytes(32, 7));
  ASSERT_TRUE(dev.ok());
  engine.Device = *dev;
  Start();
  EXPECT_EQ(id(), dev->ConnectionID());
}

TEST_F(EngineTest, WithoutConsentOrPolicyEveryRequestIsRefusedWithoutReason) {
  Start();
  auto v = Ask("зритель");
  auto m = Next(*v);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Type, "connect-response");
  EXPECT_FALSE(m->Accepted);
  EXPECT_EQ(m->Reason, "");
  EXPECT_FALSE(engine.current());
}

TEST_F(EngineTest, ConsentDecisions) {
  struct Case {
    std::string name;
    bool accept;
    proto::Permissions given;
    std::string wantReason;  // of a refusal
    proto::Permissions wantPerms;
    std::string wantStatus;
  } cases[] = {
      {"", false, {}, "", {}, "подключение отклонено"},
      {"Анна",
       true,
       {.Control = true},
       "",
       {.View = true, .Control = true},
       "ожидание P2P-соединения от «Анна»…"},
      {"Борис",
       true,
       {.View = false, .Clipboard = true, .Files = true},
       "",
       {.View = true, .Clipboard = true, .Files = true},
       "ожидание P2P-соединения от «Борис»…"},
  };
  Recorder asked;
  std::mutex reqMu;
  std::vector<ConsentRequest> reqs;
  engine.OnConsent = [&](ConsentRequest r) {
    std::string name = r.FromName;
    {
      std::lock_guard lk(reqMu);
      reqs.push_back(std::move(r));
    }
    asked.Add(name);
  };
  Start();
  std::size_t ended = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = Ask(c.name);
    ASSERT_TRUE(asked.Wait(c.name.empty() ? "аноним" : c.name));
    ConsentRequest r;
    {
      std::lock_guard lk(reqMu);
      r = reqs.back();
    }
    r.Respond(c.accept, c.given);
    r.Respond(!c.accept, {.Control = true});  // only the first call counts
    auto m = Next(*v);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Accepted, c.accept);
    EXPECT_EQ(m->Reason, c.wantReason);
    if (c.accept) {
      EXPECT_EQ(m->Perms, c.wantPerms);
    }
    EXPECT_TRUE(statuses.Wait(c.wantStatus));
    EXPECT_FALSE(Next(*v, 300ms)) << "a second decision went out";
    if (c.accept) {
      ASSERT_TRUE(engine.current());
      EXPECT_EQ(engine.current()->Perms(), c.wantPerms);
      // The viewer leaves before the session is established.
      v->Close();
      ASSERT_TRUE(
          statuses.WaitCount("сессия завершена: вторая сторона прервала установку", ++ended));
      EXPECT_FALSE(engine.current());
    }
  }
  // The status line comes before the end callback: wait for the callback itself.
  EXPECT_TRUE(events.WaitCount("session end", 2));
  EXPECT_EQ(events.Count("session end"), 2u);
  EXPECT_EQ(events.Count("record вторая сторона прервала установку"), 0u)
      << "a session that never became active leaves no record";
}

TEST_F(EngineTest, NoDisplay) {
  screen.SetDisplays({});
  engine.OnConsent = [](ConsentRequest r) { r.Respond(true, {}); };
  Start();
  auto v = Ask("зритель");
  auto m = Next(*v);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->Accepted);
  EXPECT_EQ(m->Reason, "no-display");
  EXPECT_TRUE(logs.Wait("[host] дисплей: capture: дисплеи не обнаружены"));
}

TEST_F(EngineTest, NoDisplayWithAReplacementCaptureStreamsOneDisplay) {
  screen.SetDisplays({});
  engine.Capture = [](capture::Image& img) {
    img.Reshape(64, 64);
    return base::Ok();
  };
  engine.OnConsent = [](ConsentRequest r) { r.Respond(true, {}); };
  Start();
  auto v = Ask("зритель");
  auto m = Next(*v);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->Accepted);
  EXPECT_EQ(screen.grabs(), 0);
}

TEST_F(EngineTest, CaptureFailed) {
  screen.SetError(base::Err("x11: нет доступа"));
  engine.OnConsent = [](ConsentRequest r) { r.Respond(true, {}); };
  Start();
  auto v = Ask("зритель");
  auto m = Next(*v);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->Accepted);
  EXPECT_EQ(m->Reason, "capture-failed");
  EXPECT_TRUE(statuses.Wait("захват экрана недоступен: x11: нет доступа"));
  EXPECT_TRUE(logs.Wait("[host] проверка захвата экрана: x11: нет доступа"));
  EXPECT_FALSE(engine.current());
}

TEST_F(EngineTest, UnattendedRightPasswordAcceptsWithThePolicysRights) {
  engine.Unattended = policy();
  Start();
  auto v = Ask("робот");
  auto ch = Next(*v);
  ASSERT_TRUE(ch);
  ASSERT_EQ(ch->Type, "challenge");
  EXPECT_EQ(ch->Salt, base::Base64Encode(policy().Salt));
  EXPECT_EQ(base::Base64Decode(ch->Nonce)->size(), 16u);
  ASSERT_TRUE(v->Send({.Type = "challenge-resp", .Response = respond(*ch, "пароль")}).ok());
  auto m = Next(*v);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->Accepted);
  EXPECT_EQ(m->Perms, (proto::Permissions{.View = true, .Control = true, .Clipboard = true}));
  EXPECT_TRUE(logs.Wait("[host] unattended: пароль верный — авто-приём"));
  EXPECT_TRUE(statuses.Wait("ожидание P2P-соединения от «робот»…"));
}

TEST_F(EngineTest, UnattendedWrongPasswordFallsBackToConsent) {
  engine.Unattended = policy();
  Recorder asked;
  engine.OnConsent = [&](ConsentRequest r) {
    asked.Add(r.FromName);
    r.Respond(false, {.View = true, .Control = true, .Clipboard = true, .Files = true});
  };
  Start();
  auto v = Ask("робот");
  auto ch = Next(*v);
  ASSERT_TRUE(ch);
  ASSERT_TRUE(v->Send({.Type = "challenge-resp", .Response = respond(*ch, "не тот")}).ok());
  EXPECT_TRUE(asked.Wait("робот"));
  auto m = Next(*v);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->Accepted);
  EXPECT_EQ(m->Reason, "");
  // A second response to the same nonce is ignored, even a right one.
  ASSERT_TRUE(v->Send({.Type = "challenge-resp", .Response = respond(*ch, "пароль")}).ok());
  EXPECT_FALSE(Next(*v, 300ms));
  EXPECT_EQ(asked.Count("робот"), 1u);
}

TEST_F(EngineTest, OnlyTheLatestChallengeIsOutstanding) {
  engine.Unattended = policy();
  Recorder asked;
  engine.OnConsent = [&](ConsentRequest r) {
    asked.Add(r.FromName);
    r.Respond(false, {});
  };
  Start();
  auto first = Ask("первый");
  auto ch1 = Next(*first);
  ASSERT_TRUE(ch1);
  first->Close();  // leaves without answering; the host's challenge stays outstanding
  std::unique_ptr<signal::Client> second;
  std::optional<proto::SignalMsg> ch2;
  for (int i = 0; i < 50 && !ch2; ++i) {  // until the server has noticed the first one left
    second = Ask("второй");
    ch2 = Next(*second, 2s);
    if (ch2 && ch2->Type != "challenge") ch2.reset();
  }
  ASSERT_TRUE(ch2);
  EXPECT_NE(ch1->Nonce, ch2->Nonce);
  // A right answer to the replaced challenge fails and goes to consent under the second name.
  ASSERT_TRUE(second->Send({.Type = "challenge-resp", .Response = respond(*ch1, "пароль")}).ok());
  EXPECT_TRUE(asked.Wait("второй"));
  EXPECT_EQ(asked.Count("первый"), 0u);
}

TEST_F(EngineTest, ReconnectsEveryThreeSeconds) {
  const int port = base::FreeTCPPort();
  engine.SignalURL = "ws://127.0.0.1:" + std::to_string(port) + "/ws";
  runner = std::jthread([this](std::stop_token st) { engine.Run(st); });
  const std::string lost = "нет связи с сервером — повтор через 3 с";
  ASSERT_TRUE(statuses.WaitCount(lost, 1));
  EXPECT_TRUE(logs.Wait("[host] signaling: " + [&] {
    for (const auto& l : logs.Lines())
      if (l.rfind("[host] signaling: ", 0) == 0) return l.substr(18);
    return std::string();
  }()));
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(2999ms);
  EXPECT_FALSE(statuses.WaitCount(lost, 2, 200ms));
  clock.Advance(1ms);
  ASSERT_TRUE(statuses.WaitCount(lost, 2));
  // Stopping while waiting ends Run at once.
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  runner.request_stop();
  runner.join();
}

}  // namespace
}  // namespace tovi::host
