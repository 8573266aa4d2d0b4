// The cloud directory calls of a signed-in session.
#include <gtest/gtest.h>

#include "base/testing/fake_clock.h"
#include "login/login.h"
#include "login/testing/fake_cloud.h"
#include "login/testing/memory_keychain.h"

namespace tovi::login {
namespace {
using namespace std::chrono_literals;
using testing::FakeCloud;
using testing::MemoryKeychain;

// Gives the tests a session restored from a stored refresh token. The session gets a pointer to
// the clock, so it is declared last: members are destroyed in reverse order, and the fixture drops
// its session before the clock and the cloud.
class DirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cloud has to know the same token the keychain holds before Restore runs, because Restore
    // already asks for an access token.
    cloud.SeedRefresh("r0");
    auto s = Restore({}, cloud.Base(), {.clock = &clock, .keychain = keychain});
    ASSERT_TRUE(s.ok()) << s.err();
    session = *s;
  }
  // Read anew at the time of the call, so after a refresh it gives the new token.
  std::string bearer() { return "Bearer " + cloud.LastAccess(); }

  base::FakeClock clock;
  FakeCloud cloud;
  std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>("r0");
  std::shared_ptr<Session> session;
};

// Cases with an expected error leave the wanted list empty, as it is compared only on success. In
// the first case the second computer lacks group and online, which keep their defaults, and its
// extra member is ignored.
TEST_F(DirectoryTest, ListComputers) {
  struct Case {
    std::string body;
    std::string err;
    std::vector<Computer> want;
  } cases[] = {
      {R"({"computers":[{"conn_id":"123456789","name":"Office","group":"HQ","online":true},)"
       R"({"conn_id":"987654321","name":"Home","extra":1}]})",
       "",
       {{"123456789", "Office", "HQ", true}, {"987654321", "Home", "", false}}},
      {"{}", "", {}},
      {R"({"other":[1]})", "", {}},
      {R"({"computers":null})", "", {}},
      {"null", "", {}},
      {R"({"Computers":[{"Conn_ID":"1","NAME":"n"}]})", "", {{"1", "n", "", false}}},
      {R"({"computers":{}})", "/api/computers: поле «computers» неверного типа"},
      {R"({"computers":[{"online":"yes"}]})", "/api/computers: поле «online» неверного типа"},
      {R"({"computers":[7]})", "/api/computers: элемент «computers» не JSON-объект"},
      {"[]", "/api/computers: ответ не JSON-объект"},
      {"<html>", "/api/computers: ответ не JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    cloud.SetComputersBody(c.body);
    auto list = session->ListComputers({});
    // Also compared on success, where the error text is empty.
    EXPECT_EQ(list.err(), c.err);
    if (list.ok()) {
      EXPECT_EQ(*list, c.want);
    }
  }
  // The loop sends the same kind of request throughout, so looking at the last one is enough.
  auto req = cloud.Requests("/api/computers").back();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.Header("Authorization"), bearer());
}

// Only 200 is success for the three calls; 201 and 204 fail just like 401 and 500. The expected
// texts differ because each method words its own error.
TEST_F(DirectoryTest, StatusesOtherThan200Fail) {
  struct Case {
    int status;
    std::string list, add, report;
  } cases[] = {
      {200, "", "", ""},
      {201, "/api/computers: статус 201", "добавление компьютера: статус 201",
       "репорт сессии: статус 201"},
      {204, "/api/computers: статус 204", "добавление компьютера: статус 204",
       "репорт сессии: статус 204"},
      {401, "/api/computers: статус 401", "добавление компьютера: статус 401",
       "репорт сессии: статус 401"},
      {500, "/api/computers: статус 500", "добавление компьютера: статус 500",
       "репорт сессии: статус 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    cloud.Handle("/api/computers", [&](const ServerRequest& r, HttpServer::Reply reply) {
      // GET and POST share this path. ListComputers decodes the body on 200, so it needs valid
      // JSON, and {} gives an empty list. AddComputer looks at the status only.
      reply(FakeCloud::JSON(c.status, r.method == "GET" ? "{}" : ""), nullptr);
    });
    cloud.Handle("/api/sessions", [&](const ServerRequest&, HttpServer::Reply reply) {
      reply(FakeCloud::JSON(c.status, "{}"), nullptr);
    });
    EXPECT_EQ(session->ListComputers({}).err(), c.list);
    EXPECT_EQ(session->AddComputer({}, "k", "123456789", "n", "g").err(), c.add);
    EXPECT_EQ(session->ReportSession({}, {.Peer = "p"}).err(), c.report);
  }
}

