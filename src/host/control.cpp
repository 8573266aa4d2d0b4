// The session's side of the "control" and "input" channels, the permission setters, and the
// clipboard and file hooks.
#include <algorithm>
#include <limits>

#include "base/log.h"
#include "filexfer/constants.h"
#include "host/constants.h"
#include "host/engine.h"
#include "host/session.h"

namespace tovi::host {

void Session::sendCtl(const proto::CtlMsg& m) {
  std::shared_ptr<rtc::DataChannel> c;
  {
    std::lock_guard lk(pcMu);
    c = control;
  }
  if (c) (void)c->Send(proto::Marshal(m));
}

void Session::handleCtl(const base::Bytes& b) {
  auto m = proto::UnmarshalCtl({reinterpret_cast<const char*>(b.data()), b.size()});
  if (!m.ok()) return;
  const std::string& t = m->Type;
  if (t == "bye") {
    e.endSession(kEndBye, this);
  } else if (t == "sas") {
    sendSAS();
  } else if (t == "ping") {
    if (m->RTT > 0) knobs.rttMs.store(m->RTT);
    sendCtl({.Type = "pong", .Nonce = m->Nonce});
  } else if (t == "quality") {
    setQuality(m->Q, m->Sc);
  } else if (t == "refresh") {
    knobs.needFull.store(true);
  } else if (t == "setdisp") {
    switchDisplay(m->Disp);
  } else if (t == "codecs") {
    chooseCodec(m->Codecs);
  }
}

void Session::setQuality(int q, int sc) {
  if (q == -1) {
    knobs.autoQuality.store(true);
    return;
  }
  knobs.autoQuality.store(false);
  knobs.quality.store(q >= 1 && q <= 100 ? q : 0);
  int scale = sc >= kMinScale && sc <= kFullScale ? sc : kFullScale;
  if (knobs.scalePct.exchange(scale) != scale) knobs.needFull.store(true);
}

void Session::sendDisplays() {
  if (displays.size() < 2) return;
  std::vector<proto::DisplayInfo> infos;
  for (std::size_t i = 0; i < displays.size(); ++i) {
    infos.push_back({.Index = static_cast<int>(i),
                     .W = displays[i].Bounds.Dx(),
                     .H = displays[i].Bounds.Dy(),
                     .Primary = i == 0});
  }
  sendCtl({.Type = "displays", .Displays = std::move(infos), .Disp = knobs.display.load()->Index});
}

void Session::switchDisplay(int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= displays.size()) return;
  const capture::Display& d = displays[static_cast<std::size_t>(index)];
  if (d.Index == knobs.display.load()->Index) return;
  knobs.display.store(std::make_shared<const capture::Display>(d));
  knobs.needFull.store(true);
  sendDisplays();
}

void Session::sendSAS() {
  if (!perms.load()->Control) return;
  auto st = e.SendSAS ? e.SendSAS() : input::SendSAS();
  if (!st.ok())
    base::Logf("[host] Ctrl+Alt+Del: %s (нужна политика SoftwareSASGeneration или служба)",
               st.error().text.c_str());
}

void Session::handleInput(const base::Bytes& b) {
  if (!perms.load()->Control) return;
  auto m = proto::UnmarshalInput({reinterpret_cast<const char*>(b.data()), b.size()});
  if (!m.ok()) return;
  (void)inputQ.TryPush(std::move(m).value());  // full: the message is lost
}

void Session::inputPump() {
  auto stop = ctx.get_token();
  while (auto m = inputQ.Pop(stop)) {
    // Checked again: nothing queued before a revocation is applied after it.
    if (!perms.load()->Control) continue;
    applyInput(*m);
  }
}

namespace {

// origin + v * 100 / eff, kept inside int for any coordinate a viewer may send.
int unscale(int origin, int v, int eff) {
  std::int64_t r = origin + static_cast<std::int64_t>(v) * 100 / eff;
  return static_cast<int>(std::clamp<std::int64_t>(r, std::numeric_limits<int>::min(),
                                                   std::numeric_limits<int>::max()));
}

}  // namespace

void Session::applyInput(const proto::InputMsg& m) {
  input::Injector& inj = e.injector();
  const capture::Point origin = knobs.activeOrigin();
  const int eff = knobs.effScale();
  const std::string& t = m.Type;
  if (t == "mm") {
    inj.MouseMove(unscale(origin.X, m.X, eff), unscale(origin.Y, m.Y, eff));
  } else if (t == "mb") {
    inj.MouseButton(m.Button, m.Down);
  } else if (t == "mw") {
    inj.Wheel(m.DX, m.DY);
  } else if (t == "key") {
    inj.Key(m.Key, m.Down);
  } else if (t == "text") {
    inj.Text(m.Text);
  }
}

// ---------------------------------------------------------------- rights

void Session::setPerms(const proto::Permissions& p) {
  perms.store(std::make_shared<const proto::Permissions>(p));
}

void Session::SetControl(bool on) {
  proto::Permissions p = *perms.load();
  p.Control = on;
  setPerms(p);
  if (!on) e.injector().ReleaseAll();
  sendCtl({.Type = "perms", .Perms = p});
}

