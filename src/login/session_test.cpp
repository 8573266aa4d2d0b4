// The token endpoint, the silent sign-in and the access-token refresh.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/testing/fake_clock.h"
#include "login/internal.h"
#include "login/testing/fake_cloud.h"
#include "login/testing/memory_keychain.h"

namespace tovi::login {
namespace {
using namespace std::chrono_literals;
using testing::FakeCloud;
using testing::MemoryKeychain;

// The keychain and the cloud both start with "r0", so a restore succeeds without further setup.
// The clock is fake, so tokens age when a test advances it.
class SessionTest : public ::testing::Test {
 protected:
  SessionTest() { cloud.SeedRefresh("r0"); }

  Options opts() { return {.clock = &clock, .keychain = keychain}; }
  std::shared_ptr<Session> restore() {
    auto s = Restore({}, cloud.Base(), opts());
    EXPECT_TRUE(s.ok()) << s.err();
    // A failed restore is recorded above and comes back as null, so tests assert on the pointer
    // before they use it.
    return s.ok() ? *s : nullptr;
  }
  // /token answers `status` and `body` from now on.
  void tokenAnswers(int status, std::string body) {
    // Status and body are captured by value because the handler is kept by the cloud after this
    // call returns.
    cloud.Handle("/token", [status, body](const ServerRequest&, HttpServer::Reply reply) {
      reply(FakeCloud::JSON(status, body), nullptr);
    });
  }

  base::FakeClock clock;
  FakeCloud cloud;
  std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>("r0");
};

// Runs postToken alone, without a Session, against one canned answer after another. An accepted
// answer has an empty err, so a single comparison covers both outcomes.
TEST_F(SessionTest, TokenAnswers) {
  struct Case {
    int status;
    std::string body;
    std::string err;  // empty: accepted
  } cases[] = {
      {200, R"({"access_token":"a","refresh_token":"r","expires_in":60})", ""},
      {400, R"({"access_token":"a"})", ""},  // the body decides, not the status
      {200, "{}", "token: пустой ответ"},
      {200, "null", "token: пустой ответ"},
      {200, R"({"access_token":""})", "token: пустой ответ"},
      {400, R"({"error":"invalid_grant"})", "token: invalid_grant"},
      {200, R"({"access_token":"a","error":"slow_down"})", "token: slow_down"},
      {502, "<html>Bad Gateway</html>", "token: ответ не JSON"},
      {200, "", "token: ответ не JSON"},
      {200, "[1]", "token: ответ не JSON-объект"},
      {200, R"({"access_token":5})", "token: поле «access_token» неверного типа"},
      {200, R"({"access_token":"a","expires_in":"60"})", "token: поле «expires_in» неверного типа"},
      {200, R"({"access_token":"a","expires_in":1.5})", "token: поле «expires_in» неверного типа"},
      {200, R"({"Access_Token":"a","EXPIRES_IN":7})", ""},
  };
  auto env = makeEnv(opts());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    tokenAnswers(c.status, c.body);
    auto t = postToken(*env, {}, cloud.Base(), {{"b", "2"}, {"a", "x y"}});
    EXPECT_EQ(t.err(), c.err);
    if (t.ok()) {
      EXPECT_EQ(t->Access, "a");
    }
  }
  // The form was passed as b, then a; it arrives sorted by key, with the space encoded as "+".
  auto last = cloud.Requests("/token").back();
  EXPECT_EQ(last.body, "a=x+y&b=2");
  EXPECT_EQ(last.Header("Content-Type"), "application/x-www-form-urlencoded");
}

// The cloud replaces its refresh token with every grant, so "r0" is spent by the restore. The
// keychain must hold the successor, or the next start would be refused.
TEST_F(SessionTest, RestoreRotatesTheStoredToken) {
  auto s = restore();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Email, "anna@example.org");
  EXPECT_EQ(cloud.Requests("/token").at(0).body, "grant_type=refresh_token&refresh_token=r0");
  EXPECT_EQ(keychain->Stored(), cloud.LastRefresh());
  EXPECT_NE(cloud.LastRefresh(), "r0");
}

