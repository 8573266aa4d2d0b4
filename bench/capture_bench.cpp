// Tile differencing and screen grabs: Diff of unchanged and fully changed frames against a
// same-size memcpy measured in the same run, the table-driven CRC fallback, one CRC stream
// per tile, and Grab of a 1920x1080 Xvfb screen with and without MIT-SHM.
#include <benchmark/benchmark.h>

#include <cstring>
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
  state.counters["ms"] = benchmark::Counter(
      state.iterations() * 1e-3, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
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
