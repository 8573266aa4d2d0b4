// The relay against a crafted client on loopback, with an injected clock for every lifetime.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/testing/fake_clock.h"
#include "relay/auth.h"
#include "relay/relay.h"
#include "relay/testing/turn_client.h"

namespace tovi::relay {
namespace {

using testing::kLoopback;
using testing::TurnClient;
using testing::UdpSocket;

// The relay and the credential helpers get the same secret, so the passwords derived here match
// what the server computes; a test wanting a bad password derives it from another secret.
constexpr char kSecret[] = "s3cret";
// Relay ports below the kernel's ephemeral range (32768 and up), a range per test binary, so
// that no other socket competes for them.
constexpr std::uint16_t kMinPort = 31100;
constexpr std::uint16_t kMaxPort = 31299;

// Polls f up to 3000 times with a 1 ms sleep between tries, so it waits at least about three
// seconds of real time, whatever the fake clock says, and then tries once more. f runs many times
// and should just look at state. Use it where the relay changes something without sending a reply
// to wait for.
template <class F>
bool eventually(F f) {
  for (int i = 0; i < 3000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return f();
}

// Probes by binding a UDP socket and closing it again, so the probe itself does not keep the port.
// The address stays zero, which is the wildcard, so a plain socket bound to this port on any local
// IPv4 address makes the bind fail. A failed socket call also ends in false, since bind then gets
// an invalid descriptor.
bool portFree(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// Runs one relay per test under a fake clock and collects its log. Member order matters: the
// server holds a pointer to clock_, which is declared first and so destroyed last.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installed before start, so lines logged during startup are caught too. The relay works while
    // the test thread waits for replies, hence the lock around lines_.
    base::SetLogSink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    });
    start({.AllowLocalPeers = true});
  }
  // The sink captures this, and mu_ and lines_ are destroyed before server_, so it has to be
  // detached before the members go.
  void TearDown() override { base::SetLogSink({}); }

  // Replaces the running relay. The old one is destroyed first, so its relay ports are released
  // before the new one uses the range. Any Clock set by the caller is overwritten with the
  // fixture's. If Start fails, server_ stays null and the assertion returns from this function
  // alone.
  void start(Limits limits, std::uint16_t minPort = kMinPort, std::uint16_t maxPort = kMaxPort) {
    server_.reset();
    limits.Clock = &clock_;
    auto s = Start("127.0.0.1:0", "127.0.0.1", "tovi", kSecret, minPort, maxPort, limits);
    ASSERT_TRUE(s.ok()) << s.err();
    server_ = std::move(*s);
  }

  // Makes a client with valid credentials that has not yet talked to the server. The user name is
  // the wall second at which the credentials expire, so two clients made with the same ttl at the
  // same fake time are one user, and a different ttl makes another user. The tests of caps and
  // ownership depend on this.
  std::unique_ptr<TurnClient> client(base::Duration ttl = 600s) {
    auto c = std::make_unique<TurnClient>(server_->LocalPort());
    auto cr = Credentials(kSecret, ttl, clock_);
    c->SetUser(cr->Username, cr->Password);
    return c;
  }

