// The relay's engine: one io_context on one thread owns every socket and every allocation,
// so the state below needs no locks. Datagrams are read into one shared buffer when a socket
// becomes readable, and relayed with non-blocking sends straight from it: the packet path
// neither allocates nor copies a payload.
#include <openssl/rand.h>

#include <netinet/in.h>
#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "relay/auth.h"
#include "relay/constants.h"
#include "relay/peer_filter.h"
#include "relay/relay.h"
#include "relay/stun.h"

namespace tovi::relay {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using base::TimePoint;
using stun::Addr;

namespace {

Addr toAddr(const udp::endpoint& e) {
  return {e.address().is_v4() ? e.address().to_v4().to_uint() : 0, e.port()};
}
udp::endpoint toEndpoint(Addr a) {
  return {asio::ip::address_v4(a.ip), a.port};
}
std::uint64_t keyOf(Addr a) {
  return std::uint64_t{a.ip} << 16 | a.port;
}
std::string ipText(std::uint32_t ip) {
  return asio::ip::address_v4(ip).to_string();
}
std::string text(Addr a) {
  return ipText(a.ip) + ":" + std::to_string(a.port);
}

const char* reasonOf(int code) {
  switch (code) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 420:
      return "Unknown Attribute";
    case 437:
      return "Allocation Mismatch";
    case 438:
      return "Stale Nonce";
    case 440:
      return "Address Family not Supported";
    case 441:
      return "Wrong Credentials";
    case 442:
      return "Unsupported Transport Protocol";
    case 443:
      return "Peer Address Family Mismatch";
    case 486:
      return "Allocation Quota Reached";
    case 508:
      return "Insufficient Capacity";
    default:
      return "Server Error";
  }
}

constexpr std::uint8_t kUDP = 17;
constexpr int kMaxBindFailures = 64;

struct Permission {
  std::uint32_t ip;
  TimePoint expires;
};

struct Channel {
  std::uint16_t number;
  Addr peer;
  TimePoint expires;
};

// A port kept, bound, for the Allocate that presents its token (RFC 5766's EVEN-PORT with
// the R bit, used for RTP and RTCP pairs).
struct Reservation {
  explicit Reservation(asio::io_context& io) : sock(io) {}
  udp::socket sock;
  std::uint16_t port = 0;
  TimePoint expires;
};

// One client's relayed transport address with its permissions and channels.
struct Allocation {
  explicit Allocation(asio::io_context& io) : sock(io) {}

  Addr client;
  stun::TxID txid{};  // of the Allocate that created it, to answer its retransmissions
  std::string user;
  udp::socket sock;
  std::uint16_t port = 0;
  TimePoint expires;
  bool dead = false;
  std::uint64_t token = 0;  // of the port kept for a later allocation, when asked for
  std::vector<Permission> perms;
  std::vector<Channel> channels;

  bool permitted(std::uint32_t ip, TimePoint now) const {
    for (const auto& p : perms) {
      if (p.ip == ip) return p.expires > now;
    }
    return false;
  }
  const Channel* channelByNumber(std::uint16_t n, TimePoint now) const {
    for (const auto& c : channels) {
      if (c.number == n) return c.expires > now ? &c : nullptr;
    }
    return nullptr;
  }
  const Channel* channelByPeer(Addr a, TimePoint now) const {
    for (const auto& c : channels) {
      if (c.peer == a) return c.expires > now ? &c : nullptr;
    }
    return nullptr;
  }
  void prune(TimePoint now) {
    std::erase_if(perms, [&](const Permission& p) { return p.expires <= now; });
    std::erase_if(channels, [&](const Channel& c) { return c.expires <= now; });
  }
};

}  // namespace

class Relay {
 public:
  Relay(udp::endpoint listen, std::uint32_t publicIP, std::string realm, std::string secret,
        std::uint16_t minPort, std::uint16_t maxPort, const Limits& limits,
        const Authenticator::NonceKey& nonceKey, std::vector<std::uint32_t> ownIPs)
      : clock_(limits.Clock ? *limits.Clock : base::SystemClock()),
        auth_(std::move(realm), std::move(secret), nonceKey),
        filter_(limits.AllowLocalPeers, publicIP, std::move(ownIPs), minPort, maxPort),
        publicIP_(publicIP),
        minPort_(minPort),
        maxPort_(maxPort),
        maxAllocations_(limits.MaxAllocations > 0 ? limits.MaxAllocations : kDefaultMaxAllocations),
        maxPerUser_(limits.MaxAllocationsPerUser > 0 ? limits.MaxAllocationsPerUser
                                                     : kDefaultMaxAllocationsPerUser),
        sock_(io_),
        sweepTimer_(io_),
        portUsed_(static_cast<std::size_t>(maxPort - minPort) + 1, false),
        in_(new std::uint8_t[kDataIndicationHeader + kMaxDatagram + 4]),
        listen_(listen) {
    std::uint8_t seed[8] = {};
    RAND_bytes(seed, sizeof seed);
    std::memcpy(nextTx_.data(), seed, sizeof seed);
    cursor_ = (std::uint32_t{seed[0]} << 8 | seed[1]) % portUsed_.size();
  }

