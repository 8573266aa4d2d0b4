// Balancer: a TCP balancer on loopback for tests, in front of several rendezvous nodes. Each
// new connection goes to the first backend of the list that accepts it, so that when one
// dies the next one takes the newcomers; bytes are piped both ways until either side closes.
// Cut imitates a network partition between its clients and the backends.
#pragma once

#include <memory>
#include <vector>

namespace tovi::cluster::testing {

class Balancer {
 public:
  explicit Balancer(std::vector<int> backendPorts);
  ~Balancer();
  Balancer(const Balancer&) = delete;
  Balancer& operator=(const Balancer&) = delete;

  int port() const;
  // Closes every piped connection and, while `cut`, every new one at once.
  void Cut(bool cut);

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace tovi::cluster::testing