  // Searches everything logged since SetUp; lines_ is not cleared between cases or by start.
  bool logged(std::string_view part) {
    std::lock_guard lk(mu_);
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

  // Builds a user name by hand, d seconds from the fake now. With the wall clock at 1000.9 s,
  // floor gives 1000, so d = -1 yields "999" and d = 600 yields "1600".
  std::string wallSecondsPlus(std::int64_t d) {
    auto s = std::chrono::floor<std::chrono::seconds>(clock_.WallNow()).time_since_epoch();
    return std::to_string(s.count() + d);
  }

  base::FakeClock clock_;
  std::unique_ptr<Server> server_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Binding needs no credentials. Nothing translates addresses on loopback, so the mapped address
// has to equal the client socket's own.
TEST_F(RelayTest, BindingAnswersTheMappedAddress) {
  auto c = client();
  auto r = c->Once(stun::Method::kBinding, {}, /*sign=*/false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.mapped, c->addr());
  EXPECT_TRUE(r.hasFingerprint);
}

TEST_F(RelayTest, UnsignedRequestIsChallengedWithRealmAndNonce) {
  auto c = client();
  auto r = c->Once(stun::Method::kAllocate, {}, /*sign=*/false);
  EXPECT_EQ(r.cls, stun::Class::kError);
  EXPECT_EQ(r.code, 401);
  EXPECT_EQ(r.realm, "tovi");
  EXPECT_EQ(r.nonce.size(), 32u);
  EXPECT_FALSE(logged("[turn]")) << "the first step of every exchange is no refusal";
}

TEST_F(RelayTest, RefusesBadCredentialsAsTheRFCSays) {
  struct Case {
    const char* name;
    std::string user, password;
    const char* log;
  };
  // One second in the past is enough to be expired. The matching case pairs this name with its
  // correctly derived password, so expiry is the one reason left for the refusal.
  const std::string expired = wallSecondsPlus(-1);
  const std::string valid = wallSecondsPlus(600);
  const Case cases[] = {
      {"user name not a number", "abc", "x", "имя пользователя не число: \"abc\""},
      {"expired user name", expired, PasswordFor(kSecret, expired),
       "срок имени пользователя истёк"},
      {"wrong password", valid, "wrong", "неверный пароль для"},
      {"password of another secret", valid, PasswordFor("other", valid), "неверный пароль для"},
  };
  for (const auto& c : cases) {
    auto cl = client();
    cl->SetUser(c.user, c.password);
    auto r = cl->Allocate();
    EXPECT_EQ(r.code, 401) << c.name;
    EXPECT_EQ(r.realm, "tovi") << c.name;
    EXPECT_FALSE(r.nonce.empty()) << c.name;
    // A new client per case means a new socket, and its port in the line ties the refusal to this
    // client.
    EXPECT_TRUE(logged(std::string("[turn] отказ 127.0.0.1:") + std::to_string(cl->addr().port)))
        << c.name;
    EXPECT_TRUE(logged(c.log)) << c.name;
  }
  EXPECT_EQ(server_->stats().allocations, 0u);

  // Signed, but without a user name: a bad request.
  auto cl = client();
  // The successful Allocate leaves the client with a nonce the server accepts. The Refresh is then
  // built by hand with realm, nonce and integrity but no user name, and sign=false keeps the
  // client from adding its own attributes.
  ASSERT_EQ(cl->Allocate().code, 0);
  auto r = cl->Once(
      stun::Method::kRefresh,
      [&](stun::Writer& w) {
        w.AddText(stun::attr::kRealm, "tovi");
        w.AddText(stun::attr::kNonce, cl->nonce());
        w.AddIntegrity(*stun::LongTermKey("", "tovi", ""));
      },
      /*sign=*/false);
  EXPECT_EQ(r.code, 400);
}

TEST_F(RelayTest, StaleOrForeignNonceGets438WithAFreshOne) {
  // Credentials and allocation both get 3600 s so that they outlast kNonceLifetime; otherwise the
  // Refresh after the clock moves could fail for another reason than the nonce.
  auto c = client(3600s);
  ASSERT_TRUE(c->Allocate([](stun::Writer& w) { w.AddU32(stun::attr::kLifetime, 3600); }).ok());
  const std::string old = c->nonce();
  clock_.Advance(kNonceLifetime);
  // Once hands back the 438 itself, which lets the test compare the nonces; the later Refresh is
  // expected to get through with the new one.
  auto r = c->Once(stun::Method::kRefresh, {});
  EXPECT_EQ(r.code, 438);
  EXPECT_EQ(r.realm, "tovi");
  EXPECT_FALSE(r.nonce.empty());
  EXPECT_NE(r.nonce, old);
  EXPECT_TRUE(c->Refresh(std::nullopt).ok()) << "signing again with the new nonce succeeds";

  // This has the length of a real nonce, 32 characters, so it must be refused for its content and
  // not for its size.
  c->SetNonce(std::string(32, '0'));
  EXPECT_EQ(c->Once(stun::Method::kRefresh, {}).code, 438);
}

// The allocation is granted 3600 s although the credentials last 600 s, so the final 401 comes
// from the user name and not from an expired allocation. If the wall second is 1000 at the start,
// the name is "1600": it is accepted during second 1600 and refused in 1601.
TEST_F(RelayTest, CredentialsWorkUntilTheirSecondHasPassed) {
  auto c = client(600s);
  auto r = c->Allocate([](stun::Writer& w) { w.AddU32(stun::attr::kLifetime, 3600); });
  ASSERT_TRUE(r.ok()) << r.code;
  EXPECT_TRUE(r.integrityOK);
  EXPECT_EQ(r.lifetime, 3600u);
  clock_.Advance(600s);  // now within the user name's own second
  EXPECT_TRUE(c->Refresh(3600).ok());
  clock_.Advance(1s);
  EXPECT_EQ(c->Refresh(3600).code, 401);
  EXPECT_TRUE(logged("срок имени пользователя истёк"));
}

TEST_F(RelayTest, RelaysSendAndDataIndications) {
  auto c = client();
  UdpSocket peer;
  auto a = c->Allocate();
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(a.integrityOK);
  EXPECT_EQ(a.relayed.ip, kLoopback);
  EXPECT_GE(a.relayed.port, kMinPort);
  EXPECT_LE(a.relayed.port, kMaxPort);
  EXPECT_EQ(a.mapped, c->addr());
  EXPECT_EQ(a.lifetime, 600u);
  // The relay passes data just for peers with a permission, so this has to succeed before the Send
  // indication below.
  ASSERT_TRUE(c->CreatePermission({peer.addr()}).ok());

  c->SendIndication(peer.addr(), "hello");
  stun::Addr from;
  auto got = peer.Receive(3s, &from);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), "hello");
  // The peer sees the relayed port as the source, not the client's own port, and can therefore
  // answer through the allocation.
  EXPECT_EQ(from.port, a.relayed.port);