  ~Relay() { (void)Close(); }

  // Opens the client socket; the cause on failure.
  boost::system::error_code Open() {
    boost::system::error_code ec;
    sock_.open(udp::v4(), ec);
    if (!ec) sock_.bind(listen_, ec);
    if (ec) {
      boost::system::error_code ignored;
      sock_.close(ignored);
      return ec;
    }
    boost::system::error_code ignored;
    sock_.set_option(udp::socket::receive_buffer_size(kSocketBuffer), ignored);
    sock_.set_option(udp::socket::send_buffer_size(kSocketBuffer), ignored);
    sock_.non_blocking(true, ignored);
    local_ = sock_.local_endpoint(ignored);
    return {};
  }

  void Run() {
    nextSweep_ = clock_.Now() + kSweepInterval;
    armClient();
    armSweep();
    thread_ = std::jthread([this] {
      for (;;) {
        try {
          io_.run();
          return;
        } catch (const std::exception& e) {
          // Only memory exhaustion can get here; keep serving the other clients.
          base::Logf("[turn] ошибка: %s", e.what());
        }
      }
    });
  }

  base::Status Close() {
    if (closed_.exchange(true)) return base::Ok();
    io_.stop();
    if (thread_.joinable()) thread_.join();
    boost::system::error_code ignored;
    for (auto& [key, a] : allocs_) {
      a->dead = true;
      a->sock.close(ignored);
    }
    allocs_.clear();
    reservations_.clear();
    sweepTimer_.cancel();
    boost::system::error_code ec;
    sock_.close(ec);
    // Lets the cancelled handlers run so they release what they hold before the io_context
    // goes away.
    io_.restart();
    io_.poll();
    allocCount_.store(0);
    if (ec) return base::Err("relay: закрыть: " + ec.message(), ec);
    return base::Ok();
  }

  udp::endpoint local() const { return local_; }

  Stats stats() const {
    return {allocCount_.load(std::memory_order_relaxed), toPeer_.load(std::memory_order_relaxed),
            toClient_.load(std::memory_order_relaxed), dropped_.load(std::memory_order_relaxed)};
  }

 private:
  // ---- readiness loops ----

  void armClient() {
    sock_.async_wait(udp::socket::wait_read, [this](const boost::system::error_code& ec) {
      if (ec) return;
      onClientReadable();
      armClient();
    });
  }

  void armRelay(const std::shared_ptr<Allocation>& a) {
    a->sock.async_wait(udp::socket::wait_read, [this, a](const boost::system::error_code& ec) {
      if (ec || a->dead) return;
      onPeerReadable(*a);
      if (!a->dead) armRelay(a);
    });
  }

