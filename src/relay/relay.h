// The TURN relay (RFC 5766 over UDP) that the rendezvous server can run in its own process,
// and the time-limited credentials it hands to peers: the user name is the expiry time, the
// password a keyed digest of it, so the relay needs no user list.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "relay/constants.h"

namespace tovi::relay {

// Safety settings beyond the listen address, public IP, realm, secret and port range. The
// defaults are the safe ones.
struct Limits {
  // Lets peers in loopback, private, shared and link-local ranges and on the relay's own
  // addresses be reached through the relay. Only for tests on one machine: otherwise any
  // user with credentials could reach services behind the relay's firewall.
  bool AllowLocalPeers = false;
  // Simultaneous allocations in all and per user name; zero or less means the default.
  int MaxAllocations = kDefaultMaxAllocations;
  int MaxAllocationsPerUser = kDefaultMaxAllocationsPerUser;
  // Time for lifetimes, nonces and user-name expiry; null means the system clock. Must
  // outlive the server.
  base::Clock* Clock = nullptr;
  // Threads serving clients; zero or less means one per core (at most kMaxThreads).
  int Threads = 0;
};

// Counters of a running relay, read without stopping it.
struct Stats {
  std::uint64_t allocations = 0;
  std::uint64_t toPeer = 0;    // datagrams relayed from clients to peers
  std::uint64_t toClient = 0;  // datagrams relayed from peers to clients
  std::uint64_t dropped = 0;   // datagrams not relayed (no permission, no channel, full socket)
};

class Relay;

// A running TURN relay: UDP sockets for clients on one address, one socket per allocation,
// served by threads of its own. Closed on destruction.
class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stops the relay and releases its sockets. Later calls do nothing and succeed.
  base::Status Close();

  // The local address of the client socket, "ip:port".
  std::string LocalAddr() const;
  std::uint16_t LocalPort() const;

  Stats stats() const;

 private:
  friend base::Result<std::unique_ptr<Server>> Start(std::string_view, std::string_view,
                                                     std::string_view, std::string_view,
                                                     std::uint16_t, std::uint16_t, const Limits&);
  explicit Server(std::unique_ptr<Relay> relay);

  std::unique_ptr<Relay> relay_;
};

// Starts a relay listening for clients on `listenAddr` ("host:port"; an empty host means
// every interface) and opening relayed allocations on every interface with a port from
// `minPort` to `maxPort`, announced as `publicIP`. Requests are authenticated with the
// long-term credential mechanism in `realm`, against passwords derived from `secret`.
base::Result<std::unique_ptr<Server>> Start(std::string_view listenAddr, std::string_view publicIP,
                                            std::string_view realm, std::string_view secret,
                                            std::uint16_t minPort, std::uint16_t maxPort,
                                            const Limits& limits = {});

// A time-limited user name and password for the relay.
struct Creds {
  std::string Username;
  std::string Password;
  bool operator==(const Creds&) const = default;
};

// Credentials that expire `ttl` from now (whole seconds). Fails only when the digest cannot
// be computed.
base::Result<Creds> Credentials(std::string_view secret, base::Duration ttl);
base::Result<Creds> Credentials(std::string_view secret, base::Duration ttl, base::Clock& clock);

}  // namespace tovi::relay
