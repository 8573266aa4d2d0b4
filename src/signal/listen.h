// Address helpers of the signalling package: "host:port" texts and TCP listeners.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>

#include "base/result.h"

namespace tovi::signal {

struct hostPort {
  std::string host;  // without brackets; empty means every interface
  std::string port;
};

// Splits "host:port", "[v6]:port" or ":port"; empty when there is no port.
std::optional<hostPort> splitHostPort(const std::string& addr);
std::string joinHostPort(const std::string& host, unsigned port);

// A listening acceptor on `addr`; an empty host listens on every interface, IPv6 and IPv4.
base::Result<boost::asio::ip::tcp::acceptor> listenTCP(boost::asio::io_context& ioc,
                                                       const std::string& addr);

}  // namespace tovi::signal
