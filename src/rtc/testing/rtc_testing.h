// Helpers for tests of peer connections: loopback configurations, an in-process signalling
// wire between two connections, waiting for conditions, and collecting channel messages.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "rtc/peer_connection.h"

namespace tovi::rtc::testing {

using namespace std::chrono_literals;

// The log line of a close that waited out its linger: the peer did not acknowledge.
inline constexpr std::string_view kLingerTimeoutLog =
    "[rtc] close: the peer did not acknowledge in time";

// Counts the log lines equal to `line` while it lives; it takes the process's log sink.
class LogCounter {
 public:
  explicit LogCounter(std::string_view line);
  ~LogCounter();
  LogCounter(const LogCounter&) = delete;
  LogCounter& operator=(const LogCounter&) = delete;
  int count() const { return n_; }

 private:
  std::string line_;
  std::atomic<int> n_{0};
};

// Host candidates on 127.0.0.1 only, no ICE servers, short link timeouts.
Config LoopbackConfig();

// Polls `pred` until it holds or `timeout` passes.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s);

// Passes candidates between two connections as the signalling server would: candidates
// that arrive before Ready() are held (like the session's pendCand) and added then.
class CandidateWire {
 public:
  CandidateWire(const std::shared_ptr<PeerConnection>& a, const std::shared_ptr<PeerConnection>& b);
  // Both remote descriptions are set: add what was held, pass the rest straight on.
  void Ready();
  // Holds candidates again (before a renegotiation).
  void Hold();

 private:
  struct Dir {
    std::mutex mu;
    bool ready = false;
    std::weak_ptr<PeerConnection> to;
    std::vector<CandidateInit> held;
  };
  std::shared_ptr<Dir> ab_ = std::make_shared<Dir>();
  std::shared_ptr<Dir> ba_ = std::make_shared<Dir>();
};

// Offer from `offerer`, answer from `answerer` (optionally an ICE restart); fails the
// current test on any error.
void Negotiate(PeerConnection& offerer, PeerConnection& answerer, bool iceRestart = false);

// Stops (or resumes) delivering datagrams that reach `pc`: the peer seems to fall silent.
void SetReceiving(PeerConnection& pc, bool on);

// Live SCTP associations in the process.
int LiveAssociations();

// Messages of one channel, gathered on the network thread and read from the test.
class Inbox {
 public:
  void Attach(DataChannel& ch);
  void Push(base::Bytes m);
  std::size_t size() const;
  std::vector<base::Bytes> Take();
  bool WaitCount(std::size_t n, std::chrono::milliseconds timeout = 10s) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<base::Bytes> msgs_;
};

// Records the states a connection goes through.
class StateLog {
 public:
  void Attach(PeerConnection& pc);
  std::vector<PeerState> states() const;
  bool WaitFor(PeerState s, std::chrono::milliseconds timeout = 10s) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<PeerState> states_;
};

}  // namespace tovi::rtc::testing