  peer.SendTo(a.relayed, "world!");
  auto d = c->ReceivePayload();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->payload, "world!");
  ASSERT_TRUE(d->peer);
  EXPECT_EQ(*d->peer, peer.addr());
}

TEST_F(RelayTest, ClientsSpreadOverThreadsShareOneSetOfCaps) {
  // The same numbers must come out for one thread and for three: eight clients of one user against
  // a cap of six give six allocations and two refusals. Counting per thread would let more through
  // with three. Each round starts a new relay, so its count begins at zero.
  for (int threads : {1, 3}) {
    start({.AllowLocalPeers = true, .MaxAllocationsPerUser = 6, .Threads = threads});
    UdpSocket peer;
    std::vector<std::unique_ptr<TurnClient>> clients;
    std::vector<stun::Addr> relayed;
    int refused = 0;
    for (int i = 0; i < 8; ++i) {
      auto c = client();
      auto a = c->Allocate();
      if (a.code == 486) {
        ++refused;
        // Refused clients are skipped in both vectors, so clients[i] and relayed[i] keep
        // describing the same allocation.
        continue;
      }
      ASSERT_TRUE(a.ok()) << threads << " threads: " << a.code;
      // All clients use the same channel number and peer, which works because a binding belongs to
      // its allocation. No CreatePermission is sent: a successful ChannelBind also permits the
      // peer.
      ASSERT_TRUE(c->ChannelBind(0x4000, peer.addr()).ok());
      relayed.push_back(a.relayed);
      clients.push_back(std::move(c));
    }
    EXPECT_EQ(clients.size(), 6u) << threads << " threads";
    EXPECT_EQ(refused, 2) << threads << " threads";
    EXPECT_EQ(server_->stats().allocations, 6u);
    for (std::size_t i = 0; i < clients.size(); ++i) {
      clients[i]->SendChannelData(0x4000, "to peer " + std::to_string(i));
      stun::Addr from;
      auto got = peer.Receive(3s, &from);
      ASSERT_TRUE(got);
      EXPECT_EQ(std::string(got->begin(), got->end()), "to peer " + std::to_string(i));
      // Since every client talks to one peer, the source address is what shows that the datagram
      // left through client i's allocation.
      EXPECT_EQ(from, relayed[i]);
      peer.SendTo(from, "back " + std::to_string(i));
      auto d = clients[i]->ReceivePayload();
      ASSERT_TRUE(d);
      EXPECT_EQ(d->payload, "back " + std::to_string(i));
    }
  }
}

