#include "rtc/impl/peer_impl.h"

#include <glib.h>
#include <openssl/rand.h>

#include <algorithm>

#include "base/log.h"
#include "rtc/impl/net_thread.h"

namespace tovi::rtc::impl {
namespace {

std::int64_t nowUs() {
  return g_get_monotonic_time();
}

std::int64_t us(std::chrono::milliseconds d) {
  return static_cast<std::int64_t>(d.count()) * 1000;
}

// RFC 7983: the first byte of a DTLS record is 20..63; STUN never reaches us (libnice takes it).
bool isDtls(std::span<const std::uint8_t> d) {
  return !d.empty() && d[0] >= 20 && d[0] <= 63;
}

}  // namespace

PeerImpl::PeerImpl(Config config, IceOptions ice, std::shared_ptr<Certificate> cert)
    : config_(std::move(config)), iceOptions_(std::move(ice)), cert_(std::move(cert)) {
  RAND_bytes(reinterpret_cast<unsigned char*>(&sessionId_), sizeof sessionId_);
  sessionId_ &= 0x3fffffffffffffffULL;  // a positive 63-bit number, as JSEP asks
}

PeerImpl::~PeerImpl() = default;

base::Status PeerImpl::Init() {
  IceAgent::Events ev;
  ev.candidate = [this](std::string cand) {
    if (closed_) return;
    CandidateInit c{std::move(cand), media_.empty() ? "0" : media_[dataIndex_].mid, dataIndex_,
                    ice_ ? std::optional(ice_->LocalCredentials().first) : std::nullopt};
    emitCandidate(std::move(c));
  };
  ev.gatheringDone = [this] {
    if (closed_) return;
    emitCandidate(std::nullopt);
  };
  ev.state = [this](IceState s) { onIceState(s); };
  ev.selectedPair = [this](CandidatePair p) {
    std::lock_guard lk(snapMu_);
    pairSnap_ = std::move(p);
  };
  ev.data = [this](std::span<const std::uint8_t> d) { onIceData(d); };
  auto agent = IceAgent::Create(iceOptions_, std::move(ev));
  if (!agent.ok()) return agent.error();
  ice_ = std::move(agent.value());
  return base::Ok();
}

void PeerImpl::emitCandidate(std::optional<CandidateInit> c) {
  Emit([this, c = std::move(c)] {
    std::shared_ptr<std::function<void(std::optional<CandidateInit>)>> fn;
    {
      std::lock_guard lk(handlersMu_);
      fn = onCandidate_;
    }
    if (fn) (*fn)(c);
  });
}

// ---------------------------------------------------------------- JSEP

std::string PeerImpl::makeSdp(bool offer, const std::string& setup) {
  auto [ufrag, pwd] = ice_->LocalCredentials();
  LocalSdp l;
  l.offer = offer;
  l.sessionId = sessionId_;
  l.sessionVersion = sessionVersion_++;
  l.iceUfrag = ufrag;
  l.icePwd = pwd;
  l.fingerprint = cert_->fingerprint();
  l.setup = setup;
  l.media = media_;
  l.dataIndex = dataIndex_;
  l.maxMessageSize = config_.maxMessageSize;
  return WriteSdp(l);
}

base::Result<Description> PeerImpl::CreateOffer(bool iceRestart) {
  if (closed_) return base::Err("rtc: connection closed");
  if (signaling_ == Signaling::kHaveRemoteOffer)
    return base::Err("rtc: cannot offer while a remote offer is pending");
  if (!negotiatedOnce_ && media_.empty()) {
    offerer_ = true;
    ice_->SetControlling(true);
    media_ = {MediaSection{"application", "UDP/DTLS/SCTP", "webrtc-datachannel", "0", false}};
    dataIndex_ = 0;
  }
  if (iceRestart && remoteSet_) {
    ice_->Restart();
    remoteUfrag_.clear();
    remotePwd_.clear();
    restartAnnounce_ = true;
  }
  // Re-offers keep "actpass" as browsers do; the DTLS role already chosen stays.
  Description d{SdpType::kOffer, makeSdp(true, "actpass")};
  pendingOffer_ = d;
  return d;
}

base::Result<Description> PeerImpl::CreateAnswer() {
  if (closed_) return base::Err("rtc: connection closed");
  if (signaling_ != Signaling::kHaveRemoteOffer) return base::Err("rtc: no remote offer to answer");
  std::string setup = *dtlsClient_ ? "active" : "passive";
  Description d{SdpType::kAnswer, makeSdp(false, setup)};
  pendingAnswer_ = d;
  return d;
}

base::Status PeerImpl::SetLocal(const Description& d) {
  if (closed_) return base::Err("rtc: connection closed");
  const auto& pending = d.type == SdpType::kOffer ? pendingOffer_ : pendingAnswer_;
  if (!pending || pending->sdp != d.sdp)
    return base::Err("rtc: local description was not created by this connection");
  if (d.type == SdpType::kOffer) {
    if (signaling_ == Signaling::kHaveRemoteOffer) return base::Err("rtc: remote offer pending");
    signaling_ = Signaling::kHaveLocalOffer;
  } else {
    if (signaling_ != Signaling::kHaveRemoteOffer)
      return base::Err("rtc: no remote offer to answer");
    signaling_ = Signaling::kStable;
    negotiatedOnce_ = true;
  }
  localSet_ = true;
  {
    std::lock_guard lk(snapMu_);
    localSnap_ = d;
  }
  if (!ice_->gathered()) {
    if (auto st = ice_->Gather(); !st.ok()) return st;
  } else if (restartAnnounce_) {
    restartAnnounce_ = false;
    announceLocalCandidates();
  }
  maybeStartDtls();
  updateState();
  return base::Ok();
}

void PeerImpl::announceLocalCandidates() {
  std::string mid = media_[dataIndex_].mid;
  std::string ufrag = ice_->LocalCredentials().first;
  for (auto& cand : ice_->LocalCandidates()) {
    CandidateInit c{std::move(cand), mid, dataIndex_, ufrag};
    emitCandidate(std::move(c));
  }
  if (!ice_->gathering()) {
    emitCandidate(std::nullopt);
  }
}

base::Status PeerImpl::SetRemote(const Description& d) {
  if (closed_) return base::Err("rtc: connection closed");
  auto parsed = ParseSdp(d.sdp);
  if (!parsed.ok()) return parsed.error();
  SessionDescription& s = parsed.value();
  if (dtlsClient_ && dtls_ && dtls_->connected()) {
    // The DTLS session cannot change under a running association.
    bool same =
        std::any_of(s.fingerprints.begin(), s.fingerprints.end(), [&](const Fingerprint& f) {
          return std::any_of(
              remoteFingerprints_.begin(), remoteFingerprints_.end(), [&](const Fingerprint& g) {
                return f.algorithm == g.algorithm && SameFingerprint(f.value, g.value);
              });
        });
    if (!same) return base::Err("rtc: the peer's certificate changed");
  }
  bool restart = !remoteUfrag_.empty() && (s.iceUfrag != remoteUfrag_ || s.icePwd != remotePwd_);
  if (d.type == SdpType::kOffer) {
    if (signaling_ == Signaling::kHaveLocalOffer) return base::Err("rtc: offer collision");
    if (!negotiatedOnce_ && signaling_ == Signaling::kStable && !offerer_) {
      ice_->SetControlling(false);
    }
    if (offerer_ && !negotiatedOnce_) return base::Err("rtc: offer collision");
    // Mirror the offer's sections; only the data section is accepted.
    media_ = s.media;
    dataIndex_ = s.dataIndex;
    for (std::size_t i = 0; i < media_.size(); ++i)
      media_[i].rejected = static_cast<int>(i) != dataIndex_;
    if (!dtlsClient_) {
      if (s.setup == "actpass" || s.setup == "passive")
        dtlsClient_ = true;
      else
        dtlsClient_ = false;
    }
    if (restart) {
      // Answerer side of an ICE restart, in the order libwebrtc expects: restart, new
      // remote credentials, answer, then every local candidate again.
      ice_->Restart();
      restartAnnounce_ = true;
    }
    signaling_ = Signaling::kHaveRemoteOffer;
  } else {
    if (signaling_ != Signaling::kHaveLocalOffer)
      return base::Err("rtc: no local offer for this answer");
    if (s.setup != "active" && s.setup != "passive")
      return base::Err("sdp: answer must choose a DTLS role");
    if (static_cast<std::size_t>(dataIndex_) >= s.media.size() || s.dataIndex != dataIndex_)
      return base::Err("sdp: answer rejected the data channel section");
    if (!dtlsClient_) dtlsClient_ = s.setup == "passive";
    signaling_ = Signaling::kStable;
    negotiatedOnce_ = true;
  }
  if (s.iceUfrag != remoteUfrag_ || s.icePwd != remotePwd_) {
    if (auto st = ice_->SetRemoteCredentials(s.iceUfrag, s.icePwd); !st.ok()) return st;
    remoteUfrag_ = s.iceUfrag;
    remotePwd_ = s.icePwd;
  }
  remoteFingerprints_ = s.fingerprints;
  remoteMaxMessage_ = !s.maxMessageSize        ? kDefaultRemoteMaxMessageSize
                      : *s.maxMessageSize == 0 ? kMaxMessageSize
                                               : std::min(*s.maxMessageSize, kMaxMessageSize);
  remoteSctpPort_ = s.sctpPort;
  for (auto& [sid, ch] : channels_)
    ch->maxMessageSize = remoteMaxMessage_;
  for (auto& ch : unassigned_)
    ch->maxMessageSize = remoteMaxMessage_;
  for (const auto& c : s.candidates) {
    if (auto st = ice_->AddRemoteCandidate(c); !st.ok())
      base::Logf("[rtc] remote description candidate skipped: %s", st.error().text.c_str());
  }
  remoteSet_ = true;
  {
    std::lock_guard lk(snapMu_);
    remoteSnap_ = d;
  }
  maybeStartDtls();
  updateState();
  return base::Ok();
}

base::Status PeerImpl::AddCandidate(const CandidateInit& c) {
  if (closed_) return base::Err("rtc: connection closed");
  if (!remoteSet_) return base::Err("rtc: no remote description");
  if (c.candidate.empty()) return base::Ok();  // the peer's end of candidates
  if (c.usernameFragment && !c.usernameFragment->empty() && *c.usernameFragment != remoteUfrag_)
    return base::Ok();  // an older ICE generation
  if (!c.sdpMid.empty()) {
    if (c.sdpMid != media_[dataIndex_].mid) {
      bool known = std::any_of(media_.begin(), media_.end(),
                               [&](const MediaSection& m) { return m.mid == c.sdpMid; });
      if (!known) return base::Err("rtc: candidate for unknown sdpMid " + base::Quote(c.sdpMid));
      return base::Ok();  // bundled onto the data transport anyway
    }
  } else if (c.sdpMLineIndex != dataIndex_) {
    return base::Ok();
  }
  return ice_->AddRemoteCandidate(c.candidate);
}

// ---------------------------------------------------------------- transports

void PeerImpl::onIceState(IceState s) {
  if (closed_) return;
  iceState_ = s;
  if (s == IceState::kConnected || s == IceState::kReady) {
    lastInbound_ = std::max(lastInbound_, nowUs());
    maybeStartDtls();
  }
  updateState();
}

void PeerImpl::onIceData(std::span<const std::uint8_t> d) {
  if ((closed_ && !lingering_) || !isDtls(d)) return;
  lastInbound_ = nowUs();
  if (quiet_ || silentFailed_) {
    quiet_ = silentFailed_ = false;
    updateState();
  }
  if (!dtls_) {
    if (earlyDtls_.size() < kMaxEarlyDatagrams) earlyDtls_.emplace_back(d.begin(), d.end());
    return;
  }
  dtls_->Input(d);
}

void PeerImpl::maybeStartDtls() {
  if (dtls_ || closed_ || fatal_ || !dtlsClient_ || !localSet_ || !remoteSet_) return;
  // The client speaks first, so it waits for a working pair; the server only listens.
  bool iceUp = iceState_ == IceState::kConnected || iceState_ == IceState::kReady;
  if (*dtlsClient_ && !iceUp) return;
  DtlsSession::Events ev;
  ev.send = [this](std::span<const std::uint8_t> d) {
    if (ice_) ice_->Send(d);
  };
  ev.connected = [this] { onDtlsConnected(); };
  ev.failed = [this](std::string why) { fatal(why); };
  ev.closed = [this] {
    if (!closed_) base::Log("[rtc] peer closed the connection");
    shut(true);
  };
  ev.data = [this](std::span<const std::uint8_t> d) {
    if (sctp_) sctp_->Input(d);
  };
  dtls_ = std::make_unique<DtlsSession>(cert_, std::move(ev));
  if (auto st = dtls_->Start(*dtlsClient_, remoteFingerprints_); !st.ok())
    return fatal(st.error().text);
  auto early = std::move(earlyDtls_);
  earlyDtls_.clear();
  for (auto& d : early) {
    if (!dtls_ || closed_) break;
    dtls_->Input(d);
  }
}

void PeerImpl::onDtlsConnected() {
  if (closed_) return;
  SctpAssociation::Events ev;
  ev.output = [this](std::span<const std::uint8_t> p) {
    if (dtls_) dtls_->Write(p);
  };
  ev.up = [this] { onSctpUp(); };
  ev.down = [this](bool lost) {
    if (closed_)
      endLinger();
    else if (lost)
      fatal("sctp: association lost");
    else
      shut(true);
  };
  ev.message = [this](std::uint16_t sid, std::uint32_t ppid, base::Bytes m) {
    onSctpMessage(sid, ppid, std::move(m));
  };
  ev.incomingReset = [this](std::vector<std::uint16_t> sids) { onIncomingReset(sids); };
  ev.writable = [this](std::size_t outstanding) { onWritable(outstanding); };
  sctp_ = std::make_unique<SctpAssociation>(std::move(ev), config_.maxMessageSize);
  if (auto st = sctp_->Start(kSctpPort, remoteSctpPort_); !st.ok()) fatal(st.error().text);
}

void PeerImpl::onSctpUp() {
  if (closed_) return;
  sctpUp_ = true;
  lastInbound_ = nowUs();
  std::weak_ptr<PeerImpl> weak = weak_from_this();
  auto period = std::max<guint>(20, static_cast<guint>(config_.disconnectedAfter.count() / 4));
  watchdogTimer_ = NetThread::Get().AddTimeout(period, [weak] {
    auto self = weak.lock();
    if (!self || self->closed_) return false;
    self->watchdog();
    return true;
  });
  openLocalChannels();
  updateState();
}

void PeerImpl::fatal(const std::string& why) {
  if (closed_) return endLinger();
  if (fatal_) return;
  base::Logf("[rtc] connection failed: %s", why.c_str());
  fatal_ = true;
  updateState();
}

void PeerImpl::watchdog() {
  if (!sctpUp_ || fatal_) return;
  std::int64_t now = nowUs();
  std::int64_t quiet = now - lastInbound_;
  // An idle link carries nothing; ask the peer for a heartbeat before calling it quiet.
  if (quiet >= us(config_.disconnectedAfter) / 2 &&
      now - lastHeartbeat_ >= us(config_.disconnectedAfter) / 4) {
    lastHeartbeat_ = now;
    if (sctp_) sctp_->Heartbeat();
  }
  bool q = quiet >= us(config_.disconnectedAfter);
  bool f = quiet >= us(config_.failedAfter);
  if (q != quiet_ || f != silentFailed_) {
    quiet_ = q;
    silentFailed_ = f;
    updateState();
  }
}

void PeerImpl::updateState() {
  PeerState s;
  if (closed_) {
    s = PeerState::kClosed;
  } else if (fatal_) {
    s = PeerState::kFailed;
  } else if (!sctpUp_) {
    if (iceState_ == IceState::kFailed)
      s = PeerState::kFailed;
    else if (localSet_ && remoteSet_)
      s = PeerState::kConnecting;
    else
      s = PeerState::kNew;
  } else if (iceState_ == IceState::kFailed || silentFailed_) {
    s = PeerState::kFailed;
  } else if (quiet_) {
    s = PeerState::kDisconnected;
  } else {
    // Includes the gathering/checking of an ICE restart: the old pair keeps working.
    s = PeerState::kConnected;
  }
  if (state_.exchange(s) == s) return;
  Emit([this, s] {
    std::shared_ptr<std::function<void(PeerState)>> fn;
    {
      std::lock_guard lk(handlersMu_);
      fn = onState_;
    }
    if (fn) (*fn)(s);
  });
}

void PeerImpl::SetReceiving(bool on) {
  if (ice_) ice_->SetReceiving(on);
}

// ---------------------------------------------------------------- channels

base::Result<std::shared_ptr<ChannelState>> PeerImpl::CreateChannel(std::string label) {
  if (closed_) return base::Err("rtc: connection closed");
  if (label.size() > kMaxLabelLength) return base::Err("rtc: channel label too long");
  auto ch = std::make_shared<ChannelState>();
  ch->pc = weak_from_this();
  ch->label = std::move(label);
  ch->maxMessageSize = remoteMaxMessage_;
  unassigned_.push_back(ch);
  if (sctpUp_) openLocalChannels();
  return ch;
}

int PeerImpl::allocateId() {
  // RFC 8832: the DTLS client takes even stream ids, the server odd ones.
  int start = *dtlsClient_ ? 0 : 1;
  for (int id = start; id < static_cast<int>(kMaxChannels); id += 2)
    if (!channels_.count(static_cast<std::uint16_t>(id))) return id;
  return -1;
}

void PeerImpl::openLocalChannels() {
  auto pending = std::move(unassigned_);
  unassigned_.clear();
  for (auto& ch : pending) {
    if (ch->ready == ChannelReady::kClosed) continue;
    int id = allocateId();
    if (id < 0) {
      base::Logf("[rtc] no free stream for channel %s", base::Quote(ch->label).c_str());
      channelClosed(ch);
      continue;
    }
    ch->id = id;
    channels_[static_cast<std::uint16_t>(id)] = ch;
    DcepOpen o;
    o.label = ch->label;
    o.protocol = ch->protocol;
    dcepOut_.emplace_back(static_cast<std::uint16_t>(id), EncodeDcepOpen(o));
  }
  pump();
}

void PeerImpl::onDcep(std::uint16_t sid, base::Bytes msg) {
  auto m = DecodeDcep(msg);
  if (!m.ok()) {
    base::Logf("[rtc] stream %u: %s", sid, m.error().text.c_str());
    return;
  }
  if (std::holds_alternative<DcepAck>(m.value())) {
    auto it = channels_.find(sid);
    if (it != channels_.end() && it->second->ready == ChannelReady::kConnecting)
      channelOpened(it->second);
    return;
  }
  auto& o = std::get<DcepOpen>(m.value());
  if (channels_.count(sid)) {
    base::Logf("[rtc] stream %u: open for a stream in use ignored", sid);
    return;
  }
  auto ch = std::make_shared<ChannelState>();
  ch->pc = weak_from_this();
  ch->label = std::move(o.label);
  ch->protocol = std::move(o.protocol);
  ch->type = o.channelType;
  ch->reliability = o.reliability;
  ch->id = sid;
  ch->maxMessageSize = remoteMaxMessage_;
  channels_[sid] = ch;
  dcepOut_.emplace_back(sid, EncodeDcepAck());
  pump();
  ch->ready = ChannelReady::kOpen;
  Emit([this, ch] {
    std::shared_ptr<std::function<void(std::shared_ptr<DataChannel>)>> fn;
    {
      std::lock_guard lk(handlersMu_);
      fn = onDataChannel_;
    }
    if (fn) (*fn)(std::make_shared<DataChannel>(ch));
  });
  channelOpened(ch);
}

void PeerImpl::channelOpened(const std::shared_ptr<ChannelState>& ch) {
  ch->ready = ChannelReady::kOpen;
  Emit([ch] {
    std::shared_ptr<std::function<void()>> fn;
    {
      std::lock_guard lk(ch->mu);
      if (ch->openFired) return;
      ch->openFired = true;
      fn = ch->onOpen;
    }
    if (fn && ch->ready == ChannelReady::kOpen) (*fn)();
  });
}

void PeerImpl::channelClosed(const std::shared_ptr<ChannelState>& ch, bool keepQueue) {
  if (ch->ready.exchange(ChannelReady::kClosed) == ChannelReady::kClosed) return;
  if (ch->id >= 0) {
    auto it = channels_.find(static_cast<std::uint16_t>(ch->id.load()));
    if (it != channels_.end() && it->second == ch) channels_.erase(it);
  }
  if (!keepQueue) ch->queue.clear();
  ch->buffered = 0;
  Emit([ch] {
    std::shared_ptr<std::function<void()>> fn;
    {
      std::lock_guard lk(ch->mu);
      fn = ch->onClose;
      // Handlers often hold the objects that hold the channel: drop them to break cycles.
      ch->onOpen.reset();
      ch->onMessage.reset();
      ch->onClose.reset();
      ch->onLow.reset();
    }
    if (fn) (*fn)();
  });
}

void PeerImpl::CloseChannel(const std::shared_ptr<ChannelState>& ch) {
  auto r = ch->ready.load();
  if (r == ChannelReady::kClosed || r == ChannelReady::kClosing) return;
  if (closed_ || !sctpUp_ || ch->id < 0) {
    auto it = std::find(unassigned_.begin(), unassigned_.end(), ch);
    if (it != unassigned_.end()) unassigned_.erase(it);
    channelClosed(ch);
    return;
  }
  ch->ready = ChannelReady::kClosing;
  pump();  // resets the stream once the queue is empty
}

void PeerImpl::onIncomingReset(const std::vector<std::uint16_t>& sids) {
  if (closed_) return;
  std::vector<std::uint16_t> ours;
  for (auto sid : sids) {
    auto it = channels_.find(sid);
    if (it == channels_.end()) continue;
    auto ch = it->second;
    if (!ch->resetSent) {
      ch->resetSent = true;
      ours.push_back(sid);
    }
    channelClosed(ch);
  }
  // The peer closed its half; close ours so the stream id can be used again (RFC 8831).
  if (!ours.empty() && sctp_) sctp_->ResetStreams(ours);
}

void PeerImpl::onSctpMessage(std::uint16_t sid, std::uint32_t ppid, base::Bytes msg) {
  if (closed_) return;
  lastInbound_ = nowUs();
  if (ppid == kPpidDcep) return onDcep(sid, std::move(msg));
  auto it = channels_.find(sid);
  if (it == channels_.end()) return;
  auto ch = it->second;
  if (ch->ready == ChannelReady::kConnecting) channelOpened(ch);  // data implies the ACK
  if (ch->ready == ChannelReady::kClosed) return;
  switch (ppid) {
    case kPpidString:
    case kPpidBinary:
      break;
    case kPpidStringEmpty:
    case kPpidBinaryEmpty:
      msg.clear();
      break;
    default:
      return;  // deprecated partial messages and unknown kinds
  }
  // Delivered even if the channel closes before this runs: the message was received first,
  // and OnClose, queued after it, is what drops the handler.
  Emit([ch, msg = std::move(msg)]() mutable {
    std::shared_ptr<std::function<void(base::Bytes)>> fn;
    {
      std::lock_guard lk(ch->mu);
      fn = ch->onMessage;
    }
    if (fn) (*fn)(std::move(msg));
  });
}

// ---------------------------------------------------------------- sending

base::Status PeerImpl::Send(const std::shared_ptr<ChannelState>& ch,
                            std::span<const std::uint8_t> data) {
  if (ch->ready != ChannelReady::kOpen) return base::Err("rtc: channel not open");
  if (data.size() > ch->maxMessageSize)
    return base::Err(base::Sprintf("rtc: message of %zu bytes above the peer's limit of %zu",
                                   data.size(), ch->maxMessageSize.load()));
  ch->buffered += data.size();
  bool post = false;
  {
    std::lock_guard lk(mailMu_);
    mail_.emplace_back(ch, base::Bytes(data.begin(), data.end()));
    if (!mailPosted_) post = mailPosted_ = true;
  }
  if (post) {
    NetThread::Get().Post([self = shared_from_this()] { self->deliverMail(); });
  }
  return base::Ok();
}

void PeerImpl::deliverMail() {
  std::vector<std::pair<std::shared_ptr<ChannelState>, base::Bytes>> mail;
  {
    std::lock_guard lk(mailMu_);
    mail.swap(mail_);
    mailPosted_ = false;
  }
  for (auto& [ch, data] : mail) {
    if (closed_ || ch->ready != ChannelReady::kOpen) {
      ch->buffered -= std::min(ch->buffered.load(), data.size());
      continue;
    }
    std::uint32_t ppid = data.empty() ? kPpidBinaryEmpty : kPpidBinary;
    ch->queue.push_back({std::move(data), ppid});
  }
  pump();
}

void PeerImpl::pump() {
  sendQueued();
  if (!lingering_ || !sctp_ || !dcepOut_.empty()) return;
  for (auto& [sid, ch] : channels_)
    if (!ch->queue.empty()) return;
  // Everything is inside SCTP now. SHUTDOWN tells the peer that nothing more comes.
  if (!sctpShutdown_) {
    sctpShutdown_ = true;
    sctp_->Shutdown();
  }
  if (shutdownAcked_ || !sctp_->Acknowledged()) return;
  // The peer has every message. Its SHUTDOWN ACK and our SHUTDOWN COMPLETE (down(false))
  // end the linger: a peer left without the last step may keep its channels open until its
  // own timers give up. libwebrtc does not finish the handshake while it is still sending,
  // so the wait for it is short and logs nothing.
  shutdownAcked_ = true;
  auto self = shared_from_this();  // taken before the old timer lets its reference go
  NetThread::Get().RemoveSource(lingerTimer_);
  lingerTimer_ = NetThread::Get().AddTimeout(static_cast<guint>(kShutdownGrace.count()), [self] {
    self->lingerTimer_ = 0;
    self->endLinger();
    return false;
  });
}

void PeerImpl::sendQueued() {
  if (!sctp_ || !sctpUp_ || (closed_ && !lingering_)) return;
  while (!dcepOut_.empty()) {
    auto& [sid, msg] = dcepOut_.front();
    SctpAssociation::SendParams p{sid, kPpidDcep};
    auto r = sctp_->Send(p, msg);
    if (r == SctpAssociation::SendResult::kWouldBlock) return;
    dcepOut_.pop_front();
  }
  // Round robin over channels, one message at a time, so a burst on one channel does not
  // hold back a small control message on another. When a message does not fit into SCTP's
  // buffer, small messages of other channels may still pass it (a pong behind video tiles);
  // larger ones wait their turn so that the blocked channel is not starved.
  std::vector<std::shared_ptr<ChannelState>> order;
  order.reserve(channels_.size());
  for (auto& [sid, ch] : channels_)
    order.push_back(ch);
  if (order.empty()) return;
  std::size_t n = order.size();
  std::vector<bool> blocked(n, false);
  bool anyBlocked = false;
  std::size_t idle = 0;
  for (std::size_t i = rr_ % n; idle < n; i = (i + 1) % n) {
    auto& ch = order[i];
    if (blocked[i] || ch->queue.empty()) {
      if (!blocked[i] && ch->ready == ChannelReady::kClosing && !ch->resetSent) {
        ch->resetSent = true;
        sctp_->ResetStreams({static_cast<std::uint16_t>(ch->id.load())});
      }
      ++idle;
      continue;
    }
    auto& out = ch->queue.front();
    if (anyBlocked && out.data.size() > kOvertakeSize) {
      blocked[i] = true;
      ++idle;
      continue;
    }
    SctpAssociation::SendParams p{static_cast<std::uint16_t>(ch->id.load()), out.ppid};
    p.unordered = ch->type & kChannelUnorderedBit;
    p.prPolicy = ch->type & 0x03;
    p.prValue = ch->reliability;
    auto r = sctp_->Send(p, out.data);
    if (r == SctpAssociation::SendResult::kWouldBlock) {
      if (!anyBlocked) rr_ = i;  // the first channel refused goes first next time
      anyBlocked = true;
      blocked[i] = true;
      ++idle;
      continue;
    }
    std::size_t bytes = out.data.size();
    if (r == SctpAssociation::SendResult::kOk) {
      std::size_t sctpBytes = std::max<std::size_t>(bytes, 1);
      handed_.push_back({ch, bytes, sctpBytes});
      handedBytes_ += sctpBytes;
    } else {
      ch->buffered -= std::min(ch->buffered.load(), bytes);
    }
    ch->queue.pop_front();
    idle = 0;
    if (!anyBlocked) rr_ = i + 1;
    if ((closed_ && !lingering_) || !sctp_) return;
  }
}

void PeerImpl::onWritable(std::size_t outstanding) {
  if (closed_ && !lingering_) return;
  retire(outstanding);
  pump();
}

void PeerImpl::retire(std::size_t outstanding) {
  // usrsctp only tells how much it still holds in total; messages leave it roughly in the
  // order they went in, so the oldest handed messages are the ones acknowledged.
  while (!handed_.empty() && handedBytes_ > outstanding) {
    auto h = handed_.front();
    handed_.pop_front();
    handedBytes_ -= h.sctpBytes;
    if (auto ch = h.ch.lock()) {
      ch->buffered -= std::min(ch->buffered.load(), h.bytes);
      checkLow(ch);
    }
  }
}

void PeerImpl::checkLow(const std::shared_ptr<ChannelState>& ch) {
  std::size_t threshold;
  {
    std::lock_guard lk(ch->mu);
    if (!ch->onLow) return;
    threshold = ch->lowThreshold;
  }
  std::size_t b = ch->buffered;
  if (b > threshold) {
    ch->lowArmed = true;
  } else if (ch->lowArmed) {
    ch->lowArmed = false;
    Emit([ch] {
      std::shared_ptr<std::function<void()>> fn;
      {
        std::lock_guard lk(ch->mu);
        fn = ch->onLow;
      }
      if (fn) (*fn)();
    });
  }
}

// ---------------------------------------------------------------- close

void PeerImpl::Close() {
  shut(false);
}

void PeerImpl::shut(bool byPeer) {
  if (closed_) {
    if (byPeer) endLinger();  // nothing we still send can be received now
    return;
  }
  // Messages that Send accepted before the close join their channels' queues (Close may
  // run inside a handler right after a Send, before the mail was delivered).
  if (!byPeer) deliverMail();
  closed_ = true;
  NetThread::Get().RemoveSource(watchdogTimer_);
  watchdogTimer_ = 0;
  const bool linger =
      !byPeer && sctp_ && sctpUp_ && !fatal_ && !silentFailed_ && config_.closeLinger.count() > 0;
  std::vector<std::shared_ptr<ChannelState>> all;
  for (auto& [sid, ch] : channels_)
    all.push_back(ch);
  for (auto& ch : unassigned_)
    all.push_back(ch);
  for (auto& ch : all)
    channelClosed(ch, linger);
  channels_.clear();
  unassigned_.clear();
  handed_.clear();
  handedBytes_ = 0;
  if (linger) {
    for (auto& ch : all)
      if (ch->id >= 0 && !ch->queue.empty()) channels_[static_cast<std::uint16_t>(ch->id)] = ch;
  } else {
    dcepOut_.clear();
  }
  updateState();
  Emit([this] {
    std::lock_guard lk(handlersMu_);
    onCandidate_.reset();
    onState_.reset();
    onDataChannel_.reset();
  });
  if (linger) return startLinger();
  // We may be deep inside a callback of one of the transports: take them apart later, from
  // the top of the loop, in order (DTLS close_notify, SCTP abort, ICE with its TURN
  // allocations).
  NetThread::Get().Post([self = shared_from_this()] { self->teardown(); });
}

// Browsers deliver what a channel had queued when it closes; a closing connection does the
// same here, so a "bye" sent just before Close arrives before the peer sees the close.
void PeerImpl::startLinger() {
  lingering_ = true;
  // The timer holds the connection alive until the linger ends either way.
  lingerTimer_ = NetThread::Get().AddTimeout(
      static_cast<guint>(config_.closeLinger.count()), [self = shared_from_this()] {
        self->lingerTimer_ = 0;
        base::Log("[rtc] close: the peer did not acknowledge in time");
        self->endLinger();
        return false;
      });
  pump();
}

void PeerImpl::endLinger() {
  if (!lingering_) return;
  auto self = shared_from_this();  // removing the timer may drop the last other reference
  lingering_ = false;
  NetThread::Get().RemoveSource(lingerTimer_);
  lingerTimer_ = 0;
  for (auto& [sid, ch] : channels_)
    ch->queue.clear();
  channels_.clear();
  dcepOut_.clear();
  NetThread::Get().Post([self] { self->teardown(); });
}

void PeerImpl::teardown() {
  // close_notify first: the peer then sees a clean close rather than a lost association
  // (the SCTP abort that follows, if SCTP did not shut down, has no way out any more).
  if (dtls_) dtls_->Shutdown();
  sctp_.reset();
  dtls_.reset();
  ice_.reset();
}

// ---------------------------------------------------------------- snapshots and events

std::optional<Description> PeerImpl::local() const {
  std::lock_guard lk(snapMu_);
  return localSnap_;
}
std::optional<Description> PeerImpl::remote() const {
  std::lock_guard lk(snapMu_);
  return remoteSnap_;
}
std::optional<CandidatePair> PeerImpl::pair() const {
  std::lock_guard lk(snapMu_);
  return pairSnap_;
}

void PeerImpl::SetOnCandidate(std::function<void(std::optional<CandidateInit>)> fn) {
  std::lock_guard lk(handlersMu_);
  onCandidate_ = fn ? std::make_shared<decltype(fn)>(std::move(fn)) : nullptr;
}
void PeerImpl::SetOnState(std::function<void(PeerState)> fn) {
  std::lock_guard lk(handlersMu_);
  onState_ = fn ? std::make_shared<decltype(fn)>(std::move(fn)) : nullptr;
}
void PeerImpl::SetOnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> fn) {
  std::lock_guard lk(handlersMu_);
  onDataChannel_ = fn ? std::make_shared<decltype(fn)>(std::move(fn)) : nullptr;
}

void PeerImpl::Emit(std::function<void()> fn) {
  bool post = false;
  {
    std::lock_guard lk(eventsMu_);
    events_.push_back(std::move(fn));
    if (!eventsPosted_) post = eventsPosted_ = true;
  }
  if (!post) return;
  // Handlers run from the top of the loop, never inside a library callback, so they may
  // call back into the connection freely.
  NetThread::Get().Post([self = shared_from_this()] {
    std::vector<std::function<void()>> batch;
    {
      std::lock_guard lk(self->eventsMu_);
      batch.swap(self->events_);
      self->eventsPosted_ = false;
    }
    for (auto& f : batch)
      f();
  });
}

}  // namespace tovi::rtc::impl
