// The viewer: one connection from this computer to a remote host. Connect asks the host for
// consent through the signalling server, opens the peer connection with the session's five
// data channels and returns a live Conn, which rebuilds the host's picture, sends input and
// control requests, keeps the link measured and restarts ICE when it degrades. The
// remote-session window owns the Conn; README.md lists its tasks and what must never block.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/queue.h"
#include "base/result.h"
#include "base/strings.h"
#include "clip/syncer.h"
#include "filexfer/receiver.h"
#include "filexfer/send.h"
#include "proto/session.h"
#include "proto/signal.h"
#include "rtc/peer_connection.h"
#include "signal/client.h"
#include "viewer/picture.h"

namespace tovi::viewer {

// What the connection tells its owner. Each callback may be left empty. They run on the
// connection's tasks (the network thread, the painter, timers), except the first OnPerms
// (on the task that called Connect) and OnClosed (on whichever task closes). They must not
// block, must not wait for the owner's thread, and must not release the last reference to
// the Conn: hand the work to your own thread.
struct Events {
  // The host announced its screen size (both greater than zero).
  std::function<void(int width, int height)> OnScreen;
  // A frame is complete: `picture->Read()` shows it. The same picture every time until the
  // size changes (OnScreen).
  std::function<void(const std::shared_ptr<Picture>& picture)> OnFrame;
  // The rights: once when Connect succeeds, then on every change by the host's user.
  std::function<void(const proto::Permissions& perms)> OnPerms;
  // The host's pointer, in frame pixels relative to the streamed display; may lie outside.
  std::function<void(int x, int y)> OnCursor;
  // Exactly once, when the connection closes for any reason.
  std::function<void(const std::string& reason)> OnClosed;
  // True when the link degrades, false when it has recovered.
  std::function<void(bool reconnecting)> OnReconnecting;
  // After each statistics refresh and each answered ping.
  std::function<void(bool relayed, std::int64_t rttMs)> OnStats;
  // An incoming file is complete (`error` empty) or has failed.
  std::function<void(const std::string& name, const std::string& path, const std::string& error)>
      OnFileReceived;
  // The host's displays and the index of the one being streamed (two or more displays only).
  std::function<void(const std::vector<proto::DisplayInfo>& displays, int current)> OnDisplays;
};

// Seams with defaults that the desktop application keeps; tests pin and shorten them.
struct Options {
  base::Clock* Clock = nullptr;  // every timer of the connection; null: the system clock
  // Local addresses ICE may gather on (tests pin loopback); empty: every interface.
  std::vector<std::string> ICEAddresses;
  // Silence from the host that counts as disconnected and failed; zero: the stack's defaults.
  std::chrono::milliseconds DisconnectedAfter{0};
  std::chrono::milliseconds FailedAfter{0};
  signal::DialOptions Dial;
  // Clipboard synchroniser and file receiver; null: "clip" and "file" frames are dropped.
  std::function<std::shared_ptr<clip::Syncer>(clip::FrameSender send)> NewClipSyncer;
  std::function<std::shared_ptr<filexfer::Receiver>(filexfer::FileDone done)> NewFileReceiver;
  // Codecs offered to the host for video mode ("codecs"); empty: the host sends tiles.
  std::vector<std::string> VideoCodecs = {"vp9"};
};

class Conn;
class TilePainter;
class VideoDecoder;

// Connects to the host `hostID` (nine digits) through the signalling server at `signalURL`,
// introducing this machine as `name` and proving `password` when the host asks for it (empty:
// no password). Blocks until the host decided and the control channel opened, at most about
// two minutes: never call it on a user-interface thread. A stop of `ctx` cancels the wait.
// The error texts are the user's (Russian).
base::Result<std::shared_ptr<Conn>> Connect(std::stop_token ctx, const std::string& signalURL,
                                            const std::string& hostID, const std::string& name,
                                            const std::string& password, Events ev,
                                            Options opts = {});

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // Closes the connection (OnClosed "закрыто пользователем") if it is still open and waits
  // for its tasks. Never destroy it inside one of its callbacks or while holding a
  // Picture::Frame of it.
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Closes with the reason "закрыто пользователем". Later calls do nothing.
  void Close();

  // The rights the host grants now.
  proto::Permissions Perms() const;
  // The shared picture; null until the host announced its size.
  std::shared_ptr<Picture> picture() const { return buf.load(); }
  // The codec the host answered for video mode ("vp9"); empty: tiles (also when a host does
  // not know video mode and never answers).
  std::string VideoCodec() const;

  // Control requests; sent whatever the rights.
  void SetDisplay(int index);  // stream the display at this position of OnDisplays' list
  void SetQuality(int quality, int scale);  // -1: automatic; 1-100: JPEG quality; scale in %
  void SendCAD();                           // the host's secure-attention sequence
  // Sends one local file to the host, one transfer at a time, on a task of the connection's.
  // `done` is called exactly once: on this thread when the transfer cannot start (no files
  // right, no channel, one already running), else on that task once the host has every byte
  // or the transfer failed (the connection closed, the right was revoked...). Progress may
  // be null.
  void SendFile(const std::string& path, filexfer::SendProgress progress, filexfer::SendDone done);
  // Input, in pixels of the remote picture; sent only while the host grants control.
  void SendCombo(const std::vector<std::string>& keys);  // press in order, release reversed
  void MouseMove(int x, int y);  // at most one every 8 ms; sooner ones are dropped
  void MouseButton(int button, bool down, int x, int y);  // 0 left, 1 right, 2 middle
  void Wheel(int dx, int dy);                             // lines
  void Key(const std::string& name, bool down);
  void Text(const std::string& text);