  void armSweep() {
    sweepTimer_.expires_after(kSweepInterval);
    sweepTimer_.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      maybeSweep(clock_.Now());
      armSweep();
    });
  }

  void onClientReadable() {
    TimePoint now = clock_.Now();
    maybeSweep(now);
    for (int i = 0; i < kBatch; ++i) {
      udp::endpoint from;
      boost::system::error_code ec;
      std::size_t n = sock_.receive_from(asio::buffer(in_.get(), kMaxDatagram), from, 0, ec);
      if (ec == asio::error::would_block) break;
      if (ec) continue;  // an error queued on the socket; the next read may succeed
      onClientDatagram({in_.get(), n}, toAddr(from), now);
    }
  }

  void onPeerReadable(Allocation& a) {
    TimePoint now = clock_.Now();
    maybeSweep(now);
    if (a.dead) return;
    std::uint8_t* payload = in_.get() + kDataIndicationHeader;
    for (int i = 0; i < kBatch; ++i) {
      udp::endpoint from;
      boost::system::error_code ec;
      std::size_t n = a.sock.receive_from(asio::buffer(payload, kMaxDatagram), from, 0, ec);
      if (ec == asio::error::would_block) break;
      if (ec) continue;
      Addr peer = toAddr(from);
      if (!a.permitted(peer.ip, now)) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      std::span<const std::uint8_t> out;
      if (const Channel* c = a.channelByPeer(peer, now)) {
        std::uint8_t* head = payload - stun::kChannelHeaderSize;
        stun::Put16(head, c->number);
        stun::Put16(head + 2, static_cast<std::uint16_t>(n));
        out = {head, n + stun::kChannelHeaderSize};
      } else {
        bumpTx();
        out = {in_.get(), stun::WriteDataIndicationHead(in_.get(), nextTx_, peer, n)};
      }
      sock_.send_to(asio::buffer(out.data(), out.size()), toEndpoint(a.client), 0, ec);
      if (ec) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
      } else {
        toClient_.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }

  // ---- client datagrams ----

  void onClientDatagram(std::span<const std::uint8_t> d, Addr from, TimePoint now) {
    if (stun::LooksLikeChannelData(d)) {
      onChannelData(d, from, now);
      return;
    }
    auto m = stun::Message::Parse(d);
    if (!m) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (m->cls() == stun::Class::kRequest) {
      onRequest(*m, from, now);
    } else if (m->cls() == stun::Class::kIndication && m->method() == stun::Method::kSend) {
      onSend(*m, from, now);
    }
  }

  void onChannelData(std::span<const std::uint8_t> d, Addr from, TimePoint now) {
    std::uint16_t number = stun::Get16(d.data());
    std::size_t len = stun::Get16(d.data() + 2);
    Allocation* a = find(from);
    const Channel* c = a ? a->channelByNumber(number, now) : nullptr;
    if (!c || stun::kChannelHeaderSize + len > d.size() || !a->permitted(c->peer.ip, now)) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    sendToPeer(*a, c->peer, d.subspan(stun::kChannelHeaderSize, len));
  }

  void onSend(const stun::Message& m, Addr from, TimePoint now) {
    Allocation* a = find(from);
    Addr peer;
    auto data = m.Get(stun::attr::kData);
    if (!a || !data || m.XorAddress(stun::attr::kXorPeerAddress, peer) != stun::Family::kIPv4 ||
        !a->permitted(peer.ip, now) || !filter_.Allowed(peer)) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    sendToPeer(*a, peer, *data);
  }

  void sendToPeer(Allocation& a, Addr peer, std::span<const std::uint8_t> payload) {
    boost::system::error_code ec;
    a.sock.send_to(asio::buffer(payload.data(), payload.size()), toEndpoint(peer), 0, ec);
    if (ec) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
    } else {
      toPeer_.fetch_add(1, std::memory_order_relaxed);
    }
  }

  // ---- requests ----

  void onRequest(const stun::Message& m, Addr from, TimePoint now) {
    std::array<std::uint16_t, 8> unknown{};
    if (std::size_t n = m.UnknownRequired(unknown)) {
      respond(m, from, stun::Class::kError, nullptr, [&](stun::Writer& w) {
        w.AddError(420, reasonOf(420));
        w.AddUnknownAttributes(std::span(unknown.data(), n));
      });
      return;
    }
    switch (m.method()) {
      case stun::Method::kBinding:
        respond(m, from, stun::Class::kSuccess, nullptr,
                [&](stun::Writer& w) { w.AddXorAddress(stun::attr::kXorMappedAddress, from); });
        return;
      case stun::Method::kAllocate:
      case stun::Method::kRefresh:
      case stun::Method::kCreatePermission:
      case stun::Method::kChannelBind:
        break;
      default:
        fail(m, from, 400, nullptr);
        return;
    }

    // The long-term credential mechanism, in the order of RFC 5389 section 10.2.2.
    if (!m.hasIntegrity()) {
      challenge(m, from, 401, now);
      return;
    }
    auto user = m.Text(stun::attr::kUsername);
    auto realm = m.Text(stun::attr::kRealm);
    auto nonce = m.Text(stun::attr::kNonce);
    if (!user || !realm || !nonce || user->size() > kMaxUsername ||
        realm->size() > kMaxRealmOrNonce || nonce->size() > kMaxRealmOrNonce) {
      fail(m, from, 400, nullptr);
      return;
    }
    if (!auth_.NonceFresh(*nonce, now)) {
      challenge(m, from, 438, now);
      return;
    }
    Md5Digest key{};
    switch (auth_.KeyFor(*user, clock_.WallNow(), key)) {
      case Authenticator::Verdict::kOK:
        break;
      case Authenticator::Verdict::kNotANumber:
        refuse(now, from, [&] { return "имя пользователя не число: " + base::Quote(*user); });
        challenge(m, from, 401, now);
        return;
      case Authenticator::Verdict::kExpired:
        refuse(now, from, [&] { return "срок имени пользователя истёк: " + base::Quote(*user); });
        challenge(m, from, 401, now);
        return;
      case Authenticator::Verdict::kDigestFailed:
        fail(m, from, 500, nullptr);
        return;
    }
    if (!m.CheckIntegrity(key)) {
      refuse(now, from, [&] { return "неверный пароль для " + base::Quote(*user); });
      challenge(m, from, 401, now);
      return;
    }

    if (m.method() == stun::Method::kAllocate) {
      onAllocate(m, from, *user, key, now);
      return;
    }
    Allocation* a = find(from);
    if (!a) {
      fail(m, from, 437, &key);
      return;
    }
    if (a->user != *user) {
      refuse(now, from, [&] { return "чужое имя пользователя: " + base::Quote(*user); });
      fail(m, from, 441, &key);
      return;
    }
    switch (m.method()) {
      case stun::Method::kRefresh:
        onRefresh(m, from, *a, key, now);
        return;
      case stun::Method::kCreatePermission:
        onCreatePermission(m, from, *a, key, now);
        return;
      default:
        onChannelBind(m, from, *a, key, now);
        return;
    }
  }

  void onAllocate(const stun::Message& m, Addr from, std::string_view user, const Md5Digest& key,
                  TimePoint now) {
    if (Allocation* a = find(from)) {
      // A retransmitted Allocate gets the answer it should have had; any other one is a
      // mismatch.
      if (a->txid == m.txid() && a->user == user) {
        allocated(m, *a, key, now);
      } else {
        fail(m, from, 437, &key);
      }
      return;
    }
    auto transport = m.Get(stun::attr::kRequestedTransport);
    if (!transport || transport->size() != 4) return fail(m, from, 400, &key);
    if ((*transport)[0] != kUDP) return fail(m, from, 442, &key);
    if (auto family = m.Get(stun::attr::kRequestedAddressFamily)) {
      if (family->size() != 4) return fail(m, from, 400, &key);
      if ((*family)[0] == 0x02) return fail(m, from, 440, &key);
      if ((*family)[0] != 0x01) return fail(m, from, 400, &key);
    }
    auto even = m.Get(stun::attr::kEvenPort);
    auto token = m.Get(stun::attr::kReservationToken);
    if ((even && even->empty()) || (token && (token->size() != 8 || even))) {
      return fail(m, from, 400, &key);
    }
    const bool reserveNext = even && ((*even)[0] & 0x80) != 0;

    auto userIt = perUser_.find(std::string(user));
    if (userIt != perUser_.end() && userIt->second >= maxPerUser_) {
      refuse(now, from, [&] { return "предел выделений для " + base::Quote(user); });
      return fail(m, from, 486, &key);
    }
    if (allocs_.size() + reservations_.size() >= static_cast<std::size_t>(maxAllocations_)) {
      refuse(now, from, [] { return std::string("предел выделений сервера"); });
      return fail(m, from, 508, &key);
    }
    auto a = std::make_shared<Allocation>(io_);
    std::unique_ptr<Reservation> next;
    if (token) {
      // The port kept for this token by an earlier Allocate; unknown or expired tokens
      // have none.
      auto it = reservations_.find(stun::Get64(token->data()));
      if (it == reservations_.end() || it->second->expires <= now) {
        return fail(m, from, 508, &key);
      }
      a->sock = std::move(it->second->sock);
      a->port = it->second->port;
      reservations_.erase(it);
    } else {
      if (reserveNext) next = std::make_unique<Reservation>(io_);
      if (!openRelay(*a, even.has_value(), next.get())) {
        refuse(now, from, [] { return std::string("нет свободного порта для выделения"); });
        return fail(m, from, 508, &key);
      }
    }
    if (m.Has(stun::attr::kDontFragment)) {
      int v = IP_PMTUDISC_DO;
      setsockopt(a->sock.native_handle(), IPPROTO_IP, IP_MTU_DISCOVER, &v, sizeof v);
    }
    a->client = from;
    a->txid = m.txid();
    a->user = std::string(user);
    a->expires = now + lifetimeOf(m, /*allowZero=*/false);
    ++perUser_[a->user];
    allocs_.emplace(keyOf(from), a);
    allocCount_.store(allocs_.size(), std::memory_order_relaxed);
    armRelay(a);
    if (next) {
      std::uint8_t t[8];
      RAND_bytes(t, sizeof t);
      next->expires = now + kReservationLifetime;
      a->token = stun::Get64(t);
      reservations_[a->token] = std::move(next);
    }
    allocated(m, *a, key, now);
  }

  void allocated(const stun::Message& m, const Allocation& a, const Md5Digest& key, TimePoint now) {
    respond(m, a.client, stun::Class::kSuccess, &key, [&](stun::Writer& w) {
      w.AddXorAddress(stun::attr::kXorRelayedAddress, {publicIP_, a.port});
      w.AddU32(stun::attr::kLifetime, secondsLeft(a.expires, now));
      if (a.token != 0) {
        std::uint8_t t[8];
        stun::Put64(t, a.token);
        w.Add(stun::attr::kReservationToken, t);
      }
      w.AddXorAddress(stun::attr::kXorMappedAddress, a.client);
    });
  }

  void onRefresh(const stun::Message& m, Addr from, Allocation& a, const Md5Digest& key,
                 TimePoint now) {
    if (auto family = m.Get(stun::attr::kRequestedAddressFamily)) {
      if (family->size() != 4) return fail(m, from, 400, &key);
      if ((*family)[0] != 0x01) return fail(m, from, 443, &key);
    }
    auto lifetime = lifetimeOf(m, /*allowZero=*/true);
    if (lifetime == base::Duration::zero()) {
      release(a);  // `a` is gone from here on
    } else {
      a.expires = now + lifetime;
    }
    respond(m, from, stun::Class::kSuccess, &key, [&](stun::Writer& w) {
      w.AddU32(stun::attr::kLifetime,
               static_cast<std::uint32_t>(
                   std::chrono::duration_cast<std::chrono::seconds>(lifetime).count()));
    });
  }

  void onCreatePermission(const stun::Message& m, Addr from, Allocation& a, const Md5Digest& key,
                          TimePoint now) {
    std::array<std::uint32_t, kMaxPermissions> ips{};
    std::size_t n = 0;
    bool bad = false, v6 = false, tooMany = false;
    std::uint32_t forbidden = 0;
    bool anyForbidden = false;
    m.ForEach(stun::attr::kXorPeerAddress, [&](std::span<const std::uint8_t> v) {
      Addr p;
      switch (stun::Message::DecodeXorAddress(v, p)) {
        case stun::Family::kIPv4:
          if (!filter_.PermissionAllowed(p.ip)) {
            anyForbidden = true;
            forbidden = p.ip;
          } else if (n < ips.size()) {
            ips[n++] = p.ip;
          } else {
            tooMany = true;
          }
          break;
        case stun::Family::kIPv6:
          v6 = true;
          break;
        default:
          bad = true;
      }
    });
    if (bad || (n == 0 && !v6 && !anyForbidden)) return fail(m, from, 400, &key);
    if (v6) return fail(m, from, 443, &key);
    if (anyForbidden) {
      refuse(now, from, [&] { return "запрещённый адрес пира " + ipText(forbidden); });
      return fail(m, from, 403, &key);
    }
    a.prune(now);
    std::size_t fresh = 0;
    for (std::size_t i = 0; i < n; ++i) {
      bool known = std::any_of(a.perms.begin(), a.perms.end(),
                               [&](const Permission& p) { return p.ip == ips[i]; });
      bool repeated = std::find(ips.begin(), ips.begin() + i, ips[i]) != ips.begin() + i;
      if (!known && !repeated) ++fresh;
    }
    if (tooMany || a.perms.size() + fresh > kMaxPermissions) return fail(m, from, 508, &key);
    for (std::size_t i = 0; i < n; ++i)
      permit(a, ips[i], now);
    respond(m, from, stun::Class::kSuccess, &key, [](stun::Writer&) {});
  }

  void onChannelBind(const stun::Message& m, Addr from, Allocation& a, const Md5Digest& key,
                     TimePoint now) {
    auto number = m.Get(stun::attr::kChannelNumber);
    Addr peer;
    auto family = m.XorAddress(stun::attr::kXorPeerAddress, peer);
    if (!number || number->size() != 4 || family == stun::Family::kMissing ||
        family == stun::Family::kBad) {
      return fail(m, from, 400, &key);
    }
    std::uint16_t ch = stun::Get16(number->data());
    if (ch < kMinChannel || ch > kMaxChannel) return fail(m, from, 400, &key);
    if (family == stun::Family::kIPv6) return fail(m, from, 443, &key);
    if (!filter_.Allowed(peer)) {
      refuse(now, from, [&] { return "запрещённый адрес пира " + text(peer); });
      return fail(m, from, 403, &key);
    }
    a.prune(now);
    Channel* bound = nullptr;
    for (auto& c : a.channels) {
      // A channel stays with its peer, and a peer with its channel, until it expires.
      if ((c.number == ch) != (c.peer == peer)) return fail(m, from, 400, &key);
      if (c.number == ch) bound = &c;
    }
    bool newPerm = !std::any_of(a.perms.begin(), a.perms.end(),
                                [&](const Permission& p) { return p.ip == peer.ip; });
    if ((!bound && a.channels.size() >= kMaxChannels) ||
        (newPerm && a.perms.size() >= kMaxPermissions)) {
      return fail(m, from, 508, &key);
    }
    if (bound) {
      bound->expires = now + kChannelLifetime;
    } else {
      a.channels.push_back({ch, peer, now + kChannelLifetime});
    }
    permit(a, peer.ip, now);
    respond(m, from, stun::Class::kSuccess, &key, [](stun::Writer&) {});
  }

  // ---- helpers ----

  template <class F>
  void respond(const stun::Message& req, Addr to, stun::Class cls, const Md5Digest* key,
               F&& addAttributes) {
    stun::Writer w(out_, req.method(), cls, req.txid());
    addAttributes(w);
    if (key) w.AddIntegrity(*key);
    if (req.hasFingerprint()) w.AddFingerprint();
    auto msg = w.Finish();
    if (msg.empty()) return;
    boost::system::error_code ec;
    sock_.send_to(asio::buffer(msg.data(), msg.size()), toEndpoint(to), 0, ec);
  }

  void fail(const stun::Message& req, Addr to, int code, const Md5Digest* key) {
    respond(req, to, stun::Class::kError, key,
            [&](stun::Writer& w) { w.AddError(code, reasonOf(code)); });
  }

  // An error that tells the client how to authenticate: the realm and a fresh nonce.
  void challenge(const stun::Message& req, Addr to, int code, TimePoint now) {
    auto nonce = auth_.Nonce(now);
    respond(req, to, stun::Class::kError, nullptr, [&](stun::Writer& w) {
      w.AddError(code, reasonOf(code));
      w.AddText(stun::attr::kRealm, auth_.realm());
      w.AddText(stun::attr::kNonce, std::string_view(nonce.data(), nonce.size()));
    });
  }

  // Writes a refusal to the log. A client repeating itself gets one line a second, and all
  // clients together at most kRefusalLogPerSecond, so that a flood of bad requests cannot
  // fill the disk; the rest are counted.
  template <class F>
  void refuse(TimePoint now, Addr from, F&& what) {
    if (now >= logWindowEnd_) {
      if (suppressed_ > 0) base::Logf("[turn] ещё отказов без записи: %d", suppressed_);
      logWindowEnd_ = now + std::chrono::seconds(1);
      logged_ = 0;
      suppressed_ = 0;
      lastRefusal_.clear();
    }
    if (logged_ >= kRefusalLogPerSecond) {
      ++suppressed_;
      return;
    }
    std::string line = "[turn] отказ " + text(from) + ": " + what();
    if (line == lastRefusal_) {
      ++suppressed_;
      return;
    }
    ++logged_;
    base::Log(line);
    lastRefusal_ = std::move(line);
  }

  Allocation* find(Addr client) {
    auto it = allocs_.find(keyOf(client));
    return it == allocs_.end() ? nullptr : it->second.get();
  }

  void permit(Allocation& a, std::uint32_t ip, TimePoint now) {
    for (auto& p : a.perms) {
      if (p.ip == ip) {
        p.expires = now + kPermissionLifetime;
        return;
      }
    }
    a.perms.push_back({ip, now + kPermissionLifetime});
  }

  static base::Duration lifetimeOf(const stun::Message& m, bool allowZero) {
    auto v = m.U32(stun::attr::kLifetime);
    if (!v) return kDefaultAllocationLifetime;
    if (*v == 0 && allowZero) return base::Duration::zero();
    auto want = std::chrono::seconds(*v);
    return std::clamp<base::Duration>(want, kDefaultAllocationLifetime, kMaxAllocationLifetime);
  }

  static std::uint32_t secondsLeft(TimePoint expires, TimePoint now) {
    auto left = std::chrono::ceil<std::chrono::seconds>(expires - now).count();
    return left > 0 ? static_cast<std::uint32_t>(left) : 0;
  }

  // Binds `sock` to `port`, opening it first when needed. A failed bind leaves it open for
  // the next try.
  bool bindRelay(udp::socket& sock, std::uint16_t port) {
    boost::system::error_code ec;
    if (!sock.is_open()) sock.open(udp::v4(), ec);
    if (!ec) sock.bind(udp::endpoint(udp::v4(), port), ec);
    if (ec) return false;
    sock.non_blocking(true, ec);
    portUsed_[port - minPort_] = true;
    return true;
  }

  // Gives the allocation a free relay port (an even one when asked), and `next`, when set,
  // the port above it.
  bool openRelay(Allocation& a, bool even, Reservation* next) {
    boost::system::error_code ignored;
    const auto range = static_cast<std::uint32_t>(portUsed_.size());
    int failures = 0;
    for (std::uint32_t i = 0; i < range && failures < kMaxBindFailures; ++i) {
      std::uint32_t slot = (cursor_ + i) % range;
      auto port = static_cast<std::uint16_t>(minPort_ + slot);
      if (portUsed_[slot] || (even && port % 2 != 0)) continue;
      if (next && (port == maxPort_ || portUsed_[slot + 1])) continue;
      // Ports another program holds fail to bind; after enough of those, give up rather
      // than probe the whole range on every request.
      if (!bindRelay(a.sock, port)) {
        ++failures;
        continue;
      }
      if (next) {
        if (!bindRelay(next->sock, static_cast<std::uint16_t>(port + 1))) {
          ++failures;
          a.sock.close(ignored);
          portUsed_[slot] = false;
          continue;
        }
        next->port = static_cast<std::uint16_t>(port + 1);
      }
      cursor_ = (slot + (next ? 2 : 1)) % range;
      a.port = port;
      return true;
    }
    a.sock.close(ignored);
    if (next) next->sock.close(ignored);
    return false;
  }

  // Deletes the allocation and frees its port; `a` must not be used afterwards.
  void release(Allocation& a) {
    boost::system::error_code ignored;
    a.dead = true;
    a.sock.close(ignored);
    portUsed_[a.port - minPort_] = false;
    if (auto it = perUser_.find(a.user); it != perUser_.end() && --it->second <= 0) {
      perUser_.erase(it);
    }
    allocs_.erase(keyOf(a.client));
    allocCount_.store(allocs_.size(), std::memory_order_relaxed);
  }

  void maybeSweep(TimePoint now) {
    if (now < nextSweep_) return;
    nextSweep_ = now + kSweepInterval;
    expired_.clear();
    for (auto& [key, a] : allocs_) {
      if (a->expires <= now) {
        expired_.push_back(a);
      } else {
        a->prune(now);
      }
    }
    for (auto& a : expired_)
      release(*a);
    expired_.clear();
    std::erase_if(reservations_, [&](auto& kv) {
      if (kv.second->expires > now) return false;
      boost::system::error_code ignored;
      kv.second->sock.close(ignored);
      portUsed_[kv.second->port - minPort_] = false;
      return true;
    });
  }

  void bumpTx() {
    for (auto& b : nextTx_) {
      if (++b != 0) break;
    }
  }

  asio::io_context io_;
  base::Clock& clock_;
  Authenticator auth_;
  PeerFilter filter_;
  const std::uint32_t publicIP_;
  const std::uint16_t minPort_, maxPort_;
  const int maxAllocations_, maxPerUser_;

  udp::socket sock_;
  asio::steady_timer sweepTimer_;
  std::unordered_map<std::uint64_t, std::shared_ptr<Allocation>> allocs_;
  std::unordered_map<std::string, int> perUser_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Reservation>> reservations_;
  std::vector<std::shared_ptr<Allocation>> expired_;
  std::vector<bool> portUsed_;
  std::uint32_t cursor_ = 0;
  TimePoint nextSweep_;
  stun::TxID nextTx_{};

  // Shared by every socket: room for a Data indication's head in front of a peer's payload.
  std::unique_ptr<std::uint8_t[]> in_;
  std::array<std::uint8_t, kMaxResponse> out_{};

  TimePoint logWindowEnd_{};
  int logged_ = 0;
  int suppressed_ = 0;
  std::string lastRefusal_;

  udp::endpoint listen_, local_;
  std::atomic<bool> closed_{false};
  std::atomic<std::uint64_t> allocCount_{0}, toPeer_{0}, toClient_{0}, dropped_{0};
  std::jthread thread_;
};

