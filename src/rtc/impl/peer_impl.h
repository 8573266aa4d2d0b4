// The machinery behind PeerConnection: JSEP state, the ICE -> DTLS -> SCTP chain, data
// channels with DCEP, send queues with bufferedAmount accounting, the link watchdog and the
// queue of user events. Lives on the network thread; only the marked members are touched
// from other threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rtc/impl/dcep.h"
#include "rtc/impl/dtls.h"
#include "rtc/impl/ice.h"
#include "rtc/impl/sctp.h"
#include "rtc/impl/sdp.h"
#include "rtc/peer_connection.h"

namespace tovi::rtc::impl {

class PeerImpl;

enum class ChannelReady { kConnecting, kOpen, kClosing, kClosed };

// Shared by a DataChannel (any thread) and its connection (network thread).
struct ChannelState {
  std::weak_ptr<PeerImpl> pc;
  std::string label;
  std::string protocol;
  std::uint8_t type = kChannelReliable;
  std::uint32_t reliability = 0;
  std::atomic<int> id{-1};
  std::atomic<ChannelReady> ready{ChannelReady::kConnecting};
  std::atomic<std::size_t> buffered{0};
  std::atomic<std::size_t> maxMessageSize{0};

  // Handlers, set from any thread, read on the network thread.
  std::mutex mu;
  std::shared_ptr<std::function<void()>> onOpen;
  std::shared_ptr<std::function<void(base::Bytes)>> onMessage;
  std::shared_ptr<std::function<void()>> onClose;
  std::shared_ptr<std::function<void()>> onLow;
  std::size_t lowThreshold = 0;

  // Network thread only.
  struct Out {
    base::Bytes data;
    std::uint32_t ppid;
  };
  std::deque<Out> queue;
  bool lowArmed = false;   // bufferedAmount was above the threshold
  bool resetSent = false;  // our outgoing stream is reset
  bool openFired = false;
};

class PeerImpl : public std::enable_shared_from_this<PeerImpl> {
 public:
  PeerImpl(Config config, IceOptions ice, std::shared_ptr<Certificate> cert);
  ~PeerImpl();

  // Network thread.
  base::Status Init();
  base::Result<std::shared_ptr<ChannelState>> CreateChannel(std::string label);
  base::Result<Description> CreateOffer(bool iceRestart);
  base::Result<Description> CreateAnswer();
  base::Status SetLocal(const Description& d);
  base::Status SetRemote(const Description& d);
  base::Status AddCandidate(const CandidateInit& c);
  // Closes for the user at once; what Send accepted before still goes out (kCloseLinger).
  void Close();
  void CloseChannel(const std::shared_ptr<ChannelState>& ch);
  void SetReceiving(bool on);  // tests

  // Any thread.
  PeerState state() const { return state_.load(); }
  std::optional<Description> local() const;
  std::optional<Description> remote() const;
  std::optional<CandidatePair> pair() const;
  base::Status Send(const std::shared_ptr<ChannelState>& ch, std::span<const std::uint8_t> data);
  void SetOnCandidate(std::function<void(std::optional<CandidateInit>)> fn);
  void SetOnState(std::function<void(PeerState)> fn);
  void SetOnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> fn);
  // Runs `fn` on the network thread after the events queued so far.
  void Emit(std::function<void()> fn);

 private:
  enum class Signaling { kStable, kHaveLocalOffer, kHaveRemoteOffer };

  // Transport events.
  void onIceState(IceState s);
  void onIceData(std::span<const std::uint8_t> d);
  void onDtlsConnected();
  void onSctpUp();
  void onSctpMessage(std::uint16_t sid, std::uint32_t ppid, base::Bytes msg);
  void onDcep(std::uint16_t sid, base::Bytes msg);
  void onIncomingReset(const std::vector<std::uint16_t>& sids);
  void onWritable(std::size_t outstanding);
  void fatal(const std::string& why);
  // `byPeer`: the peer closed (close_notify, SCTP shutdown): nothing more can be sent.
  void shut(bool byPeer);
  void startLinger();
  void endLinger();

