/*
 * Forwards the public connection and channel calls to the implementation behind them. Create
 * checks the configuration, resolves the ICE servers on the caller's thread, generates a
 * certificate and then initialises the PeerImpl on the shared network thread. Negotiation calls
 * run on that thread and wait for its result, while getters and handler setters go directly to the
 * implementation. A DataChannel holds shared channel state and reaches its connection by locking a
 * pointer that may have expired, so a channel handle can outlive the connection.
 */
#include "rtc/peer_connection.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <future>

#include "base/log.h"
#include "rtc/impl/net_thread.h"
#include "rtc/impl/peer_impl.h"

namespace tovi::rtc {

using impl::ChannelReady;
using impl::NetThread;

const char* StateName(PeerState s) {
  switch (s) {
    case PeerState::kNew:
      return "new";
    case PeerState::kConnecting:
      return "connecting";
    case PeerState::kConnected:
      return "connected";
    case PeerState::kDisconnected:
      return "disconnected";
    case PeerState::kFailed:
      return "failed";
    case PeerState::kClosed:
      return "closed";
  }
  // Reached only for a value outside the enumeration. Leaving out a default case lets the compiler
  // warn when a new state is not handled above.
  return "unknown";
}

namespace {

struct ParsedUrl {
  std::string scheme;  // stun, stuns, turn, turns
  std::string host;
  std::uint16_t port = 0;
  bool tcp = false;
};

// Takes the URL apart from the outside in: scheme, query, then host and port.
// "turns:h:443?transport=tcp" gives scheme turns, host h, port 443 and tcp true. The only queries
// accepted are the two transport values, and an omitted one means UDP.
base::Result<ParsedUrl> parseUrl(std::string_view url) {
  ParsedUrl u;
  auto colon = url.find(':');
  if (colon == std::string_view::npos)
    return base::Err("rtc: bad ICE server URL " + base::Quote(url));
  u.scheme = url.substr(0, colon);
  if (u.scheme != "stun" && u.scheme != "stuns" && u.scheme != "turn" && u.scheme != "turns")
    return base::Err("rtc: unknown ICE server scheme " + base::Quote(url));
  std::string_view rest = url.substr(colon + 1);
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    std::string_view query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    if (query == "transport=tcp")
      u.tcp = true;
    else if (query != "transport=udp")
      return base::Err("rtc: bad ICE server URL " + base::Quote(url));
  }
  std::string_view portText;
  // An IPv6 literal contains colons itself, so it must be bracketed; the host ends at the ']' and
  // only a ':' may follow.
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos)
      return base::Err("rtc: bad ICE server URL " + base::Quote(url));
    u.host = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return base::Err("rtc: bad ICE server URL " + base::Quote(url));
      portText = rest.substr(1);
    }
  } else {
    auto c = rest.rfind(':');
    // Without a colon c is npos, and substr then takes the whole rest as the host.
    u.host = rest.substr(0, c);
    if (c != std::string_view::npos) portText = rest.substr(c + 1);
  }
  bool secure = u.scheme == "stuns" || u.scheme == "turns";
  // The standard default ports, with and without TLS. They stand when no port is given, including
  // after a trailing colon.
  u.port = secure ? 5349 : 3478;
  if (!portText.empty()) {
    auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), u.port);
    // Three refusals: 70000 does not fit the 16-bit port, "80x" leaves characters unread, and 0 is
    // no usable port.
    if (ec != std::errc() || p != portText.data() + portText.size() || u.port == 0)
      return base::Err("rtc: bad port in ICE server URL " + base::Quote(url));
  }
  // 253 characters is the longest a DNS name can be in text form.
  if (u.host.empty() || u.host.size() > 253)
    return base::Err("rtc: bad host in ICE server URL " + base::Quote(url));
  return u;
}

// libnice takes IP literals only.
std::string resolve(const std::string& host) {
  struct addrinfo hints {};
  hints.ai_socktype = SOCK_DGRAM;
  // The first attempt accepts literals only and makes no DNS query. If it fails, the second does a
  // real lookup, which can block, limited to address families this machine has configured.
  hints.ai_flags = AI_NUMERICHOST;
  struct addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) {
    hints.ai_flags = AI_ADDRCONFIG;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return {};
  }
  std::string out;
  // Takes the first address that can be written as text; the result is empty when there is none.
  for (auto* r = res; r && out.empty(); r = r->ai_next) {
    char buf[NI_MAXHOST];
    if (getnameinfo(r->ai_addr, r->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) == 0)
      out = buf;
  }
  freeaddrinfo(res);
  return out;
}

