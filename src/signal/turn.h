// The rendezvous server's side of the TURN relay: starts it beside the server and hands out
// its time-limited credentials in ICE server lists.
#pragma once

#include <memory>
#include <optional>

#include "base/result.h"
#include "proto/signal.h"
#include "relay/relay.h"
#include "signal/server.h"

namespace tovi::signal {

class turnHandout {
 public:
  // Starts the relay; fails with the relay's error, and then nothing may be served.
  base::Status start(const TURNOptions& opts);
  // The relay entry of an ICE server list with fresh credentials, when a relay runs.
  std::optional<proto::ICEServer> entry() const;
  void close();

 private:
  std::unique_ptr<relay::Server> relay_;
  std::string turnURL_;
  std::string turnSecret_;
  base::Duration turnTTL_{};
};

}  // namespace tovi::signal
