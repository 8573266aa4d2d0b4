// Client: one WebSocket connection from a host or a viewer to the rendezvous server. Received
// messages arrive in `In`, which closes when the connection ends; it never reconnects itself.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "base/queue.h"
#include "base/result.h"
#include "proto/signal.h"

namespace tovi::signal {

struct DialOptions {
  std::chrono::milliseconds handshakeTimeout{10'000};
  std::chrono::milliseconds readDeadline{90'000};  // without a ping or pong from the server
  std::chrono::milliseconds pingPeriod{30'000};
  std::chrono::milliseconds writeTimeout{10'000};
  // A PEM file of extra trusted roots for "wss:" (a private server's CA); empty: system roots only.
  std::string extraCAFile;
};

inline constexpr std::size_t kInQueueCap = 64;

class Client {
 public:
  // Connects to a "ws:" or "wss:" URL; fails when the opening handshake does not finish in time.
  static base::Result<std::unique_ptr<Client>> Dial(const std::string& url, DialOptions opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Writes one message; waits at most the write timeout for the network.
  base::Status Send(const proto::SignalMsg& m);
  // Closes the network connection at once, without a close message. Any number of times,
  // from any thread; `In` then closes.
  void Close();

  // Received messages, for exactly one consumer. While it is full the connection is not read
  // (and the server's pings go unanswered).
  base::BoundedQueue<proto::SignalMsg> In{kInQueueCap};

  class impl;

 private:
  explicit Client(std::unique_ptr<impl> i);
  std::unique_ptr<impl> impl_;
};

}  // namespace tovi::signal
