#include "signal/client.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio.hpp>
#include <filesystem>
#include <thread>

#include "signal/testing/test_server.h"

namespace tovi::signal {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using testing::EndsWithin;
using testing::PopWithin;
using testing::TestServer;

std::unique_ptr<Client> mustDial(const std::string& url, DialOptions o = {}) {
  auto c = Client::Dial(url, std::move(o));
  EXPECT_TRUE(c.ok()) << c.err();
  return c.ok() ? std::move(c).value() : nullptr;
}

TEST(Dial, RefusesBadURLsAndReportsNetworkFailures) {
  for (const char* bad :
       {"http://127.0.0.1/ws", "ws://", "ws:///ws", "127.0.0.1:80", "ws://u@127.0.0.1/"}) {
    auto c = Client::Dial(bad);
    EXPECT_FALSE(c.ok()) << bad;
  }
  net::io_context ioc;
  tcp::acceptor acc(ioc, {net::ip::make_address("127.0.0.1"), 0});
  const auto port = acc.local_endpoint().port();
  acc.close();  // nothing listens there now
  auto refused = Client::Dial("ws://127.0.0.1:" + std::to_string(port) + "/ws");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.err().starts_with("signal: dial: connect: ")) << refused.err();
}

TEST(Dial, HandshakeHasATimeLimit) {
  // Accepts the connection and never answers the upgrade.
  net::io_context ioc;
  tcp::acceptor acc(ioc, {net::ip::make_address("127.0.0.1"), 0});
  tcp::socket held(ioc);
  std::thread t([&] { acc.accept(held); });
  auto start = std::chrono::steady_clock::now();
  auto c = Client::Dial("ws://127.0.0.1:" + std::to_string(acc.local_endpoint().port()) + "/ws",
                        {.handshakeTimeout = 200ms});
  t.join();
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.err().find("i/o timeout"), std::string::npos) << c.err();
  EXPECT_EQ(c.error().code, std::make_error_code(std::errc::timed_out));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(KeepAlive, ServerPingsKeepTheClientAndSilenceEndsIt) {
  {
    TestServer pinging({.timing = {.pingPeriod = 50ms}});
    auto c = mustDial(pinging.url(), {.readDeadline = 300ms});
    EXPECT_FALSE(PopWithin(c->In, 1000ms).has_value());
    EXPECT_FALSE(c->In.closed()) << "pings keep moving the deadline";
  }
  TestServer silent({.timing = {.pingPeriod = std::chrono::hours(1)}});
  auto c = mustDial(silent.url(), {.readDeadline = 300ms});
  EXPECT_TRUE(EndsWithin(c->In, 3s));
}

TEST(KeepAlive, ClientPingsDrawPongsThatKeepItsOwnDeadline) {
  // The server never pings; only the answers to the client's own pings move its deadline.
  TestServer s({.timing = {.pingPeriod = std::chrono::hours(1)}});
  auto c = mustDial(s.url(), {.readDeadline = 300ms, .pingPeriod = 50ms});
  EXPECT_FALSE(PopWithin(c->In, 1000ms).has_value());
  EXPECT_FALSE(c->In.closed());
  ASSERT_TRUE(c->Send({.Type = "register"}).ok());
  auto m = PopWithin(c->In);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Type, "registered");
}

TEST(Close, IsIdempotentAndFailsLaterSends) {
  TestServer s;
  auto c = mustDial(s.url());
  std::thread a([&] { c->Close(); });
  std::thread b([&] { (void)c->Send({.Type = "register"}); });
  c->Close();
  a.join();
  b.join();
  EXPECT_FALSE(c->Send({.Type = "register"}).ok());
  EXPECT_TRUE(EndsWithin(c->In));
  c->Close();
}

TEST(Inbound, SlowConsumerGetsEverythingInOrder) {
  TestServer s;
  auto host = mustDial(s.url());
  ASSERT_TRUE(host->Send({.Type = "register", .DesiredID = "987987987"}).ok());
  ASSERT_EQ(PopWithin(host->In)->Type, "registered");
  auto viewer = mustDial(s.url());
  ASSERT_TRUE(viewer->Send({.Type = "connect-request", .HostID = "987987987"}).ok());
  ASSERT_EQ(PopWithin(host->In)->Type, "connect-request");

  constexpr int kCount = 150;  // more than the queue holds
  for (int i = 0; i < kCount; ++i)
    ASSERT_TRUE(viewer->Send({.Type = "candidate", .Candidate = std::to_string(i)}).ok());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(host->In.size(), kInQueueCap);
  for (int i = 0; i < kCount; ++i) {
    auto m = PopWithin(host->In);
    ASSERT_TRUE(m.has_value()) << i;
    EXPECT_EQ(m->Candidate, std::to_string(i));
  }
}

// A self-signed certificate for 127.0.0.1, written as PEM files into `dir`.
void writeSelfSigned(const std::filesystem::path& dir) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("tovi test"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());
  FILE* f = fopen((dir / "cert.pem").c_str(), "w");
  PEM_write_X509(f, x);
  fclose(f);
  f = fopen((dir / "key.pem").c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  fclose(f);
  X509_free(x);
  EVP_PKEY_free(key);
}

TEST(TLS, WssWithTrustedCertificateOnly) {
  auto dir = std::filesystem::temp_directory_path() / ("tovi-tls-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  writeSelfSigned(dir);
  TestServer s({.TLSCert = dir / "cert.pem", .TLSKey = dir / "key.pem"});
  const std::string url = "wss://" + s.hostPort() + "/ws";

  auto untrusted = Client::Dial(url);
  ASSERT_FALSE(untrusted.ok());
  EXPECT_NE(untrusted.err().find("tls"), std::string::npos) << untrusted.err();

  auto c = mustDial(url, {.extraCAFile = dir / "cert.pem"});
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send({.Type = "register", .DesiredID = "159159159"}).ok());
  auto m = PopWithin(c->In);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->HostID, "159159159");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tovi::signal
