// The records of the signalling protocol: one JSON object per WebSocket text message between
// a host or viewer and the rendezvous server.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tovi::proto {

// The rights of one session.
struct Permissions {
  bool View = false;
  bool Control = false;
  bool Clipboard = false;  // omitted from JSON when false
  bool Files = false;      // omitted from JSON when false
  bool operator==(const Permissions&) const = default;
};

// One entry of the ICE server list the server hands to both peers.
struct ICEServer {
  std::vector<std::string> URLs;
  std::string Username;
  std::string Credential;
  bool operator==(const ICEServer&) const = default;
};

// Every member but Type is left out of the JSON when empty.
struct SignalMsg {
  std::string Type;
  std::string HostID;
  std::string Name;
  std::string HostKind;
  std::string DeviceKey;
  std::string DesiredID;
  bool Accepted = false;
  std::optional<Permissions> Perms;
  std::string SDP;
  std::string Candidate;
  std::string Reason;
  std::vector<ICEServer> ICEServers;
  std::string Salt;
  std::string Nonce;
  std::string Response;
  bool operator==(const SignalMsg&) const = default;
};

// Compact JSON, members in field order.
std::string Marshal(const SignalMsg& m);
std::string Marshal(const Permissions& p);

// Fails when `text` is not a JSON object or a known member has the wrong type (null counts
// as absent); unknown members are ignored.
base::Result<SignalMsg> UnmarshalSignal(std::string_view text);

// A host ID: exactly nine decimal digits, the first not zero.
bool ValidHostID(std::string_view id);

}  // namespace tovi::proto
