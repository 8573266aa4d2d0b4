// A WebRTC peer connection that carries data channels only (ICE, DTLS 1.2, SCTP, DCEP).
// The caller owns PeerConnection and DataChannel objects through shared_ptr; every method may
// be called from any thread, and handlers run on the stack's network thread (see README.md).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/strings.h"
#include "rtc/constants.h"

namespace tovi::rtc {

namespace impl {
class PeerImpl;
struct ChannelState;
}  // namespace impl

// One ICE server: "stun:host[:port]" or "turn[s]:host[:port][?transport=udp|tcp]" URLs.
struct IceServer {
  std::vector<std::string> urls;
  std::string username;  // empty: no credentials
  std::string credential;
  bool operator==(const IceServer&) const = default;
};

enum class TransportPolicy { kAll, kRelay };

struct Config {
  std::vector<IceServer> iceServers;
  TransportPolicy policy = TransportPolicy::kAll;
  // The local addresses ICE may gather host candidates on; empty means every interface.
  // Tests pin this to loopback or to their network namespace's address.
  std::vector<std::string> localAddresses;
  // UDP port range for host candidates; 0 and 0 let the system choose.
  std::uint16_t portMin = 0;
  std::uint16_t portMax = 0;
  // Silence from the peer for this long reports kDisconnected, for the second figure kFailed.
  std::chrono::milliseconds disconnectedAfter = kDefaultDisconnectedAfter;
  std::chrono::milliseconds failedAfter = kDefaultFailedAfter;
  // How long a closed connection keeps delivering what was sent before Close (see Close);
  // zero aborts at once.
  std::chrono::milliseconds closeLinger = kCloseLinger;
  // The largest message this side accepts and advertises (1 to kMaxMessageSize); tests of a
  // peer with a smaller limit, like Chromium's 256 KiB, lower it.
  std::size_t maxMessageSize = kMaxMessageSize;
  bool operator==(const Config&) const = default;
};

// new -> connecting -> connected <-> disconnected -> failed; closed is final and is also
// reached when the peer closes the connection. failed returns to connected when the link
// comes back (an ICE restart is the usual way).
enum class PeerState { kNew, kConnecting, kConnected, kDisconnected, kFailed, kClosed };
const char* StateName(PeerState s);

enum class SdpType { kOffer, kAnswer };
struct Description {
  SdpType type = SdpType::kOffer;
  std::string sdp;
};

// The standard RTCIceCandidateInit dictionary. `candidate` is "candidate:..." without "a=";
// an empty `candidate` marks the end of the peer's candidates.
struct CandidateInit {
  std::string candidate;
  std::string sdpMid;
  int sdpMLineIndex = 0;
  std::optional<std::string> usernameFragment;
  bool operator==(const CandidateInit&) const = default;
};

// One end of the selected pair. `type` is "host", "srflx", "prflx" or "relay".
struct CandidateInfo {
  std::string type;
  std::string address;
  std::uint16_t port = 0;
  std::string protocol;  // "udp" or "tcp"
};
struct CandidatePair {
  CandidateInfo local;
  CandidateInfo remote;
};

// An ordered, reliable data channel (or whatever the peer asked for when it opened it).
// Handlers run on the network thread; set them before the channel can open (right after
// CreateDataChannel, or inside the OnDataChannel handler) so that no event is missed.
class DataChannel {
 public:
  ~DataChannel();
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  const std::string& label() const;
  const std::string& protocol() const;
  // The SCTP stream id; -1 until one is assigned (after the connection is up).
  int id() const;
  bool isOpen() const;

  // Queues one binary message; fails when the channel is not open or the message is larger
  // than the peer accepts. An empty message is sent as the protocol's empty-binary form.
  base::Status Send(std::span<const std::uint8_t> data);
  base::Status Send(std::string_view data) {
    return Send({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
  }
  // Bytes accepted by Send and not yet acknowledged by the peer (estimated for the part
  // already inside the SCTP stack).
  std::size_t bufferedAmount() const;
  // The largest message the peer accepts; 0 before the connection knows it.
  std::size_t maxMessageSize() const;

  // Sends what is queued, then closes the stream in both directions. OnClose follows.
  void Close();

  // An OnOpen handler set on a channel that is already open is called once, soon.
  void OnOpen(std::function<void()> fn);
  // One call per message, text and binary alike; messages of a channel arrive in order, and
  // every message received before the channel or its connection closed comes before OnClose.
  void OnMessage(std::function<void(base::Bytes)> fn);
  void OnClose(std::function<void()> fn);
  // Called when bufferedAmount falls to `threshold` or below after having been above it.
  void OnBufferedAmountLow(std::size_t threshold, std::function<void()> fn);

  explicit DataChannel(std::shared_ptr<impl::ChannelState> st);  // created by the stack

 private:
  std::shared_ptr<impl::ChannelState> st_;
};

class PeerConnection {
 public:
  // Validates the configuration, resolves ICE server host names (blocking DNS on the
  // caller's thread) and makes the connection's certificate.
  static base::Result<std::shared_ptr<PeerConnection>> Create(Config config);
  // Closes the connection if it is still open; never waits for the network thread.
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  const Config& config() const { return config_; }

  // Creates a channel that opens (in-band, DCEP) once the connection is up. The offerer
  // creates its channels before its first offer.
  base::Result<std::shared_ptr<DataChannel>> CreateDataChannel(std::string label);

  // Offers and answers follow JSEP: create, then set as local description. An offer with
  // `iceRestart` makes new ICE credentials; DTLS, SCTP and the channels stay as they are.
  base::Result<Description> CreateOffer(bool iceRestart = false);
  base::Result<Description> CreateAnswer();
  base::Status SetLocalDescription(const Description& d);
  base::Status SetRemoteDescription(const Description& d);
  std::optional<Description> LocalDescription() const;
  std::optional<Description> RemoteDescription() const;

  // A trickled remote candidate; the remote description must be set. Candidates of an
  // older ICE generation and mDNS host names (which the stack cannot resolve) are skipped.
  base::Status AddCandidate(const CandidateInit& c);

  PeerState state() const;
  // The pair ICE is using; empty until one is selected.
  std::optional<CandidatePair> SelectedPair() const;

  // Local candidates as they are gathered; an empty optional ends a gathering round (after
  // the first local description and after every ICE restart).
  void OnCandidate(std::function<void(std::optional<CandidateInit>)> fn);
  void OnStateChange(std::function<void(PeerState)> fn);
  // Channels the peer opens; set OnOpen/OnMessage inside the handler.
  void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> fn);

  // Closes every channel and the connection; handlers see each channel's OnClose and kClosed,
  // and are then dropped. Called off the network thread it returns only after every handler
  // has run for the last time; it never waits for the network. What Send accepted before
  // still reaches the peer, ahead of its close: in the background the messages go out, SCTP
  // shuts down once the peer has acknowledged them, then DTLS sends close_notify; a peer
  // that acknowledges nothing within `Config::closeLinger` gets an abort. Idempotent.
  void Close();

  PeerConnection(Config config, std::shared_ptr<impl::PeerImpl> impl);  // use Create
  impl::PeerImpl& impl() { return *impl_; }

 private:
  Config config_;
  std::shared_ptr<impl::PeerImpl> impl_;
};

}  // namespace tovi::rtc
