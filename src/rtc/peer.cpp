/*
 * Converts between signalling data and the peer connection's own types. NewPeer goes through
 * PeerConfig and toWebRTC to build a connection, while MarshalCandidate and AddCandidate are the
 * two directions of the candidate JSON. Failures come back as values: a false flag on the way out,
 * an error status on the way in.
 */
#include "rtc/peer.h"

#include <cstdlib>

#include "base/json.h"

namespace tovi::rtc {

IceServer toWebRTC(const proto::ICEServer& s) {
  IceServer out;
  out.urls = s.URLs;
  if (!s.Username.empty()) {
    out.username = s.Username;
    out.credential = s.Credential;
  }
  return out;
}

Config PeerConfig(const std::vector<proto::ICEServer>& servers) {
  Config c;
  for (const auto& s : servers)
    c.iceServers.push_back(toWebRTC(s));
  if (c.iceServers.empty()) c.iceServers.push_back(IceServer{{kDefaultStunUrl}, {}, {}});
  const char* relay = std::getenv("TOVI_FORCE_RELAY");
  c.policy =
      relay && std::string_view(relay) == "1" ? TransportPolicy::kRelay : TransportPolicy::kAll;
  return c;
}

base::Result<std::shared_ptr<PeerConnection>> NewPeer(
    const std::vector<proto::ICEServer>& servers) {
  return PeerConnection::Create(PeerConfig(servers));
}

std::pair<std::string, bool> MarshalCandidate(const std::optional<CandidateInit>& c) {
  if (!c) return {{}, false};
  try {
    boost::json::object o;
    o["candidate"] = c->candidate;
    o["sdpMid"] = c->sdpMid;
    o["sdpMLineIndex"] = c->sdpMLineIndex;
    o["usernameFragment"] = nullptr;
    return {boost::json::serialize(o), true};
  } catch (const std::exception&) {
    // A failed serialization looks the same to the caller as the end of gathering.
    return {{}, false};
  }
}

base::Status AddCandidate(PeerConnection& pc, std::string_view text) {
  if (text.empty()) return base::Ok();
  // Checked before parsing to bound the work; the factor of four leaves room for the other members
  // and for JSON escapes.
  if (text.size() > 4 * kMaxCandidateLength) return base::Err("candidate: text too long");
  auto v = base::ParseJSON(text);
  if (!v || !v->is_object()) return base::Err("candidate: not a JSON object");
  base::JSONFields f(v->get_object());
  CandidateInit c;
  f.Str("candidate", c.candidate);
  f.Str("sdpMid", c.sdpMid);
  f.Int("sdpMLineIndex", c.sdpMLineIndex);
  std::string ufrag;
  if (f.Raw("usernameFragment")) {
    f.Str("usernameFragment", ufrag);
    c.usernameFragment = ufrag;
  }
  // One check after all the reads covers every member, so nothing reaches the connection if one
  // was bad.
  if (!f.ok()) return base::Err("candidate: bad member " + f.firstBad());
  return pc.AddCandidate(c);
}

RelayedState SelectedPairRelayed(const PeerConnection& pc) {
  auto p = pc.SelectedPair();
  // A pair without candidate types counts as unknown, not as direct.
  if (!p || p->local.type.empty() || p->remote.type.empty()) return {};
  return {p->local.type == "relay" || p->remote.type == "relay", true};
}

}  // namespace tovi::rtc