  void maybeStartDtls();
  void announceLocalCandidates();
  void emitCandidate(std::optional<CandidateInit> c);
  void openLocalChannels();
  int allocateId();
  void channelOpened(const std::shared_ptr<ChannelState>& ch);
  // `keepQueue`: what the channel has queued still goes out (a lingering close).
  void channelClosed(const std::shared_ptr<ChannelState>& ch, bool keepQueue = false);
  void pump();
  void sendQueued();
  void retire(std::size_t outstanding);
  void checkLow(const std::shared_ptr<ChannelState>& ch);
  void deliverMail();
  void watchdog();
  void updateState();
  void teardown();
  std::string makeSdp(bool offer, const std::string& setup);

  const Config config_;
  const IceOptions iceOptions_;
  std::shared_ptr<Certificate> cert_;
  std::unique_ptr<IceAgent> ice_;
  std::unique_ptr<DtlsSession> dtls_;
  std::unique_ptr<SctpAssociation> sctp_;

  // JSEP.
  Signaling signaling_ = Signaling::kStable;
  std::optional<Description> pendingOffer_, pendingAnswer_;
  bool offerer_ = false;
  bool negotiatedOnce_ = false;
  bool localSet_ = false;
  bool remoteSet_ = false;
  bool restartAnnounce_ = false;  // re-send local candidates after the next local description
  std::uint64_t sessionId_ = 0;
  std::uint64_t sessionVersion_ = 1;
  std::vector<MediaSection> media_;
  int dataIndex_ = 0;
  std::string remoteUfrag_, remotePwd_;
  std::vector<Fingerprint> remoteFingerprints_;
  std::optional<bool> dtlsClient_;
  std::size_t remoteMaxMessage_ = kDefaultRemoteMaxMessageSize;
  std::uint16_t remoteSctpPort_ = kSctpPort;
  std::deque<base::Bytes> earlyDtls_;

  // Link.
  IceState iceState_ = IceState::kDisconnected;
  bool sctpUp_ = false;
  bool fatal_ = false;
  bool closed_ = false;
  // Closed by us while queued messages and SCTP's shutdown still run; channels_ then holds
  // only the closed channels with messages left.
  bool lingering_ = false;
  bool sctpShutdown_ = false;
  bool shutdownAcked_ = false;  // the peer acknowledged everything; the handshake may finish
  unsigned lingerTimer_ = 0;
  std::int64_t lastInbound_ = 0;  // monotonic microseconds
  std::int64_t lastHeartbeat_ = 0;
  unsigned watchdogTimer_ = 0;
  bool quiet_ = false;
  bool silentFailed_ = false;

  // Channels.
  std::map<std::uint16_t, std::shared_ptr<ChannelState>> channels_;
  std::vector<std::shared_ptr<ChannelState>> unassigned_;  // created before SCTP was up
  std::deque<std::pair<std::uint16_t, base::Bytes>> dcepOut_;
  struct Handed {
    std::weak_ptr<ChannelState> ch;
    std::size_t bytes;      // what the channel counts
    std::size_t sctpBytes;  // what usrsctp counts
  };
  std::deque<Handed> handed_;
  std::size_t handedBytes_ = 0;
  std::size_t rr_ = 0;  // round-robin position over channels_

  // Cross-thread.
  std::atomic<PeerState> state_{PeerState::kNew};
  mutable std::mutex snapMu_;
  std::optional<Description> localSnap_, remoteSnap_;
  std::optional<CandidatePair> pairSnap_;

  std::mutex handlersMu_;
  std::shared_ptr<std::function<void(std::optional<CandidateInit>)>> onCandidate_;
  std::shared_ptr<std::function<void(PeerState)>> onState_;
  std::shared_ptr<std::function<void(std::shared_ptr<DataChannel>)>> onDataChannel_;

  std::mutex eventsMu_;
  std::vector<std::function<void()>> events_;
  bool eventsPosted_ = false;

  std::mutex mailMu_;
  std::vector<std::pair<std::shared_ptr<ChannelState>, base::Bytes>> mail_;
  bool mailPosted_ = false;
};

}  // namespace tovi::rtc::impl
