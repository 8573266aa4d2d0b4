/*
 * Serves HTTP/1.1 with Asio and Beast on a single thread that runs the io_context. The accept loop
 * makes a Conn for each socket; a Conn reads a request, hands it to the handler, and writes the
 * answer when the Reply is called, then reads again if the connection is kept alive. A Reply may
 * come from another thread, so it posts the write to the context instead of touching the stream.
 * Closing sets a flag, queues the shutdown on the server's thread and joins it.
 */
#include "login/http_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cctype>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "login/constants.h"

namespace tovi::login {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values other than EOF, hence the casts for bytes above
    // 0x7f.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace

std::string HeaderValue(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return {};
}

std::string ServerRequest::Path() const {
  return target.substr(0, target.find('?'));
}

std::string ServerRequest::Query() const {
  auto q = target.find('?');
  // Only the first '?' splits: "/cb?a=1?b" has the path "/cb" and the query "a=1?b".
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

class Conn;

// Shared by the HttpServer, its connections and the pending accept. The context is declared before
// the acceptor, which must be destroyed first.
struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  Handler handler;
  std::thread thread;

  // Guards `closed` and `conns`; Reply checks `closed` under it before posting, so nothing is
  // posted to the context once Close has queued its shutdown.
  std::mutex mu;
  bool closed = false;
  std::set<std::shared_ptr<Conn>> conns;

  void accept();
  void closeAll();
  void forget(const std::shared_ptr<Conn>& c) {
    std::lock_guard lk(mu);
    conns.erase(c);
  }
};

// One accepted connection; lives in the server's set until it ends or the server closes.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<HttpServer::Impl> srv, tcp::socket s)
      : srv_(std::move(srv)), stream_(std::move(s)) {}

  void Start() { read(); }
  // Closing the socket makes a pending read or write complete with an error. Errors are ignored,
  // so a second call does no harm.
  void Shut() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

 private:
  void read() {
    // A Beast parser handles one message, so each request gets a new one. buf_ is kept, as it may
    // already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(kServerHeaderLimit);
    parser_->body_limit(kServerBodyLimit);
    stream_.expires_after(kServerIdleLimit);
    http::async_read(
        stream_, buf_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec) return end();
    // The handler may take its time to answer; the idle limit covers just reading and writing.
    stream_.expires_never();
    auto req = parser_->release();
    keepAlive_ = req.keep_alive();
    ServerRequest r{.method = std::string(req.method_string()),
                    .target = std::string(req.target()),
                    .body = std::move(req.body())};
    for (const auto& f : req)
      r.headers.emplace_back(f.name_string(), f.value());

    // The reply may come from another thread; it is carried back onto the server's thread.
    std::weak_ptr<HttpServer::Impl> weakSrv = srv_;
    // Both references are weak, so a stored Reply prolongs neither the server nor the connection.
    // While a request awaits its answer, the server's set is what keeps the Conn alive.
    HttpServer::Reply reply = [weakSrv, self = weak_from_this()](ServerResponse res,
                                                                 std::function<void()> sent) {
      auto srv = weakSrv.lock();
      if (!srv) return;
      std::lock_guard lk(srv->mu);
      if (srv->closed) return;
      // Posted even from the server's own thread, so a handler that replies at once returns before
      // its answer is written.
      asio::post(srv->ioc, [self, res = std::move(res), sent = std::move(sent)]() mutable {
        if (auto c = self.lock())
          c->write(std::move(res), std::move(sent));
        else if (sent)
          sent();
      });
    };
    try {
      // A throwing handler costs its own connection. Caught here rather than in the thread's loop,
      // so that the Conn also leaves the set.
      srv_->handler(r, std::move(reply));
    } catch (...) {
      end();
    }
  }

  void write(ServerResponse res, std::function<void()> sent) {
    // Shared with the completion handler, because the message must outlive the asynchronous write.
    auto msg = std::make_shared<http::response<http::string_body>>();
    try {
      msg->version(11);
      msg->result(static_cast<unsigned>(res.status));
      for (auto& [k, v] : res.headers)
        msg->insert(k, v);
      // These statuses carry no body by definition.
      const bool bodyless = res.status < 200 || res.status == 204 || res.status == 304;
      if (!bodyless) msg->body() = std::move(res.body);
      msg->keep_alive(keepAlive_);
      // Sets Content-Length from the body, so it must come after the body is in place; a client
      // that keeps the connection needs the length to find the answer's end.
      msg->prepare_payload();
    } catch (...) {
      if (sent) sent();
      return end();
    }
    stream_.expires_after(kServerIdleLimit);
    http::async_write(stream_, *msg,
                      [self = shared_from_this(), msg, sent = std::move(sent)](beast::error_code ec,
                                                                               std::size_t) {
                        if (sent) sent();
                        if (ec || !self->keepAlive_) return self->end();
                        self->read();
                      });
  }

  void end() {
    Shut();
    // Drops the set's reference; the temporary from shared_from_this keeps the object alive
    // through the call.
    srv_->forget(shared_from_this());
  }

  std::shared_ptr<HttpServer::Impl> srv_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool keepAlive_ = false;
};

void HttpServer::Impl::accept() {
  acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket s) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
      return self->accept();  // a failed accept (out of descriptors) must not end the server
    }
    auto c = std::make_shared<Conn>(self, std::move(s));
    {
      std::lock_guard lk(self->mu);
      // In the set before it starts, so that closeAll can find it.
      self->conns.insert(c);
    }
    c->Start();
    self->accept();
  });
}

void HttpServer::Impl::closeAll() {
  beast::error_code ec;
  acceptor.close(ec);
  std::set<std::shared_ptr<Conn>> all;
  {
    std::lock_guard lk(mu);
    // Swapped out under the lock and shut outside it, which keeps the mutex free of socket calls.
    // A second run finds the set empty.
    all.swap(conns);
  }
  for (const auto& c : all)
    c->Shut();
}

base::Result<std::unique_ptr<HttpServer>> HttpServer::Listen(std::string_view host,
                                                             std::uint16_t port, Handler handler) {
  auto impl = std::make_shared<Impl>();
  impl->handler = std::move(handler);
  beast::error_code ec;
  auto addr = asio::ip::make_address(std::string(host), ec);
  if (ec) return base::Err(std::string(host) + ": " + ec.message(), ec);
  tcp::endpoint ep(addr, port);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Err("listen tcp " + ep.address().to_string() + ": " + ec.message(), ec);
  // Must precede the thread: run() returns at once when the context has no work, and the pending
  // accept is that work.
  impl->accept();
  impl->thread = std::thread([impl = impl.get()] {
    for (;;) {
      try {
        impl->ioc.run();
        return;
      } catch (...) {
        // A handler threw; the connection it served is dropped with its state.
      }
    }
  });
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {
  // Asks the socket, since with port 0 the system has picked the real one.
  auto ep = impl_->acceptor.local_endpoint();
  port_ = ep.port();
  address_ = ep.address().to_string() + ":" + std::to_string(port_);
}

HttpServer::~HttpServer() {
  Close();
}

// Must not be called from a handler or a `sent` callback: the server's thread would be joining
// itself.
void HttpServer::Close() {
  {
    std::lock_guard lk(impl_->mu);
    if (!impl_->closed) {
      impl_->closed = true;
      asio::post(impl_->ioc, [impl = impl_.get()] { impl->closeAll(); });
    }
  }
  if (impl_->thread.joinable()) impl_->thread.join();
  // Connections that outlived the thread (their Reply still held somewhere) are closed here
  // so that their peers see the end at once.
  impl_->closeAll();
}

}  // namespace tovi::login