// ---- Server ----

Server::Server(std::unique_ptr<Relay> relay) : relay_(std::move(relay)) {}
Server::~Server() {
  (void)Close();
}

base::Status Server::Close() {
  return relay_->Close();
}

std::string Server::LocalAddr() const {
  auto e = relay_->local();
  return e.address().to_string() + ":" + std::to_string(e.port());
}

std::uint16_t Server::LocalPort() const {
  return relay_->local().port();
}

Stats Server::stats() const {
  return relay_->stats();
}

namespace {

// "host:port" with an empty host meaning every interface, resolved to one IPv4 endpoint.
base::Result<udp::endpoint> listenEndpoint(std::string_view addr, asio::io_context& io) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return base::Err("в адресе нет порта");
  std::string host(addr.substr(0, colon));
  std::string_view portText = addr.substr(colon + 1);
  unsigned port = 0;
  auto r = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || r.ec != std::errc{} || r.ptr != portText.data() + portText.size() ||
      port > 65535) {
    return base::Err("некорректный порт " + base::Quote(portText));
  }
  if (host.empty()) return udp::endpoint(udp::v4(), static_cast<std::uint16_t>(port));
  boost::system::error_code ec;
  auto ip = asio::ip::make_address_v4(host, ec);
  if (!ec) return udp::endpoint(ip, static_cast<std::uint16_t>(port));
  udp::resolver resolver(io);
  auto results = resolver.resolve(udp::v4(), host, "", ec);
  if (ec) return base::Err(ec.message(), ec);
  if (results.empty()) return base::Err("нет IPv4-адреса у " + base::Quote(host));
  return udp::endpoint(results.begin()->endpoint().address(), static_cast<std::uint16_t>(port));
}

}  // namespace

