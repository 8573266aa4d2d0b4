// The screen stream, the control channel, the input senders and the clipboard and file seams.
#include <string_view>

#include "base/log.h"
#include "filexfer/constants.h"
#include "viewer/constants.h"
#include "viewer/tile_painter.h"
#include "viewer/video_batch.h"
#include "viewer/video_decoder.h"
#include "viewer/viewer.h"

namespace tovi::viewer {
namespace {

std::string_view text(const base::Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

// Runs on the network thread, which every connection of the process shares: decoding there
// would hold back the control channel (and the round-trip times it measures) and any host
// session of this process, so the message moves on to the painter untouched.
void Conn::queueVideo(base::Bytes msg) {
  const std::size_t n = msg.size();
  if (videoBytes.load() + n > kVideoQueueBytes || !videoQ.TryPush(std::move(msg))) {
    // The painter is far behind: the picture misses a tile now, so ask for a complete one
    // once the painter has caught up.
    videoLost = true;
    return;
  }
  videoBytes += n;
}

void Conn::paintLoop() {
  auto stop = closedCh.get_token();
  TilePainter tiles;
  VideoDecoder video;
  std::vector<base::Bytes> batch;
  while (auto first = videoQ.Pop(stop)) {
    // Whatever else waits is taken too: when the painter has fallen behind by whole frames,
    // only the newest is decoded and shown.
    batch.clear();
    batch.push_back(std::move(*first));
    while (auto m = videoQ.TryPop())
      batch.push_back(std::move(*m));
    std::size_t bytes = 0;
    for (const auto& m : batch)
      bytes += m.size();
    videoBytes -= bytes;
    if (videoLost.exchange(false)) {
      video.Lost();
      requestRefresh();
    }
    BatchPlan plan;
    if (batch.size() > 1) {
      plan = PlanBatch(batch, [&](const proto::TileView& t) { return tiles.Covers(t); });
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (!plan.skip.empty() && plan.skip[i]) continue;
      if (!batch[i].empty() && batch[i][0] == proto::kVideoFrame) {
        onVideoFrame(video, batch[i]);
        continue;
      }
      // Video frames decoded so far are shown before any tile lands on top of them.
      if (video.Pending()) showVideo(video);
      onVideo(tiles, batch[i]);
    }
    // Every frame of a run is decoded (each refers to the one before), but the run is painted
    // and shown once.
    if (video.Pending()) showVideo(video);
  }
}

void Conn::onVideoFrame(VideoDecoder& video, const base::Bytes& m) {
  switch (video.Feed(m)) {
    case VideoDecoder::Outcome::kDropped:
    case VideoDecoder::Outcome::kBroken:
      requestRefresh();  // the host answers with a keyframe
      return;
    case VideoDecoder::Outcome::kPartial:
    case VideoDecoder::Outcome::kDecoded:
      return;
  }
}

void Conn::showVideo(VideoDecoder& video) {
  auto pic = buf.load();
  bool all = false;
  if (!pic || pic->width() != video.W() || pic->height() != video.H()) {
    // No "screen" for this size yet, or a picture that does not match: make the picture from
    // the frame (the motion stream always holds the whole screen) and ask for a complete one,
    // which also brings "screen".
    requestRefresh();
    auto fresh = Picture::Create(video.W(), video.H());
    if (!fresh) {
      video.Drop();
      return;
    }
    // "screen" may install a picture meanwhile; the one installed first stays.
    if (buf.compare_exchange_strong(pic, fresh)) {
      pic = std::move(fresh);
      all = true;
    } else if (!pic || pic->width() != video.W() || pic->height() != video.H()) {
      video.Drop();
      return;
    }
  }
  video.Paint(*pic, all);
  pic->Publish();
  if (ev.OnFrame) ev.OnFrame(pic);
}

void Conn::onVideo(TilePainter& tiles, const base::Bytes& m) {
  if (m.empty()) return;
  switch (m[0]) {
    case proto::kVideoTile: {
      auto t = proto::DecodeTile(m);
      if (!t) return;
      auto pic = buf.load();
      if (!pic) {
        requestRefresh();
        return;
      }
      if (tiles.Paint(*pic, *t) == TilePainter::Outcome::kOutside) requestRefresh();
      return;
    }
    case proto::kVideoFrameEnd:
      if (auto pic = buf.load()) {
        pic->Publish();
        if (ev.OnFrame) ev.OnFrame(pic);
      }
      return;
    default:
      return;
  }
}

void Conn::onCtl(const base::Bytes& msg) {
  auto r = proto::UnmarshalCtl(text(msg));
  if (!r) return;
  const proto::CtlMsg& m = *r;
  if (m.Type == "bye") {
    close(kCloseHostBye);
  } else if (m.Type == "pong") {
    if (m.Nonce <= 0) return;
    const auto now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock.WallNow().time_since_epoch())
            .count();
    const std::int64_t rtt = (now - m.Nonce) / 1'000'000;
    rttMs = rtt;
    if (ev.OnStats) ev.OnStats(relayed.load(), rtt);
  } else if (m.Type == "perms") {
    if (!m.Perms) return;
    perms.store(std::make_shared<const proto::Permissions>(*m.Perms));
    applyClipboardPerm();
    if (!m.Perms->Files) stopFiles(filexfer::kErrRevoked);
    if (ev.OnPerms) ev.OnPerms(*m.Perms);
  } else if (m.Type == "cursor") {
    if (ev.OnCursor) ev.OnCursor(m.X, m.Y);
  } else if (m.Type == "screen") {
    if (m.W <= 0 || m.H <= 0) return;
    auto cur = buf.load();
    if (!cur || cur->width() != m.W || cur->height() != m.H) {
      auto pic = Picture::Create(m.W, m.H);
      if (!pic) {
        base::Logf("[viewer] нет памяти для картинки %dx%d", m.W, m.H);
        return;
      }
      buf.store(std::move(pic));
      // Tiles travel apart from this message: those of the new size that came before it
      // went into the old picture, and a still screen would never send them again.
      if (cur) requestRefresh();
    }
    if (ev.OnScreen) ev.OnScreen(m.W, m.H);
  } else if (m.Type == "displays") {
    if (ev.OnDisplays) ev.OnDisplays(m.Displays, m.Disp);
  } else if (m.Type == "codec") {
    // The frames say which codec they are; the answer only tells what to expect.
    videoMode = !m.Codec.empty();
  }
}

std::string Conn::VideoCodec() const {
  return videoMode.load() ? std::string(proto::kCodecNameVP9) : std::string();
}

void Conn::requestRefresh() {
  const std::int64_t now = monoNs();
  const std::int64_t spacing = std::chrono::nanoseconds(kRefreshSpacing).count();
  std::int64_t last = lastRefresh.load();
  if (last != 0 && now - last < spacing) {
    deferRefresh(base::Duration(spacing - (now - last)));
    return;
  }
  // Many tiles may fail at once, on more than one task: only the winner of the swap asks.
  if (!lastRefresh.compare_exchange_strong(last, now)) return;
  sendCtl({.Type = "refresh"});
}

// A failure inside the quiet second still leaves the picture wrong, and on a still screen no
// later tile would fail to ask again: ask once more when the second is over.
void Conn::deferRefresh(base::Duration wait) {
  if (refreshDeferred.exchange(true) || closed()) return;
  std::weak_ptr<Conn> weak = weak_from_this();
  auto t = clock.AfterFunc(wait, [weak] {
    auto c = weak.lock();
    if (!c) return;
    c->refreshDeferred = false;
    if (!c->closed()) c->requestRefresh();
  });
  {
    std::lock_guard lk(recoverMu);
    refreshLater.swap(t);
  }
  t.reset();  // the one that fired, outside the lock: a clock takes its own
}

void Conn::sendCtl(const proto::CtlMsg& m) {
  if (control) (void)control->Send(proto::Marshal(m));
}

void Conn::sendInput(const proto::InputMsg& m) {
  if (!perms.load()->Control) return;
  if (inputCh) (void)inputCh->Send(proto::Marshal(m));
}

proto::Permissions Conn::Perms() const {
  return *perms.load();
}

void Conn::SetDisplay(int index) {
  sendCtl({.Type = "setdisp", .Disp = index});
}

void Conn::SetQuality(int quality, int scale) {
  sendCtl({.Type = "quality", .Q = quality, .Sc = scale});
}

void Conn::SendCAD() {
  sendCtl({.Type = "sas"});
}

void Conn::SendCombo(const std::vector<std::string>& keys) {
  for (const auto& k : keys)
    sendInput({.Type = "key", .Down = true, .Key = k});
  for (auto it = keys.rbegin(); it != keys.rend(); ++it)
    sendInput({.Type = "key", .Down = false, .Key = *it});
}

void Conn::MouseMove(int x, int y) {
  const std::int64_t now = monoNs();
  std::int64_t last = lastMove.load();
  if (last != 0 && now - last < std::chrono::nanoseconds(kMoveSpacing).count()) return;
  if (!lastMove.compare_exchange_strong(last, now)) return;
  sendInput({.Type = "mm", .X = x, .Y = y});
}

void Conn::MouseButton(int button, bool down, int x, int y) {
  sendInput({.Type = "mm", .X = x, .Y = y});
  sendInput({.Type = "mb", .Button = button, .Down = down});
}

void Conn::Wheel(int dx, int dy) {
  sendInput({.Type = "mw", .DX = dx, .DY = dy});
}

void Conn::Key(const std::string& name, bool down) {
  sendInput({.Type = "key", .Down = down, .Key = name});
}

void Conn::Text(const std::string& t) {
  if (t.empty()) return;
  sendInput({.Type = "text", .Text = t});
}

void Conn::applyClipboardPerm() {
  if (!opts.NewClipSyncer || closed()) return;
  const bool granted = perms.load()->Clipboard;
  std::lock_guard lk(clipMu);
  if (!granted) {
    if (clipCancel) clipCancel->request_stop();
    clipCancel.reset();
    return;
  }
  if (clipCancel) return;  // already polling
  if (!clipSyncer) {
    clipSyncer = opts.NewClipSyncer([this](const base::Bytes& frame) -> base::Status {
      if (!clipCh) return base::Err("канал буфера обмена не готов");
      return clipCh->Send(frame);
    });
    if (!clipSyncer) return;
  }
  clipCancel = std::make_unique<std::stop_source>();
  clipTasks.emplace_back([s = clipSyncer, st = clipCancel->get_token()] { s->Run(st); });
}

void Conn::onClip(const base::Bytes& msg) {
  std::shared_ptr<clip::Syncer> s;
  {
    std::lock_guard lk(clipMu);
    s = clipSyncer;
  }
  if (s && perms.load()->Clipboard) s->Apply(msg);
}

void Conn::SendFile(const std::string& path, filexfer::SendProgress progress,
                    filexfer::SendDone done) {
  auto refuse = [&](const char* why) {
    if (done) done(why);
  };
  if (!perms.load()->Files) return refuse(filexfer::kErrNoRight);
  if (!fileCh || closed()) return refuse(filexfer::kErrNoChannel);
  if (sending.exchange(true)) return refuse(filexfer::kErrBusy);
  auto stop = std::make_shared<std::stop_source>();
  auto over = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lk(fileMu);
  sendStop = stop;
  sendWhy.clear();
  // Finished tasks are joined here (they have returned already), never the one whose `done`
  // may be calling us.
  std::erase_if(fileTasks, [](FileTask& t) { return t.over->load(); });
  std::jthread t([this, stop, over, path, progress = std::move(progress), done = std::move(done)] {
    // Stopped by a revocation of the right or by the close of the connection.
    std::stop_source both;
    std::stop_callback byRight(stop->get_token(), [&both] { both.request_stop(); });
    std::stop_callback byClose(closedCh.get_token(), [&both] { both.request_stop(); });
    filexfer::Outlet out{
        .send = [this](std::span<const std::uint8_t> f) { return fileCh->Send(f); },
        .buffered = [this] { return fileCh->bufferedAmount(); },
        .drain = fileDrain,
        .stopReason =
            [this] {
              std::lock_guard lk(fileMu);
              if (!sendWhy.empty()) return sendWhy;
              return std::string(closed() ? filexfer::kErrSessionEnded : filexfer::kErrStopped);
            },
    };
    filexfer::Send(both.get_token(), out, path, progress, [&](const std::string& err) {
      {
        std::lock_guard lk(fileMu);
        if (sendStop == stop) sendStop.reset();
      }
      // Cleared first: `done` may start the next file at once.
      sending.store(false);
      if (done) done(err);
    });
    over->store(true);
  });
  fileTasks.push_back({std::move(t), over});
}

void Conn::stopFiles(const std::string& why) {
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

void Conn::onFile(const base::Bytes& msg) {
  if (!perms.load()->Files || closed()) return;
  std::shared_ptr<filexfer::Receiver> rx;
  {
    std::lock_guard lk(fileMu);
    if (!fileRx && opts.NewFileReceiver) {
      fileRx = opts.NewFileReceiver(
          [this](const std::string& name, const std::string& path, const std::string& error) {
            if (ev.OnFileReceived) ev.OnFileReceived(name, path, error);
          });
    }
    rx = fileRx;
  }
  if (rx) rx->Handle(msg);
}

}  // namespace tovi::viewer
