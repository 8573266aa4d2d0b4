/*
 * Forwards TCP connections from a loopback port to the first backend that accepts, trying them in
 * the given order for each client, and copies bytes both ways. One thread runs the socket work, so
 * the list of pipes and the cut flag need no lock; Cut posts its change to that thread and waits
 * for it.
 */
#include "cluster/testing/balancer.h"

#include <array>
#include <boost/asio.hpp>
#include <future>
#include <thread>

namespace tovi::cluster::testing {
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Two sockets joined: what one reads the other writes.
class pipe : public std::enable_shared_from_this<pipe> {
 public:
  pipe(tcp::socket a, tcp::socket b) : a_(std::move(a)), b_(std::move(b)) {}
  void start() {
    pump(a_, b_, bufAB_);
    pump(b_, a_, bufBA_);
  }

 private:
  // One read, then a full write, then the next read, so a direction's buffer is never overwritten
  // while being sent. `self` keeps the referenced sockets and buffer alive.
  void pump(tcp::socket& from, tcp::socket& to, std::array<char, 16384>& buf) {
    from.async_read_some(net::buffer(buf), [self = shared_from_this(), &from, &to, &buf](
                                               boost::system::error_code ec, std::size_t n) {
      // End of stream arrives as an error too, so one side finishing closes both directions.
      if (ec) return self->close();
      net::async_write(to, net::buffer(buf.data(), n),
                       [self, &from, &to, &buf](boost::system::error_code ec, std::size_t) {
                         if (ec) return self->close();
                         self->pump(from, to, buf);
                       });
    });
  }
  void close() {
    boost::system::error_code ignored;
    a_.close(ignored);
    b_.close(ignored);
  }

  tcp::socket a_, b_;
  std::array<char, 16384> bufAB_, bufBA_;

 public:
  void cut() { close(); }
};

}  // namespace

struct Balancer::impl {
  net::io_context ioc;
  tcp::acceptor acc{ioc, {net::ip::make_address("127.0.0.1"), 0}};
  std::vector<int> backends;
  // Weak, since a pipe is kept alive by its own pending handlers.
  std::vector<std::weak_ptr<pipe>> pipes;
  bool cut = false;
  std::thread thread;

  void accept() {
    acc.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      // While cut, the accepted socket is dropped here, so the client connects and is then closed.
      if (!cut) connect(std::make_shared<tcp::socket>(std::move(s)), 0);
      accept();
    });
  }
  void connect(std::shared_ptr<tcp::socket> client, std::size_t i) {
    if (i >= backends.size()) return;  // nobody takes it: the client's socket closes
    auto up = std::make_shared<tcp::socket>(ioc);
    up->async_connect(
        {net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(backends[i])},
        [this, client, up, i](boost::system::error_code ec) {
          if (ec) return connect(client, i + 1);
          auto p = std::make_shared<pipe>(std::move(*client), std::move(*up));
          pipes.push_back(p);
          p->start();
        });
  }
};

Balancer::Balancer(std::vector<int> backendPorts) : impl_(std::make_unique<impl>()) {
  impl_->backends = std::move(backendPorts);
  // Queued before the thread starts, so run() finds work and does not return at once.
  impl_->accept();
  impl_->thread = std::thread([i = impl_.get()] { i->ioc.run(); });
}

Balancer::~Balancer() {
  // A pending accept keeps run() going, so join would hang without this.
  impl_->ioc.stop();
  impl_->thread.join();
}

void Balancer::Cut(bool cut) {
  std::promise<void> done;
  // Capturing by reference works because the caller waits below; called on the I/O thread itself,
  // this would wait forever.
  net::post(impl_->ioc, [&] {
    impl_->cut = cut;
    if (cut) {
      for (auto& w : impl_->pipes)
        if (auto p = w.lock()) p->cut();
      impl_->pipes.clear();
    }
    done.set_value();
  });
  done.get_future().wait();
}

int Balancer::port() const {
  return impl_->acc.local_endpoint().port();
}

}  // namespace tovi::cluster::testing
