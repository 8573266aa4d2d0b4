/*
 * Starts an echo peer and waits until it answers, and extracts packet totals from a client's
 * printed output by regular expression.
 */
#include "relay/testing/coturn_tools.h"

#include <regex>

#include "relay/testing/turn_client.h"

namespace tovi::relay::testing {

EchoPeerProcess StartTurnutilsPeer() {
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::uint16_t port;
    {
      // Binding finds a free port; the scope closes the socket again so the peer can take it.
      UdpSocket probe;
      port = probe.addr().port;
    }
    auto proc = Process::Spawn({"turnutils_peer", "-L", "127.0.0.1", "-p", std::to_string(port)});
    if (!proc) return {};
    UdpSocket ping;
    // A ping sent before the peer listens is lost, hence up to 40 tries of 50 ms.
    for (int i = 0; i < 40; ++i) {
      ping.SendTo({kLoopback, port}, "ping");
      if (ping.Receive(std::chrono::milliseconds(50))) return {std::move(proc), port};
    }
  }
  return {};
}

UclientTotals ParseUclientTotals(const std::string& output) {
  UclientTotals t;
  std::smatch m;
  static const std::regex msgs(R"(start_mclient: tot_send_msgs=(\d+), tot_recv_msgs=(\d+))");
  static const std::regex lost(R"(Total lost packets (\d+))");
  if (std::regex_search(output, m, msgs)) {
    t.sent = std::stoi(m[1]);
    t.received = std::stoi(m[2]);
  }
  if (std::regex_search(output, m, lost)) t.lost = std::stoi(m[1]);
  return t;
}

}  // namespace tovi::relay::testing
