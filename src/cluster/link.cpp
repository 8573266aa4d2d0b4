#include "cluster/link.h"

#include <hiredis/async.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <vector>

namespace tovi::cluster {
namespace net = boost::asio;
using namespace std::chrono_literals;

std::string_view ReplyText(const redisReply* r) {
  if (!r) return {};
  switch (r->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR:
      return {r->str, r->len};
    default:
      return {};
  }
}

bool IsError(const redisReply* r) {
  return !r || r->type == REDIS_REPLY_ERROR;
}

// hiredis's event hooks on Asio: a one-shot wait per direction, armed again after each event
// for as long as hiredis wants that direction. Writes on a connected socket are first tried
// at the next turn of the context (everything queued by then goes in one write) and wait for
// room only when the socket is full. Lives on after the context while waits are in flight;
// `dead` once hiredis has cleaned up (its socket is then released, never closed here:
// hiredis owns it).
struct Link::watch : std::enable_shared_from_this<watch> {
  watch(net::io_context& ioc, redisAsyncContext* a) : ac(a), sd(ioc, a->c.fd) {}

  redisAsyncContext* ac;
  net::posix::stream_descriptor sd;
  bool wantRead = false, wantWrite = false, readArmed = false, writeArmed = false, dead = false;
  bool writePosted = false, inWrite = false;

  void armRead() {
    if (readArmed || dead) return;
    readArmed = true;
    sd.async_wait(net::posix::descriptor_base::wait_read,
                  [self = shared_from_this()](const boost::system::error_code& ec) {
                    self->readArmed = false;
                    if (ec || self->dead || !self->wantRead) return;
                    redisAsyncHandleRead(self->ac);  // may free the context
                    if (!self->dead && self->wantRead) self->armRead();
                  });
  }
  // hiredis writes what it can; while it wants to write more, wait until the socket has room.
  void write() {
    inWrite = true;
    redisAsyncHandleWrite(ac);  // may free the context
    inWrite = false;
    if (!dead && wantWrite) armWrite();
  }
  void armWrite() {
    if (writeArmed || dead) return;
    writeArmed = true;
    sd.async_wait(net::posix::descriptor_base::wait_write,
                  [self = shared_from_this()](const boost::system::error_code& ec) {
                    self->writeArmed = false;
                    if (ec || self->dead || !self->wantWrite) return;
                    self->write();
                  });
  }
  void postWrite() {
    if (writePosted || writeArmed || dead) return;
    writePosted = true;
    net::post(sd.get_executor(), [self = shared_from_this()] {
      self->writePosted = false;
      if (self->dead || !self->wantWrite || self->writeArmed) return;
      self->write();
    });
  }

  static void addRead(void* d) {
    auto* w = static_cast<watch*>(d);
    w->wantRead = true;
    w->armRead();
  }
  static void delRead(void* d) { static_cast<watch*>(d)->wantRead = false; }
  static void addWrite(void* d) {
    auto* w = static_cast<watch*>(d);
    w->wantWrite = true;
    if (w->inWrite) return;  // the write under way decides what comes next
    // Until connected, the first writable event is what tells hiredis the connection is up.
    if (w->ac->c.flags & REDIS_CONNECTED)
      w->postWrite();
    else
      w->armWrite();
  }
  static void delWrite(void* d) { static_cast<watch*>(d)->wantWrite = false; }
  static void cleanup(void* d) {
    auto* w = static_cast<watch*>(d);
    if (w->dead) return;
    w->dead = true;
    w->wantRead = w->wantWrite = false;
    w->sd.release();  // cancels the waits; hiredis closes the socket itself
  }
};

struct Link::pending {
  Link* link;
  Callback cb;
};

std::shared_ptr<Link> Link::Create(net::io_context& ioc, std::chrono::milliseconds timeout) {
  return std::shared_ptr<Link>(new Link(ioc, timeout));
}

Link::Link(net::io_context& ioc, std::chrono::milliseconds timeout)
    : ioc_(ioc), timeout_(timeout), resolver_(ioc), watchdog_(ioc) {}

Link::~Link() {
  closing_ = true;
  freeContext();
}

void Link::Open(const RedisURL& url, std::function<void(base::Status)> done) {
  opened_ = std::move(done);
  port_ = url.port;
  progress_ = std::chrono::steady_clock::now();
  armWatchdog();
  resolver_.async_resolve(
      url.host, std::to_string(url.port),
      [self = shared_from_this(), url](const boost::system::error_code& ec,
                                       net::ip::tcp::resolver::results_type results) {
        if (self->closing_ || self->failed_) return;
        if (ec || results.empty())
          return self->fail("lookup " + url.host + ": " + (ec ? ec.message() : "no address"));
        // IPv4 first: "localhost" and the like commonly have Redis bound to 127.0.0.1 only.
        auto pick = results.begin();
        for (auto it = results.begin(); it != results.end(); ++it)
          if (it->endpoint().address().is_v4()) {
            pick = it;
            break;
          }
        self->connect(pick->endpoint().address().to_string());
        if (self->ac_) self->setUp(url);
      });
}

void Link::connect(const std::string& ip) {
  redisAsyncContext* ac = redisAsyncConnect(ip.c_str(), port_);
  if (!ac) return fail("connect: out of memory");
  if (ac->err) {
    std::string why = ac->errstr;
    redisAsyncFree(ac);
    return fail("connect: " + why);
  }
  ac_ = ac;
  ac->data = this;
  watch_ = std::make_shared<watch>(ioc_, ac);
  ac->ev.data = watch_.get();
  ac->ev.addRead = &watch::addRead;
  ac->ev.delRead = &watch::delRead;
  ac->ev.addWrite = &watch::addWrite;
  ac->ev.delWrite = &watch::delWrite;
  ac->ev.cleanup = &watch::cleanup;
  redisAsyncSetConnectCallback(ac, &Link::onConnect);
  redisAsyncSetDisconnectCallback(ac, &Link::onDisconnect);
}

// AUTH and SELECT go out at once, queued behind the connection; the link opens with the
// last answer.
void Link::setUp(const RedisURL& url) {
  std::vector<std::vector<std::string>> steps;
  if (!url.password.empty()) {
    if (url.user.empty())
      steps.push_back({"AUTH", url.password});
    else
      steps.push_back({"AUTH", url.user, url.password});
  }
  if (url.db != 0) steps.push_back({"SELECT", std::to_string(url.db)});
  steps.push_back({"PING"});
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const bool last = i + 1 == steps.size();
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    for (const auto& a : steps[i]) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    const std::string what = steps[i][0];
    // A missing answer comes later from the context, maybe after this link is gone.
    auto* p = new pending{this, [w = weak_from_this(), last, what](const redisReply* r) {
                            auto self = w.lock();
                            if (!self || self->failed_ || self->closing_) return;
                            if (!r) return self->fail("connection closed");
                            if (IsError(r))
                              return self->fail(what + ": " + std::string(ReplyText(r)));
                            if (!last) return;
                            self->open_ = true;
                            if (auto done = std::move(self->opened_)) done(base::Ok());
                          }};
    if (redisAsyncCommandArgv(ac_, &Link::onReply, p, static_cast<int>(argv.size()), argv.data(),
                              lens.data()) != REDIS_OK) {
      delete p;
      return fail("connect: command refused");
    }
    ++outstanding_;
  }
}

