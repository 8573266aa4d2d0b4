/*
 * A blocking TURN client over one UDP socket. The request helpers go through Request, which
 * handles the authentication challenge, and Once, which writes, sends and waits for the matching
 * answer. Datagrams that arrive meanwhile are put in stash_, and ReceiveData empties that before
 * it reads the socket. decode turns an answer into a Reply that tests can inspect field by field.
 */
#include "relay/testing/turn_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <random>
#include <stdexcept>

#include "relay/auth.h"

namespace tovi::relay::testing {
namespace {

sockaddr_in toSockaddr(stun::Addr a) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(a.port);
  sa.sin_addr.s_addr = htonl(a.ip);
  return sa;
}

}  // namespace

UdpSocket::UdpSocket(std::uint32_t ip) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd_ < 0) throw std::runtime_error("socket");
  // Port 0 lets the kernel choose; getsockname below reads the choice back for addr().
  sockaddr_in sa = toSockaddr({ip, 0});
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    throw std::runtime_error("bind");
  socklen_t len = sizeof sa;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  addr_ = {ip, ntohs(sa.sin_port)};
  int buf = 4 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

void UdpSocket::SendTo(stun::Addr to, std::span<const std::uint8_t> data) {
  sockaddr_in sa = toSockaddr(to);
  ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

std::optional<base::Bytes> UdpSocket::Receive(std::chrono::milliseconds timeout, stun::Addr* from) {
  // Larger than any UDP payload over IPv4, so nothing is cut here.
  base::Bytes buf(65536);
  auto n = ReceiveInto(buf, timeout, from);
  if (!n) return std::nullopt;
  buf.resize(*n);
  return buf;
}

std::optional<std::size_t> UdpSocket::ReceiveInto(std::span<std::uint8_t> buf,
                                                  std::chrono::milliseconds timeout,
                                                  stun::Addr* from) {
  pollfd p{fd_, POLLIN, 0};
  // A timeout and a poll error both end as an empty result.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
  if (n < 0) return std::nullopt;
  if (from) *from = {ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
  return static_cast<std::size_t>(n);
}

TurnClient::TurnClient(std::uint16_t serverPort) : server_{kLoopback, serverPort} {}

stun::TxID TurnClient::NewTxID() {
  static std::mt19937_64 rng{std::random_device{}()};
  stun::TxID t{};
  for (auto& b : t)
    b = static_cast<std::uint8_t>(rng());
  return t;
}

Reply TurnClient::decode(const base::Bytes& raw) const {
  Reply r;
  r.raw = raw;
  auto m = stun::Message::Parse(r.raw);
  // An unreadable answer keeps its raw bytes but the default class, so ok() is false.
  if (!m) return r;
  r.cls = m->cls();
  r.hasFingerprint = m->hasFingerprint();
  if (auto e = m->Get(stun::attr::kErrorCode); e && e->size() >= 4) {
    // The hundreds sit in the low three bits of byte 2: 4 and 38 give 438.
    r.code = (*e)[2] % 8 * 100 + (*e)[3];
  }
  if (auto t = m->Text(stun::attr::kRealm)) r.realm = *t;
  if (auto t = m->Text(stun::attr::kNonce)) r.nonce = *t;
  m->XorAddress(stun::attr::kXorRelayedAddress, r.relayed);
  m->XorAddress(stun::attr::kXorMappedAddress, r.mapped);
  r.lifetime = m->U32(stun::attr::kLifetime);
  // Without a user and a realm there is no key, and integrityOK stays false.
  if (!user_.empty() && !realm_.empty()) {
    if (auto key = stun::LongTermKey(user_, realm_, password_))
      r.integrityOK = m->CheckIntegrity(*key);
  }
  return r;
}

Reply TurnClient::Once(stun::Method m, const Attrs& attrs, bool sign,
                       std::optional<stun::TxID> txid, bool fingerprint) {
  stun::TxID id = txid ? *txid : NewTxID();
  std::array<std::uint8_t, 2048> buf{};
  stun::Writer w(buf, m, stun::Class::kRequest, id);
  // The caller's attributes go before the credentials so that the integrity value covers them too.
  if (attrs) attrs(w);
  if (sign) {
    w.AddText(stun::attr::kUsername, user_);
    w.AddText(stun::attr::kRealm, realm_);
    w.AddText(stun::attr::kNonce, nonce_);
    if (auto key = stun::LongTermKey(user_, realm_, password_)) w.AddIntegrity(*key);
  }
  // Last, because the fingerprint must end the message.
  if (fingerprint) w.AddFingerprint();
  sock_.SendTo(server_, w.Finish());
  auto deadline = std::chrono::steady_clock::now() + 3s;
  for (;;) {
    // The time left is computed anew on each round, so unrelated traffic cannot stretch the three
    // seconds.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return {};
    auto got = sock_.Receive(left);
    if (!got) return {};
    auto msg = stun::Message::Parse(*got);
    if (msg && msg->txid() == id &&
        (msg->cls() == stun::Class::kSuccess || msg->cls() == stun::Class::kError)) {
      return decode(*got);
    }
    // Anything else is kept in arrival order for ReceiveData, including a late answer to an
    // earlier request.
    stash_.push_back(std::move(*got));
  }
}

Reply TurnClient::Request(stun::Method m, const Attrs& attrs) {
  // Without a nonce the first try goes out unsigned, to draw the challenge that carries realm and
  // nonce.
  Reply r = Once(m, attrs, !nonce_.empty());
  // A reply without a nonce ends the loop, since there is nothing new to sign with. At most three
  // requests are sent in all.
  for (int i = 0; i < 2 && (r.code == 401 || r.code == 438) && !r.nonce.empty(); ++i) {
    realm_ = r.realm;
    nonce_ = r.nonce;
    r = Once(m, attrs, true);
  }
  return r;
}

Reply TurnClient::Allocate(const Attrs& extra) {
  return Request(stun::Method::kAllocate, [&](stun::Writer& w) {
    // 17 is the IP protocol number of UDP; the other three bytes are reserved.
    std::uint8_t udp[4] = {17, 0, 0, 0};
    w.Add(stun::attr::kRequestedTransport, udp);
    if (extra) extra(w);
  });
}

Reply TurnClient::Refresh(std::optional<std::uint32_t> lifetime) {
  return Request(stun::Method::kRefresh, [&](stun::Writer& w) {
    if (lifetime) w.AddU32(stun::attr::kLifetime, *lifetime);
  });
}

Reply TurnClient::CreatePermission(std::vector<stun::Addr> peers) {
  return Request(stun::Method::kCreatePermission, [&](stun::Writer& w) {
    for (auto p : peers)
      w.AddXorAddress(stun::attr::kXorPeerAddress, p);
  });
}

Reply TurnClient::ChannelBind(std::uint16_t channel, stun::Addr peer) {
  return Request(stun::Method::kChannelBind, [&](stun::Writer& w) {
    // The channel number fills the upper 16 bits and the rest is zero: 0x4000 is written as
    // 0x40000000.
    w.AddU32(stun::attr::kChannelNumber, std::uint32_t{channel} << 16);
    w.AddXorAddress(stun::attr::kXorPeerAddress, peer);
  });
}

void TurnClient::SendIndication(stun::Addr peer, std::string_view data) {
  // Header, peer address, data header and padding take at most 20 + 12 + 4 + 3 = 39 bytes, so 64
  // extra are enough.
  std::vector<std::uint8_t> buf(data.size() + 64);
  stun::Writer w(buf, stun::Method::kSend, stun::Class::kIndication, NewTxID());
  w.AddXorAddress(stun::attr::kXorPeerAddress, peer);
  w.AddText(stun::attr::kData, data);
  sock_.SendTo(server_, w.Finish());
}

void TurnClient::SendChannelData(std::uint16_t channel, std::string_view data) {
  // Two bytes of channel and two of length precede the data; no padding is added.
  std::vector<std::uint8_t> buf(4 + data.size());
  stun::Put16(buf.data(), channel);
  stun::Put16(buf.data() + 2, static_cast<std::uint16_t>(data.size()));
  std::memcpy(buf.data() + 4, data.data(), data.size());
  sock_.SendTo(server_, buf);
}

std::optional<base::Bytes> TurnClient::ReceiveData(std::chrono::milliseconds timeout) {
  // A stashed datagram is returned at once, without using the timeout.
  if (!stash_.empty()) {
    auto b = std::move(stash_.front());
    stash_.pop_front();
    return b;
  }
  return sock_.Receive(timeout);
}

std::optional<TurnClient::Data> TurnClient::ReceivePayload(std::chrono::milliseconds timeout) {
  auto raw = ReceiveData(timeout);
  if (!raw) return std::nullopt;
  Data d;
  if (stun::LooksLikeChannelData(*raw)) {
    std::size_t len = stun::Get16(raw->data() + 2);
    // The length field must not reach past the datagram; bytes beyond the stated length are
    // ignored.
    if (len + 4 > raw->size()) return std::nullopt;
    d.channel = stun::Get16(raw->data());
    d.payload.assign(reinterpret_cast<const char*>(raw->data()) + 4, len);
    return d;
  }
  auto m = stun::Message::Parse(*raw);
  // A datagram of another kind is consumed and gives an empty result; the call does not go on to
  // the next one.
  if (!m || m->method() != stun::Method::kData || m->cls() != stun::Class::kIndication) {
    return std::nullopt;
  }
  stun::Addr peer;
  if (m->XorAddress(stun::attr::kXorPeerAddress, peer) == stun::Family::kIPv4) d.peer = peer;
  if (auto t = m->Text(stun::attr::kData)) d.payload = *t;
  return d;
}

}  // namespace tovi::relay::testing