base::Result<std::unique_ptr<Server>> Start(std::string_view listenAddr, std::string_view publicIP,
                                            std::string_view realm, std::string_view secret,
                                            std::uint16_t minPort, std::uint16_t maxPort,
                                            const Limits& limits) {
  // Relayed addresses are IPv4, so the announced address must be one too.
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(std::string(publicIP), ec);
  if (!ec && ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  }
  if (ec || !ip.is_v4()) {
    return base::Err(
        base::Sprintf("relay: некорректный public ip %s", base::Quote(publicIP).c_str()));
  }

  try {
    asio::io_context resolverIO;
    auto endpoint = listenEndpoint(listenAddr, resolverIO);
    if (!endpoint.ok()) {
      return std::move(endpoint).error().Wrap(base::Sprintf(
          "relay: слушать %.*s: ", static_cast<int>(listenAddr.size()), listenAddr.data()));
    }

    Authenticator::NonceKey nonceKey{};
    bool keyed = RAND_bytes(nonceKey.data(), static_cast<int>(nonceKey.size())) == 1;
    bool rangeOK = minPort != 0 && minPort <= maxPort;

    std::vector<std::uint32_t> own = PeerFilter::InterfaceAddresses();
    if (!endpoint->address().is_unspecified()) own.push_back(endpoint->address().to_v4().to_uint());

    auto relay = std::make_unique<Relay>(*endpoint, ip.to_v4().to_uint(), std::string(realm),
                                         std::string(secret), rangeOK ? minPort : 1,
                                         rangeOK ? maxPort : 1, limits, nonceKey, std::move(own));
    if (auto cause = relay->Open()) {
      return base::Err(base::Sprintf("relay: слушать %.*s: %s", static_cast<int>(listenAddr.size()),
                                     listenAddr.data(), cause.message().c_str()),
                       cause);
    }
    // The socket is open: the failures below close it again with the relay.
    if (!rangeOK) {
      return base::Err(
          base::Sprintf("relay: некорректный диапазон портов %u-%u", minPort, maxPort));
    }
    if (!keyed) return base::Err("relay: нет случайных байтов для nonce");
    relay->Run();
    return std::unique_ptr<Server>(new Server(std::move(relay)));
  } catch (const std::exception& e) {
    return base::Err(std::string("relay: ") + e.what());
  }
}

}  // namespace tovi::relay
