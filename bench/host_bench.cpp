// The host's capture loop at 1920x1080: the cost of one tick for an unchanged screen, a
// 10 % change and a full change, split into grab, hash, encode and send, at quality 70 and in
// automatic mode, beside bare hashing and encoding of the same tiles; and the frame rate and
// bit rate of a scrolling-text workload streamed over a real data channel on loopback.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "capture/tiler.h"
#include "host/capture_loop.h"
#include "rtc/peer_connection.h"

namespace tovi::host {
namespace {

constexpr int kW = 1920, kH = 1080;

// Text-like content: dark glyph strokes on a light page, in lines 20 px apart, so JPEG has
// edges to encode as it does on a real desktop.
capture::Image page(unsigned seed, int scroll = 0) {
  capture::Image img(kW, kH);
  const int salt = static_cast<int>(seed) * 3;
  for (int y = 0; y < kH; ++y) {
    int line = (y + scroll) / 20, row = (y + scroll) % 20;
    for (int x = 0; x < kW; ++x) {
      auto* p = img.At(x, y);
      bool ink = row >= 4 && row < 16 && ((x / 9 + line * 7) % 11 != 0) &&
                 (((x * 31 + (y + scroll) * 17 + line * 5 + salt) >> 2) % 5 == 0);
      std::uint8_t v = ink ? 30 : 245;
      p[0] = v;
      p[1] = v;
      p[2] = static_cast<std::uint8_t>(v + (ink ? 0 : 5));
      p[3] = 255;
    }
  }
  return img;
}

// Like the channel's Send in this process: one copy into a queued buffer.
class CopySink : public StreamSink {
 public:
  std::size_t Buffered() override { return 0; }
  base::Status SendVideo(std::span<const std::uint8_t> msg) override {
    std::lock_guard lk(mu);
    queue.emplace_back(msg.begin(), msg.end());
    if (queue.size() > 512) queue.clear();
    return base::Ok();
  }
  void SendCtl(const proto::CtlMsg&) override {}

 private:
  std::mutex mu;
  std::vector<base::Bytes> queue;
};

void copyInto(const capture::Image& src, capture::Image& dst) {
  dst.Reshape(src.W(), src.H());
  std::memcpy(dst.Pix(), src.Pix(), static_cast<std::size_t>(src.Stride()) * src.H());
}

// The two pictures a tick alternates between: equal, 14 of 135 tiles apart, or all apart.
std::pair<capture::Image, capture::Image> pair(int change) {
  capture::Image a = page(1);
  capture::Image b = a;
  if (change == 10) {
    for (int t = 0; t < 14; ++t) {
      int tx = t, ty = (t * 2) % 9;
      for (int y = ty * 128; y < ty * 128 + 128 && y < kH; ++y)
        for (int x = tx * 128 + 8; x < tx * 128 + 120; ++x)
          b.At(x, y)[0] ^= 0x5a;
    }
  } else if (change == 100) {
    b = page(1, 20);  // scrolled by one line: every tile differs
  }
  return {std::move(a), std::move(b)};
}

// args: change percent (0, 10, 100), automatic mode (0, 1)
void BM_Tick1080p(benchmark::State& state) {
  auto [a, b] = pair(static_cast<int>(state.range(0)));
  StreamKnobs knobs;
  knobs.display.store(
      std::make_shared<const capture::Display>(capture::Display{0, {{0, 0}, {kW, kH}}}));
  knobs.autoQuality.store(state.range(1) != 0);
  CopySink sink;
  TickStats st;
  std::uint64_t n = 0;
  Streamer s({.knobs = &knobs,
              .sink = &sink,
              .grab =
                  [&](capture::Image& img) {
                    copyInto(n++ % 2 ? b : a, img);
                    return base::Ok();
                  },
              .cursor = [] { return input::PointF{}; },
              .defaultQuality = 70,
              .stats = &st});
  for (int i = 0; i < 50; ++i)
    s.Tick();  // first full frame; automatic mode settles
  st = {};
  for (auto _ : state)
    s.Tick();
  double t = static_cast<double>(st.ticks);
  state.counters["grab_ms"] = st.grabNs / t / 1e6;
  state.counters["hash_ms"] = st.hashNs / t / 1e6;
  state.counters["encode_ms"] = st.encodeNs / t / 1e6;
  state.counters["send_ms"] = st.sendNs / t / 1e6;
  state.counters["tiles"] = st.tiles / t;
  state.counters["KB_per_tick"] = st.bytes / t / 1024;
  state.counters["quality"] = s.lastQuality();
}
BENCHMARK(BM_Tick1080p)
    ->ArgsProduct({{0, 10, 100}, {0, 1}})
    ->ArgNames({"change", "auto"})
    ->Unit(benchmark::kMillisecond);

// Hashing the frame and encoding every tile at q70 with nothing else around it.
void BM_BareHashEncode1080p(benchmark::State& state) {
  capture::Image img = page(1, 20);
  capture::Tiler tiler(kTileSize);
  TileEncoder enc;
  std::int64_t hashNs = 0, encNs = 0, n = 0;
  auto cpu = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
  };
  for (auto _ : state) {
    auto t0 = cpu();
    tiler.Reset();
    auto rects = tiler.Diff(img.View());
    auto t1 = cpu();
    for (const auto& r : rects)
      benchmark::DoNotOptimize(enc.Encode(img.View().Sub(r), 70));
    auto t2 = cpu();
    hashNs += t1 - t0;
    encNs += t2 - t1;
    ++n;
  }
  state.counters["hash_ms"] = hashNs / double(n) / 1e6;
  state.counters["encode_ms"] = encNs / double(n) / 1e6;
}
BENCHMARK(BM_BareHashEncode1080p)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- scrolling over a channel

struct Loopback {
  std::shared_ptr<rtc::PeerConnection> a, b;
  std::shared_ptr<rtc::DataChannel> video;
  std::atomic<std::int64_t> received{0};
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;

