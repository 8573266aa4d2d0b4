// The helpers host and viewer share for their peer connection: building it from the ICE
// server list of a signalling message, and the candidate text carried in "candidate"
// messages. They keep no state.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "proto/signal.h"
#include "rtc/peer_connection.h"

namespace tovi::rtc {

// One signalling ICE server as the stack's entry: URLs unchanged; user name and credential
// only when the user name is set.
IceServer toWebRTC(const proto::ICEServer& s);

// The configuration NewPeer uses: the converted list (one default STUN entry when empty) and
// the relay-only policy when TOVI_FORCE_RELAY is exactly "1".
Config PeerConfig(const std::vector<proto::ICEServer>& servers);

// A new peer connection for a session, or the stack's error unchanged.
base::Result<std::shared_ptr<PeerConnection>> NewPeer(const std::vector<proto::ICEServer>& servers);

// The candidate-init JSON of a local candidate ({candidate, sdpMid, sdpMLineIndex,
// usernameFragment: null}); false when there is nothing to send (end of gathering).
std::pair<std::string, bool> MarshalCandidate(const std::optional<CandidateInit>& c);

// Parses a peer's candidate text and adds it. Empty text is a no-op; text that is not the
// candidate-init dictionary is an error, as is whatever the connection refuses.
base::Status AddCandidate(PeerConnection& pc, std::string_view text);

struct RelayedState {
  bool relayed = false;
  bool known = false;  // false while no pair is selected
};
// Whether the selected pair runs through a TURN relay on either end.
RelayedState SelectedPairRelayed(const PeerConnection& pc);

}  // namespace tovi::rtc
