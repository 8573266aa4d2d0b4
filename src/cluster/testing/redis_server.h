// RedisServer: a redis-server of the test's own on a free loopback port, without persistence,
// its files in a temporary folder. Kill and Start again on the same port make an outage with
// the data lost, as a restarted cache-only Redis loses it. Sync is a blocking client for the
// test's own looks into Redis (and for writing bad data into it).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/testing/subprocess.h"

struct redisContext;

namespace tovi::cluster::testing {

// A reply, copied out of hiredis's.
struct Reply {
  enum Type { kNil, kString, kStatus, kError, kInteger, kArray } type = kNil;
  std::string str;
  long long integer = 0;
  std::vector<Reply> elements;
};

class Sync {
 public:
  static base::Result<std::unique_ptr<Sync>> Connect(int port, const std::string& password = "");
  ~Sync();
  Sync(const Sync&) = delete;
  Sync& operator=(const Sync&) = delete;

  base::Result<Reply> Command(const std::vector<std::string>& args);

 private:
  Sync() = default;
  redisContext* c_ = nullptr;
};

class RedisServer {
 public:
  struct Options {
    std::string password;  // requirepass; empty: none
    int port = 0;          // 0: a free one
  };
  // Fails with std::errc::not_supported when there is no redis-server on this machine.
  static base::Result<std::unique_ptr<RedisServer>> Start(const Options& opts);
  static base::Result<std::unique_ptr<RedisServer>> Start() { return Start(Options{}); }
  ~RedisServer();

  int port() const { return opts_.port; }
  // redis://127.0.0.1:<port>/<db>, with the password when one is set.
  std::string url(int db = 0) const;
  // Ends the server at once (SIGKILL): its data is gone.
  void Kill();
  // Starts it again on the same port, empty.
  base::Status Restart();
  bool running() { return proc_ && proc_->running(); }

  // A blocking client of this server; null (and a test failure message) when it fails.
  std::unique_ptr<Sync> Client() const;

 private:
  RedisServer() = default;
  base::Status launch();

  Options opts_;
  std::filesystem::path dir_;
  std::unique_ptr<base::Subprocess> proc_;
};

}  // namespace tovi::cluster::testing
