// ICE through one libnice agent with one stream and one component (BUNDLE, rtcp-mux):
// gathering and trickle, remote credentials, restarts, the selected pair and datagrams.
// Network thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/strings.h"
#include "rtc/peer_connection.h"

typedef struct _NiceAgent NiceAgent;

namespace tovi::rtc::impl {

// Mirrors NiceComponentState.
enum class IceState { kDisconnected, kGathering, kConnecting, kConnected, kReady, kFailed };

struct IceRelay {
  std::string ip;
  std::uint16_t port = 0;
  std::string username;
  std::string password;
  bool tcp = false;
  bool tls = false;
};

struct IceOptions {
  std::vector<std::string> localAddresses;
  std::uint16_t portMin = 0;
  std::uint16_t portMax = 0;
  std::string stunIp;  // empty: no STUN
  std::uint16_t stunPort = 3478;
  std::vector<IceRelay> relays;
  bool relayOnly = false;
};

class IceAgent {
 public:
  struct Events {
    std::function<void(std::string candidate)> candidate;  // "candidate:..." (no "a=")
    std::function<void()> gatheringDone;
    std::function<void(IceState)> state;
    std::function<void(CandidatePair)> selectedPair;
    std::function<void(std::span<const std::uint8_t>)> data;
  };

  static base::Result<std::unique_ptr<IceAgent>> Create(const IceOptions& o, Events ev);
  ~IceAgent();  // frees TURN allocations asynchronously
  IceAgent(const IceAgent&) = delete;
  IceAgent& operator=(const IceAgent&) = delete;

  void SetControlling(bool controlling);
  std::pair<std::string, std::string> LocalCredentials() const;
  base::Status Gather();
  bool gathering() const { return gathering_; }
  bool gathered() const { return gatherStarted_; }
  base::Status SetRemoteCredentials(const std::string& ufrag, const std::string& pwd);
  // `candidate` is "candidate:..." as in candidate-init. mDNS names are skipped (Ok).
  base::Status AddRemoteCandidate(const std::string& candidate);
  // New local credentials; remote credentials and candidates are forgotten. The pair in
  // use keeps carrying data until a new one is selected.
  void Restart();
  // Local candidates gathered so far, as "candidate:..." texts.
  std::vector<std::string> LocalCandidates() const;
  // Sends one datagram; before a pair exists it is kept and sent once there is one.
  void Send(std::span<const std::uint8_t> datagram);
  IceState state() const { return state_; }
  std::optional<CandidatePair> SelectedPair() const { return pair_; }
  // Stops delivering received datagrams (tests: a peer that falls silent).
  void SetReceiving(bool on);

 private:
  IceAgent() = default;
  friend struct IceGlue;
  void flushEarly();

  NiceAgent* agent_ = nullptr;
  unsigned stream_ = 0;
  Events ev_;
  IceState state_ = IceState::kDisconnected;
  bool gathering_ = false;
  bool gatherStarted_ = false;
  std::optional<CandidatePair> pair_;
  std::deque<base::Bytes> early_;
  std::size_t remoteCount_ = 0;
};

}  // namespace tovi::rtc::impl
