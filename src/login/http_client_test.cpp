/*
 * Exercises HttpClient against servers on loopback. FakeCloud handles complete exchanges,
 * RawServer sends fixed bytes where an answer must stall halfway, and closedPort yields an address
 * that refuses connections. The tests of the time limit run the client on another thread and move
 * a FakeClock by hand, once the client is waiting on that clock.
 */
#include "login/http_client.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <cstdlib>
#include <future>
#include <thread>

#include "base/testing/fake_clock.h"
#include "login/constants.h"
#include "login/testing/fake_cloud.h"

namespace tovi::login {
namespace {
using namespace std::chrono_literals;
using testing::FakeCloud;
namespace asio = boost::asio;

// A port on loopback that nothing listens on.
std::uint16_t closedPort() {
  asio::io_context ioc;
  // Port 0 lets the system pick a free port. The acceptor closes on return, and from then on
  // connections to that port are refused unless something else takes it.
  asio::ip::tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Answers the first connection with `raw` bytes once its request headers are in, then holds
// the connection open until destroyed.
class RawServer {
 public:
  // The acceptor already listens before the thread starts, so URL() is valid at once and a client
  // may connect before accept() is reached.
  explicit RawServer(std::string raw)
      : acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}), raw_(std::move(raw)) {
    thread_ = std::jthread([this] {
      boost::system::error_code ec;
      sock_ = std::make_unique<asio::ip::tcp::socket>(acceptor_.accept(ec));
      if (ec) return;
      asio::streambuf buf;
      asio::read_until(*sock_, buf, "\r\n\r\n", ec);
      asio::write(*sock_, asio::buffer(raw_), ec);
    });
  }
  ~RawServer() {
    // Joining first keeps two threads from using the socket. accept() blocks until a client
    // connects, so a test must make a connection or this join never returns.
    thread_.join();
    if (sock_) sock_->close();
  }
  std::string URL() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/";
  }

 private:
  asio::io_context ioc_;
  asio::ip::tcp::acceptor acceptor_;
  std::string raw_;
  std::unique_ptr<asio::ip::tcp::socket> sock_;
  std::jthread thread_;
};

TEST(HttpClient, SendsTheRequestAndReadsTheAnswer) {
  FakeCloud cloud;
  cloud.Handle("/echo", [](const ServerRequest& r, HttpServer::Reply reply) {
    reply(FakeCloud::JSON(418, r.method + " " + r.Header("Content-Type") + " " + r.body), nullptr);
  });
  cloud.Handle("/from", [](const ServerRequest&, HttpServer::Reply reply) {
    reply(ServerResponse{.status = 302, .headers = {{"Location", "/echo"}}}, nullptr);
  });
  HttpClient client(base::SystemClock(), 20s);
  auto r = client.Do({.method = "POST",
                      .url = cloud.Base() + "/echo",
                      .headers = {{"Content-Type", "text/plain"}},
                      .body = "a=1"},
                     {});
  ASSERT_TRUE(r.ok()) << r.err();
  EXPECT_EQ(r->status, 418);
  EXPECT_EQ(r->body, "POST text/plain a=1");

  // The client follows the 302 to /echo, hence 418 as the final status. This GET carries no
  // content type and no body, which leaves just the two separating spaces after the method.
  auto g = client.Do({.url = cloud.Base() + "/from"}, {});
  ASSERT_TRUE(g.ok()) << g.err();
  EXPECT_EQ(g->status, 418);
  EXPECT_EQ(g->body, "GET  ");
}

TEST(HttpClient, SilentServiceHitsTheLimitOnTheInjectedClock) {
  FakeCloud cloud;
  cloud.Handle("/token", [](const ServerRequest&, HttpServer::Reply) {});  // never answers
  base::FakeClock clock;
  HttpClient client(clock, 20s);
  auto fut = std::async(std::launch::async, [&] {
    return client.Do({.method = "POST", .url = cloud.Base() + "/token", .body = "x"}, {});
  });
  // The request must have arrived and the client must be waiting on the clock before time moves,
  // or the advance could come before the deadline is set.
  ASSERT_TRUE(cloud.WaitForCount("/token", 1));
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(20s - 1ms);
  // At 19.999 s the call must still be pending; the 50 ms are real time in which an early return
  // would show. The next millisecond reaches 20 s exactly.
  EXPECT_EQ(fut.wait_for(50ms), std::future_status::timeout);
  clock.Advance(1ms);
  auto r = fut.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err(), "POST " + cloud.Base() + "/token: timed out after 20s");
  EXPECT_EQ(r.error().code, std::errc::timed_out);
}