 private:
  friend base::Result<std::shared_ptr<Conn>> Connect(std::stop_token, const std::string&,
                                                     const std::string&, const std::string&,
                                                     const std::string&, Events, Options);
  friend class ConnTestPeer;
  struct Private {};

 public:
  Conn(Private, Events ev, Options opts, std::shared_ptr<rtc::PeerConnection> pc,
       const proto::Permissions& perms);

 private:
  // Setup and close (conn.cpp).
  void onConnected();
  void close(const std::string& reason);
  bool closed() const { return closedCh.stop_requested(); }
  void readSignals(std::shared_ptr<signal::Client> client);
  void sendSignals(std::shared_ptr<signal::Client> client);
  void sendSignal(proto::SignalMsg m);
  std::int64_t monoNs();

  // Stream, control and input (stream.cpp).
  void queueVideo(base::Bytes msg);
  void paintLoop();
  void onVideo(TilePainter& tiles, const base::Bytes& msg);        // one "video" message
  void onVideoFrame(VideoDecoder& video, const base::Bytes& msg);  // one of video mode
  void showVideo(VideoDecoder& video);  // paints and publishes what the decoder has
  void onCtl(const base::Bytes& msg);
  void requestRefresh();
  void deferRefresh(base::Duration wait);
  void sendCtl(const proto::CtlMsg& m);
  void sendInput(const proto::InputMsg& m);

  // Link recovery and statistics (recovery.cpp).
  void onTrouble(bool urgent);
  void tryICERestart();
  void pingLoop(base::Ticker tick);  // `tick` counts from when Connect succeeded
  void refreshStats();

  // Clipboard and files (stream.cpp); inert until Options has their factories.
  void applyClipboardPerm();
  void onClip(const base::Bytes& msg);
  void onFile(const base::Bytes& msg);
  // Stops the outgoing transfer and fails the incoming file, both with `why`.
  void stopFiles(const std::string& why);

  const Events ev;
  const Options opts;
  base::Clock& clock;

  const std::shared_ptr<rtc::PeerConnection> pc;
  // Set once during Connect, before any task or handler reads them.
  std::shared_ptr<rtc::DataChannel> video, inputCh, control, clipCh, fileCh;
  // The signalling client once Connect has succeeded; closed by the close sequence.
  std::atomic<std::shared_ptr<signal::Client>> cl;

  std::mutex clipMu;
  std::shared_ptr<clip::Syncer> clipSyncer;      // guarded by clipMu
  std::unique_ptr<std::stop_source> clipCancel;  // guarded by clipMu; set while polling
  std::vector<std::jthread> clipTasks;           // guarded by clipMu; joined at destruction
  std::mutex fileMu;
  std::shared_ptr<filexfer::Receiver> fileRx;  // guarded by fileMu; made on the first file frame
  std::shared_ptr<std::stop_source> sendStop;  // guarded by fileMu: the running transfer's
  std::string sendWhy;                         // guarded by fileMu: why it was stopped
  struct FileTask {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> over;  // its last statement has run
  };
  std::vector<FileTask> fileTasks;   // guarded by fileMu; joined at destruction
  std::atomic<bool> sending{false};  // an outgoing file transfer runs
  const std::shared_ptr<filexfer::Drain> fileDrain = std::make_shared<filexfer::Drain>();

  std::atomic<std::shared_ptr<const proto::Permissions>> perms;
  std::atomic<std::shared_ptr<Picture>> buf;
  // Monotonic nanoseconds of the last pointer move and refresh request sent; 0: none yet.
  std::atomic<std::int64_t> lastMove{0};
  std::atomic<std::int64_t> lastRefresh{0};
  std::atomic<bool> refreshDeferred{false};  // a refresh waits for the end of its second
  std::atomic<bool> relayed{false};
  std::atomic<std::int64_t> rttMs{0};
  std::atomic<bool> reconnecting{false};
  std::atomic<bool> videoMode{false};  // the host answered "codec" with a codec

  std::mutex recoverMu;
  std::unique_ptr<base::Timer> giveup;                // guarded by recoverMu
  base::TimePoint lastRestart{};                      // guarded by recoverMu; zero: none yet
  std::vector<std::unique_ptr<base::Timer>> retries;  // guarded by recoverMu
  std::unique_ptr<base::Timer> firstStats;            // guarded by recoverMu
  std::unique_ptr<base::Timer> refreshLater;          // guarded by recoverMu

  std::stop_source closedCh;  // set once, by the close sequence
  std::atomic<bool> closeOnce{false};
  std::atomic<bool> live{false};  // the close sequence applies (from the reader's start)

  // What Connect waits for after its offer; shared with handlers and timers that may fire
  // as it returns.
  struct OpenWait {
    std::mutex mu;
    std::condition_variable_any cv;
    bool opened = false;    // guarded by mu: the control channel opened
    bool timedOut = false;  // guarded by mu
    bool closed = false;    // guarded by mu
    void Set(bool OpenWait::*flag) {
      std::lock_guard lk(mu);
      this->*flag = true;
      cv.notify_all();
    }
  };
  const std::shared_ptr<OpenWait> openWait = std::make_shared<OpenWait>();

  // Screen messages between the network thread and the painter.
  base::BoundedQueue<base::Bytes> videoQ;
  std::atomic<std::size_t> videoBytes{0};
  std::atomic<bool> videoLost{false};
  base::BoundedQueue<proto::SignalMsg> signalOut;

  std::jthread reader, sender, painter, pinger;
};

}  // namespace tovi::viewer