bool Link::Command(std::span<const std::string_view> args, Callback cb) {
  if (!open_ || !ac_ || closing_ || failed_) return false;
  constexpr std::size_t kInline = 16;
  const char* argvSmall[kInline];
  std::size_t lensSmall[kInline];
  std::vector<const char*> argvBig;
  std::vector<std::size_t> lensBig;
  const char** argv = argvSmall;
  std::size_t* lens = lensSmall;
  if (args.size() > kInline) {
    argvBig.resize(args.size());
    lensBig.resize(args.size());
    argv = argvBig.data();
    lens = lensBig.data();
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    argv[i] = args[i].data();
    lens[i] = args[i].size();
  }
  auto* p = new pending{this, std::move(cb)};
  if (redisAsyncCommandArgv(ac_, &Link::onReply, p, static_cast<int>(args.size()), argv, lens) !=
      REDIS_OK) {
    delete p;
    return false;
  }
  if (outstanding_++ == 0) progress_ = std::chrono::steady_clock::now();
  return true;
}

void Link::onReply(redisAsyncContext* /*ac*/, void* reply, void* priv) {
  std::unique_ptr<pending> p(static_cast<pending*>(priv));
  Link* l = p->link;
  --l->outstanding_;
  l->progress_ = std::chrono::steady_clock::now();
  if (l->closing_ || !p->cb) return;
  if (reply) {
    p->cb(static_cast<const redisReply*>(reply));
  } else {
    net::post(l->ioc_, [cb = std::move(p->cb)] { cb(nullptr); });
  }
}

void Link::onConnect(const redisAsyncContext* ac, int status) {
  auto* l = static_cast<Link*>(ac->data);
  if (status == REDIS_OK) return;  // the queued set-up commands go out now
  // hiredis frees a context whose connection failed right after this call.
  std::string why = ac->errstr;
  l->ac_ = nullptr;
  net::post(l->ioc_, [self = l->shared_from_this(), why] { self->fail("connect: " + why); });
}

void Link::onDisconnect(const redisAsyncContext* ac, int status) {
  auto* l = static_cast<Link*>(ac->data);
  l->ac_ = nullptr;  // being freed
  if (l->closing_) return;
  std::string why = status == REDIS_OK ? std::string("connection closed") : std::string(ac->errstr);
  if (why.empty()) why = "connection closed";
  net::post(l->ioc_, [self = l->shared_from_this(), why] { self->fail(why); });
}

// The first failure is told (to Open's caller while opening, to OnBroken later); the
// context goes.
void Link::fail(const std::string& why) {
  if (failed_ || closing_) return;
  failed_ = true;
  const bool wasOpen = open_;
  open_ = false;
  watchdog_.cancel();
  resolver_.cancel();
  // Not from inside a hiredis call: this runs from the I/O context or a reply callback,
  // where hiredis defers the free until the callback returns.
  freeContext();
  if (auto done = std::move(opened_)) return done(base::Err("cluster: redis: " + why));
  if (wasOpen && OnBroken) OnBroken(why);
}

void Link::Close() {
  if (closing_) return;
  closing_ = true;
  open_ = false;
  opened_ = nullptr;
  OnBroken = nullptr;
  watchdog_.cancel();
  resolver_.cancel();
  // Inside one of its reply callbacks hiredis defers the free until the callback returns.
  freeContext();
}

void Link::freeContext() {
  if (!ac_) return;
  redisAsyncContext* ac = ac_;
  ac_ = nullptr;
  redisAsyncFree(ac);
}

void Link::armWatchdog() {
  watchdog_.expires_after(std::min<std::chrono::milliseconds>(timeout_ / 4, 250ms));
  watchdog_.async_wait([w = weak_from_this()](const boost::system::error_code& ec) {
    auto self = w.lock();
    if (ec || !self || self->closing_ || self->failed_) return;
    const bool waiting = self->outstanding_ > 0 || !self->open_;
    if (waiting && std::chrono::steady_clock::now() - self->progress_ > self->timeout_)
      return self->fail(self->open_ ? "no answer within the time limit"
                                    : "connect: no answer within the time limit");
    self->armWatchdog();
  });
}

}  // namespace tovi::cluster
