/*
 * Decides from an IPv4 address in host byte order, and a port where there is one, whether a peer
 * may be reached. Allowed asks PermissionAllowed first and adds the port rules, so an address
 * refused a permission is refused data too. The checks change nothing in the object.
 */
#include "relay/peer_filter.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>

namespace tovi::relay {
namespace {

struct Range {
  std::uint32_t net;
  int bits;
  bool contains(std::uint32_t ip) const {
    std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (ip & mask) == net;
  }
};

// Never a unicast peer: "this network", multicast, reserved and broadcast.
constexpr Range kNever[] = {{0x00000000, 8}, {0xE0000000, 4}, {0xF0000000, 4}};
// Loopback, private (RFC 1918), shared (RFC 6598) and link-local.
constexpr Range kLocal[] = {{0x7F000000, 8},  {0x0A000000, 8},  {0xAC100000, 12},
                            {0xC0A80000, 16}, {0x64400000, 10}, {0xA9FE0000, 16}};

bool inAny(std::uint32_t ip, const auto& ranges) {
  return std::any_of(std::begin(ranges), std::end(ranges),
                     [&](const Range& r) { return r.contains(ip); });
}

}  // namespace

PeerFilter::PeerFilter(bool allowLocal, std::uint32_t publicIP, std::vector<std::uint32_t> ownIPs,
                       std::uint16_t minPort, std::uint16_t maxPort)
    : allowLocal_(allowLocal),
      public_(publicIP),
      own_(std::move(ownIPs)),
      minPort_(minPort),
      maxPort_(maxPort) {}

bool PeerFilter::Allowed(stun::Addr peer) const {
  if (peer.port == 0 || !PermissionAllowed(peer.ip)) return false;
  if (allowLocal_ || peer.ip != public_) return true;
  return peer.port >= minPort_ && peer.port <= maxPort_;
}

bool PeerFilter::PermissionAllowed(std::uint32_t ip) const {
  if (inAny(ip, kNever)) return false;
  // The public address is accepted before the own addresses are searched, because it may be in
  // that list as well.
  if (allowLocal_ || ip == public_) return true;
  if (std::find(own_.begin(), own_.end(), ip) != own_.end()) return false;
  return !inAny(ip, kLocal);
}

std::vector<std::uint32_t> PeerFilter::InterfaceAddresses() {
  std::vector<std::uint32_t> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET) {
      out.push_back(ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr));
    }
  }
  freeifaddrs(list);
  return out;
}

}  // namespace tovi::relay
