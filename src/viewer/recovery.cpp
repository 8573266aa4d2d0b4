// Link recovery (ICE restarts through the signalling server, the give-up timer) and the link
// statistics (ping round trips, relayed or direct).
#include "base/log.h"
#include "rtc/peer.h"
#include "viewer/constants.h"
#include "viewer/viewer.h"

namespace tovi::viewer {

void Conn::onTrouble(bool urgent) {
  if (closed()) return;
  const bool first = !reconnecting.exchange(true);
  std::weak_ptr<Conn> weak = weak_from_this();
  std::unique_ptr<base::Timer> check;
  if (!urgent) {
    check = clock.AfterFunc(kRetryAfterDisconnect, [weak] {
      auto c = weak.lock();
      if (c && !c->closed() && c->reconnecting.load() &&
          c->pc->state() != rtc::PeerState::kConnected)
        c->tryICERestart();
    });
  }
  {
    std::lock_guard lk(recoverMu);
    // The give-up delay counts from the first trouble report of an episode.
    if (!giveup) {
      giveup = clock.AfterFunc(kGiveUpAfter, [weak] {
        if (auto c = weak.lock(); c && c->reconnecting.load()) c->close(kCloseLinkLost);
      });
    }
    if (check) retries.push_back(std::move(check));
  }
  if (urgent) tryICERestart();
  // Told last, so that whoever hears it finds the recovery armed.
  if (first && ev.OnReconnecting) ev.OnReconnecting(true);
}

void Conn::tryICERestart() {
  {
    std::lock_guard lk(recoverMu);
    const auto now = clock.Now();
    if (lastRestart != base::TimePoint{} && now - lastRestart < kMinRestartSpacing) return;
    lastRestart = now;
  }
  auto offer = pc->CreateOffer(true);
  if (!offer || !pc->SetLocalDescription(*offer)) return;
  if (cl.load()) sendSignal({.Type = "offer", .SDP = offer->sdp});
  base::Log("[viewer] ICE restart");
}

void Conn::pingLoop(base::Ticker tick) {
  auto stop = closedCh.get_token();
  while (tick.Wait(stop)) {
    const auto nonce =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock.WallNow().time_since_epoch())
            .count();
    // The last round trip rides along: a host in video mode sizes its queue by it.
    sendCtl({.Type = "ping", .Nonce = nonce, .RTT = rttMs.load()});
  }
}

void Conn::refreshStats() {
  const auto r = rtc::SelectedPairRelayed(*pc);
  if (!r.known) return;
  relayed = r.relayed;
  if (ev.OnStats) ev.OnStats(r.relayed, rttMs.load());
}

}  // namespace tovi::viewer
