// Load tool for the rtc data-channel stack on loopback: connection set-up time (offer to five
// open channels), one-way throughput of 64 KiB messages on one channel, and the round-trip
// time of 1 KiB messages idle and while another channel carries a bulk transfer.
//
//   rtc_bench [--fork] [--seconds=N]
//
// Without --fork both peers live in this process (and share its network thread); with
// --fork the answering peer runs in a child process, as host and viewer do. The same
// figures for two libwebrtc peers: node src/rtc/interop/wrtc-bench.js
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "rtc/peer.h"
#include "rtc/peer_connection.h"

namespace {

using namespace tovi;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> kLabels = {"video", "input", "control", "clip", "file"};
constexpr std::size_t kBulkMessage = 64 * 1024;
constexpr std::size_t kPingMessage = 1024;
constexpr std::size_t kBulkWindow = 1 << 20;  // what a producer keeps queued at most

// Lines over one end of a socketpair: the signalling between the two peers.
class Wire {
 public:
  explicit Wire(int fd) : fd_(fd) {
    reader_ = std::thread([this] {
      std::string buf;
      char chunk[65536];
      ssize_t n;
      while ((n = read(fd_, chunk, sizeof chunk)) > 0) {
        buf.append(chunk, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
          std::lock_guard lk(mu_);
          lines_.push_back(buf.substr(0, nl));
          buf.erase(0, nl + 1);
          cv_.notify_all();
        }
      }
      std::lock_guard lk(mu_);
      eof_ = true;
      cv_.notify_all();
    });
  }
  ~Wire() {
    shutdown(fd_, SHUT_RDWR);
    reader_.join();
    close(fd_);
  }
  void Send(const std::string& word, const std::string& arg = {}) {
    std::string line = word + " " + base::Base64Encode(arg) + "\n";
    std::lock_guard lk(wmu_);
    (void)!write(fd_, line.data(), line.size());
  }
  // (word, argument); word empty when the other side has gone.
  std::pair<std::string, std::string> Next() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !lines_.empty() || eof_; });
    if (lines_.empty()) return {};
    std::string l = lines_.front();
    lines_.pop_front();
    auto sp = l.find(' ');
    auto arg = base::Base64Decode(l.substr(sp + 1));
    return {l.substr(0, sp), arg ? std::string(arg->begin(), arg->end()) : std::string()};
  }

 private:
  int fd_;
  std::thread reader_;
  std::mutex mu_, wmu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool eof_ = false;
};

rtc::Config benchConfig() {
  rtc::Config c;
  c.localAddresses = {"127.0.0.1"};
  return c;
}

void wireCandidates(rtc::PeerConnection& pc, Wire& w) {
  pc.OnCandidate([&w](std::optional<rtc::CandidateInit> c) {
    auto [text, ok] = rtc::MarshalCandidate(c);
    if (ok) w.Send("cand", text);
  });
}

// The answering side: echoes "input", counts "video" and reports on "control" when the
// announced number of bytes has arrived. One connection per "offer"; ends on "quit".
void answerer(int fd) {
  Wire w(fd);
  std::shared_ptr<rtc::PeerConnection> pc;
  std::vector<std::string> held;
  struct Counter {
    std::atomic<std::uint64_t> got{0}, want{0};
    std::shared_ptr<rtc::DataChannel> control;
    std::vector<std::shared_ptr<rtc::DataChannel>> keep;  // the channels live as long as this
  };
  auto counter = std::make_shared<Counter>();
  for (;;) {
    auto [word, arg] = w.Next();
    if (word.empty() || word == "quit") break;
    if (word == "offer") {
      if (pc) pc->Close();
      counter = std::make_shared<Counter>();
      pc = rtc::PeerConnection::Create(benchConfig()).value();
      wireCandidates(*pc, w);
      pc->OnDataChannel([counter](std::shared_ptr<rtc::DataChannel> ch) {
        rtc::DataChannel* raw = ch.get();
        counter->keep.push_back(ch);
        if (ch->label() == "input") {
          ch->OnMessage([raw](base::Bytes m) { (void)raw->Send(m); });
        } else if (ch->label() == "video") {
          ch->OnMessage([counter](base::Bytes m) {
            auto got = counter->got += m.size();
            if (counter->want && got >= counter->want) {
              counter->want = 0;
              counter->got = 0;
              (void)counter->control->Send("got");
            }
          });
        } else if (ch->label() == "control") {
          counter->control = ch;
          ch->OnMessage([counter](base::Bytes m) {
            std::string s(m.begin(), m.end());
            if (s.rfind("bulk ", 0) == 0) counter->want = std::stoull(s.substr(5));
          });
        }
      });
      (void)pc->SetRemoteDescription({rtc::SdpType::kOffer, arg});
      auto a = pc->CreateAnswer().value();
      (void)pc->SetLocalDescription(a);
      w.Send("answer", a.sdp);
      for (auto& c : held)
        (void)rtc::AddCandidate(*pc, c);
      held.clear();
    } else if (word == "cand") {
      if (pc && pc->RemoteDescription())
        (void)rtc::AddCandidate(*pc, arg);
      else
        held.push_back(arg);
    }
  }
  if (pc) pc->Close();
}

