// Session: serves one viewer from the accepted request until it ends. It answers the
// viewer's offers, trickles candidates through the signalling client that carried the
// request, takes the five data channels, streams the screen and applies input once all five
// are open, watches the link, and shuts down once. Created and ended by the Engine only; the
// desktop application gets it through OnSessionStart and drives the rights and Close.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/queue.h"
#include "base/result.h"
#include "capture/capture.h"
#include "clip/syncer.h"
#include "filexfer/receiver.h"
#include "filexfer/send.h"
#include "host/capture_loop.h"
#include "proto/session.h"
#include "proto/signal.h"
#include "rtc/peer_connection.h"

namespace tovi::signal {
class Client;
}

namespace tovi::host {

class Engine;

class Session : public std::enable_shared_from_this<Session> {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Ends this session with "завершена пользователем" (the host's user). Does nothing once
  // the session has ended.
  void Close();
  // The viewer's name as it asked.
  const std::string& PeerName() const { return peerName; }
  // The current grant.
  proto::Permissions Perms() const { return *perms.load(); }
  // Change one right of the grant and tell the viewer ("perms"). View never changes.
  // Revoking control releases every key and button the viewer holds.
  void SetControl(bool on);
  void SetClipboard(bool on);
  void SetFiles(bool on);
  // Sends one local file to the viewer, one transfer at a time, on a task of the session's.
  // `done` is called exactly once: on this thread when the transfer cannot start (no files
  // right, no channel, one already running), else on that task once the viewer has every
  // byte or the transfer failed (the session ended, the right was revoked...). Progress may
  // be null. SetFiles(false) and the end of the session stop a running transfer.
  void SendFile(const std::string& path, filexfer::SendProgress progress, filexfer::SendDone done);
  // All five channels opened.
  bool Established() const { return established.load(); }

 private:
  friend class Engine;
  friend class SessionTestPeer;
  class VideoSink;

  Session(Engine& e, std::shared_ptr<signal::Client> cl, std::string peerName,
          std::vector<capture::Display> displays, proto::Permissions perms);
  static std::shared_ptr<Session> newSession(Engine& e, std::shared_ptr<signal::Client> cl,
                                             std::string peerName,
                                             std::vector<capture::Display> displays,
                                             proto::Permissions perms);

  // Setup and link (session.cpp).
  base::Status handleOffer(const std::string& sdp, const std::vector<proto::ICEServer>& servers);
  base::Status acceptOffer(const std::string& sdp, const std::vector<proto::ICEServer>& servers);
  base::Status renegotiate(const std::string& sdp);
  base::Status answer(rtc::PeerConnection& pc);
  void addCandidate(const std::string& text);
  void flushCandidates();
  void onDataChannel(std::shared_ptr<rtc::DataChannel> ch);
  void onChannelOpen();
  std::shared_ptr<rtc::DataChannel> videoDC();
  void start();
  void onLinkUp();
  void onLinkTrouble();
  void reportLink();
  void shutdown();
  // Drops a session that never became current: nothing was started and nothing is
  // released (the injector's keys belong to the current session).
  void discard();
  void sendSignal(proto::SignalMsg m);
  void signalSender();

  // Capture loop (session.cpp, body in capture_loop.cpp).
  void captureLoop();

  // Control and input (control.cpp).
  void handleCtl(const base::Bytes& b);
  void sendCtl(const proto::CtlMsg& m);
  void setQuality(int q, int sc);
  void sendDisplays();
  void switchDisplay(int index);
  void sendSAS();
  void chooseCodec(const std::vector<std::string>& theirs);
  void handleInput(const base::Bytes& b);
  void inputPump();
  void applyInput(const proto::InputMsg& m);
  void setPerms(const proto::Permissions& p);

  // Clipboard and files (control.cpp); inert until the engine has their factories.
  void applyClipboardPerm();
  void onClip(const base::Bytes& b);
  void onFile(const base::Bytes& b);
  // Stops the outgoing transfer and fails the incoming file, both with `why`.
  void stopFiles(const std::string& why);

  Engine& e;
  const std::shared_ptr<signal::Client> cl;
  const std::string peerName;
  const std::vector<capture::Display> displays;  // never empty
  StreamKnobs knobs;  // display, needFull, quality, scalePct, autoQuality
  std::atomic<std::shared_ptr<const proto::Permissions>> perms;
  std::atomic<bool> established{false};
  std::stop_source ctx;  // the session's life

  std::mutex pcMu;
  std::shared_ptr<rtc::PeerConnection> pc;                    // guarded by pcMu
  bool haveRemote = false;                                    // guarded by pcMu
  std::shared_ptr<rtc::DataChannel> video, inputCh;           // guarded by pcMu
  std::shared_ptr<rtc::DataChannel> control, clipCh, fileCh;  // guarded by pcMu
  std::vector<std::string> pendCand;                          // guarded by pcMu

  std::atomic<int> openCount{0};
  std::atomic<bool> closed{false};  // shutdown ran
  std::atomic<bool> reconnecting{false};

  std::mutex recoverMu;
  std::unique_ptr<base::Timer> giveup;  // guarded by recoverMu
  std::unique_ptr<base::Timer> report;  // guarded by recoverMu

  std::mutex clipMu;
  std::shared_ptr<clip::Syncer> clipSyncer;      // guarded by clipMu
  std::unique_ptr<std::stop_source> clipCancel;  // guarded by clipMu
  std::mutex fileMu;
  std::shared_ptr<filexfer::Receiver> fileRx;  // guarded by fileMu
  std::shared_ptr<std::stop_source> sendStop;  // guarded by fileMu: the running transfer's
  std::string sendWhy;                         // guarded by fileMu: why it was stopped
  std::atomic<bool> sending{false};            // an outgoing file transfer runs
  const std::shared_ptr<filexfer::Drain> fileDrain = std::make_shared<filexfer::Drain>();

  std::atomic<base::WallTime> startedAt{};
  std::atomic<bool> relayedSeen{false};
  base::BoundedQueue<proto::InputMsg> inputQ;
  base::BoundedQueue<proto::SignalMsg> signalOut;
};

}  // namespace tovi::host
