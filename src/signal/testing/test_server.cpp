#include "signal/testing/test_server.h"

#include <stdexcept>

namespace tovi::signal::testing {

TestServer::TestServer(Options opts) {
  if (opts.Addr.empty()) opts.Addr = "127.0.0.1:0";
  if (opts.STUNURL.empty()) opts.STUNURL = "stun:127.0.0.1:3478";
  std::promise<std::string> listening;
  auto got = listening.get_future();
  opts.OnListening = [&listening](const std::string& hp) { listening.set_value(hp); };
  done_ = std::async(std::launch::async, [this, opts = std::move(opts)]() mutable {
    return Run(stop_.get_token(), std::move(opts));
  });
  if (got.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    throw std::runtime_error("test server did not start");
  }
  hostPort_ = got.get();
}

TestServer::~TestServer() {
  (void)Stop();
}

int TestServer::port() const {
  return std::stoi(hostPort_.substr(hostPort_.rfind(':') + 1));
}

base::Status TestServer::Stop() {
  if (!result_) {
    stop_.request_stop();
    result_ = done_.get();
  }
  return *result_;
}

}  // namespace tovi::signal::testing
