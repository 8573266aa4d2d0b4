// Tile differencing and screen grabs: Diff of unchanged and fully changed frames against a
// same-size memcpy measured in the same run, the table-driven CRC fallback, one CRC stream
// per tile, and Grab of a 1920x1080 Xvfb screen with and without MIT-SHM.
#include <benchmark/benchmark.h>

#include <cstring>
#include <ctime>
#include <random>
#include <vector>

#include "capture/testing/xvfb.h"
#include "capture/tiler.h"
#include "capture/x11_capture.h"

namespace tovi::capture {
namespace {

// Frames of screen-like content: random bytes, so no tile equals another by accident.
Image frame(int w, int h, std::uint32_t seed) {
  Image img(w, h);
  std::mt19937 rng(seed);
  auto* p = reinterpret_cast<std::uint32_t*>(img.Pix());
  for (std::size_t i = 0; i < std::size_t{1} * w * h; ++i)
    p[i] = rng();
  return img;
}

// Enough copies of a frame that their total exceeds the last-level cache, so every pass
// reads from memory as a capture loop does with a freshly grabbed frame.
constexpr int kColdCopies = 8;

void setBytes(benchmark::State& state, int w, int h) {
  state.SetBytesProcessed(state.iterations() * std::int64_t{4} * w * h);
}

void BM_Memcpy(benchmark::State& state) {
  const int w = state.range(0), h = state.range(1);
  const bool cold = state.range(2) != 0;
  const std::size_t n = std::size_t{4} * w * h;
  const int copies = cold ? kColdCopies : 1;
  std::vector<Image> src, dst;
  for (int i = 0; i < copies; ++i) {
    src.push_back(frame(w, h, i));
    dst.push_back(frame(w, h, 100 + i));
  }
  int k = 0;
  for (auto _ : state) {
    std::memcpy(dst[k].Pix(), src[k].Pix(), n);
    benchmark::DoNotOptimize(dst[k].Pix());
    benchmark::ClobberMemory();
    k = (k + 1) % copies;
  }
  setBytes(state, w, h);
}

// range(2): 0 unchanged warm, 1 unchanged cold, 2 every tile changed.
void diffBench(benchmark::State& state, CrcPath path) {
  const int w = state.range(0), h = state.range(1);
  const int mode = state.range(2);
  std::vector<Image> frames;
  if (mode == 0) frames.push_back(frame(w, h, 1));
  if (mode == 1) frames.assign(kColdCopies, frame(w, h, 1));
  if (mode == 2) frames = {frame(w, h, 1), frame(w, h, 2)};
  Tiler t(kTileSize, path);
  t.Diff(frames[0]);
  std::size_t k = 0, reported = 0;
  for (auto _ : state) {
    k = (k + 1) % frames.size();
    auto rects = t.Diff(frames[k]);
    reported += rects.size();
    benchmark::DoNotOptimize(rects.data());
  }
  state.counters["tiles"] = benchmark::Counter(reported, benchmark::Counter::kAvgIterations);
  setBytes(state, w, h);
}

void BM_Diff(benchmark::State& state) {
  diffBench(state, BestCrcPath());
}
void BM_DiffTable(benchmark::State& state) {
  diffBench(state, CrcPath::kTable);
}

// The crc32 instruction without interleaving: each tile hashed on its own, row by row.
void BM_HashOneStreamPerTile(benchmark::State& state) {
  const int w = state.range(0), h = state.range(1);
  const Image img = frame(w, h, 1);
  Tiler t(kTileSize);
  t.Diff(img);
  for (auto _ : state) {
    std::uint32_t sum = 0;
    for (int r = 0; r < t.rows(); ++r) {
      for (int c = 0; c < t.cols(); ++c)
        sum += t.hash(img, t.rect(c, r));
    }
    benchmark::DoNotOptimize(sum);
  }
  setBytes(state, w, h);
}

double threadSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// The targets as ratios measured side by side, so both sides see the same load on a shared
// machine: every iteration runs a memcpy of the frame, the Diff of the unchanged frame, and
// (range(2) = 1) the table-driven Diff, each timed on this thread's CPU clock.
void BM_Ratios(benchmark::State& state) {
  const int w = state.range(0), h = state.range(1);
  const bool withTable = state.range(2) != 0;
  const Image src = frame(w, h, 1);
  Image dst = frame(w, h, 2);
  Tiler fast(kTileSize), table(kTileSize, CrcPath::kTable);
  fast.Diff(src);
  table.Diff(src);
  double copy = 0, diff = 0, slow = 0;
  for (auto _ : state) {
    double t0 = threadSeconds();
    std::memcpy(dst.Pix(), src.Pix(), std::size_t{4} * w * h);
    benchmark::ClobberMemory();
    double t1 = threadSeconds();
    benchmark::DoNotOptimize(fast.Diff(src));
    double t2 = threadSeconds();
    if (withTable) benchmark::DoNotOptimize(table.Diff(src));
    double t3 = threadSeconds();
    copy += t1 - t0;
    diff += t2 - t1;
    slow += t3 - t2;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["memcpy_us"] = copy / n * 1e6;
  state.counters["diff_us"] = diff / n * 1e6;
  state.counters["diff/memcpy"] = diff / copy;
  if (withTable) {
    state.counters["table_us"] = slow / n * 1e6;
    state.counters["table/diff"] = slow / diff;
  }
}
BENCHMARK(BM_Ratios)->Args({1920, 1080, 1})->Args({3840, 2160, 0})->Unit(benchmark::kMicrosecond);

#define FRAMES(mode) Args({1920, 1080, mode})->Args({3840, 2160, mode})
BENCHMARK(BM_Memcpy)->FRAMES(0)->Args({1920, 1080, 1})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Diff)->FRAMES(0)->Args({1920, 1080, 1})->FRAMES(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DiffTable)->FRAMES(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HashOneStreamPerTile)->Args({1920, 1080})->Unit(benchmark::kMicrosecond);

// range(0): 1 MIT-SHM, 0 XGetImage.
void BM_Grab1080p(benchmark::State& state) {
  static auto server = testing::Xvfb::Start({.width = 1920, .height = 1080});
  if (!server.ok()) {
    state.SkipWithError(server.err().data());
    return;
  }
  static const bool painted = (*server)->Put(0, 0, frame(1920, 1080, 3)).ok();
  benchmark::DoNotOptimize(painted);
  X11Screen screen({.display = (*server)->name(), .useShm = state.range(0) != 0});
  Image img;
  if (!screen.Grab({0, {}}, img).ok() || screen.LastGrabUsedShm() != (state.range(0) != 0)) {
    state.SkipWithError("grab failed or took the other path");
    return;
  }
  for (auto _ : state) {
    if (!screen.Grab({0, {}}, img).ok()) {
      state.SkipWithError("grab failed");
      break;
    }
    benchmark::DoNotOptimize(img.Pix());
  }
  setBytes(state, 1920, 1080);
}
BENCHMARK(BM_Grab1080p)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace tovi::capture

BENCHMARK_MAIN();
