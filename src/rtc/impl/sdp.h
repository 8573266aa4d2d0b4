// The subset of SDP a data-channel-only peer connection speaks: reading a peer's offer or
// answer (tolerantly, within hard size limits) and writing ours. Pure code, no libraries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tovi::rtc::impl {

struct MediaSection {
  std::string kind;   // "application", "audio", ...
  std::string proto;  // "UDP/DTLS/SCTP"
  std::string fmt;    // "webrtc-datachannel"
  std::string mid;
  bool rejected = false;  // port 0
};

struct Fingerprint {
  std::string algorithm;  // lower case: "sha-256"
  std::string value;      // upper-case hex pairs joined by ':'
  bool operator==(const Fingerprint&) const = default;
};

struct SessionDescription {
  std::vector<MediaSection> media;
  // The data-channel section, or -1 when there is none.
  int dataIndex = -1;
  // Transport parameters of the data section (falling back to session-level lines).
  std::string iceUfrag;
  std::string icePwd;
  std::vector<Fingerprint> fingerprints;
  std::string setup;  // "actpass", "active", "passive"
  std::uint16_t sctpPort = 5000;
  std::optional<std::size_t> maxMessageSize;
  std::vector<std::string> candidates;  // "candidate:..." as in candidate-init
  bool endOfCandidates = false;

  const std::string& dataMid() const { return media[static_cast<std::size_t>(dataIndex)].mid; }
};

// Fails on anything that is not a usable data-channel description: too large, no data
// section, missing ICE credentials or fingerprint, an unknown setup role.
base::Result<SessionDescription> ParseSdp(std::string_view text);

// What we write: one data section plus, in answers, the peer's other sections rejected.
struct LocalSdp {
  bool offer = true;
  std::uint64_t sessionId = 0;
  std::uint64_t sessionVersion = 1;
  std::string iceUfrag;
  std::string icePwd;
  Fingerprint fingerprint;
  std::string setup;
  std::vector<MediaSection> media;  // the data section is the one not rejected
  int dataIndex = 0;
  std::size_t maxMessageSize = 0;
};
std::string WriteSdp(const LocalSdp& l);

// "AB:CD:..." from raw digest bytes.
std::string FingerprintHex(const unsigned char* md, std::size_t n);
// Case-insensitive comparison of two fingerprint texts.
bool SameFingerprint(std::string_view a, std::string_view b);

}  // namespace tovi::rtc::impl