void Session::SetClipboard(bool on) {
  proto::Permissions p = *perms.load();
  p.Clipboard = on;
  setPerms(p);
  applyClipboardPerm();
  sendCtl({.Type = "perms", .Perms = p});
}

void Session::SetFiles(bool on) {
  proto::Permissions p = *perms.load();
  p.Files = on;
  setPerms(p);
  if (!on) stopFiles(filexfer::kErrRevoked);
  sendCtl({.Type = "perms", .Perms = p});
}

// ---------------------------------------------------------------- clipboard and files

void Session::applyClipboardPerm() {
  const bool on = perms.load()->Clipboard;
  std::shared_ptr<rtc::DataChannel> ch;
  {
    std::lock_guard lk(pcMu);
    ch = clipCh;
  }
  std::shared_ptr<clip::Syncer> run;
  std::stop_token own;
  {
    std::lock_guard lk(clipMu);
    if (!on) {
      if (clipCancel) {
        clipCancel->request_stop();
        clipCancel.reset();
      }
      return;
    }
    if (!clipSyncer && ch && e.NewClipSyncer) {
      clipSyncer = e.NewClipSyncer([ch](const base::Bytes& f) { return ch->Send(f); });
    }
    if (!clipSyncer || clipCancel || ctx.stop_requested()) return;
    clipCancel = std::make_unique<std::stop_source>();
    run = clipSyncer;
    own = clipCancel->get_token();
  }
  e.spawn([self = shared_from_this(), run, own] {
    // The polling ends when the right is revoked or the session ends, whichever comes first.
    std::stop_source both;
    std::stop_callback byRight(own, [&both] { both.request_stop(); });
    std::stop_callback bySession(self->ctx.get_token(), [&both] { both.request_stop(); });
    run->Run(both.get_token());
  });
}

void Session::onClip(const base::Bytes& b) {
  if (!perms.load()->Clipboard) return;
  std::shared_ptr<clip::Syncer> s;
  {
    std::lock_guard lk(clipMu);
    s = clipSyncer;
  }
  if (s) s->Apply(b);
}

void Session::SendFile(const std::string& path, filexfer::SendProgress progress,
                       filexfer::SendDone done) {
  auto refuse = [&](const char* why) {
    if (done) done(why);
  };
  if (!perms.load()->Files) return refuse(filexfer::kErrNoRight);
  std::shared_ptr<rtc::DataChannel> ch;
  {
    std::lock_guard lk(pcMu);
    ch = fileCh;
  }
  if (!ch || closed.load()) return refuse(filexfer::kErrNoChannel);
  if (sending.exchange(true)) return refuse(filexfer::kErrBusy);
  auto stop = std::make_shared<std::stop_source>();
  {
    std::lock_guard lk(fileMu);
    sendStop = stop;
    sendWhy.clear();
  }
  e.spawn([self = shared_from_this(), ch, stop, path, progress = std::move(progress),
           done = std::move(done)] {
    // Stopped by a revocation of the right or by the end of the session.
    std::stop_source both;
    std::stop_callback byRight(stop->get_token(), [&both] { both.request_stop(); });
    std::stop_callback bySession(self->ctx.get_token(), [&both] { both.request_stop(); });
    filexfer::Outlet out{
        .send = [ch](std::span<const std::uint8_t> f) { return ch->Send(f); },
        .buffered = [ch] { return ch->bufferedAmount(); },
        .drain = self->fileDrain,
        .stopReason =
            [self] {
              std::lock_guard lk(self->fileMu);
              if (!self->sendWhy.empty()) return self->sendWhy;
              return std::string(self->ctx.stop_requested() ? filexfer::kErrSessionEnded
                                                            : filexfer::kErrStopped);
            },
    };
    filexfer::Send(both.get_token(), out, path, progress, [&](const std::string& err) {
      {
        std::lock_guard lk(self->fileMu);
        if (self->sendStop == stop) self->sendStop.reset();
      }
      // Cleared first: `done` may start the next file at once.
      self->sending.store(false);
      if (done) done(err);
    });
  });
}

void Session::stopFiles(const std::string& why) {
  std::shared_ptr<filexfer::Receiver> rx;
  {
    std::lock_guard lk(fileMu);
    if (sendStop) {
      sendWhy = why;
      sendStop->request_stop();
    }
    rx = fileRx;
  }
  if (rx) rx->Cancel(why);
}

void Session::onFile(const base::Bytes& b) {
  if (!perms.load()->Files || closed.load()) return;
  std::shared_ptr<filexfer::Receiver> rx;
  {
    std::lock_guard lk(fileMu);
    if (!fileRx && e.NewFileReceiver) {
      Engine* eng = &e;
      fileRx = e.NewFileReceiver(
          [eng](const std::string& name, const std::string& path, const std::string& err) {
            if (eng->OnFileReceived) eng->OnFileReceived(name, path, err);
          });
    }
    rx = fileRx;
  }
  if (rx) rx->Handle(b);
}

}  // namespace tovi::host