TEST_F(SessionTest, RestoreWithoutAStoredSignIn) {
  // With locked set, an entry exists but reading it fails; the caller gets the same error as when
  // nothing is stored.
  for (bool locked : {false, true}) {
    auto kc = std::make_shared<MemoryKeychain>();
    if (locked) {
      kc->Set("r0").ok();
      kc->FailGet(true);
    }
    auto s = Restore({}, cloud.Base(), {.clock = &clock, .keychain = kc});
    EXPECT_EQ(s.err(), "нет сохранённого входа");
  }
  auto empty = std::make_shared<MemoryKeychain>("");
  EXPECT_EQ(Restore({}, cloud.Base(), {.clock = &clock, .keychain = empty}).err(),
            "нет сохранённого входа");
  // All the cases above end before a request is sent.
  EXPECT_EQ(cloud.Count("/token"), 0);
}

// Three ways to fail, each of which must leave the keychain empty. The entry is put back before
// the second and third, since the one before has deleted it.
TEST_F(SessionTest, RestoreDeletesARefusedOrUnrefreshableToken) {
  // Refused.
  cloud.SeedRefresh("other");
  EXPECT_EQ(Restore({}, cloud.Base(), opts()).err(), "token: invalid_grant");
  EXPECT_FALSE(keychain->Stored());

  // The service cannot be reached.
  keychain->Set("r0").ok();
  // Starting a second cloud and destroying it yields a well-formed address whose port has just
  // been closed.
  auto gone = std::make_unique<FakeCloud>();
  const std::string base = gone->Base();
  gone.reset();
  auto s = Restore({}, base, opts());
  EXPECT_TRUE(s.err().starts_with("POST " + base + "/token: ")) << s.err();
  EXPECT_FALSE(keychain->Stored());

  // The service never answers: the request limit passes on the injected clock.
  keychain->Set("r0").ok();
  // The reply is dropped without being called, so the client is left waiting.
  cloud.Handle("/token", [](const ServerRequest&, HttpServer::Reply) {});
  auto fut = std::async(std::launch::async, [&] { return Restore({}, cloud.Base(), opts()); });
  // The clock may move once the client is waiting on it. Advanced earlier, it would put the start
  // of the limit after the jump, and the timeout would not come.
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(kRequestLimit);
  EXPECT_EQ(fut.get().err(), "POST " + cloud.Base() + "/token: timed out after 20s");
  EXPECT_FALSE(keychain->Stored());
}

// The counterpart of the timeout case above: stopping the caller says nothing about the token, so
// "r0" must survive for the next start.
TEST_F(SessionTest, RestoreCancelledByItsCallerKeepsTheToken) {
  cloud.Handle("/token", [](const ServerRequest&, HttpServer::Reply) {});
  std::stop_source stop;
  auto fut = std::async(std::launch::async,
                        [&] { return Restore(stop.get_token(), cloud.Base(), opts()); });
  // Waits for the request to arrive, so that the stop interrupts a request under way rather than
  // one not yet sent.
  ASSERT_TRUE(cloud.WaitForCount("/token", 1));
  stop.request_stop();
  EXPECT_EQ(fut.get().error().code, std::errc::operation_canceled);
  EXPECT_EQ(keychain->Stored(), "r0");
}

