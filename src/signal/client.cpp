#include "signal/client.h"

#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <future>
#include <thread>

#include "signal/listen.h"
#include "signal/server.h"

namespace tovi::signal {
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

namespace {

struct wsURL {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;
};

base::Result<wsURL> parseURL(const std::string& url) {
  wsURL u;
  std::string rest;
  if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else if (url.starts_with("wss://")) {
    u.tls = true;
    rest = url.substr(6);
  } else {
    return base::Err("signal: bad url " + url + ": scheme must be ws or wss");
  }
  auto cut = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, cut);
  u.target = cut == std::string::npos ? "/" : rest.substr(cut);
  u.target = u.target.substr(0, u.target.find('#'));
  if (u.target.empty() || u.target[0] != '/') u.target.insert(0, "/");
  if (authority.find('@') != std::string::npos) return base::Err("signal: bad url " + url);
  if (authority.starts_with('[') && authority.ends_with(']')) {
    u.host = authority.substr(1, authority.size() - 2);
  } else if (auto hp = splitHostPort(authority)) {
    u.host = hp->host;
    u.port = hp->port;
  } else {
    u.host = authority;
  }
  if (u.host.empty()) return base::Err("signal: bad url " + url + ": no host");
  if (u.port.empty()) u.port = u.tls ? "443" : "80";
  return u;
}

}  // namespace

// The connection's machinery; everything but Send/Close runs on its one I/O thread.
class Client::impl {
 public:
  impl(Client& owner, DialOptions opts, std::unique_ptr<ssl::context> tls)
      : owner_(owner),
        opts_(std::move(opts)),
        tls_(std::move(tls)),
        work_(net::make_work_guard(ioc_)) {
    thread_ = std::thread([this] { ioc_.run(); });
  }
  virtual ~impl() = default;

  virtual base::Status dial(const wsURL& u) = 0;
  virtual base::Status send(std::string text) = 0;
  virtual void close() = 0;

  // Ends every task of the connection; the derived parts may be destroyed afterwards.
  void stop() {
    close();
    stopDelivery_.request_stop();
    if (deliverer_.joinable()) deliverer_.join();
    work_.reset();
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }

 protected:
  Client& owner_;
  const DialOptions opts_;
  std::unique_ptr<ssl::context> tls_;  // outlives the stream that uses it
  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::thread thread_;
  std::stop_source stopDelivery_;
  std::jthread deliverer_;
  // The one message the reader could not put into a full `In`.
  base::BoundedQueue<proto::SignalMsg> parked_{1};
};

namespace {

using tlsStream = ssl::stream<tcp::socket>;

template <class Stream>
class conn final : public Client::impl {
 public:
  conn(Client& owner, DialOptions opts, std::unique_ptr<ssl::context> tls)
      : impl(owner, std::move(opts), std::move(tls)),
        ws_(makeStream()),
        resolver_(ioc_),
        readTimer_(ioc_),
        writeTimer_(ioc_),
        pingTimer_(ioc_) {}

  base::Status dial(const wsURL& u) override {
    auto done = std::make_shared<std::promise<base::Status>>();
    auto fut = done->get_future();
    net::post(ioc_, [this, u, done] { startDial(u, done); });
    auto st = fut.get();
    if (!st.ok()) return st;
    deliverer_ = std::jthread([this](std::stop_token) { deliver(); });
    net::post(ioc_, [this] { begin(); });
    return st;
  }

  base::Status send(std::string text) override {
    auto done = std::make_shared<std::promise<base::Status>>();
    auto fut = done->get_future();
    net::post(ioc_, [this, done, text = std::move(text)]() mutable {
      queue_.push_back({false, std::move(text), std::move(done)});
      pump();
    });
    return fut.get();
  }

  void close() override {
    net::post(ioc_, [this] { closeNow(); });
  }

