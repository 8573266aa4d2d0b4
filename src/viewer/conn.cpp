// Connection setup, the signalling tasks and the close sequence.
#include <thread>
#include <utility>

#include "access/access.h"
#include "base/log.h"
#include "filexfer/constants.h"
#include "rtc/peer.h"
#include "viewer/constants.h"
#include "viewer/viewer.h"

namespace tovi::viewer {
namespace {

struct Consent {
  proto::Permissions perms;
  std::vector<proto::ICEServer> servers;
};

// The unattended-access proof for a "challenge": empty without a password, or when the
// challenge is too broken to derive anything from (the host then falls back to asking).
std::string challengeResponse(const proto::SignalMsg& m, const std::string& password) {
  if (password.empty()) return {};
  // Bad Base64 is not reported: a wrong response is the host's to refuse.
  auto salt = base::Base64Decode(m.Salt).value_or(base::Bytes{});
  auto nonce = base::Base64Decode(m.Nonce).value_or(base::Bytes{});
  auto verifier = access::Verifier(password, salt);
  if (!verifier) return {};
  return base::Base64Encode(access::Response(*verifier, nonce));
}

// Waits for the host's decision on our "connect-request", answering its challenge.
base::Result<Consent> waitConsent(std::stop_token ctx, base::Clock& clock, signal::Client& cl,
                                  const std::string& password) {
  // Shared with the timer, whose callback may still run as we return.
  struct Wait {
    std::stop_source stop;
    std::atomic<bool> timedOut{false};
  };
  auto w = std::make_shared<Wait>();
  std::stop_callback onCancel(ctx, [w] { w->stop.request_stop(); });
  auto timer = clock.AfterFunc(kConsentWait, [w] {
    w->timedOut = true;
    w->stop.request_stop();
  });
  for (;;) {
    auto m = cl.In.Pop(w->stop.get_token());
    if (!m) {
      if (w->timedOut) return base::Err(kErrConsentTimeout);
      if (ctx.stop_requested()) return base::Err(kErrCancelled);
      return base::Err(kErrServerLost);
    }
    if (m->Type == "error") {
      if (m->Reason == "busy") return base::Err(kErrBusy);
      if (m->Reason == "not-found") return base::Err(kErrNotFound);
      return base::Err(kErrServer + m->Reason);
    }
    if (m->Type == "challenge") {
      (void)cl.Send({.Type = "challenge-resp", .Response = challengeResponse(*m, password)});
    } else if (m->Type == "peer-left") {
      return base::Err(kErrHostLeft);
    } else if (m->Type == "connect-response") {
      if (!m->Accepted) return base::Err(m->Reason == "busy" ? kErrBusy : kErrRefused);
      return Consent{m->Perms.value_or(proto::Permissions{.View = true}), m->ICEServers};
    }
  }
}

rtc::Config peerConfig(const std::vector<proto::ICEServer>& servers, const Options& o) {
  rtc::Config c = rtc::PeerConfig(servers);
  c.localAddresses = o.ICEAddresses;
  if (o.DisconnectedAfter.count() > 0) c.disconnectedAfter = o.DisconnectedAfter;
  if (o.FailedAfter.count() > 0) c.failedAfter = o.FailedAfter;
  return c;
}

}  // namespace

base::Result<std::shared_ptr<Conn>> Connect(std::stop_token ctx, const std::string& signalURL,
                                            const std::string& hostID, const std::string& name,
                                            const std::string& password, Events ev, Options opts) {
  base::Clock& clock = opts.Clock ? *opts.Clock : base::SystemClock();
  auto dialed = signal::Client::Dial(signalURL, opts.Dial);
  if (!dialed) return dialed.error().Wrap(kErrUnreachable);
  std::shared_ptr<signal::Client> client = std::move(dialed.value());
  // Until the Conn holds it, every way out closes the client; after that the close
  // sequence does.
  struct ClientGuard {
    std::shared_ptr<signal::Client> cl;
    ~ClientGuard() {
      if (cl) cl->Close();
    }
  } guard{client};

  if (auto st = client->Send({.Type = "connect-request", .HostID = hostID, .Name = name}); !st)
    return st.error();
  auto consent = waitConsent(ctx, clock, *client, password);
  if (!consent) return consent.error();

  auto pc = rtc::PeerConnection::Create(peerConfig(consent->servers, opts));
  if (!pc) return pc.error();
  auto c = std::make_shared<Conn>(Conn::Private{}, std::move(ev), std::move(opts),
                                  std::move(pc.value()), consent->perms);
  Conn* self = c.get();  // handlers end with the peer connection, which the Conn closes first

  std::shared_ptr<rtc::DataChannel>* slots[] = {&c->video, &c->inputCh, &c->control, &c->clipCh,
                                                &c->fileCh};
  const std::string_view labels[] = {proto::kChanVideo, proto::kChanInput, proto::kChanControl,
                                     proto::kChanClip, proto::kChanFile};
  for (int i = 0; i < 5; ++i) {
    auto ch = c->pc->CreateDataChannel(std::string(labels[i]));
    if (!ch) {
      c->pc->Close();
      return ch.error();
    }
    *slots[i] = std::move(ch.value());
  }
  c->video->OnMessage([self](base::Bytes m) { self->queueVideo(std::move(m)); });
  c->control->OnMessage([self](base::Bytes m) { self->onCtl(m); });
  c->clipCh->OnMessage([self](base::Bytes m) { self->onClip(m); });
  c->fileCh->OnMessage([self](base::Bytes m) { self->onFile(m); });
  c->fileCh->OnBufferedAmountLow(filexfer::kLowWater, [d = c->fileDrain] { d->Notify(); });
  c->control->OnOpen([w = c->openWait] { w->Set(&Conn::OpenWait::opened); });

  c->pc->OnCandidate([self](std::optional<rtc::CandidateInit> ci) {
    auto [text, ok] = rtc::MarshalCandidate(ci);
    if (ok) self->sendSignal({.Type = "candidate", .Candidate = std::move(text)});
  });
  c->pc->OnStateChange([self](rtc::PeerState s) {
    switch (s) {
      case rtc::PeerState::kConnected:
        self->onConnected();
        break;
      case rtc::PeerState::kDisconnected:
        self->onTrouble(false);
        break;
      case rtc::PeerState::kFailed:
        self->onTrouble(true);
        break;
      case rtc::PeerState::kClosed:
        self->close(kClosePeerClosed);
        break;
      default:
        break;
    }
  });

  auto offer = c->pc->CreateOffer();
  base::Status st = offer ? c->pc->SetLocalDescription(*offer) : base::Status(offer.error());
  if (st) st = client->Send({.Type = "offer", .SDP = offer->sdp});
  if (!st) {
    c->pc->Close();
    return st.error();
  }
  // Candidates gathered meanwhile waited in signalOut; they leave after the offer.
  c->sender = std::jthread([self, client] { self->sendSignals(client); });

  c->live = true;
  c->reader = std::jthread([self, client] { self->readSignals(client); });
  c->painter = std::jthread([self] { self->paintLoop(); });

  // Wait for the control channel, the caller's cancellation or 30 s; an early close (the
  // host's "bye", a refused peer connection) need not wait out the 30 s.
  {
    auto w = c->openWait;
    auto timer = clock.AfterFunc(kControlOpenWait, [w] { w->Set(&Conn::OpenWait::timedOut); });
    std::stop_callback onClosed(c->closedCh.get_token(), [w] { w->Set(&Conn::OpenWait::closed); });
    std::unique_lock lk(w->mu);
    w->cv.wait(lk, ctx, [&] { return w->opened || w->timedOut || w->closed; });
    const bool opened = w->opened;
    lk.unlock();
    timer.reset();
    if (!opened && ctx.stop_requested()) {
      c->close(kCloseCancelled);
      return base::Err(kErrCancelled);
    }
    if (!opened) {
      c->close(kCloseP2PTimeout);
      return base::Err(kErrP2PTimeout);
    }
  }

  c->cl.store(client);
  guard.cl.reset();
  // A host that knows video mode answers with its choice; any other ignores the type.
  if (!c->opts.VideoCodecs.empty()) c->sendCtl({.Type = "codecs", .Codecs = c->opts.VideoCodecs});
  c->applyClipboardPerm();
  c->pinger =
      std::jthread([self, tick = base::Ticker(clock, kPingInterval)] { self->pingLoop(tick); });
  {
    std::weak_ptr<Conn> weak = c;
    auto t = clock.AfterFunc(kFirstStatsAfter, [weak] {
      if (auto c = weak.lock(); c && !c->closed()) c->refreshStats();
    });
    std::lock_guard lk(c->recoverMu);
    c->firstStats = std::move(t);
  }
  if (c->ev.OnPerms) c->ev.OnPerms(*c->perms.load());
  return c;
}

Conn::Conn(Private, Events e, Options o, std::shared_ptr<rtc::PeerConnection> p,
           const proto::Permissions& granted)
    : ev(std::move(e)),
      opts(std::move(o)),
      clock(opts.Clock ? *opts.Clock : base::SystemClock()),
      pc(std::move(p)),
      perms(std::make_shared<const proto::Permissions>(granted)),
      videoQ(kVideoQueueCap),
      signalOut(kSignalOutCap) {}

Conn::~Conn() {
  if (live) close(kCloseByUser);
  // The handlers use this object: after Close (off the network thread) none runs any more.
  pc->Close();
  closedCh.request_stop();
  videoQ.Close();
  signalOut.Close();
  for (auto* t : {&reader, &sender, &painter, &pinger})
    if (t->joinable()) t->join();
  std::vector<std::jthread> clip;
  {
    std::lock_guard lk(clipMu);
    if (clipCancel) clipCancel->request_stop();
    clip = std::move(clipTasks);
  }
  clip.clear();  // joins
  std::vector<FileTask> files;
  {
    std::lock_guard lk(fileMu);
    files = std::move(fileTasks);
  }
  files.clear();  // joins; closedCh has stopped them
}

void Conn::Close() {
  close(kCloseByUser);
}

void Conn::close(const std::string& reason) {
  // Before the reader starts a failing Connect discards the Conn without the sequence.
  if (!live || closeOnce.exchange(true)) return;
  // Closing the peer connection below still delivers it, ahead of the close: the host tells
  // a viewer's "bye" from a lost connection.
  if (control) (void)control->Send(proto::Marshal(proto::CtlMsg{.Type = "bye"}));
  closedCh.request_stop();
  std::unique_ptr<base::Timer> g, first, refresh;
  std::vector<std::unique_ptr<base::Timer>> r;
  {
    std::lock_guard lk(recoverMu);
    g = std::move(giveup);
    first = std::move(firstStats);
    refresh = std::move(refreshLater);
    r = std::move(retries);
  }
  // Stopped (destroyed) outside recoverMu: a clock takes its own lock.
  g.reset();
  first.reset();
  refresh.reset();
  r.clear();
  {
    std::lock_guard lk(clipMu);
    if (clipCancel) clipCancel->request_stop();
  }
  stopFiles(filexfer::kErrSessionEnded);
  pc->Close();
  if (auto c = cl.load()) c->Close();
  videoQ.Close();
  signalOut.Close();
  if (ev.OnClosed) ev.OnClosed(reason);
}

void Conn::onConnected() {
  if (closed()) return;
  std::unique_ptr<base::Timer> g;
  {
    std::lock_guard lk(recoverMu);
    g = std::move(giveup);
  }
  g.reset();
  if (reconnecting.exchange(false) && ev.OnReconnecting) ev.OnReconnecting(false);
  refreshStats();
}

void Conn::readSignals(std::shared_ptr<signal::Client> client) {
  std::vector<std::string> pending;  // candidates that came before the answer
  auto stop = closedCh.get_token();
  while (auto m = client->In.Pop(stop)) {
    if (m->Type == "answer") {
      if (auto st = pc->SetRemoteDescription({rtc::SdpType::kAnswer, m->SDP}); !st) {
        base::Logf("[viewer] answer: %s", st.error().text.c_str());
        continue;
      }
      for (const auto& cand : pending)
        (void)rtc::AddCandidate(*pc, cand);
      pending.clear();
    } else if (m->Type == "candidate") {
      if (!pc->RemoteDescription()) {
        pending.push_back(std::move(m->Candidate));
      } else if (auto st = rtc::AddCandidate(*pc, m->Candidate); !st) {
        base::Logf("[viewer] candidate: %s", st.error().text.c_str());
      }
    }
  }
}

void Conn::sendSignal(proto::SignalMsg m) {
  // From the network thread and timers: never wait for the server here.
  (void)signalOut.TryPush(std::move(m));
}

void Conn::sendSignals(std::shared_ptr<signal::Client> client) {
  auto stop = closedCh.get_token();
  while (auto m = signalOut.Pop(stop))
    (void)client->Send(*m);
}

std::int64_t Conn::monoNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch())
      .count();
}

}  // namespace tovi::viewer
