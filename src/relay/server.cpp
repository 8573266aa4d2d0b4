// The relay's engine: a few shards, each one io_context on one thread that owns its client
// socket and its clients' allocations, over a small shared pool (ports, caps, reservations).
// Datagrams are read into the shard's buffer when a socket becomes readable, and relayed with
// non-blocking sends straight from it: the packet path neither allocates nor copies a payload
// and takes no lock.
#include <openssl/rand.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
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

// An address that is not IPv4 becomes 0 with its port kept. The relay opens its sockets for IPv4,
// so this keeps the conversion from throwing rather than serving such peers.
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

// A code without a case of its own, such as the 500 sent when a digest fails, gets the generic
// text.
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

// The IP protocol number of UDP, compared with the first byte of the requested transport.
constexpr std::uint8_t kUDP = 17;
constexpr int kMaxBindFailures = 64;

// Covers one peer address on every port. Lookups compare `expires` themselves, so an entry that
// has run out gives no access even before prune removes it.
struct Permission {
  std::uint32_t ip;
  TimePoint expires;
};

// Stands for one peer address and port. Within an allocation a number has one peer and a peer has
// one number; onChannelBind keeps it so.
struct Channel {
  std::uint16_t number;
  Addr peer;
  TimePoint expires;
};

// One client's relayed transport address with its permissions and channels.
struct Allocation {
  explicit Allocation(asio::io_context& io) : sock(io) {}

  // Also the source of the key in allocs_: release computes the key from it again, so it must not
  // change while the allocation is in the map.
  Addr client;
  stun::TxID txid{};  // of the Allocate that created it, to answer its retransmissions
  std::string user;
  udp::socket sock;
  std::uint16_t port = 0;
  TimePoint expires;
  // Set when the allocation is given up. A wait handler shares ownership and can outlive the map
  // entry; this flag tells it to stop reading and not to wait again.
  bool dead = false;
  std::uint64_t token = 0;  // of the port kept for a later allocation, when asked for
  std::vector<Permission> perms;
  std::vector<Channel> channels;

  // The first entry with this address decides, which is enough because permit keeps one entry for
  // each address.
  bool permitted(std::uint32_t ip, TimePoint now) const {
    for (const auto& p : perms) {
      if (p.ip == ip) return p.expires > now;
    }
    return false;
  }
  // The pointer leads into `channels` and is good until that vector next changes.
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
  // An entry that expires exactly at `now` is removed, in step with the lookups, which demand a
  // later expiry.
  void prune(TimePoint now) {
    std::erase_if(perms, [&](const Permission& p) { return p.expires <= now; });
    std::erase_if(channels, [&](const Channel& c) { return c.expires <= now; });
  }
};

// What every thread of one relay shares and never changes.
struct Config {
  // Held by reference, so the clock must outlive the relay.
  base::Clock& clock;
  Authenticator auth;
  PeerFilter filter;
  std::uint32_t publicIP;
};

// The state the relay's threads must agree on: the relay ports, the allocation counts behind
// the caps, and the ports kept for reservation tokens. Only allocation requests and
// releases take its lock; the packet path reads nothing here but the counters.
class Pool {
 public:
  // Both ends belong to the range: 50000 to 50100 gives 101 slots, and slot 0 is minPort. The
  // range must not be reversed, or the subtraction would go wrong; Start sees to that.
  Pool(std::uint16_t minPort, std::uint16_t maxPort, int maxAllocations, int maxPerUser)
      : minPort_(minPort),
        maxPort_(maxPort),
        maxAllocations_(maxAllocations),
        maxPerUser_(maxPerUser),
        portUsed_(static_cast<std::size_t>(maxPort - minPort) + 1, false) {
    // The search for ports begins at a random slot; the remainder keeps it inside the range.
    std::uint8_t seed[2] = {};
    RAND_bytes(seed, sizeof seed);
    cursor_ = (std::uint32_t{seed[0]} << 8 | seed[1]) % portUsed_.size();
  }

  // Just the reserved ports are raw descriptors owned by the pool. The sockets of allocations
  // belong to the shards.
  ~Pool() {
    for (auto& [token, r] : reservations_)
      ::close(r.fd);
  }

  enum class Admission { kOK, kUserFull, kServerFull };
  // Counts one more allocation of `user`, unless a cap forbids it; Leave undoes it.
  Admission Admit(std::string_view user) {
    std::lock_guard lk(mu_);
    auto it = perUser_.find(std::string(user));
    // The user's cap is tested first, so a user who has reached it gets kUserFull even when the
    // server is full too. Nothing is counted until both tests have passed.
    if (it != perUser_.end() && it->second >= maxPerUser_) return Admission::kUserFull;
    if (total_ >= maxAllocations_) return Admission::kServerFull;
    ++total_;
    if (it == perUser_.end()) {
      perUser_.emplace(std::string(user), 1);
    } else {
      ++it->second;
    }
    // Reserved ports are part of total_ but are not allocations: a total of 7 with 2 reservations
    // publishes 5. Making or dropping a reservation changes both numbers alike, so those paths
    // need not store the counter again.
    allocations.store(static_cast<std::uint64_t>(total_ - static_cast<int>(reservations_.size())),
                      std::memory_order_relaxed);
    return Admission::kOK;
  }

  void Leave(const std::string& user) {
    std::lock_guard lk(mu_);
    leaveLocked(user);
  }