// A malformed URL fails the whole configuration, while a well-formed server that cannot be used is
// left out, so one dead server does not prevent a connection.
base::Result<impl::IceOptions> iceOptions(const Config& c) {
  impl::IceOptions o;
  o.localAddresses = c.localAddresses;
  o.portMin = c.portMin;
  o.portMax = c.portMax;
  o.relayOnly = c.policy == TransportPolicy::kRelay;
  for (const auto& s : c.iceServers) {
    for (const auto& url : s.urls) {
      auto u = parseUrl(url);
      if (!u.ok()) return u.error();
      bool turn = u->scheme == "turn" || u->scheme == "turns";
      // stunIp stays empty when a lookup fails, so the next STUN URL gets its turn; after the
      // first success the others are passed over without a lookup.
      if (!turn && !o.stunIp.empty()) continue;  // libnice uses one STUN server
      // The limit counts relay URLs, not server entries: one entry with three TURN URLs uses up
      // three places.
      if (turn && (s.username.empty() || o.relays.size() >= kMaxIceServers)) {
        base::Logf("[rtc] TURN server %s skipped (no credentials or too many)", url.c_str());
        continue;
      }
      std::string ip = resolve(u->host);
      if (ip.empty()) {
        base::Logf("[rtc] ICE server %s skipped: cannot resolve its host", url.c_str());
        continue;
      }
      if (!turn) {
        o.stunIp = ip;
        o.stunPort = u->port;
      } else {
        o.relays.push_back({ip, u->port, s.username, s.credential, u->tcp, u->scheme == "turns"});
      }
    }
  }
  return o;
}

}  // namespace

// ---------------------------------------------------------------- PeerConnection

base::Result<std::shared_ptr<PeerConnection>> PeerConnection::Create(Config config) {
  // The failed timeout may equal the disconnected one but not be shorter, since failure follows
  // disconnection. A linger of zero is allowed.
  if (config.disconnectedAfter.count() <= 0 || config.failedAfter < config.disconnectedAfter ||
      config.closeLinger.count() < 0)
    return base::Err("rtc: bad link timeouts");
  if (config.maxMessageSize == 0 || config.maxMessageSize > kMaxMessageSize)
    return base::Err("rtc: bad message size limit");
  auto ice = iceOptions(config);
  if (!ice.ok()) return ice.error();
  auto cert = impl::Certificate::Generate();
  if (!cert.ok()) return cert.error();
  auto pi =
      std::make_shared<impl::PeerImpl>(config, std::move(ice.value()), std::move(cert.value()));
  // Capturing by reference works because Call returns only with Init's result.
  auto st = NetThread::Get().Call([&] { return pi->Init(); });
  if (!st.ok()) return st.error();
  return std::make_shared<PeerConnection>(std::move(config), std::move(pi));
}

PeerConnection::PeerConnection(Config config, std::shared_ptr<impl::PeerImpl> impl)
    : config_(std::move(config)), impl_(std::move(impl)) {}

PeerConnection::~PeerConnection() {
  // Posted, not called, so destruction does not wait for the network thread. The lambda's own
  // shared pointer keeps the implementation alive until its Close has run.
  NetThread::Get().Post([pi = impl_] { pi->Close(); });
}

base::Result<std::shared_ptr<DataChannel>> PeerConnection::CreateDataChannel(std::string label) {
  auto r = NetThread::Get().Call([&] { return impl_->CreateChannel(std::move(label)); });
  if (!r.ok()) return r.error();
  return std::make_shared<DataChannel>(std::move(r.value()));
}

