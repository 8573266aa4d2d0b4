// HttpServer: a small HTTP/1.1 server on one address and a thread of its own, for the
// sign-in's loopback redirect listener and for the cloud-service fixture of the tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tovi::login {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first header of that name (any letter case); empty when absent.
std::string HeaderValue(const Headers& headers, std::string_view name);

struct ServerRequest {
  std::string method;
  std::string target;  // path and query as sent
  Headers headers;
  std::string body;

  std::string Header(std::string_view name) const { return HeaderValue(headers, name); }
  std::string Path() const;   // target up to '?'
  std::string Query() const;  // target after '?', without it
};

struct ServerResponse {
  int status = 200;
  Headers headers;
  std::string body;
};

class HttpServer {
 public:
  // Sends the answer to one request; may be called from any thread, at most once. `sent`, when
  // set, runs on the server's thread once the answer has been written (or has failed to be). A
  // request whose Reply is dropped unanswered gets no answer; its connection stays open until
  // the server closes.
  using Reply = std::function<void(ServerResponse res, std::function<void()> sent)>;
  // Runs on the server's thread for every request, whatever its path; must not block.
  using Handler = std::function<void(const ServerRequest&, Reply)>;

  // Listens on `host` ("127.0.0.1") at `port` (0: chosen by the system) and starts serving.
  static base::Result<std::unique_ptr<HttpServer>> Listen(std::string_view host, std::uint16_t port,
                                                          Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Stops listening and closes every connection; returns once the server's thread has ended
  // and no handler runs any more. Idempotent.
  void Close();

  // The listening address as "host:port".
  const std::string& Address() const { return address_; }
  std::uint16_t Port() const { return port_; }

  struct Impl;  // the serving machinery, private to http_server.cpp

 private:
  explicit HttpServer(std::shared_ptr<Impl> impl);

  std::shared_ptr<Impl> impl_;
  std::string address_;
  std::uint16_t port_ = 0;
};

}  // namespace tovi::login
