// Which peers a client may reach through the relay. A relay with credentials handed to
// anyone must not become a way into the networks behind it, so local ranges and the relay's
// own services are off limits unless a test on one machine allows them.
#pragma once

#include <cstdint>
#include <vector>

#include "relay/stun.h"

namespace tovi::relay {

class PeerFilter {
 public:
  // `ownIPs`: the addresses of this host, refused. On `publicIP`, the address allocations
  // are announced with, the relay ports (`minPort`..`maxPort`) stay reachable so that two
  // peers relayed by the same server can talk; its other ports are refused.
  PeerFilter(bool allowLocal, std::uint32_t publicIP, std::vector<std::uint32_t> ownIPs,
             std::uint16_t minPort, std::uint16_t maxPort);

  // Whether datagrams may be sent to `peer`.
  bool Allowed(stun::Addr peer) const;
  // Whether a permission for `ip` may be installed. Permissions ignore ports, so the public
  // IP passes here and its ports are checked by Allowed when data is sent.
  bool PermissionAllowed(std::uint32_t ip) const;

  // This host's IPv4 addresses, from its interfaces.
  static std::vector<std::uint32_t> InterfaceAddresses();

 private:
  bool allowLocal_;
  std::uint32_t public_;
  std::vector<std::uint32_t> own_;
  std::uint16_t minPort_, maxPort_;
};

}  // namespace tovi::relay
