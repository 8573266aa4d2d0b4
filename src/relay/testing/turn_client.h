// A small blocking TURN client and UDP peer for tests on loopback. The client crafts each
// request itself, so a test can send exactly the malformed, stale or wrongly signed message
// whose answer it checks.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "relay/stun.h"

namespace tovi::relay::testing {

using namespace std::chrono_literals;

constexpr std::uint32_t kLoopback = 0x7F000001;

// A UDP socket on a loopback address (127.0.0.1 unless given) with an ephemeral port.
class UdpSocket {
 public:
  explicit UdpSocket(std::uint32_t ip = kLoopback);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  stun::Addr addr() const { return addr_; }
  void SendTo(stun::Addr to, std::span<const std::uint8_t> data);
  void SendTo(stun::Addr to, std::string_view data) { SendTo(to, AsBytes(data)); }
  // The next datagram and its sender; empty after `timeout`.
  std::optional<base::Bytes> Receive(std::chrono::milliseconds timeout = 3s,
                                     stun::Addr* from = nullptr);
  // The same into `buf` (longer datagrams are cut); its size.
  std::optional<std::size_t> ReceiveInto(std::span<std::uint8_t> buf,
                                         std::chrono::milliseconds timeout,
                                         stun::Addr* from = nullptr);

 private:
  int fd_ = -1;
  stun::Addr addr_;
};

// The answer to one request.
struct Reply {
  base::Bytes raw;  // empty when nothing came
  stun::Class cls = stun::Class::kIndication;
  int code = 0;  // the error code of an error response
  std::string realm, nonce;
  stun::Addr relayed, mapped;
  std::optional<std::uint32_t> lifetime;
  bool integrityOK = false;  // MESSAGE-INTEGRITY present and valid under the client's key
  bool hasFingerprint = false;

  bool ok() const { return !raw.empty() && cls == stun::Class::kSuccess; }
};

class TurnClient {
 public:
  explicit TurnClient(std::uint16_t serverPort);

  stun::Addr addr() const { return sock_.addr(); }
  stun::Addr server() const { return server_; }
  UdpSocket& socket() { return sock_; }

  void SetUser(std::string user, std::string password) {
    user_ = std::move(user);
    password_ = std::move(password);
  }
  const std::string& nonce() const { return nonce_; }
  void SetNonce(std::string nonce) { nonce_ = std::move(nonce); }
  // Takes the realm and nonce of a challenge, as Request does.
  void Learn(const Reply& challenge) {
    realm_ = challenge.realm;
    nonce_ = challenge.nonce;
  }

  using Attrs = std::function<void(stun::Writer&)>;

  // One request, signed with the client's user, the realm and nonce learnt so far when
  // `sign` is set. `txid` defaults to a fresh one.
  Reply Once(stun::Method m, const Attrs& attrs, bool sign = true,
             std::optional<stun::TxID> txid = std::nullopt, bool fingerprint = true);
  // The usual exchange: learn realm and nonce from a 401 or 438 and sign again, at most
  // twice.
  Reply Request(stun::Method m, const Attrs& attrs = {});

  Reply Allocate(const Attrs& extra = {});
  Reply Refresh(std::optional<std::uint32_t> lifetime);
  Reply CreatePermission(std::vector<stun::Addr> peers);
  Reply ChannelBind(std::uint16_t channel, stun::Addr peer);

  void SendIndication(stun::Addr peer, std::string_view data);
  void SendChannelData(std::uint16_t channel, std::string_view data);
  void SendRaw(std::span<const std::uint8_t> data) { sock_.SendTo(server_, data); }

  // The next datagram that is not an answer to a request (Data indications, ChannelData).
  std::optional<base::Bytes> ReceiveData(std::chrono::milliseconds timeout = 3s);
  // The payload and sender of the next Data indication or ChannelData.
  struct Data {
    std::string payload;
    std::optional<stun::Addr> peer;        // for a Data indication
    std::optional<std::uint16_t> channel;  // for ChannelData
  };
  std::optional<Data> ReceivePayload(std::chrono::milliseconds timeout = 3s);

  static stun::TxID NewTxID();

 private:
  Reply decode(const base::Bytes& raw) const;

  UdpSocket sock_;
  stun::Addr server_;
  std::string user_, password_, realm_, nonce_;
  std::deque<base::Bytes> stash_;
};

}  // namespace tovi::relay::testing