  // Binds `sock` to a free relay port, an even one when asked, and with `reserveNext` keeps
  // the port above it for the token returned in `token`.
  bool OpenRelay(udp::socket& sock, bool even, bool reserveNext, std::uint16_t& port,
                 std::uint64_t& token, TimePoint now) {
    std::lock_guard lk(mu_);
    // The caller was already counted by Admit, and the reserved port takes one more place under
    // the server's cap. With a cap of 10 and a total of 10 after Admit, the pair is refused.
    if (reserveNext && total_ >= maxAllocations_) return false;
    boost::system::error_code ec;
    const auto range = static_cast<std::uint32_t>(portUsed_.size());
    int failures = 0;
    // Goes round the range at most once from the cursor: with 101 slots and the cursor at 100,
    // slot 100 is tried first, then 0, then 1.
    for (std::uint32_t i = 0; i < range && failures < kMaxBindFailures; ++i) {
      std::uint32_t slot = (cursor_ + i) % range;
      auto p = static_cast<std::uint16_t>(minPort_ + slot);
      if (portUsed_[slot] || (even && p % 2 != 0)) continue;
      // The test for maxPort_ must stay first: it keeps slot + 1 from running past the end of
      // portUsed_.
      if (reserveNext && (p == maxPort_ || portUsed_[slot + 1])) continue;
      // Ports another program holds fail to bind; after enough of those, give up rather
      // than probe the whole range on every request.
      if (!sock.is_open()) sock.open(udp::v4(), ec);
      if (!ec) sock.bind(udp::endpoint(udp::v4(), p), ec);
      if (ec) {
        ++failures;
        ec.clear();
        continue;
      }
      // Stays -1 when no second port was asked for.
      int next = -1;
      if (reserveNext) {
        next = bindRaw(static_cast<std::uint16_t>(p + 1));
        if (next < 0) {
          ++failures;
          // The socket is already bound to the lower port and cannot be bound a second time, so it
          // is closed and the next round opens a new one.
          sock.close(ec);
          ec.clear();
          continue;
        }
      }
      portUsed_[slot] = true;
      // The next search begins behind the ports just taken: at slot 5 after slot 4 alone, at slot
      // 6 after the pair 4 and 5.
      cursor_ = (slot + (reserveNext ? 2 : 1)) % range;
      port = p;
      token = 0;
      if (reserveNext) {
        portUsed_[slot + 1] = true;
        std::uint8_t t[8];
        RAND_bytes(t, sizeof t);
        token = stun::Get64(t) | 1;  // never zero
        reservations_[token] = {next, static_cast<std::uint16_t>(p + 1),
                                now + kReservationLifetime};
        // Takes a place under the server's cap until TakeReservation or SweepReservations gives it
        // back.
        ++total_;
      }
      return true;
    }
    sock.close(ec);
    return false;
  }

  struct Reserved {
    int fd;
    std::uint16_t port;
    TimePoint expires;
  };
  // The bound socket kept for `token`; the caller owns it from then on.
  std::optional<Reserved> TakeReservation(std::uint64_t token, TimePoint now) {
    std::lock_guard lk(mu_);
    auto it = reservations_.find(token);
    // An expired entry is left where it is; SweepReservations closes its descriptor and frees its
    // port.
    if (it == reservations_.end() || it->second.expires <= now) return std::nullopt;
    Reserved r = it->second;
    reservations_.erase(it);
    // The caller has already been counted by Admit, so the reservation's own place is given up.
    // The port stays marked as used, because it passes to the new allocation.
    --total_;
    return r;
  }

  // For a reservation that was taken but could not become a socket. Closing comes first, so that
  // no other thread is offered a port that is still bound.
  void FreeFd(int fd, std::uint16_t port) {
    ::close(fd);
    FreePort(port);
  }

  // Gives back the port and the counts of a released allocation.
  void Release(std::uint16_t port, const std::string& user) {
    // Callers close the allocation's socket before they get here, for the same reason. The port
    // and the counts change under one lock, so other threads see both or neither.
    std::lock_guard lk(mu_);
    portUsed_[port - minPort_] = false;
    leaveLocked(user);
  }

  void FreePort(std::uint16_t port) {
    std::lock_guard lk(mu_);
    portUsed_[port - minPort_] = false;
  }

  // Each shard calls this from its own sweep. Whichever comes first does the work under the lock,
  // and the others find the expired entries gone.
  void SweepReservations(TimePoint now) {
    std::lock_guard lk(mu_);
    std::erase_if(reservations_, [&](auto& kv) {
      if (kv.second.expires > now) return false;
      ::close(kv.second.fd);
      portUsed_[kv.second.port - minPort_] = false;
      --total_;
      return true;
    });
  }

  // Read by Stats without the lock.
  std::atomic<std::uint64_t> allocations{0}, toPeer{0}, toClient{0}, dropped{0};

 private:
  // Needs mu_ held. The entry is erased when its count reaches zero, so the map does not fill with
  // the names of users who have left.
  void leaveLocked(const std::string& user) {
    if (auto it = perUser_.find(user); it != perUser_.end() && --it->second <= 0) {
      perUser_.erase(it);
    }
    --total_;
    allocations.store(static_cast<std::uint64_t>(total_ - static_cast<int>(reservations_.size())),
                      std::memory_order_relaxed);
  }

