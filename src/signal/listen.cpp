#include "signal/listen.h"

#include <boost/asio/ip/v6_only.hpp>

namespace tovi::signal {
namespace net = boost::asio;
using tcp = net::ip::tcp;

std::optional<hostPort> splitHostPort(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return std::nullopt;  // an IPv6 address needs brackets
  }
  return hostPort{host, port};
}

std::string joinHostPort(const std::string& host, unsigned port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

base::Result<tcp::acceptor> listenTCP(net::io_context& ioc, const std::string& addr) {
  auto fail = [&](const std::string& op, boost::system::error_code ec) {
    return base::Err("signal: listen tcp " + addr + ": " + op + ec.message(),
                     std::error_code(ec.value(), std::system_category()));
  };
  auto hp = splitHostPort(addr);
  if (!hp) return base::Err("signal: listen tcp " + addr + ": missing port in address");

  tcp::endpoint ep;
  boost::system::error_code ec;
  if (hp->host.empty()) {
    ep = tcp::endpoint(tcp::v6(), 0);
  } else {
    tcp::resolver res(ioc);
    auto results = res.resolve(hp->host, hp->port,
                               tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) return fail("lookup: ", ec ? ec : net::error::host_not_found);
    ep = results.begin()->endpoint();
  }
  if (hp->host.empty()) {
    unsigned long port = 0;
    try {
      port = std::stoul(hp->port.empty() ? "0" : hp->port);
    } catch (...) {
      port = 70000;
    }
    if (port > 65535) return base::Err("signal: listen tcp " + addr + ": invalid port");
    ep.port(static_cast<unsigned short>(port));
  }

  tcp::acceptor acc(ioc);
  auto open = [&](const tcp::endpoint& e) -> boost::system::error_code {
    boost::system::error_code err;
    acc.open(e.protocol(), err);
    if (err) return err;
    acc.set_option(tcp::acceptor::reuse_address(true), err);
    if (e.protocol() == tcp::v6() && hp->host.empty()) acc.set_option(net::ip::v6_only(false), err);
    acc.bind(e, err);
    return err;
  };
  ec = open(ep);
  if (ec && hp->host.empty() && ec == net::error::address_family_not_supported) {
    // No IPv6 on this machine: every IPv4 interface then.
    acc = tcp::acceptor(ioc);
    ep = tcp::endpoint(tcp::v4(), ep.port());
    ec = open(ep);
  }
  if (ec) return fail("bind: ", ec);
  acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen: ", ec);
  return acc;
}

}  // namespace tovi::signal