base::Result<Description> PeerConnection::CreateOffer(bool iceRestart) {
  return NetThread::Get().Call([&] { return impl_->CreateOffer(iceRestart); });
}
base::Result<Description> PeerConnection::CreateAnswer() {
  return NetThread::Get().Call([&] { return impl_->CreateAnswer(); });
}
base::Status PeerConnection::SetLocalDescription(const Description& d) {
  return NetThread::Get().Call([&] { return impl_->SetLocal(d); });
}
base::Status PeerConnection::SetRemoteDescription(const Description& d) {
  return NetThread::Get().Call([&] { return impl_->SetRemote(d); });
}
std::optional<Description> PeerConnection::LocalDescription() const {
  return impl_->local();
}
std::optional<Description> PeerConnection::RemoteDescription() const {
  return impl_->remote();
}
base::Status PeerConnection::AddCandidate(const CandidateInit& c) {
  return NetThread::Get().Call([&] { return impl_->AddCandidate(c); });
}
PeerState PeerConnection::state() const {
  return impl_->state();
}
std::optional<CandidatePair> PeerConnection::SelectedPair() const {
  return impl_->pair();
}
void PeerConnection::OnCandidate(std::function<void(std::optional<CandidateInit>)> fn) {
  impl_->SetOnCandidate(std::move(fn));
}
void PeerConnection::OnStateChange(std::function<void(PeerState)> fn) {
  impl_->SetOnState(std::move(fn));
}
void PeerConnection::OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> fn) {
  impl_->SetOnDataChannel(std::move(fn));
}
void PeerConnection::Close() {
  NetThread::Get().Call([&] { impl_->Close(); });
  // The network thread must not block on the handler queue, so a caller on it returns without the
  // wait below.
  if (NetThread::Get().IsCurrent()) return;
  // Let the handlers already queued (messages, the closed state) finish, so the caller may
  // free what they use once Close returns.
  std::promise<void> done;
  // Queued behind the handlers already waiting, so its turn comes after theirs. The reference to
  // the local promise holds because this function waits for it.
  impl_->Emit([&done] { done.set_value(); });
  done.get_future().wait();
}

// ---------------------------------------------------------------- DataChannel

DataChannel::DataChannel(std::shared_ptr<impl::ChannelState> st) : st_(std::move(st)) {}
DataChannel::~DataChannel() = default;

const std::string& DataChannel::label() const {
  return st_->label;
}
const std::string& DataChannel::protocol() const {
  return st_->protocol;
}
int DataChannel::id() const {
  return st_->id;
}
bool DataChannel::isOpen() const {
  return st_->ready == ChannelReady::kOpen;
}
std::size_t DataChannel::bufferedAmount() const {
  return st_->buffered;
}
std::size_t DataChannel::maxMessageSize() const {
  return st_->maxMessageSize;
}

base::Status DataChannel::Send(std::span<const std::uint8_t> data) {
  // The locked pointer also keeps the connection alive for the duration of the send.
  auto pc = st_->pc.lock();
  if (!pc) return base::Err("rtc: connection closed");
  return pc->Send(st_, data);
}

void DataChannel::Close() {
  auto pc = st_->pc.lock();
  if (!pc) return;
  // Returns before the channel is closed. The task owns both the connection and the channel state,
  // so this handle may be destroyed meanwhile.
  NetThread::Get().Post([pc, st = st_] { pc->CloseChannel(st); });
}

// A handler set after the channel has opened is still called, which matters for channels the peer
// created, as they may open before the application gets to them.
void DataChannel::OnOpen(std::function<void()> fn) {
  bool fireNow = false;
  {
    std::lock_guard lk(st_->mu);
    // Held through a shared pointer so that a call in progress keeps its function alive when the
    // handler is replaced or cleared. An empty function clears it.
    st_->onOpen = fn ? std::make_shared<std::function<void()>>(std::move(fn)) : nullptr;
    // Decided under the same lock that stores the handler; the event is queued after the lock is
    // released.
    fireNow = st_->onOpen && st_->openFired;
  }
  if (!fireNow) return;
  if (auto pc = st_->pc.lock()) {
    pc->Emit([st = st_] {
      std::shared_ptr<std::function<void()>> f;
      {
        std::lock_guard lk(st->mu);
        // Read again when the event runs: a handler replaced in the meantime is the one called, a
        // cleared one is not, and a channel no longer open produces no call.
        f = st->onOpen;
      }
      if (f && st->ready == ChannelReady::kOpen) (*f)();
    });
  }
}

void DataChannel::OnMessage(std::function<void(base::Bytes)> fn) {
  std::lock_guard lk(st_->mu);
  st_->onMessage = fn ? std::make_shared<std::function<void(base::Bytes)>>(std::move(fn)) : nullptr;
}

void DataChannel::OnClose(std::function<void()> fn) {
  std::lock_guard lk(st_->mu);
  st_->onClose = fn ? std::make_shared<std::function<void()>>(std::move(fn)) : nullptr;
}

void DataChannel::OnBufferedAmountLow(std::size_t threshold, std::function<void()> fn) {
  std::lock_guard lk(st_->mu);
  // Threshold and handler change under one lock, so a reader holding it never sees a new threshold
  // with the old handler. Setting them does not itself trigger a call, even if the buffered amount
  // is already below the threshold.
  st_->lowThreshold = threshold;
  st_->onLow = fn ? std::make_shared<std::function<void()>>(std::move(fn)) : nullptr;
}

}  // namespace tovi::rtc
