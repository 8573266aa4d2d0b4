// Engine: keeps this computer offered for remote access. It stays registered with the
// signalling server (reconnecting every 3 s), decides each connection request (consent
// callback or unattended challenge) and owns the one Session that may exist at a time.
// The embedding application fills in the fields, then calls Run on a thread of its own; the
// engine must outlive Run and every ConsentRequest it handed out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "access/access.h"
#include "base/clock.h"
#include "base/result.h"
#include "capture/capture.h"
#include "clip/syncer.h"
#include "device/device.h"
#include "filexfer/receiver.h"
#include "host/constants.h"
#include "input/injector.h"
#include "journal/journal.h"
#include "proto/signal.h"

namespace tovi::signal {
class Client;
}

namespace tovi::host {

class Session;

// A viewer asks to connect and the local user decides.
struct ConsentRequest {
  std::string FromName;  // the viewer's name, "аноним" when it gave none
  // The decision; only the first call has an effect. May be called from any thread, later.
  std::function<void(bool accept, proto::Permissions perms)> Respond;
};

class Engine {
 public:
  Engine();
  // Ends a session that is still current and waits for the session tasks to finish.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // --- Settings, filled in before Run. ---
  std::string SignalURL;  // the signalling server's WebSocket URL
  std::string Name;       // this machine's display name (may be empty)
  // Null: the platform injector (input::New) is created on first use.
  std::shared_ptr<input::Injector> Injector;
  std::optional<device::Identity> Device;    // none: no device key, no desired ID
  std::optional<access::Policy> Unattended;  // none: every request goes to consent
  // Replacement screen source: fills the image with the picture to stream. Null: the
  // display capture of the capture package.
  std::function<base::Status(capture::Image&)> Capture;
  // A fixed display list; empty: listed afresh at every accepted request.
  std::vector<capture::Display> Displays;
  // The secure-attention action; null: input::SendSAS.
  std::function<base::Status()> SendSAS;
  base::Duration FrameInterval{};  // not positive: 50 ms
  int JPEGQuality = 0;             // not positive: 70
  // Codecs of video mode, best first, for viewers that announce them; empty: tiles for all.
  std::vector<std::string> VideoCodecs = {"vp9"};

  // --- Callbacks; each may be left empty. They run on engine, network or timer threads. ---
  std::function<void(const std::string& id)> OnID;
  std::function<void(const std::string& text)> OnStatus;
  // Runs on the signalling task: further signalling waits until it returns.
  std::function<void(ConsentRequest)> OnConsent;
  std::function<void(std::shared_ptr<Session>)> OnSessionStart;
  std::function<void()> OnSessionEnd;
  std::function<void(bool relayed, bool reconnecting)> OnLink;
  std::function<void(const std::string& name, const std::string& path, const std::string& error)>
      OnFileReceived;
  std::function<void(const journal::Entry&)> OnSessionRecord;

  // --- Platform seams; the defaults are what the applications run. ---
  base::Clock* Clock = nullptr;           // timers and ticks; null: the system clock
  capture::Screen* Screen = nullptr;      // displays and captures; null: SystemScreen()
  std::function<input::PointF()> Cursor;  // pointer position; null: input::CursorPos
  // Local addresses ICE may gather on (tests pin loopback); empty: every interface.
  std::vector<std::string> ICEAddresses;
  // A link down this long ends the session (tests of a real host shorten it).
  std::chrono::milliseconds GiveUpAfter = kGiveUpAfter;
  // Clipboard synchroniser and file receiver of a session; null: frames are dropped.
  std::function<std::shared_ptr<clip::Syncer>(clip::FrameSender send)> NewClipSyncer;
  std::function<std::shared_ptr<filexfer::Receiver>(filexfer::FileDone done)> NewFileReceiver;

  // Stays registered until `stop` is requested, reconnecting 3 s after every loss; then
  // ends the current session with "приложение закрывается" and returns.
  void Run(std::stop_token stop);

  // The current session or null.
  std::shared_ptr<Session> current();
  // Waits until no session task runs any more (tests; the destructor).
  void WaitIdle();

 private:
  friend class Session;
  friend class EngineTestPeer;

  base::Status runOnce(std::stop_token stop);
  void handle(const std::shared_ptr<signal::Client>& cl, const proto::SignalMsg& m);
  void onConnectRequest(const std::shared_ptr<signal::Client>& cl, const proto::SignalMsg& m);
  void onChallengeResp(const std::shared_ptr<signal::Client>& cl, const proto::SignalMsg& m);
  void askConsent(const std::shared_ptr<signal::Client>& cl, const std::string& name);
  void consentDecision(const std::shared_ptr<signal::Client>& cl, const std::string& name,
                       bool accept, proto::Permissions perms);
  // Ends the current session, if any; with `only`, only when that session is the current one.
  void endSession(const std::string& reason, const Session* only = nullptr);
  input::Injector& injector();
  void status(const std::string& text);
  base::Clock& clock();
  capture::Screen& screen();
  base::Duration frameInterval() const;
  int defaultQuality() const;

  // Runs `fn` on a new thread that WaitIdle waits for.
  void spawn(std::function<void()> fn);
  // Counts work on another thread (a task, or a session being ended from the network thread)
  // that WaitIdle, and so ~Engine, waits for.
  void taskBegun();
  void taskDone();

  std::mutex mu;
  std::shared_ptr<Session> sess;  // guarded by mu

  std::once_flag injOnce;

  std::mutex chMu;
  std::optional<base::Bytes> pendingNonce;  // guarded by chMu
  std::string pendingName;                  // guarded by chMu

  std::mutex taskMu;
  std::condition_variable taskCv;
  int tasks = 0;  // guarded by taskMu
};

}  // namespace tovi::host
