// FakeHost: a host made of a real signalling client and a real peer connection, for viewer
// tests that need exact control of what the host says and sees. It registers with a test
// server, decides connect requests as the test tells it, answers offers (ICE restarts
// included) on loopback, and records what the viewer sends on "control" and "input".
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "access/access.h"
#include "base/queue.h"
#include "base/result.h"
#include "proto/session.h"
#include "proto/signal.h"
#include "rtc/peer_connection.h"
#include "signal/client.h"

namespace tovi::viewer::testing {

using namespace std::chrono_literals;

class FakeHost {
 public:
  enum class Decision {
    kAccept,        // "connect-response" accepted with `perms` (left out when empty)
    kRefuse,        // refused without a reason
    kBusyResponse,  // refused with the reason "busy"
    kIgnore,        // never answers
    kChallenge,     // "challenge" with `policy`; accepts a right response, refuses a wrong one
    kLeave,         // closes its signalling connection (the server sends "peer-left")
  };
  struct Options {
    std::string url;  // the test server's WebSocket URL
    Decision decision = Decision::kAccept;
    std::optional<proto::Permissions> perms = proto::Permissions{.View = true, .Control = true};
    access::Policy policy;
    bool answerOffers = true;  // false: offers are counted, never answered
    // Local addresses ICE gathers on; empty: loopback only.
    std::vector<std::string> iceAddresses;
  };

  static base::Result<std::unique_ptr<FakeHost>> Start(Options opts);
  ~FakeHost();

  const std::string& id() const { return id_; }

  // What the host received: signalling messages by type, the offers (first and restarts),
  // the last challenge response.
  int offers() const { return offers_.load(); }
  std::string lastResponse();
  bool WaitOffers(int n, std::chrono::milliseconds timeout = 10s);
  void SetAnswering(bool on) { opts_.answerOffers = on; }

  // Waits until the viewer's five channels are open here.
  bool WaitChannels(std::chrono::milliseconds timeout = 10s);
  std::shared_ptr<rtc::PeerConnection> pc();

  base::Status SendCtl(const proto::CtlMsg& m);
  base::Status SendVideo(const base::Bytes& m);
  // Any message on the channel of this label.
  base::Status Send(const std::string& label, const base::Bytes& m);
  // What the viewer sent on "clip" or "file", in order; waits for at least `n`.
  std::vector<base::Bytes> Received(const std::string& label);
  bool WaitReceived(const std::string& label, std::size_t n,
                    std::chrono::milliseconds timeout = 10s);

  // What the viewer sent on "control" and "input", in order.
  std::vector<proto::CtlMsg> Ctls();
  std::vector<proto::InputMsg> Inputs();
  // Waits until at least `n` messages of `type` arrived on "control" (on "input" for
  // WaitInputs, any type); false after `timeout`.
  bool WaitCtl(const std::string& type, std::size_t n = 1, std::chrono::milliseconds timeout = 10s);
  bool WaitInputs(std::size_t n, std::chrono::milliseconds timeout = 10s);
  std::size_t CountCtl(const std::string& type);
  void ClearRecords();

  // The peer connection's states, in order.
  std::vector<rtc::PeerState> states();
  bool WaitState(rtc::PeerState s, std::chrono::milliseconds timeout = 10s);

 private:
  explicit FakeHost(Options opts) : opts_(std::move(opts)) {}
  void run();
  void handle(const proto::SignalMsg& m);
  void onOffer(const std::string& sdp);
  void send(proto::SignalMsg m);
  template <class Pred>
  bool waitFor(Pred p, std::chrono::milliseconds timeout);

  Options opts_;
  std::unique_ptr<signal::Client> cl_;
  std::string id_;
  std::optional<base::Bytes> nonce_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<rtc::PeerConnection> pc_;                         // guarded by mu_
  std::map<std::string, std::shared_ptr<rtc::DataChannel>> chans_;  // guarded by mu_
  int open_ = 0;                                                    // guarded by mu_
  std::vector<std::string> pendCand_;                               // guarded by mu_
  bool haveRemote_ = false;                                         // guarded by mu_
  std::vector<proto::CtlMsg> ctls_;                                 // guarded by mu_
  std::vector<proto::InputMsg> inputs_;                             // guarded by mu_
  std::map<std::string, std::vector<base::Bytes>> received_;        // guarded by mu_
  std::vector<rtc::PeerState> states_;                              // guarded by mu_
  std::string lastResponse_;                                        // guarded by mu_
  std::atomic<int> offers_{0};

  base::BoundedQueue<proto::SignalMsg> out_{256};
  std::jthread reader_, writer_;
};

}  // namespace tovi::viewer::testing