 private:
  struct job {
    bool ping = false;
    std::string text;
    std::shared_ptr<std::promise<base::Status>> done;
  };
  using promise = std::shared_ptr<std::promise<base::Status>>;

  Stream makeStream() {
    if constexpr (std::is_same_v<Stream, tlsStream>) {
      return Stream(ioc_, *tls_);
    } else {
      return Stream(ioc_);
    }
  }

  void startDial(const wsURL& u, const promise& done) {
    auto fail = [this, done](const std::string& step, beast::error_code ec) {
      closeNow();
      auto why = timedOut_ ? std::string("i/o timeout") : ec.message();
      done->set_value(base::Err("signal: dial: " + step + why,
                                timedOut_ ? std::make_error_code(std::errc::timed_out)
                                          : std::error_code(ec.value(), std::system_category())));
    };
    dialTimer_.emplace(ioc_);
    dialTimer_->expires_after(opts_.handshakeTimeout);
    dialTimer_->async_wait([this](beast::error_code ec) {
      if (ec) return;
      timedOut_ = true;
      resolver_.cancel();
      closeNow();
    });
    resolver_.async_resolve(
        u.host, u.port, [=, this](beast::error_code ec, tcp::resolver::results_type r) {
          if (ec) return fail("lookup " + u.host + ": ", ec);
          net::async_connect(
              beast::get_lowest_layer(ws_), r,
              [=, this](beast::error_code ec, const tcp::endpoint&) {
                if (ec) return fail("connect: ", ec);
                beast::error_code ignored;
                beast::get_lowest_layer(ws_).set_option(tcp::no_delay(true), ignored);
                auto handshake = [=, this] {
                  websocket::stream_base::timeout t{};
                  t.handshake_timeout = websocket::stream_base::none();
                  t.idle_timeout = websocket::stream_base::none();
                  t.keep_alive_pings = false;
                  ws_.set_option(t);
                  ws_.read_message_max(kMaxMessageBytes);
                  std::string hostHeader =
                      u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
                  if (u.port != (u.tls ? "443" : "80")) hostHeader += ":" + u.port;
                  ws_.async_handshake(hostHeader, u.target, [=, this](beast::error_code ec) {
                    if (ec) return fail("handshake: ", ec);
                    dialTimer_->cancel();
                    done->set_value(base::Ok());
                  });
                };
                if constexpr (std::is_same_v<Stream, tlsStream>) {
                  auto& tls = ws_.next_layer();
                  SSL_set_tlsext_host_name(tls.native_handle(), u.host.c_str());
                  tls.set_verify_mode(ssl::verify_peer);
                  tls.set_verify_callback(ssl::host_name_verification(u.host));
                  tls.async_handshake(ssl::stream_base::client, [=](beast::error_code ec) {
                    if (ec) return fail("tls: ", ec);
                    handshake();
                  });
                } else {
                  handshake();
                }
              });
        });
  }