// Each case is a whole Restore, because the account is queried while a session is being created. A
// rejected account answer therefore shows up as a failed restore.
TEST_F(SessionTest, AccountQuery) {
  struct Case {
    int status;
    std::string body;
    std::string err;
    std::string email, team, role;
  } cases[] = {
      {200, R"({"Email":"A@x","TEAM":"T","rOlE":"R","extra":[1]})", "", "A@x", "T", "R"},
      {200, R"({"email":"a","email":"b"})", "", "b", "", ""},
      {200, "{}", "", "", "", ""},
      {200, R"({"email":null})", "", "", "", ""},
      {200, R"({"email":5})", "/api/me: поле «email» неверного типа"},
      {200, R"({"team":{"name":"T"}})", "/api/me: поле «team» неверного типа"},
      {200, "[]", "/api/me: ответ не JSON-объект"},
      {200, "nope", "/api/me: ответ не JSON"},
      {401, R"({"email":"a"})", "/api/me: статус 401"},
      {500, "", "/api/me: статус 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    cloud.Handle("/api/me", [&](const ServerRequest&, HttpServer::Reply reply) {
      reply(FakeCloud::JSON(c.status, c.body), nullptr);
    });
    // The cloud accepts one refresh token at a time, so each round starts from the current one,
    // whatever the round before left in the keychain.
    keychain->Set(cloud.LastRefresh()).ok();
    auto s = Restore({}, cloud.Base(), opts());
    EXPECT_EQ(s.err(), c.err);
    if (s.ok()) {
      EXPECT_EQ((*s)->Email, c.email);
      EXPECT_EQ((*s)->Team, c.team);
      EXPECT_EQ((*s)->Role, c.role);
    }
  }
  // The account query carries the token just issued.
  EXPECT_EQ(cloud.Requests("/api/me").back().Header("Authorization"),
            "Bearer " + cloud.LastAccess());
}

TEST_F(SessionTest, AccessTokenRefreshesOnlyInsideTheMargin) {
  cloud.SetExpiresIn(3600);
  auto s = restore();
  ASSERT_TRUE(s);
  const std::string first = cloud.LastAccess();
  // Counted after the restore, whose own request would otherwise be mixed up with the refreshes
  // measured below.
  const int tokens = cloud.Count("/token");

  // 61 s are left, just outside the default margin, so the stored token is returned and no request
  // is made.
  clock.Advance(3600s - 61s);
  EXPECT_EQ(s->AccessToken({}).value(), first);
  EXPECT_EQ(cloud.Count("/token"), tokens);

  clock.Advance(2s);  // 59 s before expiry
  auto fresh = s->AccessToken({});
  ASSERT_TRUE(fresh.ok()) << fresh.err();
  EXPECT_NE(*fresh, first);
  EXPECT_EQ(*fresh, cloud.LastAccess());
  EXPECT_EQ(cloud.Count("/token"), tokens + 1);
  EXPECT_EQ(keychain->Stored(), cloud.LastRefresh());  // the rotated token is kept

  // The new token is good for its own lifetime.
  clock.Advance(3600s - 61s);
  EXPECT_EQ(s->AccessToken({}).value(), *fresh);
  EXPECT_EQ(cloud.Count("/token"), tokens + 1);
}

// The clock does not move here: a 30 s token needs a refresh on every call, so the two calls
// differ in the cloud's answer alone.
TEST_F(SessionTest, FailedRefreshLeavesTheSessionAsItWas) {
  cloud.SetExpiresIn(30);  // inside the margin at once
  auto s = restore();
  ASSERT_TRUE(s);
  const std::string refresh = cloud.LastRefresh();
  tokenAnswers(503, R"({"error":"temporarily_unavailable"})");
  EXPECT_EQ(s->AccessToken({}).err(), "token: temporarily_unavailable");
  EXPECT_EQ(keychain->Stored(), refresh);

  // Puts the built-in answer back. The canned 503 never reached the cloud's token state, so the
  // old refresh token is still accepted.
  cloud.Handle("/token", [&](const ServerRequest& r, HttpServer::Reply reply) {
    reply(cloud.Serve(r), nullptr);
  });
  auto again = s->AccessToken({});
  ASSERT_TRUE(again.ok()) << again.err();
  EXPECT_EQ(cloud.Requests("/token").back().body,
            "grant_type=refresh_token&refresh_token=" + refresh);
}

