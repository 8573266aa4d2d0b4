// Load tool for file transfer: a file of --mib MiB (default 1024) from the real host session to
// the real viewer over loopback, against the data channel's own bulk throughput measured in
// the same run (64 KiB messages with a 1 MiB window), and the growth of the peak resident
// memory while the file goes across. Channel and file alternate, --rounds times (default 2),
// so that a busy machine weighs on both alike; the ratio compares each file transfer with the
// channel runs just before and after it.
//
//   filexfer_bench [--mib=N] [--rounds=N] [--dir=/path]
//
// Host, viewer and both raw peers live in this process and share its network thread, so the
// memory figure is both sides together. The file is written to --dir (default $TMPDIR or
// /tmp) and received beside it; both are removed at the end.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "filexfer/receiver.h"
#include "host/engine.h"
#include "host/session.h"
#include "host/testing/fake_screen.h"
#include "host/testing/test_viewer.h"
#include "input/testing/fake_injector.h"
#include "rtc/testing/rtc_testing.h"
#include "signal/testing/test_server.h"
#include "viewer/viewer.h"

namespace {

using namespace tovi;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Peak and current resident memory of this process, in KiB (/proc/self/status).
long statusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}
// Starts the peak over from the current resident size.
void resetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Raw bulk on one channel between two peers of this process: `msg`-byte messages, at most
// 1 MiB queued, woken by the low-water event; MiB/s once the receiver has every byte.
double rawBulk(std::size_t msg, std::uint64_t total) {
  auto a = rtc::PeerConnection::Create(rtc::testing::LoopbackConfig()).value();
  auto b = rtc::PeerConnection::Create(rtc::testing::LoopbackConfig()).value();
  auto ch = a->CreateDataChannel("file").value();
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t got = 0;
  std::shared_ptr<rtc::DataChannel> far;
  b->OnDataChannel([&](std::shared_ptr<rtc::DataChannel> c) {
    c->OnMessage([&](base::Bytes m) {
      std::lock_guard lk(mu);
      got += m.size();
      cv.notify_all();
    });
    std::lock_guard lk(mu);
    far = c;
  });
  rtc::testing::CandidateWire wire(a, b);
  rtc::testing::Negotiate(*a, *b);
  wire.Ready();
  rtc::testing::WaitFor([&] { return ch->isOpen(); }, 20s);
  constexpr std::size_t kWindow = 1 << 20;
  ch->OnBufferedAmountLow(kWindow / 2, [&] {
    std::lock_guard lk(mu);
    cv.notify_all();
  });
  base::Bytes m(msg, 0xa5);
  const auto t0 = Clock::now();
  std::uint64_t sent = 0;
  while (sent < total) {
    if (ch->bufferedAmount() < kWindow) {
      if (ch->Send(m).ok()) sent += m.size();
      continue;
    }
    std::unique_lock lk(mu);
    cv.wait_for(lk, 5ms, [&] { return ch->bufferedAmount() < kWindow / 2; });
  }
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return got >= total; });
  }
  const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
  ch->OnBufferedAmountLow(0, nullptr);
  a->Close();
  b->Close();
  return total / 1048576.0 / dt;
}

