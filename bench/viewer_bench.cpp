// The viewer's decode cost per 1080p frame: the painter (tile message parse, TurboJPEG decode
// straight into the back buffer, frame end with its double-buffer catch-up) against bare
// TurboJPEG decoding of the same tiles into one frame buffer, measured in the same run.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <ctime>
#include <random>
#include <vector>

#include "proto/session.h"
#include "viewer/picture.h"
#include "viewer/testing/jpeg.h"
#include "viewer/tile_painter.h"

namespace tovi::viewer {
namespace {

constexpr int kW = 1920, kH = 1080, kTile = 128, kQuality = 70;

// Screen-like RGBA: a soft gradient with lines of small high-contrast "glyphs", so the JPEG
// sizes and decode times resemble a desktop with text rather than noise or flat colour.
base::Bytes desktop(std::uint32_t seed) {
  base::Bytes b(std::size_t{4} * kW * kH);
  std::mt19937 rng(seed);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      std::uint8_t* p = &b[std::size_t{4} * (y * kW + x)];
      p[0] = static_cast<std::uint8_t>(200 + x / 40);
      p[1] = static_cast<std::uint8_t>(210 + y / 60);
      p[2] = static_cast<std::uint8_t>(230 - (x + y) / 80);
      p[3] = 255;
    }
  for (int line = 8; line + 14 < kH; line += 22)
    for (int x = 10; x + 9 < kW; x += 9) {
      if (rng() % 5 == 0) continue;  // spaces
      for (int dy = 0; dy < 12; ++dy)
        for (int dx = 0; dx < 7; ++dx)
          if (rng() % 3 == 0) {
            std::uint8_t* p = &b[std::size_t{4} * ((line + dy) * kW + x + dx)];
            p[0] = p[1] = p[2] = static_cast<std::uint8_t>(rng() % 60);
          }
    }
  return b;
}

struct Frame {
  std::vector<base::Bytes> msgs;  // tile messages, row by row, as the host sends them
  std::size_t jpegBytes = 0;
};

Frame tiles(std::uint32_t seed) {
  const auto img = desktop(seed);
  Frame f;
  for (int y = 0; y < kH; y += kTile)
    for (int x = 0; x < kW; x += kTile) {
      const int w = std::min(kTile, kW - x), h = std::min(kTile, kH - y);
      base::Bytes sub(std::size_t{4} * w * h);
      for (int r = 0; r < h; ++r)
        std::copy_n(&img[std::size_t{4} * ((y + r) * kW + x)], 4 * w, &sub[std::size_t{4} * r * w]);
      auto jpeg = testing::EncodeJPEG(sub, w, h, kQuality);
      f.jpegBytes += jpeg.size();
      f.msgs.push_back(proto::EncodeTile(x, y, w, h, jpeg));
    }
  return f;
}

// Two frames with different content, so each pass really changes every tile.
const std::vector<Frame>& frames() {
  static const std::vector<Frame> f = {tiles(1), tiles(2)};
  return f;
}

// Every `every`-th tile of a frame, from tile `first`.
std::vector<const base::Bytes*> pick(const Frame& f, int every, int first = 0) {
  std::vector<const base::Bytes*> out;
  for (std::size_t i = first; i < f.msgs.size(); i += every)
    out.push_back(&f.msgs[i]);
  return out;
}

struct Bare {
  tjhandle tj = tjInitDecompress();
  base::Bytes buf = base::Bytes(std::size_t{4} * kW * kH);
  ~Bare() { tjDestroy(tj); }
  void frame(const std::vector<const base::Bytes*>& msgs) {
    for (const auto* m : msgs) {
      auto t = proto::DecodeTile(*m).value();
      tjDecompress2(tj, t.Payload.data(), t.Payload.size(), &buf[std::size_t{4} * (t.Y * kW + t.X)],
                    t.W, 4 * kW, t.H, TJPF_RGBA, 0);
    }
    benchmark::DoNotOptimize(buf.data());
  }
};

struct Viewer {
  std::shared_ptr<Picture> pic = Picture::Create(kW, kH);
  TilePainter painter;
  void frame(const std::vector<const base::Bytes*>& msgs) {
    for (const auto* m : msgs) {
      auto t = proto::DecodeTile(*m);
      if (t) painter.Paint(*pic, *t);
    }
    pic->Publish();
  }
};

// The frames a benchmark cycles through: with every tile changing, the two contents in
// turn; with a part changing, a different part each frame (from the other content), so the
// viewer's back buffer has the previous frames' tiles to catch up as in real use.
std::vector<std::vector<const base::Bytes*>> sequence(int every) {
  std::vector<std::vector<const base::Bytes*>> out;
  for (int i = 0; i < std::max(every, 2); ++i)
    out.push_back(pick(frames()[i % 2], every, every == 1 ? 0 : i));
  return out;
}

void counters(benchmark::State& state, int every) {
  const auto msgs = pick(frames()[0], every);
  std::size_t bytes = 0;
  for (const auto* m : msgs)
    bytes += m->size();
  state.counters["tiles"] = static_cast<double>(msgs.size());
  state.counters["KiB/frame"] = static_cast<double>(bytes) / 1024;
}

// range(0): every how many tiles changes per frame (1: all 135). `Path` is Bare or Viewer.
template <class Path>
void BM_Decode(benchmark::State& state) {
  Path path;
  const int every = static_cast<int>(state.range(0));
  const auto f = sequence(every);
  std::size_t k = 0;
  for (auto _ : state) {
    path.frame(f[k]);
    k = (k + 1) % f.size();
  }
  counters(state, every);
}
BENCHMARK(BM_Decode<Bare>)
    ->Name("BM_BareTurboJPEG")
    ->Arg(1)
    ->Arg(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode<Viewer>)
    ->Name("BM_ViewerPainter")
    ->Arg(1)
    ->Arg(10)
    ->Unit(benchmark::kMillisecond);

double cpuNow() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Both paths interleaved frame by frame on the thread's CPU clock, so that the load of the
// shared machine hits them alike; "ratio" is the viewer's cost over bare TurboJPEG's.
void BM_Ratio(benchmark::State& state) {
  Bare b;
  Viewer v;
  const int every = static_cast<int>(state.range(0));
  const auto f = sequence(every);
  double bare = 0, viewer = 0;
  std::size_t k = 0;
  for (auto _ : state) {
    double t0 = cpuNow();
    b.frame(f[k]);
    double t1 = cpuNow();
    v.frame(f[k]);
    double t2 = cpuNow();
    bare += t1 - t0;
    viewer += t2 - t1;
    k = (k + 1) % f.size();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["bare_ms"] = bare / n * 1e3;
  state.counters["viewer_ms"] = viewer / n * 1e3;
  state.counters["ratio"] = viewer / bare;
  counters(state, every);
}
BENCHMARK(BM_Ratio)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace
}  // namespace tovi::viewer

BENCHMARK_MAIN();