  // Returns a bound descriptor or -1, on every interface like the ports OpenRelay binds. A plain
  // descriptor is tied to no io_context, so whichever shard receives the token can adopt it.
  static int bindRaw(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  const std::uint16_t minPort_, maxPort_;
  const int maxAllocations_, maxPerUser_;
  std::mutex mu_;
  // Indexed by port minus minPort_, and true for the ports of allocations and of reservations
  // alike.
  std::vector<bool> portUsed_;
  std::uint32_t cursor_ = 0;
  int total_ = 0;  // allocations and reservations, for the server's cap
  // Counts admitted allocations; a user without an entry has none.
  std::unordered_map<std::string, int> perUser_;
  std::unordered_map<std::uint64_t, Reserved> reservations_;
};

}  // namespace

// One thread of the relay: its io_context owns one client socket (all shards share the
// listening address through SO_REUSEPORT, and the kernel keeps each client on one of them)
// and the allocations of the clients it serves, so the state below needs no locks.
class Shard {
 public:
  Shard(const Config& cfg, Pool& pool) : cfg_(cfg), pool_(pool), sock_(io_), sweepTimer_(io_) {
    // Eight bytes of the first transaction id are random and the rest start at zero; bumpTx counts
    // up from there.
    std::uint8_t seed[8] = {};
    RAND_bytes(seed, sizeof seed);
    std::memcpy(nextTx_.data(), seed, sizeof seed);
  }

  ~Shard() { Stop(); }

  // Binds the client socket; the cause on failure.
  boost::system::error_code Open(const udp::endpoint& listen, bool shared) {
    boost::system::error_code ec, ignored;
    sock_.open(udp::v4(), ec);
    if (!ec && shared) {
      // The option has to be set before the bind, and on every socket that is to share the
      // address.
      int one = 1;
      if (::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
        ec.assign(errno, boost::system::system_category());
      }
    }
    if (!ec) sock_.bind(listen, ec);
    if (ec) {
      sock_.close(ignored);
      return ec;
    }
    // A refused buffer size is not an error: the socket works with the size the system gives it.
    sock_.set_option(udp::socket::receive_buffer_size(kSocketBuffer), ignored);
    sock_.set_option(udp::socket::send_buffer_size(kSocketBuffer), ignored);
    // onClientReadable reads until would_block, and a send that waited would hold up every client
    // of this shard.
    sock_.non_blocking(true, ignored);
    return {};
  }

  udp::endpoint local() const {
    boost::system::error_code ignored;
    return sock_.local_endpoint(ignored);
  }