TEST_F(RelayTest, ChannelDataBothWaysAndBindingRules) {
  auto c = client();
  UdpSocket peer, other;
  auto a = c->Allocate();
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(c->ChannelBind(0x4001, peer.addr()).ok());

  c->SendChannelData(0x4001, "over the channel");
  auto got = peer.Receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), "over the channel");
  // The peer is bound to a channel, so its datagram reaches the client as ChannelData carrying
  // 0x4001 rather than as a Data indication.
  peer.SendTo(a.relayed, std::string(1200, 'x'));
  auto d = c->ReceivePayload();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->channel, 0x4001);
  EXPECT_EQ(d->payload, std::string(1200, 'x'));

  struct Case {
    const char* name;
    std::uint16_t channel;
    stun::Addr peer;
    int code;
  };
  // The cases run in order on one allocation where 0x4001 already belongs to peer. A channel has
  // one peer and a peer one channel, and valid numbers run from 0x4000 to 0x7FFF. The refused
  // requests must leave nothing behind: the last case binds other, which would fail if an earlier
  // 400 had bound it.
  const Case cases[] = {
      {"refresh of the same binding", 0x4001, peer.addr(), 0},
      {"bound channel to another peer", 0x4001, other.addr(), 400},
      {"bound peer on another channel", 0x4002, peer.addr(), 400},
      {"channel below the range", 0x3FFF, other.addr(), 400},
      {"channel above the range", 0x8000, other.addr(), 400},
      {"second channel", 0x7FFF, other.addr(), 0},
  };
  for (const auto& k : cases)
    EXPECT_EQ(c->ChannelBind(k.channel, k.peer).code, k.code) << k.name;

  // An unbound channel carries nothing; the bound one still does.
  c->SendChannelData(0x4005, "lost");
  // Sent after the datagram on the unbound channel, so if that one had been relayed to other, it
  // would be read first below.
  c->SendChannelData(0x7FFF, "second");
  got = other.Receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), "second");
}

TEST_F(RelayTest, PermissionsFilterPeersAndExpire) {
  auto c = client();
  // Permissions are per IP address, so the two peers need two.
  UdpSocket a(kLoopback), b(kLoopback + 1);
  auto alloc = c->Allocate();
  ASSERT_TRUE(alloc.ok());
  ASSERT_TRUE(c->CreatePermission({a.addr()}).ok());
  // Datagrams from one peer keep their order; b's, sent first, must not arrive at all.
  b.SendTo(alloc.relayed, "from b");
  a.SendTo(alloc.relayed, "from a");
  auto d = c->ReceivePayload();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->payload, "from a");

  // Time runs from a's permission at 0 s. b gets its permission at 200 s, and at 301 s a's is past
  // the 300 s limit while b's is 101 s old. The allocation, with its default 600 s, is still
  // alive.
  clock_.Advance(200s);
  ASSERT_TRUE(c->CreatePermission({b.addr()}).ok());
  clock_.Advance(101s);  // a's permission, 301 s old, has expired; b's has not
  a.SendTo(alloc.relayed, "late a");
  b.SendTo(alloc.relayed, "from b");
  d = c->ReceivePayload();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->payload, "from b");

  // The counter may already include earlier drops, such as those from the filtered peers, so the
  // test compares with a value taken just before sending. A dropped indication gets no reply,
  // hence the polling.
  const auto dropped = server_->stats().dropped;
  c->SendIndication(a.addr(), "to a, no permission");
  EXPECT_TRUE(eventually([&] { return server_->stats().dropped > dropped; }));
}

TEST_F(RelayTest, RefreshToZeroDeletesTheAllocationAndFreesItsPort) {
  auto c = client();
  auto a = c->Allocate();
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(server_->stats().allocations, 1u);
  EXPECT_FALSE(portFree(a.relayed.port));
  auto r = c->Refresh(0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.lifetime, 0u);
  // Checked without polling: the relay has to remove the allocation and close its socket before it
  // answers the Refresh.
  EXPECT_EQ(server_->stats().allocations, 0u);
  EXPECT_TRUE(portFree(a.relayed.port));
  EXPECT_EQ(c->Refresh(600).code, 437);
}

TEST_F(RelayTest, AllocationsExpireAfterTheirLifetime) {
  auto c = client(3600s);
  auto a = c->Allocate();
  ASSERT_TRUE(a.ok());
  // The default lifetime is 600 s. At 599 s the allocation must survive a request, and at exactly
  // 600 s it must be gone. The 3600 s credentials keep the user name out of the picture.
  clock_.Advance(599s);
  ASSERT_TRUE(c->Once(stun::Method::kBinding, {}, false).ok());
  EXPECT_EQ(server_->stats().allocations, 1u);
  clock_.Advance(1s);
  // Any datagram lets the relay notice the time; the sweep runs before it is answered.
  ASSERT_TRUE(c->Once(stun::Method::kBinding, {}, false).ok());
  EXPECT_TRUE(eventually([&] { return server_->stats().allocations == 0; }));
  EXPECT_TRUE(portFree(a.relayed.port));
}