TEST(HttpClient, StopTokenCancelsAtOnce) {
  FakeCloud cloud;
  cloud.Handle("/api/me", [](const ServerRequest&, HttpServer::Reply) {});
  HttpClient client(base::SystemClock(), 20s);
  std::stop_source stop;
  auto fut = std::async(std::launch::async, [&] {
    return client.Do({.url = cloud.Base() + "/api/me"}, stop.get_token());
  });
  ASSERT_TRUE(cloud.WaitForCount("/api/me", 1));
  // Taken after the request has arrived, so that only the reaction to the stop is timed.
  const auto start = std::chrono::steady_clock::now();
  stop.request_stop();
  auto r = fut.get();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);  // not the 5 s poll fallback
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, std::errc::operation_canceled);

  // Already stopped: nothing is sent.
  auto again = client.Do({.url = cloud.Base() + "/api/me"}, stop.get_token());
  EXPECT_EQ(again.error().code, std::errc::operation_canceled);
  EXPECT_EQ(cloud.Count("/api/me"), 1);
}

TEST(HttpClient, UnreachableServiceIsATransportError) {
  HttpClient client(base::SystemClock(), 20s);
  const std::string url = "http://127.0.0.1:" + std::to_string(closedPort()) + "/api/me";
  auto r = client.Do({.url = url}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.err().starts_with("GET " + url + ": ")) << r.err();
}

TEST(HttpClient, WithoutBodyTheAnswerEndsAtItsHeaders) {
  base::FakeClock clock;
  HttpClient client(clock, 20s);
  // Promises 100 body bytes and sends 7, so a reader of the body waits for 93 that never come.
  const std::string stalled = "HTTP/1.1 201 Created\r\nContent-Length: 100\r\n\r\npartial";
  {
    RawServer srv(stalled);
    // The fake clock stands still here, so a client that waited for the body would hang instead of
    // timing out.
    auto r = client.Do({.method = "POST", .url = srv.URL(), .body = "{}", .readBody = false}, {});
    ASSERT_TRUE(r.ok()) << r.err();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, "");
  }
  {
    // Reading the body of the same answer waits for it, up to the limit.
    RawServer srv(stalled);
    auto fut = std::async(std::launch::async, [&] { return client.Do({.url = srv.URL()}, {}); });
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    clock.Advance(20s);
    EXPECT_EQ(fut.get().error().code, std::errc::timed_out);
  }
}

TEST(HttpClient, ProxyVariablesAreIgnored) {
  FakeCloud cloud;
  // A client that used this proxy would get a transport error, so the 404 below shows a direct
  // connection.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(closedPort());
  for (const char* v :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    ::setenv(v, proxy.c_str(), 1);
  HttpClient client(base::SystemClock(), 20s);
  auto r = client.Do({.url = cloud.Base() + "/nothing"}, {});
  // Unset before the assertions: a failed ASSERT returns at once and would leave the variables set
  // for later tests in this process.
  for (const char* v :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    ::unsetenv(v);
  ASSERT_TRUE(r.ok()) << r.err();
  EXPECT_EQ(r->status, 404);
}

TEST(HttpClient, RefusesAnOversizedAnswer) {
  FakeCloud cloud;
  cloud.Handle("/big", [](const ServerRequest&, HttpServer::Reply reply) {
    reply(FakeCloud::JSON(200, std::string(kMaxAnswerBytes + 1, 'x')), nullptr);
  });
  HttpClient client(base::SystemClock(), 20s);
  auto r = client.Do({.url = cloud.Base() + "/big"}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.err().find("answer larger than"), std::string_view::npos) << r.err();
}

}  // namespace
}  // namespace tovi::login