// One caller sends the request and the other seven are meant to wait for its outcome, so the count
// may rise by one.
TEST_F(SessionTest, ConcurrentCallersShareOneRefresh) {
  cloud.SetExpiresIn(30);
  auto s = restore();
  ASSERT_TRUE(s);
  const int before = cloud.Count("/token");
  // The refresh answer waits until every caller has been started.
  std::promise<std::pair<ServerRequest, HttpServer::Reply>> held;
  cloud.Handle("/token", [&](const ServerRequest& r, HttpServer::Reply reply) {
    // A promise can be set once; a second refresh request would make this throw.
    held.set_value({r, std::move(reply)});
  });
  constexpr int kCallers = 8;
  std::vector<std::future<base::Result<std::string>>> calls;
  for (int i = 0; i < kCallers; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return s->AccessToken({}); }));
  }
  // Blocks until the refreshing caller's request has arrived, which means its flight is already
  // published.
  auto [req, reply] = held.get_future().get();
  // The pause matters because the new token lives 30 s as well: a caller that came after the
  // flight had ended would start a refresh of its own.
  std::this_thread::sleep_for(50ms);  // let the other callers reach the wait
  reply(cloud.Serve(req), nullptr);
  for (auto& c : calls)
    EXPECT_EQ(c.get().value(), cloud.LastAccess());
  EXPECT_EQ(cloud.Count("/token"), before + 1);
}

// The waiter joins a refresh that ends in cancellation. It must not be given that error, but go
// round the loop and refresh under its own stop token.
TEST_F(SessionTest, AWaiterOutlivesTheCancelledRefreshOfAnother) {
  cloud.SetExpiresIn(30);
  auto s = restore();
  ASSERT_TRUE(s);
  std::atomic<int> n{0};
  cloud.Handle("/token", [&](const ServerRequest& r, HttpServer::Reply reply) {
    // The restore has finished before this handler is installed, so number 0 is the first caller's
    // refresh.
    if (n++ == 0) return;  // the first refresh hangs until its caller gives up
    reply(cloud.Serve(r), nullptr);
  });
  std::stop_source first;
  auto leader = std::async(std::launch::async, [&] { return s->AccessToken(first.get_token()); });
  ASSERT_TRUE(cloud.WaitForCount("/token", 2));  // Restore's, then the hanging one
  auto waiter = std::async(std::launch::async, [&] { return s->AccessToken({}); });
  // Gives the second caller time to join the hanging flight, which is the case under test.
  std::this_thread::sleep_for(20ms);
  first.request_stop();
  EXPECT_EQ(leader.get().error().code, std::errc::operation_canceled);
  auto got = waiter.get();
  ASSERT_TRUE(got.ok()) << got.err();
  EXPECT_EQ(*got, cloud.LastAccess());
  // The restore, the abandoned refresh and the waiter's own.
  EXPECT_EQ(cloud.Count("/token"), 3);
}

TEST_F(SessionTest, LogoutForgetsTheSignInForGood) {
  // The short lifetime forces the later AccessToken call into a real refresh, which hands
  // storeRefresh a new token after the logout.
  cloud.SetExpiresIn(30);
  auto s = restore();
  ASSERT_TRUE(s);
  s->Logout();
  EXPECT_FALSE(keychain->Stored());
  // A report still running refreshes the token, but does not bring the sign-in back.
  ASSERT_TRUE(s->AccessToken({}).ok());
  EXPECT_FALSE(keychain->Stored());
}

TEST_F(SessionTest, KeychainWriteFailuresAreIgnored) {
  keychain->FailSet(true);
  cloud.SetExpiresIn(30);
  auto s = restore();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->AccessToken({}).ok());
  // The restore and the refresh both rotated the token, yet the old entry remains because each
  // write failed. The session itself goes on with the tokens it has in memory.
  EXPECT_EQ(keychain->Stored(), "r0");
}

}  // namespace
}  // namespace tovi::login
