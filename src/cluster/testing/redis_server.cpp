/*
 * Runs a private redis-server process for a test and talks to it through a small blocking client
 * built on hiredis. RedisServer picks a port and a temporary folder once, then launch starts the
 * process and polls it with Sync until a PING is answered, so a started server is ready for use.
 * Kill and Restart reuse the same options, port and folder, which keeps url() valid across an
 * outage. Sync turns hiredis replies into Reply values that own their data.
 */
#include "cluster/testing/redis_server.h"

#include <hiredis/hiredis.h>
#include <signal.h>
#include <stdlib.h>

#include <thread>

namespace tovi::cluster::testing {
namespace {

// Deep copy, recursing into arrays, so the result outlives freeReplyObject. Lengths come from
// r->len, which keeps strings with zero bytes whole. Nil, like a type not listed here, leaves the
// default kNil; an empty array still becomes kArray and so differs from nil.
Reply copy(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::kError;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::kArray;
      for (std::size_t i = 0; i < r->elements; ++i)
        out.elements.push_back(copy(r->element[i]));
      break;
    default:
      break;
  }
  return out;
}

}  // namespace

// The context is stored in the Sync before it is checked, so each early return frees it through
// the destructor. A refused password arrives as a normal reply of type kError, not as a failed
// Command, and needs its own check.
base::Result<std::unique_ptr<Sync>> Sync::Connect(int port, const std::string& password) {
  std::unique_ptr<Sync> s(new Sync);
  // Two seconds, zero microseconds: the limit for connecting and, set again below, for each later
  // read or write.
  timeval tv{2, 0};
  s->c_ = redisConnectWithTimeout("127.0.0.1", port, tv);
  if (!s->c_ || s->c_->err)
    return base::Err("redis: connect: " + std::string(s->c_ ? s->c_->errstr : "no memory"));
  redisSetTimeout(s->c_, tv);
  if (!password.empty()) {
    auto r = s->Command({"AUTH", password});
    if (!r.ok()) return std::move(r).error();
    if (r->type == Reply::kError) return base::Err("redis: AUTH: " + r->str);
  }
  return s;
}

Sync::~Sync() {
  if (c_) redisFree(c_);
}

// Passes pointer and length pairs, so arguments may hold spaces or zero bytes without quoting. An
// error sent by Redis is an ok result of type kError; only a broken or timed-out connection fails.
// After that hiredis cannot reuse the context, so a new Sync is needed.
base::Result<Reply> Sync::Command(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  auto* r = static_cast<redisReply*>(
      redisCommandArgv(c_, static_cast<int>(argv.size()), argv.data(), lens.data()));
  if (!r) return base::Err("redis: " + std::string(c_->errstr));
  Reply out = copy(r);
  freeReplyObject(r);
  return out;
}

// The chosen port is written back to opts_, so Restart finds the same one. dir_ is set before
// launch, so a failed launch still removes the folder through the destructor.
base::Result<std::unique_ptr<RedisServer>> RedisServer::Start(const Options& opts) {
  std::unique_ptr<RedisServer> s(new RedisServer);
  s->opts_ = opts;
  if (s->opts_.port == 0) s->opts_.port = base::FreeTCPPort();
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/tovi-redis-XXXXXX";
  if (!mkdtemp(tmpl)) return base::Err("redis: temp dir");
  s->dir_ = tmpl;
  if (auto st = s->launch(); !st.ok()) return std::move(st).error();
  return s;
}

// Shared by Start and Restart. The server stays in the foreground (--daemonize no), so proc_ is
// the server itself and its exit can be noticed while waiting.
base::Status RedisServer::launch() {
  std::vector<std::string> argv{"redis-server",
                                "--port",
                                std::to_string(opts_.port),
                                "--bind",
                                "127.0.0.1",
                                "--save",
                                "",
                                "--appendonly",
                                "no",
                                "--dir",
                                dir_.string(),
                                "--daemonize",
                                "no"};
  if (!opts_.password.empty()) {
    argv.push_back("--requirepass");
    argv.push_back(opts_.password);
  }
  auto p = base::Subprocess::Start(argv);
  if (!p.ok()) {
    // A missing binary gets its own error code, so a caller can tell it from a server that failed
    // to start.
    if (p.err().find("No such file") != std::string_view::npos)
      return base::Err("redis-server is not installed (scripts/install-deps.sh installs it)",
                       std::make_error_code(std::errc::not_supported));
    return std::move(p).error();
  }
  proc_ = std::move(p).value();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // Checked before each attempt, so a server that exits early is reported with its output
    // instead of after the full ten seconds.
    if (!proc_->running()) return base::Err("redis-server ended: " + proc_->Stdout());
    // Connect has already sent AUTH when a password is set, so the PING is not refused for lack of
    // it.
    if (auto c = Sync::Connect(opts_.port, opts_.password); c.ok()) {
      if (auto r = (*c)->Command({"PING"}); r.ok() && r->str == "PONG") return base::Ok();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return base::Err("redis-server did not answer: " + proc_->Stdout());
}

// The process handle goes before the folder the server works in. The error_code overload keeps a
// failed removal from throwing out of the destructor.
RedisServer::~RedisServer() {
  proc_.reset();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string RedisServer::url(int db) const {
  std::string auth = opts_.password.empty() ? "" : ":" + opts_.password + "@";
  return "redis://" + auth + "127.0.0.1:" + std::to_string(opts_.port) + "/" + std::to_string(db);
}

// Waits for the exit, so the port is no longer held when Restart launches a successor. A second
// call finds proc_ null and does nothing.
void RedisServer::Kill() {
  if (!proc_) return;
  proc_->Kill(SIGKILL);
  proc_->Wait();
  proc_.reset();
}

base::Status RedisServer::Restart() {
  Kill();
  return launch();
}

// Opens a new connection on each call; callers must check for null.
std::unique_ptr<Sync> RedisServer::Client() const {
  auto c = Sync::Connect(opts_.port, opts_.password);
  return c.ok() ? std::move(c).value() : nullptr;
}

}  // namespace tovi::cluster::testing
