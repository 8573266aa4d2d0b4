// The browser sign-in end to end: a fake browser follows the URL Login asked it to open to
// the fake cloud service, which redirects to Login's loopback listener.
#include "login/login.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <latch>
#include <regex>
#include <thread>

#include "base/testing/fake_clock.h"
#include "login/form.h"
#include "login/http_client.h"
#include "login/testing/fake_cloud.h"
#include "login/testing/fake_tools.h"
#include "login/testing/memory_keychain.h"

namespace tovi::login {
namespace {
using namespace std::chrono_literals;
using testing::FakeCloud;
using testing::FakeTools;
using testing::MemoryKeychain;

// The tests compare whole page bodies byte for byte, so a change to the markup the listener serves
// has to be repeated here.
const std::string kPageHead =
    "<!doctype html><meta charset=\"utf-8\"><title>Tovi</title><body "
    "style=\"font-family:system-ui;text-align:center;padding:60px\"><h2>Tovi</h2><p>";
std::string page(const std::string& message) {
  return kPageHead + message + "</p></body>";
}
const std::string kDone = "Готово. Можно вернуться в приложение и закрыть эту вкладку.";

// What a browser tab sees: a GET that follows redirects.
base::Result<HttpResponse> visit(const std::string& url) {
  // One client serves every visit. It runs on the system clock even in tests that give Login a
  // fake one, so the 10 s limit is real time and a visit cannot hang on a clock nobody advances.
  static HttpClient client(base::SystemClock(), 10s);
  return client.Do({.url = url}, {});
}

// Without a '?' find returns npos, npos + 1 wraps to 0, and the whole string is parsed as the
// query.
Form queryOf(const std::string& url) {
  return ParseQuery(url.substr(url.find('?') + 1));
}

// Plays the system browser: records the URL it is asked to open and acts on it on a thread of
// its own, as a real browser does after the opener has returned.
class FakeBrowser {
 public:
  using Act = std::function<void(const std::string& url)>;
  // With no act the browser only records the URL, which stands for a user who never finishes
  // signing in.
  explicit FakeBrowser(Act act = {}) : act_(std::move(act)) {}
  // A std::thread still joinable at destruction would terminate the process. The acts also write
  // to locals of the test, so those locals are declared before the browser and outlive its
  // threads.
  ~FakeBrowser() { Join(); }

  BrowserOpener Opener() {
    return [this](const std::string& url) {
      {
        std::lock_guard lk(mu_);
        urls_.push_back(url);
      }
      // threads_ is not covered by mu_, so Join must not run while the opener can still be called;
      // the tests join after Login has returned.
      if (act_) threads_.emplace_back(act_, url);
      return base::Ok();
    };
  }
  void Join() {
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  std::string URL() {
    std::lock_guard lk(mu_);
    return urls_.empty() ? std::string() : urls_.back();
  }

 private:
  Act act_;
  std::mutex mu_;
  std::vector<std::string> urls_;
  std::vector<std::thread> threads_;
};

class LoginTest : public ::testing::Test {
 protected:
  // The opener keeps a pointer to the browser, so `b` must outlive the options and the Login call.
  // The clock stays null, meaning real time, unless a test sets it.
  Options opts(FakeBrowser& b) { return {.keychain = keychain, .openBrowser = b.Opener()}; }

