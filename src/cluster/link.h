// Link: one connection to Redis through hiredis's asynchronous API, driven by the Asio
// io_context of the server's I/O thread: hiredis says when it wants to read or write, and a
// posix::stream_descriptor on its socket tells it when it can. Single-threaded: every call
// and callback runs on that thread. Always held by a shared_ptr.
#pragma once

#include <hiredis/hiredis.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "cluster/url.h"

struct redisAsyncContext;

namespace tovi::cluster {

class Link : public std::enable_shared_from_this<Link> {
 public:
  // The reply, valid during the call only; null when the link ended before it came (then
  // called later, from the I/O context, never inside Command).
  using Callback = std::function<void(const redisReply* reply)>;

  // `timeout`: the longest a command, or the opening, may wait for its answer before the
  // link counts as broken (a blocking command's own wait must stay below it).
  static std::shared_ptr<Link> Create(boost::asio::io_context& ioc,
                                      std::chrono::milliseconds timeout);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Resolves, connects, authenticates and selects the database; `done` once, later.
  void Open(const RedisURL& url, std::function<void(base::Status)> done);
  // Queues one command; false (and `cb` dropped) unless the link is open.
  bool Command(std::span<const std::string_view> args, Callback cb);
  bool Command(std::initializer_list<std::string_view> args, Callback cb) {
    return Command(std::span<const std::string_view>(args.begin(), args.size()), std::move(cb));
  }
  // Told once, later, when an open link breaks (not after Close); the link is then closed.
  std::function<void(const std::string& why)> OnBroken;
  // Ends the link; no callback of it runs afterwards. Safe inside its own callbacks, but the
  // last reference must not be dropped there (keep it until the next turn of the context).
  void Close();

  bool open() const { return open_; }

 private:
  struct watch;
  struct pending;
  Link(boost::asio::io_context& ioc, std::chrono::milliseconds timeout);

  void connect(const std::string& ip);
  void setUp(const RedisURL& url);
  void fail(const std::string& why);
  void armWatchdog();
  void freeContext();
  static void onConnect(const redisAsyncContext* ac, int status);
  static void onDisconnect(const redisAsyncContext* ac, int status);
  static void onReply(redisAsyncContext* ac, void* reply, void* priv);

  boost::asio::io_context& ioc_;
  const std::chrono::milliseconds timeout_;
  boost::asio::ip::tcp::resolver resolver_;
  boost::asio::steady_timer watchdog_;
  redisAsyncContext* ac_ = nullptr;
  std::shared_ptr<watch> watch_;
  std::function<void(base::Status)> opened_;  // set while opening
  int port_ = 0;
  bool open_ = false;
  bool closing_ = false;
  bool failed_ = false;
  int outstanding_ = 0;
  std::chrono::steady_clock::time_point progress_;  // the last sign of life
};

// Reply helpers: the text of a string, status or error reply (empty otherwise).
std::string_view ReplyText(const redisReply* r);
bool IsError(const redisReply* r);

}  // namespace tovi::cluster