// The spaces around the name must arrive untrimmed, and the quotes in the group escaped.
TEST_F(DirectoryTest, AddComputerSendsTheRecordInKeyOrder) {
  ASSERT_TRUE(session->AddComputer({}, "a2V5Kw==", "123456789", " Мой ноутбук ", "Дом \"1\"").ok());
  auto req = cloud.Requests("/api/computers").back();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.Header("Authorization"), bearer());
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.body, R"({"conn_id":"123456789","device_key":"a2V5Kw==","group":"Дом \"1\"",)"
                      R"("name":" Мой ноутбук "})");
}

// Comparing both Marshal and the received body shows that ReportSession sends that text unchanged.
// The last case keeps an empty peer, a start of -1 and an end of 0, yet omits the unset flags.
TEST_F(DirectoryTest, ReportCarriesOnlyWhatIsSet) {
  struct Case {
    SessionReport report;
    std::string json;
  } cases[] = {
      {{.Peer = "Анна", .Started = 1700000000, .Ended = 1700000600},
       R"({"peer":"Анна","started":1700000000,"ended":1700000600})"},
      {{.Peer = "p",
        .Started = 1,
        .Ended = 2,
        .Control = true,
        .Clipboard = true,
        .Files = true,
        .Relayed = true,
        .Reason = "закрыто зрителем"},
       R"({"peer":"p","started":1,"ended":2,"control":true,"clipboard":true,"files":true,)"
       R"("relayed":true,"reason":"закрыто зрителем"})"},
      {{.Peer = "", .Started = -1, .Ended = 0, .Files = true},
       R"({"peer":"","started":-1,"ended":0,"files":true})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Marshal(c.report), c.json);
    // Stops the test on failure, since the last recorded request would then belong to an earlier
    // case or not exist.
    ASSERT_TRUE(session->ReportSession({}, c.report).ok());
    auto req = cloud.Requests("/api/sessions").back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
    EXPECT_EQ(req.Header("Authorization"), bearer());
    EXPECT_EQ(req.body, c.json);
  }
}

TEST_F(DirectoryTest, ACallNearExpiryRefreshesFirst) {
  const std::string old = cloud.LastAccess();
  // Moves 3541 s ahead, leaving 59 s of a 3600 s token. That is inside the 60 s of kRefreshMargin,
  // so the token is replaced although it has not expired.
  clock.Advance(3600s - 59s);
  ASSERT_TRUE(session->ReportSession({}, {.Peer = "p"}).ok());
  const auto tokens = cloud.Requests("/token");
  // One request comes from Restore in SetUp, the other from the refresh before the report.
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_NE(cloud.LastAccess(), old);
  EXPECT_EQ(cloud.Requests("/api/sessions").back().Header("Authorization"), bearer());
}

TEST_F(DirectoryTest, RefreshFailureStopsTheCallBeforeItsRequest) {
  clock.Advance(3600s);
  // Installed after SetUp, so Restore has already succeeded and only the later refresh is refused.
  cloud.Handle("/token", [](const ServerRequest&, HttpServer::Reply reply) {
    reply(FakeCloud::JSON(400, R"({"error":"invalid_grant"})"), nullptr);
  });
  // The token error comes through unchanged, without the text these methods add for a bad status.
  EXPECT_EQ(session->ListComputers({}).err(), "token: invalid_grant");
  EXPECT_EQ(session->AddComputer({}, "k", "1", "n", "g").err(), "token: invalid_grant");
  EXPECT_EQ(session->ReportSession({}, {}).err(), "token: invalid_grant");
  // Zero requests show that the calls ended before reaching the directory paths.
  EXPECT_EQ(cloud.Count("/api/computers"), 0);
  EXPECT_EQ(cloud.Count("/api/sessions"), 0);
}

}  // namespace
}  // namespace tovi::login