TEST_F(RelayTest, RetransmittedAllocateIsAnsweredAgainAndAnotherIsAMismatch) {
  auto c = client();
  auto challenge = c->Once(stun::Method::kAllocate, {}, false);
  ASSERT_EQ(challenge.code, 401);
  // Takes realm and nonce from the challenge. The steps are done by hand here because the test
  // must choose the transaction ID of the signed request.
  c->Learn(challenge);
  const auto tx = TurnClient::NewTxID();
  auto udp = [](stun::Writer& w) {
    // The first byte is the IP protocol number, 17 for UDP; the other three are reserved.
    std::uint8_t t[4] = {17, 0, 0, 0};
    w.Add(stun::attr::kRequestedTransport, t);
  };
  auto first = c->Once(stun::Method::kAllocate, udp, true, tx);
  ASSERT_TRUE(first.ok()) << first.code;
  // The same transaction ID from the same socket marks a retransmission, as when the first reply
  // was lost. The relay must repeat its success with the same relayed address, not allocate again.
  auto again = c->Once(stun::Method::kAllocate, udp, true, tx);
  ASSERT_TRUE(again.ok()) << again.code;
  EXPECT_EQ(again.relayed, first.relayed);
  // Without tx the request gets a new transaction ID, so it is a second Allocate on an address
  // that already has an allocation.
  EXPECT_EQ(c->Once(stun::Method::kAllocate, udp, true).code, 437);
  EXPECT_EQ(server_->stats().allocations, 1u);
}

TEST_F(RelayTest, AllocateRequestErrors) {
  struct Case {
    const char* name;
    std::function<void(stun::Writer&)> attrs;
    int code;
  };
  auto transport = [](std::uint8_t proto) {
    return [proto](stun::Writer& w) {
      std::uint8_t t[4] = {proto, 0, 0, 0};
      w.Add(stun::attr::kRequestedTransport, t);
    };
  };
  const Case cases[] = {
      {"TCP relay", transport(6), 442},
      {"no transport", [](stun::Writer&) {}, 400},
      {"IPv6 relay",
       [&](stun::Writer& w) {
         transport(17)(w);
         // In this attribute family 1 is IPv4 and 2 is IPv6.
         std::uint8_t f[4] = {2, 0, 0, 0};
         w.Add(stun::attr::kRequestedAddressFamily, f);
       },
       440},
      {"reservation token",
       [&](stun::Writer& w) {
         transport(17)(w);
         std::uint8_t t[8] = {};
         w.Add(stun::attr::kReservationToken, t);
       },
       508},
  };
  for (const auto& k : cases) {
    auto c = client();
    // Request sends just the attributes of the case, whereas Allocate adds the UDP transport
    // itself; the case without a transport needs this.
    EXPECT_EQ(c->Request(stun::Method::kAllocate, k.attrs).code, k.code) << k.name;
  }

  auto c = client();
  // Attribute types below 0x8000 must be understood by the receiver, so an unknown 0x0031 has to
  // be refused and listed in the reply; types from 0x8000 up may be ignored.
  auto r = c->Allocate([](stun::Writer& w) { w.AddU32(0x0031, 0); });
  EXPECT_EQ(r.code, 420);
  auto m = stun::Message::Parse(r.raw);
  ASSERT_TRUE(m);
  auto unknown = m->Get(stun::attr::kUnknownAttributes);
  ASSERT_TRUE(unknown && unknown->size() == 2);
  EXPECT_EQ(stun::Get16(unknown->data()), 0x0031);

  auto even = client();
  auto e = even->Allocate([](stun::Writer& w) {
    // With the top bit clear, the client asks for an even port without reserving the one after it.
    std::uint8_t flag[1] = {0};
    w.Add(stun::attr::kEvenPort, flag);
  });
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e.relayed.port % 2, 0);
  // The even-port allocation is the one counted; none of the refused requests may have left an
  // allocation behind.
  EXPECT_EQ(server_->stats().allocations, 1u);
}