void writeFile(const fs::path& p, std::size_t mib) {
  std::mt19937 rng(1);
  std::string block(1 << 20, '\0');
  for (auto& c : block)
    c = static_cast<char>(rng());
  std::ofstream out(p, std::ios::binary);
  for (std::size_t i = 0; i < mib; ++i) {
    std::memcpy(block.data(), &i, sizeof i);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::size_t mib = 1024;
  int rounds = 2;
  fs::path dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--mib=", 6) == 0) mib = std::strtoul(argv[i] + 6, nullptr, 10);
    if (std::strncmp(argv[i], "--dir=", 6) == 0) dir = argv[i] + 6;
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::atoi(argv[i] + 9);
  }
  const std::uint64_t bytes = static_cast<std::uint64_t>(mib) << 20;
  std::printf("filexfer_bench: %zu MiB host -> viewer over 127.0.0.1, both in one process\n", mib);

  const fs::path work = dir / ("tovi-filexfer-bench-" + std::to_string(getpid()));
  fs::create_directories(work / "in");
  const fs::path file = work / "payload.bin";
  writeFile(file, mib);

  signal::testing::TestServer server{host::testing::LoopbackServerOptions()};
  host::testing::FakeScreen screen{{capture::Display{0, {{0, 0}, {64, 64}}}}};
  host::Engine engine;
  std::mutex mu;
  std::condition_variable cv;
  std::string id;
  std::shared_ptr<host::Session> session;
  engine.SignalURL = server.url();
  engine.Screen = &screen;
  engine.Injector = std::make_shared<input::testing::FakeInjector>();
  engine.ICEAddresses = {"127.0.0.1"};
  engine.Cursor = [] { return input::PointF{1, 1}; };
  engine.OnID = [&](const std::string& s) {
    std::lock_guard lk(mu);
    id = s;
    cv.notify_all();
  };
  engine.OnConsent = [](host::ConsentRequest r) { r.Respond(true, {.View = true, .Files = true}); };
  engine.OnSessionStart = [&](std::shared_ptr<host::Session> s) {
    std::lock_guard lk(mu);
    session = std::move(s);
    cv.notify_all();
  };
  std::jthread runner([&](std::stop_token st) { engine.Run(st); });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return !id.empty(); });
  }
  std::mutex rxMu;
  std::condition_variable rxCv;
  std::string received;  // the path, or the error
  viewer::Events ev;
  ev.OnFileReceived = [&](const std::string&, const std::string& path, const std::string& err) {
    std::lock_guard lk(rxMu);
    received = err.empty() ? path : "error: " + err;
    rxCv.notify_all();
  };
  viewer::Options o{.ICEAddresses = {"127.0.0.1"}};
  o.NewFileReceiver = [&](filexfer::FileDone done) {
    return filexfer::NewReceiver((work / "in").string(), nullptr, std::move(done));
  };
  auto conn = viewer::Connect({}, server.url(), id, "bench", "", ev, o);
  if (!conn.ok()) {
    std::printf("connect: %s\n", std::string(conn.err()).c_str());
    return 1;
  }
  std::shared_ptr<host::Session> s;
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return session != nullptr; });
    s = session;
  }
  std::this_thread::sleep_for(500ms);  // the session's start settles

  std::vector<double> raws, files, ratios;
  double growth = 0;
  raws.push_back(rawBulk(64 * 1024, bytes));
  std::printf("channel bulk, 64 KiB messages: %.0f MiB/s\n", raws.back());
  for (int r = 0; r < rounds; ++r) {
    fs::remove_all(work / "in");
    fs::create_directories(work / "in");
    {
      std::lock_guard lk(rxMu);
      received.clear();
    }
    resetPeak();
    const long rssBefore = statusKiB("VmRSS:");
    std::promise<std::string> sent;
    const auto t0 = Clock::now();
    s->SendFile(file.string(), nullptr, [&](const std::string& e) { sent.set_value(e); });
    const std::string sendErr = sent.get_future().get();
    std::string path;
    {
      std::unique_lock lk(rxMu);
      rxCv.wait(lk, [&] { return !received.empty(); });
      path = received;
    }
    const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
    growth = std::max(growth, (statusKiB("VmHWM:") - rssBefore) / 1024.0);
    files.push_back(mib / dt);
    const bool whole = fs::exists(path) && fs::file_size(path) == bytes;
    std::printf("file, host -> viewer: %.0f MiB/s (%zu MiB in %.2f s)%s%s%s\n", files.back(), mib,
                dt, whole ? "" : ", NOT RECEIVED WHOLE: ", whole ? "" : path.c_str(),
                sendErr.empty() ? "" : (", sender: " + sendErr).c_str());
    raws.push_back(rawBulk(64 * 1024, bytes));
    std::printf("channel bulk, 64 KiB messages: %.0f MiB/s\n", raws.back());
    ratios.push_back(files.back() / ((raws[raws.size() - 2] + raws.back()) / 2));
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("file / channel bulk around it: %s", "");
  for (double x : ratios)
    std::printf("%.0f %% ", 100 * x);
  std::printf("(median %.0f %%)\n", 100 * ratios[ratios.size() / 2]);
  std::printf("peak resident growth while a file goes across, host and viewer together: %.1f MiB\n",
              growth);

  conn->reset();
  runner = {};
  fs::remove_all(work);
  return 0;
}