  void Run() {
    // Everything is armed before the thread starts, so the setup and the handlers do not touch the
    // shard's state at the same time.
    nextSweep_ = cfg_.clock.Now() + kSweepInterval;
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

  // Stops the thread and releases every socket and allocation of this shard.
  boost::system::error_code Stop() {
    boost::system::error_code ec, ignored;
    // A repeated call, such as the one from the destructor after an explicit Stop, reports
    // success.
    if (stopped_) return ec;
    stopped_ = true;
    // The thread has to be finished before the loop below, because the maps and sockets are not
    // locked. After the join they belong to the calling thread.
    io_.stop();
    if (thread_.joinable()) thread_.join();
    // release is not used here because it erases from allocs_, which this loop is walking.
    for (auto& [key, a] : allocs_) {
      a->dead = true;
      a->sock.close(ignored);
      pool_.Release(a->port, a->user);
    }
    allocs_.clear();
    sweepTimer_.cancel();
    sock_.close(ec);
    // Lets the cancelled handlers run so they release what they hold before the io_context
    // goes away.
    io_.restart();
    io_.poll();
    return ec;
  }

 private:
  // ---- readiness loops ----

  void armClient() {
    // Waits for readability without handing over a buffer; onClientReadable does the reading. One
    // wait gives one call, so it is armed again after each batch, and datagrams left in the socket
    // complete the next wait at once. An error, as after closing the socket, ends the chain.
    sock_.async_wait(udp::socket::wait_read, [this](const boost::system::error_code& ec) {
      if (ec) return;
      onClientReadable();
      armClient();
    });
  }

  void armRelay(const std::shared_ptr<Allocation>& a) {
    // The handler's copy of `a` keeps the allocation alive even if it is released meanwhile.
    // `dead` is tested again after reading because onPeerReadable can sweep and release this very
    // allocation.
    a->sock.async_wait(udp::socket::wait_read, [this, a](const boost::system::error_code& ec) {
      if (ec || a->dead) return;
      onPeerReadable(*a);
      if (!a->dead) armRelay(a);
    });
  }

  void armSweep() {
    // Lets an idle shard expire its allocations too; a busy one also sweeps from its read loops.
    // The timer runs on the steady clock while maybeSweep goes by the configured one, so a tick
    // may find nothing due.
    sweepTimer_.expires_after(kSweepInterval);
    sweepTimer_.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      maybeSweep(cfg_.clock.Now());
      armSweep();
    });
  }

  void onClientReadable() {
    // A batch is bounded so that a busy client socket leaves time for the relay sockets and the
    // timer on the same thread.
    for (int i = 0; i < kBatch; ++i) {
      udp::endpoint from;
      boost::system::error_code ec;
      std::size_t n = sock_.receive_from(asio::buffer(in_.get(), kMaxDatagram), from, 0, ec);
      if (ec == asio::error::would_block) break;
      if (ec) continue;  // an error queued on the socket; the next read may succeed
      // The time of each datagram's arrival: a batch can outlast a lifetime's last second.
      TimePoint now = cfg_.clock.Now();
      // Comes before the datagram is handled, because a sweep may release allocations and no
      // pointer to one is held at this point.
      maybeSweep(now);
      onClientDatagram({in_.get(), n}, toAddr(from), now);
    }
  }

  void onPeerReadable(Allocation& a) {
    // Peer data is received behind room for a head, which is then written in front of it, so the
    // payload stays where it is.
    std::uint8_t* payload = in_.get() + kDataIndicationHeader;
    for (int i = 0; i < kBatch; ++i) {
      udp::endpoint from;
      boost::system::error_code ec;
      std::size_t n = a.sock.receive_from(asio::buffer(payload, kMaxDatagram), from, 0, ec);
      if (ec == asio::error::would_block) break;
      if (ec) continue;
      TimePoint now = cfg_.clock.Now();
      maybeSweep(now);
      if (a.dead) return;  // expired just now
      Addr peer = toAddr(from);
      // The peer's port plays no part here. The filter is not asked either: it passed the address
      // when the permission was installed.
      if (!a.permitted(peer.ip, now)) {
        pool_.dropped.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      std::span<const std::uint8_t> out;
      if (const Channel* c = a.channelByPeer(peer, now)) {
        // The channel head ends exactly where the payload begins. Its length field counts the
        // payload alone: 100 bytes from the peer are announced as 100 and sent as 104.
        std::uint8_t* head = payload - stun::kChannelHeaderSize;
        stun::Put16(head, c->number);
        stun::Put16(head + 2, static_cast<std::uint16_t>(n));
        out = {head, n + stun::kChannelHeaderSize};
      } else {
        // Without a channel the data goes out as a Data indication, and each one gets a
        // transaction id of its own.
        bumpTx();
        out = {in_.get(), stun::WriteDataIndicationHead(in_.get(), nextTx_, peer, n)};
      }
      // The send does not wait. When the socket is full the datagram is counted as dropped, and
      // the loop goes on with the next one.
      sock_.send_to(asio::buffer(out.data(), out.size()), toEndpoint(a.client), 0, ec);
      if (ec) {
        pool_.dropped.fetch_add(1, std::memory_order_relaxed);
      } else {
        pool_.toClient.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }

  // ---- client datagrams ----

  void onClientDatagram(std::span<const std::uint8_t> d, Addr from, TimePoint now) {
    // Sorted out before parsing, because channel data shares the port with STUN but does not have
    // its format.
    if (stun::LooksLikeChannelData(d)) {
      onChannelData(d, from, now);
      return;
    }
    auto m = stun::Message::Parse(d);
    if (!m) {
      pool_.dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // Responses and indications other than Send are ignored, with neither an answer nor a count.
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
    // The length field may be smaller than what follows the head, as with padding, but not larger:
    // a datagram of 24 bytes with a four-byte head can announce at most 20. The filter is not
    // consulted, because onChannelBind checked this address and port before storing the channel.
    if (!c || stun::kChannelHeaderSize + len > d.size() || !a->permitted(c->peer.ip, now)) {
      pool_.dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    sendToPeer(*a, c->peer, d.subspan(stun::kChannelHeaderSize, len));
  }

  void onSend(const stun::Message& m, Addr from, TimePoint now) {
    Allocation* a = find(from);
    Addr peer;
    auto data = m.Get(stun::attr::kData);
    // A Send indication names its peer anew each time, and a permission covers the address alone,
    // so the port has to pass the filter for every datagram. Indications have no answer, so a
    // refusal shows up in the counter and nowhere else.
    if (!a || !data || m.XorAddress(stun::attr::kXorPeerAddress, peer) != stun::Family::kIPv4 ||
        !a->permitted(peer.ip, now) || !cfg_.filter.Allowed(peer)) {
      pool_.dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    sendToPeer(*a, peer, *data);
  }

  void sendToPeer(Allocation& a, Addr peer, std::span<const std::uint8_t> payload) {
    boost::system::error_code ec;
    a.sock.send_to(asio::buffer(payload.data(), payload.size()), toEndpoint(peer), 0, ec);
    if (ec) {
      pool_.dropped.fetch_add(1, std::memory_order_relaxed);
    } else {
      pool_.toPeer.fetch_add(1, std::memory_order_relaxed);
    }
  }

  // ---- requests ----

  void onRequest(const stun::Message& m, Addr from, TimePoint now) {
    // Up to eight unknown types can be reported. This comes before the method and the credentials
    // are looked at, so the 420 goes out without a key.
    std::array<std::uint16_t, 8> unknown{};
    if (std::size_t n = m.UnknownRequired(unknown)) {
      respond(m, from, stun::Class::kError, nullptr, [&](stun::Writer& w) {
        w.AddError(420, reasonOf(420));
        w.AddUnknownAttributes(std::span(unknown.data(), n));
      });
      return;
    }
    switch (m.method()) {
      // Needs no credentials: the client learns the address and port its datagram came from.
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
    // The lengths are bounded before the nonce and user name are examined or quoted in the log.
    if (!user || !realm || !nonce || user->size() > kMaxUsername ||
        realm->size() > kMaxRealmOrNonce || nonce->size() > kMaxRealmOrNonce) {
      fail(m, from, 400, nullptr);
      return;
    }
    // Tested before the password: 438 tells the client to repeat the request with the new nonce,
    // not that its credentials are wrong.
    if (!cfg_.auth.NonceFresh(*nonce, now)) {
      challenge(m, from, 438, now);
      return;
    }
    Md5Digest key{};
    // The expiry in a user name is calendar time, so it is compared with the wall clock, while
    // `now` serves for lifetimes and nonces.
    switch (cfg_.auth.KeyFor(*user, cfg_.clock.WallNow(), key)) {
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
    // Past this check the client has shown that it knows the password, so the answers below are
    // signed with the key; those above carry none.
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
    // An allocation belongs to the user name that created it. Other valid credentials from the
    // same address and port do not open it.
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
    // One client address and port can hold one allocation. This is settled before anything is
    // counted or opened, so a repeated request takes no second place or port.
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
    // The first byte is the address family: 1 is IPv4, 2 is IPv6. IPv6 is a well-formed wish that
    // the relay does not serve, hence 440; other values are malformed.
    if (auto family = m.Get(stun::attr::kRequestedAddressFamily)) {
      if (family->size() != 4) return fail(m, from, 400, &key);
      if ((*family)[0] == 0x02) return fail(m, from, 440, &key);
      if ((*family)[0] != 0x01) return fail(m, from, 400, &key);
    }
    auto even = m.Get(stun::attr::kEvenPort);
    auto token = m.Get(stun::attr::kReservationToken);
    // A token already stands for a particular port, so it cannot be combined with a wish for an
    // even one.
    if ((even && even->empty()) || (token && (token->size() != 8 || even))) {
      return fail(m, from, 400, &key);
    }
    // The high bit of the byte asks for the port above to be kept as well: 0x80 wants the pair,
    // 0x00 just an even port.
    const bool reserveNext = even && ((*even)[0] & 0x80) != 0;

    // The place is counted first, then a port is taken, then the map entry is made. Each failure
    // below must give back what was taken before it, starting with Leave for this count.
    switch (pool_.Admit(user)) {
      case Pool::Admission::kOK:
        break;
      case Pool::Admission::kUserFull:
        refuse(now, from, [&] { return "предел выделений для " + base::Quote(user); });
        return fail(m, from, 486, &key);
      case Pool::Admission::kServerFull:
        refuse(now, from, [] { return std::string("предел выделений сервера"); });
        return fail(m, from, 508, &key);
    }
    auto a = std::make_shared<Allocation>(io_);
    a->user = std::string(user);
    std::uint64_t reserved = 0;
    boost::system::error_code ec;
    if (token) {
      // The port an earlier Allocate kept for this token; unknown or expired tokens have none.
      auto r = pool_.TakeReservation(stun::Get64(token->data()), now);
      if (r) {
        a->sock.assign(udp::v4(), r->fd, ec);
        a->port = r->port;
      }
      // When assign fails, the socket has not taken over the descriptor, so it is still ours to
      // close along with freeing its port. Without a reservation there is just the count to undo.
      if (!r || ec) {
        if (r && ec) pool_.FreeFd(r->fd, r->port);
        pool_.Leave(a->user);
        return fail(m, from, 508, &key);
      }
    } else if (!pool_.OpenRelay(a->sock, even.has_value(), reserveNext, a->port, reserved, now)) {
      pool_.Leave(a->user);
      refuse(now, from, [] { return std::string("нет свободного порта для выделения"); });
      return fail(m, from, 508, &key);
    }
    // Has to be set before armRelay: the peer read loop ends when the socket reports would_block.
    a->sock.non_blocking(true, ec);
    a->sock.set_option(udp::socket::receive_buffer_size(kRelaySocketBuffer), ec);
    a->sock.set_option(udp::socket::send_buffer_size(kRelaySocketBuffer), ec);
    a->token = reserved;
    if (m.Has(stun::attr::kDontFragment)) {
      // The kernel then sends this allocation's datagrams unfragmented; one too large for the
      // known path MTU fails to send and is counted as dropped.
      int v = IP_PMTUDISC_DO;
      setsockopt(a->sock.native_handle(), IPPROTO_IP, IP_MTU_DISCOVER, &v, sizeof v);
    }
    a->client = from;
    a->txid = m.txid();
    // An Allocate asking for a lifetime of zero gets the default one; zero means deletion only in
    // a Refresh.
    a->expires = now + lifetimeOf(m, /*allowZero=*/false);
    allocs_.emplace(keyOf(from), a);
    armRelay(a);
    allocated(m, *a, key, now);
  }

  // Answers both a new Allocate and its retransmission. The second answer repeats the same port
  // and token, with the lifetime counted from the present moment.
  void allocated(const stun::Message& m, const Allocation& a, const Md5Digest& key, TimePoint now) {
    respond(m, a.client, stun::Class::kSuccess, &key, [&](stun::Writer& w) {
      w.AddXorAddress(stun::attr::kXorRelayedAddress, {cfg_.publicIP, a.port});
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
    // Uses `from` and `lifetime`, not the allocation, which a zero lifetime has just deleted. The
    // client is told the lifetime granted, which may differ from the one it asked for.
    respond(m, from, stun::Class::kSuccess, &key, [&](stun::Writer& w) {
      w.AddU32(stun::attr::kLifetime,
               static_cast<std::uint32_t>(
                   std::chrono::duration_cast<std::chrono::seconds>(lifetime).count()));
    });
  }

  void onCreatePermission(const stun::Message& m, Addr from, Allocation& a, const Md5Digest& key,
                          TimePoint now) {
    // All addresses are collected and judged before one is installed, so a refused request leaves
    // no new permission behind.
    std::array<std::uint32_t, kMaxPermissions> ips{};
    std::size_t n = 0;
    bool bad = false, v6 = false, tooMany = false;
    std::uint32_t forbidden = 0;
    bool anyForbidden = false;
    m.ForEach(stun::attr::kXorPeerAddress, [&](std::span<const std::uint8_t> v) {
      Addr p;
      switch (stun::Message::DecodeXorAddress(v, p)) {
        case stun::Family::kIPv4:
          if (!cfg_.filter.PermissionAllowed(p.ip)) {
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
    // The order decides which error wins when several apply: malformed, then IPv6, then forbidden,
    // then capacity. A request without a peer address is malformed too; n alone cannot show that,
    // because IPv6 and forbidden addresses are not counted in it.
    if (bad || (n == 0 && !v6 && !anyForbidden)) return fail(m, from, 400, &key);
    if (v6) return fail(m, from, 443, &key);
    if (anyForbidden) {
      refuse(now, from, [&] { return "запрещённый адрес пира " + ipText(forbidden); });
      return fail(m, from, 403, &key);
    }
    // Expired entries go first, so they neither use up places nor count as known below.
    a.prune(now);
    std::size_t fresh = 0;
    for (std::size_t i = 0; i < n; ++i) {
      bool known = std::any_of(a.perms.begin(), a.perms.end(),
                               [&](const Permission& p) { return p.ip == ips[i]; });
      // An address repeated in one request needs one place: for A, B, A with B already known,
      // `fresh` is 1.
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
    // The first two bytes hold the number; the other two are not used.
    std::uint16_t ch = stun::Get16(number->data());
    if (ch < kMinChannel || ch > kMaxChannel) return fail(m, from, 400, &key);
    if (family == stun::Family::kIPv6) return fail(m, from, 443, &key);
    if (!cfg_.filter.Allowed(peer)) {
      refuse(now, from, [&] { return "запрещённый адрес пира " + text(peer); });
      return fail(m, from, 403, &key);
    }
    // Must come before `bound` is set, because erasing moves the elements it would point to.
    a.prune(now);
    Channel* bound = nullptr;
    // With 0x4000 bound to peer A, a request for 0x4000 and B is refused, and so is 0x4001 and A.
    // Asking for 0x4000 and A again is a renewal, and an unrelated pair does not touch this entry.
    for (auto& c : a.channels) {
      // A channel stays with its peer, and a peer with its channel, until it expires.
      if ((c.number == ch) != (c.peer == peer)) return fail(m, from, 400, &key);
      if (c.number == ch) bound = &c;
    }
    // Both capacities are checked before anything changes, so a refusal cannot leave a channel
    // without its permission.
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
    // A channel alone lets no data through: both directions also ask for a permission, so binding
    // installs or renews one.
    permit(a, peer.ip, now);
    respond(m, from, stun::Class::kSuccess, &key, [](stun::Writer&) {});
  }

  // ---- helpers ----

  template <class F>
  void respond(const stun::Message& req, Addr to, stun::Class cls, const Md5Digest* key,
               F&& addAttributes) {
    // Each answer is built in out_ and sent before this returns, so one buffer is enough for the
    // whole shard.
    stun::Writer w(out_, req.method(), cls, req.txid());
    addAttributes(w);
    // The order is fixed: the fingerprint covers the integrity attribute in front of it and has to
    // be the last attribute.
    if (key) w.AddIntegrity(*key);
    if (req.hasFingerprint()) w.AddFingerprint();
    auto msg = w.Finish();
    if (msg.empty()) return;
    boost::system::error_code ec;
    sock_.send_to(asio::buffer(msg.data(), msg.size()), toEndpoint(to), 0, ec);
  }

  // `key` is null while the password has not been confirmed, and the error then goes out unsigned.
  void fail(const stun::Message& req, Addr to, int code, const Md5Digest* key) {
    respond(req, to, stun::Class::kError, key,
            [&](stun::Writer& w) { w.AddError(code, reasonOf(code)); });
  }

  // An error that tells the client how to authenticate: the realm and a fresh nonce.
  void challenge(const stun::Message& req, Addr to, int code, TimePoint now) {
    auto nonce = cfg_.auth.Nonce(now);
    respond(req, to, stun::Class::kError, nullptr, [&](stun::Writer& w) {
      w.AddError(code, reasonOf(code));
      w.AddText(stun::attr::kRealm, cfg_.auth.realm());
      w.AddText(stun::attr::kNonce, std::string_view(nonce.data(), nonce.size()));
    });
  }

  // Writes a refusal to the log. A client repeating itself gets one line a second, and all
  // clients together at most kRefusalLogPerSecond, so that a flood of bad requests cannot
  // fill the disk; the rest are counted.
  template <class F>
  void refuse(TimePoint now, Addr from, F&& what) {
    // The window is not timed: the first refusal after its end closes it and reports how many were
    // held back, however much later that is.
    if (now >= logWindowEnd_) {
      if (suppressed_ > 0) base::Logf("[turn] ещё отказов без записи: %d", suppressed_);
      logWindowEnd_ = now + std::chrono::seconds(1);
      logged_ = 0;
      suppressed_ = 0;
      lastRefusal_.clear();
    }
    // Tested before what() is called, so refusals above the limit do not cost the building of a
    // message.
    if (logged_ >= kRefusalLogPerSecond) {
      ++suppressed_;
      return;
    }
    std::string line = "[turn] отказ " + text(from) + ": " + what();
    // Just the last line is remembered. Below the limit, refusals A, A, B, A within one window
    // write A, B, A and count one as held back.
    if (line == lastRefusal_) {
      ++suppressed_;
      return;
    }
    ++logged_;
    base::Log(line);
    lastRefusal_ = std::move(line);
  }

  // Does not look at the expiry; expired allocations leave the map through maybeSweep. The pointer
  // is good until release erases the entry.
  Allocation* find(Addr client) {
    auto it = allocs_.find(keyOf(client));
    return it == allocs_.end() ? nullptr : it->second.get();
  }

  // Renews an existing entry instead of adding a second one. Callers have made sure that there is
  // room for a new one.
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
    // The default is also the lower bound: shorter wishes are raised to it, and longer ones are
    // cut at the maximum.
    auto want = std::chrono::seconds(*v);
    return std::clamp<base::Duration>(want, kDefaultAllocationLifetime, kMaxAllocationLifetime);
  }

  // Rounds up, so an allocation with a fraction of a second left is not announced as finished:
  // 597.5 seconds become 598. Past the expiry the result is 0.
  static std::uint32_t secondsLeft(TimePoint expires, TimePoint now) {
    auto left = std::chrono::ceil<std::chrono::seconds>(expires - now).count();
    return left > 0 ? static_cast<std::uint32_t>(left) : 0;
  }

  // Deletes the allocation and frees its port; `a` must not be used afterwards.
  void release(Allocation& a) {
    boost::system::error_code ignored;
    // Set before the close, which cancels the pending wait; a handler that still runs then finds
    // the flag.
    a.dead = true;
    a.sock.close(ignored);
    pool_.Release(a.port, a.user);
    // Comes last, because the map may be the last owner of `a` and its fields are needed until
    // here.
    allocs_.erase(keyOf(a.client));
  }

  void maybeSweep(TimePoint now) {
    if (now < nextSweep_) return;
    // Counted from the present moment, so sweeps missed during a pause are not made up for.
    nextSweep_ = now + kSweepInterval;
    // Expired allocations are gathered first because release erases from allocs_, which would
    // break the loop over it. The list is a member so that its storage is reused from one sweep to
    // the next.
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
    pool_.SweepReservations(now);
  }

  // Adds one to the id with the lowest byte first, carrying while a byte wraps to zero: FF 00
  // becomes 00 01.
  void bumpTx() {
    for (auto& b : nextTx_) {
      if (++b != 0) break;
    }
  }

  // The sockets and the timer are built on this. Members are destroyed in reverse order, so it has
  // to stay declared before them.
  asio::io_context io_;
  // The configuration and the pool belong to the Relay, which must outlive its shards.
  const Config& cfg_;
  Pool& pool_;
  udp::socket sock_;
  asio::steady_timer sweepTimer_;
  std::unordered_map<std::uint64_t, std::shared_ptr<Allocation>> allocs_;
  std::vector<std::shared_ptr<Allocation>> expired_;
  TimePoint nextSweep_;
  stun::TxID nextTx_{};

  // Shared by the shard's sockets: room for a Data indication's head in front of a peer's
  // payload.
  std::unique_ptr<std::uint8_t[]> in_{new std::uint8_t[kDataIndicationHeader + kMaxDatagram + 4]};
  std::array<std::uint8_t, kMaxResponse> out_{};

  // The window, its counts and the last line are kept per shard, so each thread limits its own
  // lines.
  TimePoint logWindowEnd_{};
  int logged_ = 0;
  int suppressed_ = 0;
  std::string lastRefusal_;

  bool stopped_ = false;
  std::jthread thread_;
};

// A running relay: its shared state and one shard per thread.
class Relay {
 public:
  Relay(Config cfg, std::uint16_t minPort, std::uint16_t maxPort, const Limits& limits)
      : cfg_(std::move(cfg)),
        pool_(minPort, maxPort,
              limits.MaxAllocations > 0 ? limits.MaxAllocations : kDefaultMaxAllocations,
              limits.MaxAllocationsPerUser > 0 ? limits.MaxAllocationsPerUser
                                               : kDefaultMaxAllocationsPerUser) {
    // hardware_concurrency may return 0 when the number of cores is unknown; the clamp turns that
    // into one thread.
    int n =
        limits.Threads > 0 ? limits.Threads : static_cast<int>(std::thread::hardware_concurrency());
    n = std::clamp(n, 1, kMaxThreads);
    for (int i = 0; i < n; ++i)
      shards_.push_back(std::make_unique<Shard>(cfg_, pool_));
  }

  ~Relay() { (void)Close(); }

  // Binds every shard's client socket to the listening address. The first bind goes alone
  // and without SO_REUSEPORT, so that an address another socket holds is refused rather
  // than shared.
  boost::system::error_code Open(udp::endpoint listen) {
    {
      udp::socket probe(probeIO_);
      boost::system::error_code ec, ignored;
      probe.open(udp::v4(), ec);
      if (!ec) probe.bind(listen, ec);
      if (ec) return ec;
      // With port 0 the kernel picks one for the probe. Writing it back makes every shard bind
      // that same port instead of getting one each.
      listen.port(probe.local_endpoint(ignored).port());
      if (shards_.size() == 1) {
        // A lone shard binds without sharing, so the probe has to let go of the address first.
        // With several shards the end of this block closes it.
        probe.close(ignored);
        return shards_[0]->Open(listen, false);
      }
    }
    for (auto& s : shards_) {
      // Shards opened before a failure stay open until the Relay is closed or destroyed.
      if (auto ec = s->Open(listen, true)) return ec;
    }
    return {};
  }

  void Run() {
    for (auto& s : shards_)
      s->Run();
  }

  base::Status Close() {
    // The first caller does the work; a second one, even from another thread, returns success at
    // once without waiting for it.
    if (closed_.exchange(true)) return base::Ok();
    boost::system::error_code first;
    // Every shard is stopped even when an earlier one reports an error, and the first error is the
    // one returned.
    for (auto& s : shards_) {
      if (auto ec = s->Stop(); ec && !first) first = ec;
    }
    if (first) return base::Err("relay: закрыть: " + first.message(), first);
    return base::Ok();
  }

  // All shards are bound to the same address and port, so the first can answer for them.
  udp::endpoint local() const { return shards_[0]->local(); }

  // Each counter is read on its own, so the numbers may belong to slightly different moments.
  Stats stats() const {
    return {pool_.allocations.load(std::memory_order_relaxed),
            pool_.toPeer.load(std::memory_order_relaxed),
            pool_.toClient.load(std::memory_order_relaxed),
            pool_.dropped.load(std::memory_order_relaxed)};
  }

 private:
  // Serves the probe socket's synchronous calls and is not run.
  asio::io_context probeIO_;
  // The shards keep references to this and to pool_, so both must stay declared before shards_ to
  // be destroyed after them.
  const Config cfg_;
  Pool pool_;
  std::vector<std::unique_ptr<Shard>> shards_;
  std::atomic<bool> closed_{false};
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
  // The whole text has to be a number: in "3478x" parsing stops at the x and the port is refused.
  // 70000 parses but is beyond 65535.
  if (portText.empty() || r.ec != std::errc{} || r.ptr != portText.data() + portText.size() ||
      port > 65535) {
    return base::Err("некорректный порт " + base::Quote(portText));
  }
  if (host.empty()) return udp::endpoint(udp::v4(), static_cast<std::uint16_t>(port));
  boost::system::error_code ec;
  // A literal address is tried first, so it needs no name lookup.
  auto ip = asio::ip::make_address_v4(host, ec);
  if (!ec) return udp::endpoint(ip, static_cast<std::uint16_t>(port));
  udp::resolver resolver(io);
  auto results = resolver.resolve(udp::v4(), host, "", ec);
  if (ec) return base::Err(ec.message(), ec);
  if (results.empty()) return base::Err("нет IPv4-адреса у " + base::Quote(host));
  // A name with several IPv4 addresses is bound to the first one the resolver returned.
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

  // Asio, memory allocation and starting threads can throw; callers get an error result instead.
  try {
    asio::io_context resolverIO;
    auto endpoint = listenEndpoint(listenAddr, resolverIO);
    if (!endpoint.ok()) {
      return std::move(endpoint).error().Wrap(base::Sprintf(
          "relay: слушать %.*s: ", static_cast<int>(listenAddr.size()), listenAddr.data()));
    }

    Authenticator::NonceKey nonceKey{};
    // The outcome is kept and reported after the listening socket has been tried, so an unusable
    // address is reported first. The same goes for the port range.
    bool keyed = RAND_bytes(nonceKey.data(), static_cast<int>(nonceKey.size())) == 1;
    bool rangeOK = minPort != 0 && minPort <= maxPort;

    std::vector<std::uint32_t> own = PeerFilter::InterfaceAddresses();
    // The wildcard address is left out: it names no host of its own, and the filter refuses it
    // anyway.
    if (!endpoint->address().is_unspecified()) own.push_back(endpoint->address().to_v4().to_uint());

    const std::uint32_t pub = ip.to_v4().to_uint();
    // A bad range is replaced by 1 to 1 just so that the pool and the filter can be built. Start
    // then fails before Run, so no allocation is opened on that port.
    const std::uint16_t lo = rangeOK ? minPort : 1, hi = rangeOK ? maxPort : 1;
    auto relay = std::make_unique<Relay>(
        Config{.clock = limits.Clock ? *limits.Clock : base::SystemClock(),
               .auth = Authenticator(std::string(realm), std::string(secret), nonceKey),
               .filter = PeerFilter(limits.AllowLocalPeers, pub, std::move(own), lo, hi),
               .publicIP = pub},
        lo, hi, limits);
    if (auto cause = relay->Open(*endpoint)) {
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
    // Threads start once every check has passed, so the failures above have none to stop.
    relay->Run();
    // The constructor is private and Start is a friend, so make_unique could not call it.
    return std::unique_ptr<Server>(new Server(std::move(relay)));
  } catch (const std::exception& e) {
    return base::Err(std::string("relay: ") + e.what());
  }
}

}  // namespace tovi::relay