TEST_F(RelayTest, EvenPortReservesTheNextPortForItsToken) {
  auto rtp = client(), rtcp = client(), late = client();
  auto first = rtp->Allocate([](stun::Writer& w) {
    // The top bit asks the relay to hold the next higher port as well and to return a token for
    // it.
    std::uint8_t flag[1] = {0x80};
    w.Add(stun::attr::kEvenPort, flag);
  });
  ASSERT_TRUE(first.ok()) << first.code;
  EXPECT_EQ(first.relayed.port % 2, 0);
  auto m = stun::Message::Parse(first.raw);
  auto token = m->Get(stun::attr::kReservationToken);
  ASSERT_TRUE(token && token->size() == 8);
  std::vector<std::uint8_t> t(token->begin(), token->end());
  auto withToken = [&](stun::Writer& w) { w.Add(stun::attr::kReservationToken, t); };

  EXPECT_FALSE(portFree(first.relayed.port + 1)) << "the reserved port is held";
  // The claim comes from another socket than the one that made the reservation: the token is what
  // identifies the held port.
  auto second = rtcp->Allocate(withToken);
  ASSERT_TRUE(second.ok()) << second.code;
  EXPECT_EQ(second.relayed.port, first.relayed.port + 1);
  // The refused claim leaves late without an allocation, so it can make its own request next.
  EXPECT_EQ(late->Allocate(withToken).code, 508) << "a token is good once";

  // An unclaimed reservation lapses and frees its port.
  auto third = late->Allocate([](stun::Writer& w) {
    std::uint8_t flag[1] = {0x80};
    w.Add(stun::attr::kEvenPort, flag);
  });
  ASSERT_TRUE(third.ok());
  EXPECT_FALSE(portFree(third.relayed.port + 1));
  // Time alone changes nothing the test can see; the Binding request after it prompts the relay to
  // notice that the reservation has lapsed.
  clock_.Advance(kReservationLifetime);
  ASSERT_TRUE(late->Once(stun::Method::kBinding, {}, false).ok());
  EXPECT_TRUE(eventually([&] { return portFree(third.relayed.port + 1); }));
}

TEST_F(RelayTest, AnotherUsersRequestOnAnAllocationIsWrongCredentials) {
  auto c = client(600s);
  ASSERT_TRUE(c->Allocate().ok());
  // A different ttl gives a different user name with a correct password. The server accepts the
  // credentials as such, so the answer is 441 for the wrong owner and not 401.
  auto other = Credentials(kSecret, 700s, clock_);
  c->SetUser(other->Username, other->Password);
  EXPECT_EQ(c->Refresh(600).code, 441);
  EXPECT_EQ(c->CreatePermission({{0x08080808, 53}}).code, 441);
}

TEST_F(RelayTest, CapsAllocationsPerUserAndInAll) {
  start({.AllowLocalPeers = true, .MaxAllocations = 3, .MaxAllocationsPerUser = 2});
  // The ttl picks the user: a1, a2 and a3 are one, b1 and c1 two others. a1 and a2 fill the user
  // cap of 2, so a3 gets 486. b1 brings the total to 3, so c1 gets 508 although its user has
  // nothing. Releasing a1 leaves one for that user and two in all, which lets a3 in.
  auto a1 = client(600s), a2 = client(600s), a3 = client(600s);
  auto b1 = client(601s), c1 = client(602s);
  EXPECT_TRUE(a1->Allocate().ok());
  EXPECT_TRUE(a2->Allocate().ok());
  EXPECT_EQ(a3->Allocate().code, 486);
  EXPECT_TRUE(logged("предел выделений для"));
  EXPECT_TRUE(b1->Allocate().ok());
  EXPECT_EQ(c1->Allocate().code, 508);
  EXPECT_TRUE(logged("предел выделений сервера"));
  // A released allocation makes room again.
  ASSERT_TRUE(a1->Refresh(0).ok());
  EXPECT_TRUE(a3->Allocate().ok());
}

TEST_F(RelayTest, RunsOutOfPortsGracefully) {
  // The bounds are inclusive, so this range holds exactly two ports. The third client can succeed
  // only with the port that a gives back.
  start({.AllowLocalPeers = true}, 31300, 31301);
  auto a = client(), b = client(), c = client();
  EXPECT_TRUE(a->Allocate().ok());
  EXPECT_TRUE(b->Allocate().ok());
  EXPECT_EQ(c->Allocate().code, 508);
  ASSERT_TRUE(a->Refresh(0).ok());
  EXPECT_TRUE(c->Allocate().ok());
}

