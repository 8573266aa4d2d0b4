// coturn's test tools as tests and the benchmark drive them: turnutils_peer as an echo peer
// on loopback, and the totals turnutils_uclient prints at the end of a run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "relay/testing/process.h"

namespace tovi::relay::testing {

struct EchoPeerProcess {
  std::unique_ptr<Process> proc;
  std::uint16_t port = 0;
};

// turnutils_peer on 127.0.0.1, answering; empty `proc` when it does not come up. The port is
// picked free and retried if another program takes it first.
EchoPeerProcess StartTurnutilsPeer();

struct UclientTotals {
  int sent = -1, received = -1, lost = -1;  // -1: not in the output
};
UclientTotals ParseUclientTotals(const std::string& output);

}  // namespace tovi::relay::testing