  void begin() {
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      // Pings are answered by the WebSocket layer while it reads.
      if (kind != websocket::frame_type::close) armRead();
    });
    armRead();
    armPing();
    read();
  }

  void read() {
    if (closed_) return onRead(net::error::operation_aborted);
    ws_.async_read(buf_, [this](beast::error_code ec, std::size_t) { onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec) {
      closeNow();
      owner_.In.Close();
      return;
    }
    auto d = buf_.cdata();
    auto msg =
        proto::UnmarshalSignal(std::string_view(static_cast<const char*>(d.data()), d.size()));
    buf_.consume(buf_.size());
    if (!msg.ok()) return read();
    // Only this task puts into `In`, so room seen here is still there.
    if (owner_.In.size() < owner_.In.capacity()) {
      owner_.In.TryPush(std::move(msg).value());
      return read();
    }
    // Full: the delivery task waits for room, then resumes reading.
    parked_.TryPush(std::move(msg).value());
  }

  void deliver() {
    auto st = stopDelivery_.get_token();
    while (auto m = parked_.Pop(st)) {
      if (!owner_.In.Push(std::move(*m), st)) return;
      net::post(ioc_, [this] { read(); });
    }
  }

  void armRead() {
    readTimer_.expires_after(opts_.readDeadline);
    readTimer_.async_wait([this](beast::error_code ec) {
      if (ec || readTimer_.expiry() > net::steady_timer::clock_type::now()) return;
      closeNow();
    });
  }

  void armPing() {
    pingTimer_.expires_after(opts_.pingPeriod);
    pingTimer_.async_wait([this](beast::error_code ec) {
      if (ec || closed_) return;
      queue_.push_back({true, {}, nullptr});
      pump();
      armPing();
    });
  }

  void pump() {
    if (writing_ || queue_.empty()) return;
    if (closed_) {
      for (auto& j : queue_)
        if (j.done) j.done->set_value(base::Err("signal: write: connection closed"));
      queue_.clear();
      return;
    }
    writing_ = true;
    current_ = std::move(queue_.front());
    queue_.pop_front();
    writeTimer_.expires_after(opts_.writeTimeout);
    writeTimer_.async_wait([this](beast::error_code ec) {
      if (ec || writeTimer_.expiry() > net::steady_timer::clock_type::now()) return;
      closeNow();
    });
    auto onDone = [this](beast::error_code ec) {
      writing_ = false;
      writeTimer_.cancel();
      if (current_.done) {
        current_.done->set_value(ec ? base::Status(base::Err("signal: write: " + ec.message()))
                                    : base::Ok());
      }
      if (ec && current_.ping) pingTimer_.cancel();  // the first failed ping ends pinging
      current_ = {};
      pump();
    };
    if (current_.ping) {
      ws_.async_ping({}, onDone);
    } else {
      ws_.text(true);
      ws_.async_write(net::buffer(current_.text),
                      [onDone](beast::error_code ec, std::size_t) { onDone(ec); });
    }
  }

  void closeNow() {
    if (closed_) return;
    closed_ = true;
    readTimer_.cancel();
    writeTimer_.cancel();
    pingTimer_.cancel();
    if (dialTimer_) dialTimer_->cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close(ignored);
    pump();  // fails what is queued behind a write in flight
  }

  websocket::stream<Stream> ws_;
  tcp::resolver resolver_;
  std::optional<net::steady_timer> dialTimer_;
  net::steady_timer readTimer_;
  net::steady_timer writeTimer_;
  net::steady_timer pingTimer_;
  beast::flat_buffer buf_;
  std::deque<job> queue_;
  job current_;
  bool writing_ = false;
  bool closed_ = false;
  bool timedOut_ = false;
};

}  // namespace

Client::Client(std::unique_ptr<impl> i) : impl_(std::move(i)) {}

Client::~Client() {
  if (impl_) impl_->stop();
}

base::Result<std::unique_ptr<Client>> Client::Dial(const std::string& url, DialOptions opts) {
  auto u = parseURL(url);
  if (!u.ok()) return std::move(u).error();
  std::unique_ptr<Client> c(new Client(nullptr));
  if (u->tls) {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    ctx->set_default_verify_paths();
    if (!opts.extraCAFile.empty()) {
      beast::error_code ec;
      ctx->load_verify_file(opts.extraCAFile, ec);
      if (ec) return base::Err("signal: dial: ca file: " + ec.message());
    }
    c->impl_ = std::make_unique<conn<tlsStream>>(*c, std::move(opts), std::move(ctx));
  } else {
    c->impl_ = std::make_unique<conn<tcp::socket>>(*c, std::move(opts), nullptr);
  }
  if (auto st = c->impl_->dial(*u); !st.ok()) return std::move(st).error();
  return c;
}

base::Status Client::Send(const proto::SignalMsg& m) {
  return impl_->send(proto::Marshal(m));
}

void Client::Close() {
  impl_->close();
}

}  // namespace tovi::signal