  bool Connect() {
    rtc::Config c;
    c.localAddresses = {"127.0.0.1"};
    a = *rtc::PeerConnection::Create(c);
    b = *rtc::PeerConnection::Create(c);
    b->OnDataChannel([this](std::shared_ptr<rtc::DataChannel> ch) {
      ch->OnMessage([this](base::Bytes m) { received += static_cast<std::int64_t>(m.size()); });
    });
    video = *a->CreateDataChannel("video");
    video->OnOpen([this] {
      std::lock_guard lk(mu);
      open = true;
      cv.notify_all();
    });
    std::mutex cmu;
    std::vector<std::pair<bool, rtc::CandidateInit>> cands;
    a->OnCandidate([&](std::optional<rtc::CandidateInit> x) {
      if (!x) return;
      std::lock_guard lk(cmu);
      cands.emplace_back(true, *x);
    });
    b->OnCandidate([&](std::optional<rtc::CandidateInit> x) {
      if (!x) return;
      std::lock_guard lk(cmu);
      cands.emplace_back(false, *x);
    });
    auto offer = *a->CreateOffer();
    (void)a->SetLocalDescription(offer);
    (void)b->SetRemoteDescription(offer);
    auto answer = *b->CreateAnswer();
    (void)b->SetLocalDescription(answer);
    (void)a->SetRemoteDescription(answer);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
      std::lock_guard lk(cmu);
      for (auto& [fromA, x] : cands)
        (void)(fromA ? b : a)->AddCandidate(x);
    }
    std::unique_lock lk(mu);
    bool ok = cv.wait_for(lk, std::chrono::seconds(10), [&] { return open; });
    a->OnCandidate(nullptr);
    b->OnCandidate(nullptr);
    return ok;
  }
  ~Loopback() {
    if (a) a->Close();
    if (b) b->Close();
  }
};

class ChannelSink : public StreamSink {
 public:
  explicit ChannelSink(rtc::DataChannel& ch) : ch_(ch) {}
  std::size_t Buffered() override { return ch_.bufferedAmount(); }
  base::Status SendVideo(std::span<const std::uint8_t> msg) override { return ch_.Send(msg); }
  void SendCtl(const proto::CtlMsg&) override {}

 private:
  rtc::DataChannel& ch_;
};

// A page that scrolls by 4 px every 50 ms tick, streamed in real time for 5 s. args: auto.
void BM_ScrollingText(benchmark::State& state) {
  Loopback lb;
  if (!lb.Connect()) {
    state.SkipWithError("loopback channel did not open");
    return;
  }
  // Pre-rendered scroll positions, so the benchmark measures the loop, not the painting.
  std::vector<capture::Image> frames;
  for (int s = 0; s < 20; s += 4)
    frames.push_back(page(1, s));
  StreamKnobs knobs;
  knobs.display.store(
      std::make_shared<const capture::Display>(capture::Display{0, {{0, 0}, {kW, kH}}}));
  knobs.autoQuality.store(state.range(0) != 0);
  ChannelSink sink(*lb.video);
  TickStats st;
  std::size_t pos = 0;
  Streamer s({.knobs = &knobs,
              .sink = &sink,
              .grab =
                  [&](capture::Image& img) {
                    copyInto(frames[pos++ % frames.size()], img);
                    return base::Ok();
                  },
              .cursor = [] { return input::PointF{}; },
              .defaultQuality = 70,
              .stats = &st});
  for (auto _ : state) {
    base::Ticker ticker(base::SystemClock(), std::chrono::milliseconds(50));
    std::stop_source never;
    auto t0 = std::chrono::steady_clock::now();
    std::uint32_t f0 = s.frameNo();
    std::int64_t r0 = lb.received.load();
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5)) {
      ticker.Wait(never.get_token());
      s.Tick();
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["frames_per_s"] = (s.frameNo() - f0) / secs;
    state.counters["Mbit_per_s"] = (lb.received.load() - r0) * 8 / secs / 1e6;
    state.counters["quality"] = s.lastQuality();
    state.counters["scale"] = knobs.effScale();
  }
}
BENCHMARK(BM_ScrollingText)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("auto")
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace tovi::host

BENCHMARK_MAIN();