// Waits for messages of one channel.
class Waiter {
 public:
  void Attach(rtc::DataChannel& ch) {
    ch.OnMessage([this](base::Bytes m) {
      std::lock_guard lk(mu_);
      msgs_.push_back(std::move(m));
      cv_.notify_all();
    });
  }
  base::Bytes Next() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !msgs_.empty(); });
    auto m = std::move(msgs_.front());
    msgs_.pop_front();
    return m;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<base::Bytes> msgs_;
};

struct Offerer {
  std::shared_ptr<rtc::PeerConnection> pc;
  std::map<std::string, std::shared_ptr<rtc::DataChannel>> ch;
  Waiter echoes, control;
};

// The offering side's signalling task: answers go to connect(), candidates to the current
// connection once it has its answer (held until then).
class Signals {
 public:
  explicit Signals(Wire& w) : w_(w) {
    thread_ = std::thread([this] {
      for (;;) {
        auto [word, arg] = w_.Next();
        if (word.empty()) return;
        std::shared_ptr<rtc::PeerConnection> pc;
        {
          std::lock_guard lk(mu_);
          if (word == "answer") {
            answer_ = arg;
            cv_.notify_all();
            continue;
          }
          if (word != "cand") continue;
          if (!ready_) {
            held_.push_back(arg);
            continue;
          }
          pc = pc_;
        }
        if (pc) (void)rtc::AddCandidate(*pc, arg);
      }
    });
  }
  ~Signals() { thread_.join(); }

  double Connect(Offerer& o) {
    auto start = Clock::now();
    o.pc = rtc::PeerConnection::Create(benchConfig()).value();
    {
      std::lock_guard lk(mu_);
      pc_ = o.pc;
      ready_ = false;
      held_.clear();
      answer_.reset();
    }
    wireCandidates(*o.pc, w_);
    for (const auto& l : kLabels)
      o.ch[l] = o.pc->CreateDataChannel(l).value();
    o.echoes.Attach(*o.ch["input"]);
    o.control.Attach(*o.ch["control"]);
    auto offer = o.pc->CreateOffer().value();
    (void)o.pc->SetLocalDescription(offer);
    w_.Send("offer", offer.sdp);
    std::string answer;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return answer_.has_value(); });
      answer = *answer_;
    }
    (void)o.pc->SetRemoteDescription({rtc::SdpType::kAnswer, answer});
    std::vector<std::string> held;
    {
      std::lock_guard lk(mu_);
      held = std::move(held_);
      ready_ = true;
    }
    for (auto& c : held)
      (void)rtc::AddCandidate(*o.pc, c);
    for (;;) {
      bool all =
          std::all_of(o.ch.begin(), o.ch.end(), [](auto& kv) { return kv.second->isOpen(); });
      if (all) break;
      std::this_thread::sleep_for(50us);
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }

 private:
  Wire& w_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<rtc::PeerConnection> pc_;
  bool ready_ = false;
  std::vector<std::string> held_;
  std::optional<std::string> answer_;
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

std::vector<double> pings(Offerer& o, int n) {
  std::vector<double> rtt;
  base::Bytes msg(kPingMessage, 0x5a);
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    (void)o.ch["input"]->Send(msg);
    o.echoes.Next();
    rtt.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return rtt;
}