TEST_F(RelayTest, RefusesLocalPeersUnlessAllowed) {
  // Announced under a documentation address, as behind a NAT; the test sends nothing there.
  server_.reset();
  // Calls Start directly because the fixture's start fixes the public address to loopback.
  // AllowLocalPeers is left at its default, which refuses such peers.
  auto s =
      Start("127.0.0.1:0", "192.0.2.10", "tovi", kSecret, kMinPort, kMaxPort, {.Clock = &clock_});
  ASSERT_TRUE(s.ok()) << s.err();
  server_ = std::move(*s);
  auto c = client();
  UdpSocket peer;
  auto a = c->Allocate();
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.relayed.ip, 0xC000020Au);
  EXPECT_EQ(c->CreatePermission({peer.addr()}).code, 403);
  EXPECT_TRUE(logged("запрещённый адрес пира 127.0.0.1"));
  EXPECT_EQ(c->CreatePermission({{0x0A000001, 80}}).code, 403);
  EXPECT_EQ(c->CreatePermission({{0xA9FEA9FE, 80}}).code, 403);
  EXPECT_EQ(c->ChannelBind(0x4000, peer.addr()).code, 403);
  // The public address only on the relay's own ports, where other allocations live.
  EXPECT_EQ(c->ChannelBind(0x4000, {0xC000020A, 22}).code, 403);
  // Channel 0x4000 was refused twice above and is still unbound, or this would fail with 400.
  EXPECT_TRUE(c->ChannelBind(0x4000, {0xC000020A, kMinPort}).ok());
  // A public peer is allowed; nothing is sent to it.
  EXPECT_TRUE(c->CreatePermission({{0x08080808, 53}}).ok());
}

TEST_F(RelayTest, SurvivesGarbage) {
  auto c = client();
  UdpSocket peer;
  auto a = c->Allocate();
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(c->ChannelBind(0x4000, peer.addr()).ok());

  // Valid messages to mutate: a signed request, a Send indication, ChannelData.
  std::vector<std::uint8_t> seeds[3];
  {
    std::vector<std::uint8_t> buf(512);
    stun::Writer w(buf, stun::Method::kChannelBind, stun::Class::kRequest, TurnClient::NewTxID());
    // The channel number fills the upper 16 bits, here 0x4001, and the lower 16 are reserved.
    w.AddU32(stun::attr::kChannelNumber, 0x40010000);
    w.AddXorAddress(stun::attr::kXorPeerAddress, peer.addr());
    w.AddText(stun::attr::kUsername, "1");
    w.AddText(stun::attr::kRealm, "tovi");
    w.AddText(stun::attr::kNonce, c->nonce());
    w.AddIntegrity(Md5Digest{});
    w.AddFingerprint();
    auto m = w.Finish();
    // Copied out before the next Writer fills the same buf.
    seeds[0].assign(m.begin(), m.end());
    stun::Writer s(buf, stun::Method::kSend, stun::Class::kIndication, TurnClient::NewTxID());
    s.AddXorAddress(stun::attr::kXorPeerAddress, peer.addr());
    s.AddText(stun::attr::kData, "payload");
    m = s.Finish();
    seeds[1].assign(m.begin(), m.end());
    // Channel 0x4000, length 4, then four bytes of data. The channel is bound to peer, so mutated
    // copies that are still valid can be relayed there.
    seeds[2] = {0x40, 0x00, 0x00, 0x04, 'a', 'b', 'c', 'd'};
  }
  // A fixed seed repeats the same datagrams on every run, so a failure can be reproduced.
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::vector<std::uint8_t> d;
    // A quarter of the datagrams are random bytes, 0 to 199 long; the rest are mutated seeds.
    if (i % 4 == 0) {
      d.resize(rng() % 200);
      for (auto& b : d)
        b = static_cast<std::uint8_t>(rng());
    } else {
      d = seeds[i % 3];
      // One to four changes per datagram. The XOR value lies between 1 and 255 and is never zero,
      // so each step really alters its byte.
      int flips = 1 + static_cast<int>(rng() % 4);
      for (int k = 0; k < flips; ++k)
        d[rng() % d.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
      // About one in eight is also cut to a random length, from empty up to its full size.
      if (rng() % 8 == 0) d.resize(rng() % (d.size() + 1));
    }
    c->SendRaw(d);
    if (i % 500 == 0) std::this_thread::yield();
  }
  // Still serving, and the allocation still relays.
  auto other = client();
  EXPECT_TRUE(other->Once(stun::Method::kBinding, {}, false).ok());
  // Some mutated ChannelData may have reached the peer, so its queue is emptied until 50 ms pass
  // in silence.
  while (peer.Receive(50ms)) {
  }
  c->SendChannelData(0x4000, "still here");
  bool seen = false;
  // Relayed leftovers can still arrive before the marker, so other payloads are skipped; three
  // seconds without a datagram end the search.
  while (auto got = peer.Receive(3s)) {
    if (std::string(got->begin(), got->end()) == "still here") {
      seen = true;
      break;
    }
  }
  EXPECT_TRUE(seen);
  EXPECT_LE(server_->stats().allocations, 2u);
}

