/*
 * Runs one table of peers through two filters that differ only in whether local peers are allowed,
 * then checks permissions, which carry no port. A second test reads the real interfaces of the
 * machine it runs on.
 */
#include "relay/peer_filter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace tovi::relay {
namespace {

// inet_pton stores network byte order, while the filter compares numbers in host order, hence the
// conversion.
std::uint32_t ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return ntohl(a.s_addr);
}

TEST(PeerFilter, RefusesLocalRangesAndOwnServicesByDefault) {
  const std::uint32_t pub = ip("198.51.100.7");
  const std::vector<std::uint32_t> own = {ip("203.0.113.50"), ip("10.0.0.5"), ip("127.0.0.1")};
  PeerFilter strict(false, pub, own, 50000, 50100);
  PeerFilter open(true, pub, own, 50000, 50100);
  struct Case {
    const char* addr;
    std::uint16_t port;
    bool strict, open;
  };
  const Case cases[] = {
      {"8.8.8.8", 3478, true, true},
      {"203.0.113.9", 1, true, true},
      {"127.0.0.1", 3480, false, true},
      {"127.8.9.10", 3480, false, true},
      {"10.1.2.3", 80, false, true},
      {"172.16.0.1", 80, false, true},
      {"172.31.255.255", 80, false, true},
      {"172.32.0.1", 80, true, true},
      {"192.168.1.1", 80, false, true},
      {"169.254.169.254", 80, false, true},  // cloud metadata service
      {"100.64.0.1", 80, false, true},
      {"198.51.100.7", 22, false, true},     // the relay host's SSH
      {"198.51.100.7", 3478, false, true},   // the relay's own listening port
      {"198.51.100.7", 50050, true, true},   // another allocation on this relay
      {"203.0.113.50", 50050, false, true},  // another address of the relay host
      {"203.0.113.51", 50050, true, true},
      {"0.0.0.0", 80, false, false},
      {"224.0.0.1", 80, false, false},
      {"255.255.255.255", 80, false, false},
      {"8.8.8.8", 0, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strict.Allowed({ip(c.addr), c.port}), c.strict) << c.addr << ":" << c.port;
    EXPECT_EQ(open.Allowed({ip(c.addr), c.port}), c.open) << c.addr << ":" << c.port;
  }
  EXPECT_TRUE(strict.PermissionAllowed(pub)) << "ports are checked when data is sent";
  EXPECT_FALSE(strict.PermissionAllowed(ip("203.0.113.50")));
  EXPECT_FALSE(strict.PermissionAllowed(ip("10.0.0.1")));
  EXPECT_FALSE(open.PermissionAllowed(ip("239.1.1.1")));
}

TEST(PeerFilter, InterfaceAddressesIncludeLoopback) {
  auto own = PeerFilter::InterfaceAddresses();
  // Needs a machine whose loopback interface is up and carries 127.0.0.1.
  EXPECT_NE(std::find(own.begin(), own.end(), ip("127.0.0.1")), own.end());
}

}  // namespace
}  // namespace tovi::relay