// Keeps up to kBulkWindow queued on "video" until `stop`, woken by the low-water handler as
// a frame producer would be; returns the bytes sent.
std::uint64_t bulk(Offerer& o, std::atomic<bool>& stop, std::uint64_t limit) {
  base::Bytes msg(kBulkMessage, 0xa5);
  std::uint64_t sent = 0;
  auto& video = *o.ch["video"];
  std::mutex mu;
  std::condition_variable cv;
  video.OnBufferedAmountLow(kBulkWindow / 2, [&] {
    std::lock_guard lk(mu);
    cv.notify_all();
  });
  while (!stop && sent < limit) {
    if (video.bufferedAmount() < kBulkWindow) {
      if (video.Send(msg).ok()) sent += msg.size();
      continue;
    }
    std::unique_lock lk(mu);
    cv.wait_for(lk, 5ms, [&] { return video.bufferedAmount() < kBulkWindow / 2; });
  }
  video.OnBufferedAmountLow(0, nullptr);
  return sent;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bool fork_ = false;
  double seconds = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--fork") == 0)
      fork_ = true;
    else if (std::strncmp(argv[i], "--seconds=", 10) == 0)
      seconds = std::atof(argv[i] + 10);
  }
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  pid_t child = -1;
  std::thread local;
  if (fork_) {
    // Before this process touches the stack, so the child has a clean one of its own.
    child = fork();
    if (child == 0) {
      close(sv[0]);
      answerer(sv[1]);
      _exit(0);
    }
    close(sv[1]);
  } else {
    local = std::thread([fd = sv[1]] { answerer(fd); });
  }
  std::printf("rtc_bench (%s), 127.0.0.1\n",
              fork_ ? "answerer in a child process" : "both peers in one process");
  {
    Wire w(sv[0]);
    Signals sig(w);
    std::vector<double> setups;
    auto o = std::make_unique<Offerer>();
    for (int i = 0; i < 10; ++i) {
      if (o->pc) {
        o->pc->Close();
        o = std::make_unique<Offerer>();
      }
      setups.emplace_back(sig.Connect(*o));
    }
    std::printf("set-up, offer to 5 open channels: p50 %.1f ms, max %.1f ms (10 connections)\n",
                percentile(setups, 0.5), percentile(setups, 1.0));

    pings(*o, 200);  // warm up
    auto idle = pings(*o, 2000);
    std::printf("RTT 1 KiB idle: p50 %.3f ms, p99 %.3f ms (2000 pings)\n", percentile(idle, 0.5),
                percentile(idle, 0.99));

    // One-way throughput: the receiver confirms on "control" when every byte is in.
    std::atomic<bool> never{false};
    std::uint64_t total = 0;
    {
      auto t0 = Clock::now();
      std::uint64_t probe = 64ull << 20;
      (void)o->ch["control"]->Send("bulk " + std::to_string(probe));
      bulk(*o, never, probe);
      o->control.Next();
      double dt = std::chrono::duration<double>(Clock::now() - t0).count();
      total = static_cast<std::uint64_t>(probe / dt * seconds);
      total -= total % kBulkMessage;
    }
    auto t0 = Clock::now();
    (void)o->ch["control"]->Send("bulk " + std::to_string(total));
    bulk(*o, never, total);
    o->control.Next();
    double dt = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("throughput, 64 KiB messages on one channel: %.0f Mbit/s (%.0f MiB in %.2f s)\n",
                total * 8 / dt / 1e6, total / 1048576.0, dt);

    std::atomic<bool> stop{false};
    std::thread load([&] { bulk(*o, stop, UINT64_MAX); });
    std::this_thread::sleep_for(200ms);
    auto busy = pings(*o, 200);
    stop = true;
    load.join();
    std::printf("RTT 1 KiB under bulk on another channel: p50 %.3f ms, p99 %.3f ms (200 pings)\n",
                percentile(busy, 0.5), percentile(busy, 0.99));
    o->pc->Close();
    w.Send("quit");
    shutdown(sv[0], SHUT_RD);
  }
  if (child > 0) waitpid(child, nullptr, 0);
  if (local.joinable()) local.join();
  return 0;
}