  FakeCloud cloud;
  // Shared with the session, so a test can look at what was stored from its own side.
  std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
};

TEST_F(LoginTest, SignsInThroughTheBrowserAndStoresTheRefreshToken) {
  std::optional<base::Result<HttpResponse>> seen;
  FakeBrowser browser([&](const std::string& url) { seen.emplace(visit(url)); });
  auto s = Login({}, cloud.Base(), opts(browser));
  // Login may return before the browser has read its page. Joining first makes `seen` complete and
  // safe to read from this thread.
  browser.Join();
  ASSERT_TRUE(s.ok()) << s.err();
  EXPECT_EQ((*s)->Email, "anna@example.org");
  EXPECT_EQ((*s)->Team, "Acme");
  EXPECT_EQ((*s)->Role, "admin");
  EXPECT_EQ(keychain->Stored(), cloud.LastRefresh());
  // The token has only just been issued, so this returns it without a refresh; the single /token
  // request counted below confirms that.
  auto token = (*s)->AccessToken({});
  EXPECT_EQ(token.value(), cloud.LastAccess());

  // The authorization URL: parameters form-encoded in key order.
  const std::string url = browser.URL();
  // 43 characters is the unpadded base64url length of 32 bytes: 256 bits at 6 per character,
  // rounded up. For the S256 challenge those bytes are a SHA-256 digest.
  EXPECT_TRUE(std::regex_match(
      url, std::regex("http://127\\.0\\.0\\.1:\\d+/authorize\\?client_id=tovi-desktop&"
                      "code_challenge=[A-Za-z0-9_-]{43}&code_challenge_method=S256&"
                      "redirect_uri=http%3A%2F%2F127\\.0\\.0\\.1%3A\\d+%2Fcallback&"
                      "response_type=code&state=[A-Za-z0-9_-]{43}")))
      << url;

  // The page the browser showed.
  ASSERT_TRUE(seen && seen->ok());
  EXPECT_EQ((*seen)->status, 200);
  EXPECT_EQ(HeaderValue((*seen)->headers, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ((*seen)->body, page(kDone));

  // The code exchange (the fake service has checked the verifier against the challenge).
  auto tokens = cloud.Requests("/token");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].method, "POST");
  EXPECT_EQ(tokens[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_TRUE(std::regex_match(
      tokens[0].body, std::regex("code=code-\\d+&code_verifier=[A-Za-z0-9_-]{43}&"
                                 "grant_type=authorization_code&redirect_uri=http%3A%2F%2F127"
                                 "\\.0\\.0\\.1%3A\\d+%2Fcallback")))
      << tokens[0].body;
  // at(0) throws when the account was never fetched, which fails the test instead of reading past
  // the end.
  EXPECT_EQ(cloud.Requests("/api/me").at(0).Header("Authorization"),
            "Bearer " + cloud.LastAccess());

  // The listener is gone with Login.
  EXPECT_FALSE(visit(FormValue(queryOf(url), "redirect_uri")).ok());
}

// Each case checks two results that can differ: the error Login returns and the page the browser
// gets. For the last two the page says the sign-in is done although Login fails, because the page
// is sent before the code is exchanged.
TEST_F(LoginTest, CallbackOutcomes) {
  struct Case {
    const char* name;
    // The query the browser brings back to the listener, given the right state.
    std::function<std::string(const std::string& state)> query;
    std::string err;
    std::string message;
  } cases[] = {
      {"no state", [](auto&) { return "code=c"; }, "несовпадение state",
       "Ошибка: несовпадение state."},
      {"wrong state", [](auto& s) { return "code=c&state=" + s + "x"; }, "несовпадение state",
       "Ошибка: несовпадение state."},
      {"denied", [](auto& s) { return "error=access_denied&state=" + s; },
       "вход отклонён: access_denied", "Вход отменён."},
      {"error wins over a code", [](auto& s) { return "code=c&error=server%20error&state=" + s; },
       "вход отклонён: server error", "Вход отменён."},
      {"unknown code", [](auto& s) { return "code=bogus&state=" + s; }, "token: invalid_grant",
       kDone},
      {"no code", [](auto& s) { return "state=" + s; }, "token: invalid_grant", kDone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<base::Result<HttpResponse>> seen;
    FakeBrowser browser([&](const std::string& url) {
      const Form q = queryOf(url);
      // Any path of the listener serves the callback.
      std::string back = FormValue(q, "redirect_uri");
      back = back.substr(0, back.rfind('/')) + "/any/path?" + c.query(FormValue(q, "state"));
      seen.emplace(visit(back));
    });
    auto s = Login({}, cloud.Base(), opts(browser));
    browser.Join();
    EXPECT_EQ(s.err(), c.err);
    ASSERT_TRUE(seen && seen->ok());
    EXPECT_EQ((*seen)->status, 200);
    EXPECT_EQ(HeaderValue((*seen)->headers, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ((*seen)->body, page(c.message));
    // The cases share one keychain, so a token stored by a failed sign-in would also show up in
    // the cases after it.
    EXPECT_FALSE(keychain->Stored());
  }
}

// Here the service itself builds the error redirect, so its form is tested too, not just a query
// written by hand.
TEST_F(LoginTest, ServiceDenialComesBackThroughTheRedirect) {
  cloud.SetAuthorizeError("access_denied");
  std::optional<base::Result<HttpResponse>> seen;
  FakeBrowser browser([&](const std::string& url) { seen.emplace(visit(url)); });
  auto s = Login({}, cloud.Base(), opts(browser));
  browser.Join();
  EXPECT_EQ(s.err(), "вход отклонён: access_denied");
  ASSERT_TRUE(seen && seen->ok());
  EXPECT_EQ((*seen)->body, page("Вход отменён."));
  // A denial ends the sign-in before any exchange is tried.
  EXPECT_EQ(cloud.Count("/token"), 0);
}

TEST_F(LoginTest, RepeatedVisitsAreAnsweredWhileTheCodeIsExchanged) {
  // The token endpoint holds its answer until the browser is done revisiting.
  std::promise<std::pair<ServerRequest, HttpServer::Reply>> held;
  // The handler parks the request and its reply instead of answering, which keeps Login inside the
  // exchange. The promise can be set once, so this test allows a single token request.
  cloud.Handle("/token", [&](const ServerRequest& r, HttpServer::Reply reply) {
    held.set_value({r, std::move(reply)});
  });
  std::vector<std::string> pages;
  std::latch revisited(1);
  FakeBrowser browser([&](const std::string& url) {
    auto first = visit(url);
    pages.push_back(first.ok() ? first->body : std::string(first.err()));
    const Form q = queryOf(url);
    const std::string cb = FormValue(q, "redirect_uri");
    // The first visit has already delivered the good code. These four get pages according to their
    // own query, yet none changes the outcome: Login still succeeds after the wrong state and the
    // error.
    for (const std::string& query :
         {"code=again&state=" + FormValue(q, "state"), std::string("state=wrong"),
          "error=x&state=" + FormValue(q, "state"), "code=again&state=" + FormValue(q, "state")}) {
      auto r = visit(cb + "?" + query);
      pages.push_back(r.ok() ? r->body : std::string(r.err()));
    }
    revisited.count_down();
  });
  // Login blocks until the token reply, which this thread sends, so it has to run on another one.
  auto fut = std::async(std::launch::async, [&] { return Login({}, cloud.Base(), opts(browser)); });
  auto [req, reply] = held.get_future().get();
  // Replying earlier could let Login finish and close the listener while the browser is still
  // revisiting.
  revisited.wait();
  reply(cloud.Serve(req), nullptr);
  auto s = fut.get();
  browser.Join();
  ASSERT_TRUE(s.ok()) << s.err();
  EXPECT_EQ(pages,
            (std::vector<std::string>{page(kDone), page(kDone), page("Ошибка: несовпадение state."),
                                      page("Вход отменён."), page(kDone)}));
}

TEST_F(LoginTest, GivesUpAfterTheLimitAndClosesTheListener) {
  base::FakeClock clock;
  FakeBrowser browser;  // the user never comes back
  Options o = opts(browser);
  o.clock = &clock;
  auto fut = std::async(std::launch::async, [&] { return Login({}, cloud.Base(), o); });
  // Login must be waiting on the clock before it is advanced. Otherwise its deadline would be
  // counted from the later time and the advances below would fall short of it.
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  // With the limit at 180 s, Login must still be waiting at 179 s and give up at 180 s. The 20 ms
  // is real time, given to a premature return to show itself.
  clock.Advance(kLoginLimit - 1s);
  EXPECT_EQ(fut.wait_for(20ms), std::future_status::timeout);
  clock.Advance(1s);
  auto s = fut.get();
  EXPECT_EQ(s.err(), "истекло время ожидания входа");
  EXPECT_FALSE(visit(FormValue(queryOf(browser.URL()), "redirect_uri")).ok());
}

TEST_F(LoginTest, CancellationEndsTheWait) {
  base::FakeClock clock;
  FakeBrowser browser;
  Options o = opts(browser);
  o.clock = &clock;
  std::stop_source stop;
  auto fut =
      std::async(std::launch::async, [&] { return Login(stop.get_token(), cloud.Base(), o); });
  // Makes sure the stop request interrupts a wait already in progress, not a Login that has yet to
  // start. The fake clock never moves, so the time limit cannot end it instead.
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  stop.request_stop();
  auto s = fut.get();
  EXPECT_EQ(s.error().code, std::errc::operation_canceled);
  EXPECT_FALSE(visit(FormValue(queryOf(browser.URL()), "redirect_uri")).ok());
}

// The opener's error text is passed on behind a prefix, and the listener is closed on this early
// exit as well.
TEST_F(LoginTest, BrowserThatCannotOpen) {
  std::string url;
  Options o{.keychain = keychain, .openBrowser = [&](const std::string& u) {
              url = u;
              return base::Status(base::Err("xdg-open: No such file or directory"));
            }};
  auto s = Login({}, cloud.Base(), o);
  EXPECT_EQ(s.err(), "не удалось открыть браузер: xdg-open: No such file or directory");
  EXPECT_FALSE(visit(FormValue(queryOf(url), "redirect_uri")).ok());
}

TEST_F(LoginTest, RealOpenerStartsXdgOpen) {
  FakeTools tools;
  tools.XdgOpen();
  std::jthread user([&] {
    // The stand-in xdg-open has recorded the URL; the user's browser follows it.
    if (!tools.WaitForFile("xdg-open.args")) return;
    auto lines = tools.Lines("xdg-open.args");
    if (lines.size() == 2 && lines[0] == "1") (void)visit(lines[1]);
    tools.Touch("release");
  });
  auto s = Login({}, cloud.Base(), {.keychain = keychain});
  user.join();
  ASSERT_TRUE(s.ok()) << s.err();
  EXPECT_EQ(keychain->Stored(), cloud.LastRefresh());
}

}  // namespace
}  // namespace tovi::login
