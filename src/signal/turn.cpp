#include "signal/turn.h"

namespace tovi::signal {

base::Status turnHandout::start(const TURNOptions&) {
  return base::Err("relay: TURN-relay не поддерживается этой сборкой");
}

std::optional<proto::ICEServer> turnHandout::entry() const {
  return std::nullopt;
}

void turnHandout::close() {}

}  // namespace tovi::signal
