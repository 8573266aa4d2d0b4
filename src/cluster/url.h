// The address of the cluster's Redis: "redis://[[user]:password@]host[:port][/db]".
#pragma once

#include <string>

#include "base/result.h"

namespace tovi::cluster {

struct RedisURL {
  std::string host;  // without brackets
  int port = 6379;
  std::string user;  // with a password: AUTH user password; without: AUTH password
  std::string password;
  int db = 0;

  // The URL with the password left out, for log lines.
  std::string Redacted() const;
};

// Parses a "redis:" URL. "rediss:" (TLS) is refused: this build's hiredis has no TLS.
base::Result<RedisURL> ParseRedisURL(const std::string& url);

}  // namespace tovi::cluster
