// coturn's turnserver started by a test on a free loopback port with the TURN REST
// (use-auth-secret) credentials, and stopped with the test. Never a system service.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace tovi::rtc::testing {

class TurnServer {
 public:
  // Null with `why` set when turnserver is missing or does not come up.
  static std::unique_ptr<TurnServer> Start(std::string* why);
  ~TurnServer();

  std::string url() const;
  // Time-limited REST credentials: "<expiry>:<user>" and Base64(HMAC-SHA1(secret, name)).
  std::string username() const;
  std::string password() const;
  // How many allocations the server made (from its log), to prove traffic went through it.
  int allocations() const;

 private:
  TurnServer() = default;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string dir_;
  std::string secret_;
};

}  // namespace tovi::rtc::testing