TEST(RelayStart, Errors) {
  // Keeps its port bound until the test ends, which makes the "in use" case certain to fail.
  UdpSocket taken;
  const std::string inUse = "127.0.0.1:" + std::to_string(taken.addr().port);
  struct Case {
    const char* name;
    std::string listen, publicIP;
    std::uint16_t minPort, maxPort;
    std::string want;  // exact text, or the prefix when it ends in ": "
    std::errc code{};
  };
  const Case cases[] = {
      {"host name as public ip", "127.0.0.1:0", "relay.example.com", 31400, 31409,
       "relay: некорректный public ip \"relay.example.com\""},
      {"empty public ip", "127.0.0.1:0", "", 31400, 31409, "relay: некорректный public ip \"\""},
      {"partial public ip", "127.0.0.1:0", "1.2.3", 31400, 31409,
       "relay: некорректный public ip \"1.2.3\""},
      {"IPv6 public ip", "127.0.0.1:0", "2001:db8::1", 31400, 31409,
       "relay: некорректный public ip \"2001:db8::1\""},
      {"listen address in use", inUse, "127.0.0.1", 31400, 31409, "relay: слушать " + inUse + ": ",
       std::errc::address_in_use},
      {"listen address without port", "127.0.0.1", "127.0.0.1", 31400, 31409,
       "relay: слушать 127.0.0.1: "},
      {"listen port out of range", "127.0.0.1:70000", "127.0.0.1", 31400, 31409,
       "relay: слушать 127.0.0.1:70000: "},
      {"listen address of another host", "192.0.2.1:0", "127.0.0.1", 31400, 31409,
       "relay: слушать 192.0.2.1:0: ", std::errc::address_not_available},
      {"empty port range", "127.0.0.1:0", "127.0.0.1", 31409, 31400,
       "relay: некорректный диапазон портов 31409-31400"},
      {"port zero", "127.0.0.1:0", "127.0.0.1", 0, 31400,
       "relay: некорректный диапазон портов 0-31400"},
  };
  for (const auto& c : cases) {
    auto s = Start(c.listen, c.publicIP, "tovi", kSecret, c.minPort, c.maxPort);
    ASSERT_FALSE(s.ok()) << c.name;
    const auto& text = s.error().text;
    // A want ending in ": " is followed by a reason whose text is not fixed here, so the prefix is
    // compared and the reason just has to be non-empty.
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(text.starts_with(c.want) && text.size() > c.want.size())
          << c.name << ": " << text;
    } else {
      EXPECT_EQ(text, c.want) << c.name;
    }
    // A zero code means the case makes no claim about the error code.
    if (c.code != std::errc{}) {
      EXPECT_TRUE(s.error().code == c.code) << c.name << ": " << s.error().code.message();
    }
  }
}

TEST(RelayStart, EmptyHostListensEverywhereAndCloseReleasesThePort) {
  // An IPv4-mapped IPv6 address counts as IPv4 here, while a plain IPv6 one is refused in the test
  // above. Port 0 lets the kernel choose, so the real port is read back from the server.
  auto s = Start(":0", "::ffff:127.0.0.1", "tovi", kSecret, 31410, 31419);
  ASSERT_TRUE(s.ok()) << s.err();
  auto& server = *s;
  EXPECT_TRUE(server->LocalAddr().starts_with("0.0.0.0:")) << server->LocalAddr();
  const auto port = server->LocalPort();
  ASSERT_NE(port, 0);
  TurnClient c(port);
  EXPECT_TRUE(c.Once(stun::Method::kBinding, {}, false).ok());
  EXPECT_TRUE(server->Close().ok());
  // A second Close must succeed as well. The port is then probed while the server object still
  // exists, so Close itself has to release it, not the destructor.
  EXPECT_TRUE(server->Close().ok());
  EXPECT_TRUE(portFree(port));
}

}  // namespace
}  // namespace tovi::relay
