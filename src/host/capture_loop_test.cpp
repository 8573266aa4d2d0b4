#include "host/capture_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "base/log.h"
#include "host/testing/test_viewer.h"

namespace tovi::host {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Records what the loop sends, in order, as short lines.
class RecordingSink : public StreamSink {
 public:
  std::size_t buffered = 0;
  bool failVideo = false;
  std::vector<std::string> log;
  std::vector<base::Bytes> jpegs;

  std::size_t Buffered() override { return buffered; }
  base::Status SendVideo(std::span<const std::uint8_t> msg) override {
    if (failVideo) return base::Err("rtc: channel not open");
    base::Bytes b(msg.begin(), msg.end());
    if (b[0] == proto::kVideoFrameEnd) {
      log.push_back(base::Sprintf("end %u", (unsigned{b[1]} << 24) | (unsigned{b[2]} << 16) |
                                                (unsigned{b[3]} << 8) | b[4]));
    } else {
      auto t = proto::DecodeTile(b);
      EXPECT_TRUE(t.ok());
      log.push_back(base::Sprintf("tile %d %d %d %d", t->X, t->Y, t->W, t->H));
      jpegs.emplace_back(t->Payload.begin(), t->Payload.end());
    }
    return base::Ok();
  }
  void SendCtl(const proto::CtlMsg& m) override {
    if (m.Type == "screen")
      log.push_back(base::Sprintf("screen %d %d", m.W, m.H));
    else if (m.Type == "cursor")
      log.push_back(base::Sprintf("cursor %d %d", m.X, m.Y));
    else
      log.push_back(m.Type);
  }
  std::vector<std::string> Take() { return std::exchange(log, {}); }
};

// A painted screen: one solid picture the test can change pixel by pixel.
struct Rig {
  StreamKnobs knobs;
  RecordingSink sink;
  capture::Image screen;
  input::PointF pointer{0, 0};
  int grabs = 0;
  std::optional<base::Error> grabError;
  std::unique_ptr<Streamer> s;

  Rig(int w, int h, capture::Rect bounds = {}, int defaultQ = 70) : screen(w, h) {
    if (bounds.Empty()) bounds = {{0, 0}, {w, h}};
    knobs.display.store(std::make_shared<const capture::Display>(capture::Display{0, bounds}));
    s = std::make_unique<Streamer>(Streamer::Deps{
        .knobs = &knobs,
        .sink = &sink,
        .grab = [this](capture::Image& img) -> base::Status {
          ++grabs;
          if (grabError) return *grabError;
          img = screen;
          return base::Ok();
        },
        .cursor = [this] { return pointer; },
        .defaultQuality = defaultQ,
    });
  }
  void Set(int x, int y, std::uint8_t v) { screen.At(x, y)[0] = v; }
};

std::vector<std::string> gridTiles(int w, int h) {
  std::vector<std::string> out;
  for (int y = 0; y < h; y += 128)
    for (int x = 0; x < w; x += 128)
      out.push_back(
          base::Sprintf("tile %d %d %d %d", x, y, std::min(128, w - x), std::min(128, h - y)));
  return out;
}

TEST(StreamerTest, FirstTickAnnouncesSizeThenEveryTileInGridOrderThenFrameOne) {
  Rig r(1440, 900);
  r.pointer = {10.7, 20.2};
  ASSERT_TRUE(r.s->Tick());
  auto log = r.sink.Take();
  ASSERT_EQ(log.size(), 1u + 96u + 1u + 1u);
  EXPECT_EQ(log.front(), "screen 1440 900");
  std::vector<std::string> tiles(log.begin() + 1, log.begin() + 97);
  EXPECT_EQ(tiles, gridTiles(1440, 900));
  EXPECT_EQ(tiles[11], "tile 1408 0 32 128");
  EXPECT_EQ(tiles.back(), "tile 1408 896 32 4");
  EXPECT_EQ(log[97], "end 1");
  EXPECT_EQ(log[98], "cursor 10 20");
}

TEST(StreamerTest, UnchangedScreenSendsNothingAndAMovedPointerOnlyItsPosition) {
  Rig r(300, 200);
  ASSERT_TRUE(r.s->Tick());
  r.sink.Take();
  ASSERT_TRUE(r.s->Tick());
  EXPECT_THAT(r.sink.Take(), IsEmpty());
  r.pointer = {50, 60};
  ASSERT_TRUE(r.s->Tick());
  EXPECT_THAT(r.sink.Take(), ElementsAre("cursor 50 60"));
}

TEST(StreamerTest, ChangedPixelSendsItsTileAndTheNextFrameNumber) {
  Rig r(300, 200);
  ASSERT_TRUE(r.s->Tick());
  r.sink.Take();
  r.Set(130, 5, 0xff);
  ASSERT_TRUE(r.s->Tick());
  EXPECT_THAT(r.sink.Take(), ElementsAre("tile 128 0 128 128", "end 2"));
  r.Set(299, 199, 0xff);
  r.Set(0, 199, 0xff);
  ASSERT_TRUE(r.s->Tick());
  EXPECT_THAT(r.sink.Take(), ElementsAre("tile 0 128 128 72", "tile 256 128 44 72", "end 3"));
}

TEST(StreamerTest, ScaleHalvesTheFrameAndThePointer) {
  Rig r(1440, 900);
  r.pointer = {720, 450};
  r.knobs.scalePct.store(50);
  ASSERT_TRUE(r.s->Tick());
  auto log = r.sink.Take();
  EXPECT_EQ(log.front(), "screen 720 450");
  std::vector<std::string> tiles(log.begin() + 1, log.end() - 2);
  EXPECT_EQ(tiles, gridTiles(720, 450));
  EXPECT_EQ(log.back(), "cursor 360 225");
}

TEST(StreamerTest, PointerOnADisplayLeftOfTheStreamedOneIsNegative) {
  Rig r(1440, 900, {{1440, 0}, {2880, 900}});
  r.pointer = {100.9, 30};
  ASSERT_TRUE(r.s->Tick());
  EXPECT_EQ(r.sink.Take().back(), "cursor -1340 30");
}

TEST(StreamerTest, RefreshResendsSizeAndEveryTile) {
  Rig r(300, 200);
  ASSERT_TRUE(r.s->Tick());
  r.sink.Take();
  r.knobs.needFull.store(true);
  ASSERT_TRUE(r.s->Tick());
  auto log = r.sink.Take();
  std::vector<std::string> want = {"screen 300 200"};
  for (auto& t : gridTiles(300, 200))
    want.push_back(t);
  want.push_back("end 2");
  EXPECT_EQ(log, want);
  EXPECT_FALSE(r.knobs.needFull.load());
}

TEST(StreamerTest, FullVideoQueueSkipsTheCaptureAndAutomaticModeDropsQuality) {
  Rig r(300, 200);
  r.sink.buffered = 4'000'000;
  ASSERT_TRUE(r.s->Tick());
  EXPECT_EQ(r.grabs, 0);
  EXPECT_THAT(r.sink.Take(), IsEmpty());

  r.knobs.autoQuality.store(true);
  ASSERT_TRUE(r.s->Tick());
  EXPECT_EQ(r.grabs, 0);
  EXPECT_EQ(r.s->autoQ(), 58);
  EXPECT_EQ(r.knobs.scalePct.load(), 100);
}

TEST(StreamerTest, QualityOfATick) {
  struct Case {
    bool autoMode;
    int requested;
    int defaultQ;
    int want;
  } cases[] = {
      {false, 0, 70, 70},  {false, 85, 70, 85}, {false, 101, 70, 70},
      {false, -5, 40, 40}, {true, 85, 70, 72},  // automatic mode starts from the default and climbs
                                                // on an idle link
  };
  for (const auto& c : cases) {
    Rig r(64, 64, {}, c.defaultQ);
    r.knobs.quality.store(c.requested);
    r.knobs.autoQuality.store(c.autoMode);
    ASSERT_TRUE(r.s->Tick());
    EXPECT_EQ(r.s->lastQuality(), c.want) << c.requested << " auto " << c.autoMode;
  }
}

TEST(StreamerTest, HigherQualityGivesLargerTiles) {
  Rig r(128, 128);
  for (int y = 0; y < 128; ++y)
    for (int x = 0; x < 128; ++x) {
      auto* p = r.screen.At(x, y);
      p[0] = static_cast<std::uint8_t>(x * 7 + y * 13);
      p[1] = static_cast<std::uint8_t>(x * y);
      p[2] = static_cast<std::uint8_t>(x ^ y);
      p[3] = 0xff;
    }
  r.knobs.quality.store(30);
  ASSERT_TRUE(r.s->Tick());
  r.knobs.quality.store(95);
  r.knobs.needFull.store(true);
  ASSERT_TRUE(r.s->Tick());
  ASSERT_EQ(r.sink.jpegs.size(), 2u);
  EXPECT_LT(r.sink.jpegs[0].size(), r.sink.jpegs[1].size());
  auto img = testing::DecodeJPEG(r.sink.jpegs[1]);
  EXPECT_EQ(img.W(), 128);
  EXPECT_EQ(img.H(), 128);
}

TEST(StreamerTest, CaptureFailuresAreLoggedOnTheFirstAndEvery200th) {
  std::mutex mu;
  std::vector<std::string> lines;
  base::SetLogSink([&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  Rig r(64, 64);
  r.grabError = base::Err("x11: нет экрана");
  for (int i = 0; i < 450; ++i)
    ASSERT_TRUE(r.s->Tick());
  base::SetLogSink(nullptr);
  EXPECT_THAT(lines, ElementsAre("[host] захват экрана: x11: нет экрана (попытка 1)",
                                 "[host] захват экрана: x11: нет экрана (попытка 200)",
                                 "[host] захват экрана: x11: нет экрана (попытка 400)"));
  EXPECT_THAT(r.sink.Take(), IsEmpty());
  r.grabError.reset();
  ASSERT_TRUE(r.s->Tick());
  EXPECT_EQ(r.sink.Take().front(), "screen 64 64");
}

TEST(StreamerTest, FailedVideoSendEndsStreaming) {
  Rig r(64, 64);
  r.sink.failVideo = true;
  EXPECT_FALSE(r.s->Tick());
}

TEST(AdaptAutoTest, StepsAndBounds) {
  struct Case {
    std::size_t buffered;
    int q, sc;
    int wantQ, wantSc;
  } cases[] = {
      {4'000'000, 70, 100, 58, 100},  // above 3 MiB: -12
      {2'000'000, 70, 100, 66, 100},  // above 1 MiB: -4
      {500'000, 70, 100, 70, 100},    // between: unchanged
      {1000, 70, 100, 72, 100},       // below 96 KiB: +2
      {4'000'000, 34, 100, 30, 75},   // floor: the scale gives way
      {4'000'000, 30, 50, 30, 50},    // floor and smallest scale
      {1000, 80, 75, 80, 100},        // ceiling: the scale comes back
      {1000, 80, 100, 80, 100},
      {500'000, 30, 75, 30, 75},      // at the floor with a middling queue: nothing moves
      {3'145'728, 70, 100, 66, 100},  // exactly 3 MiB is not above it
      {98'304, 70, 100, 70, 100},     // exactly 96 KiB is not below it
      {4'000'000, 70, 130, 58, 100},  // scale clamped
  };
  for (const auto& c : cases) {
    auto [q, sc] = adaptAuto(c.buffered, c.q, c.sc);
    EXPECT_EQ(q, c.wantQ) << c.buffered << " " << c.q << " " << c.sc;
    EXPECT_EQ(sc, c.wantSc) << c.buffered << " " << c.q << " " << c.sc;
  }
}

TEST(AdaptAutoTest, SequencesFromTheDocumentedExamples) {
  std::vector<std::pair<int, int>> down;
  int q = 70, sc = 100;
  for (int i = 0; i < 5; ++i) {
    std::tie(q, sc) = adaptAuto(4'000'000, q, sc);
    down.emplace_back(q, sc);
  }
  EXPECT_THAT(down, ElementsAre(std::pair{58, 100}, std::pair{46, 100}, std::pair{34, 100},
                                std::pair{30, 75}, std::pair{30, 50}));
  q = 30;
  sc = 50;
  int steps = 0;
  while (q < 80) {
    std::tie(q, sc) = adaptAuto(0, q, sc);
    ++steps;
    ASSERT_EQ(sc, 50);
  }
  EXPECT_EQ(steps, 25);
  std::tie(q, sc) = adaptAuto(0, q, sc);
  EXPECT_EQ(sc, 75);
  std::tie(q, sc) = adaptAuto(0, q, sc);
  EXPECT_EQ(sc, 100);
  EXPECT_EQ(q, 80);
}

TEST(DownscaleTest, SizesAndContent) {
  capture::Image src(1440, 900);
  for (int y = 0; y < 900; ++y)
    for (int x = 0; x < 1440; ++x) {
      auto* p = src.At(x, y);
      p[0] = 200;
      p[1] = 100;
      p[2] = 50;
      p[3] = 255;
    }
  capture::Image dst;
  downscale(src, 50, dst);
  EXPECT_EQ(dst.W(), 720);
  EXPECT_EQ(dst.H(), 450);
  auto* p = dst.At(360, 225);
  EXPECT_EQ(p[0], 200);
  EXPECT_EQ(p[1], 100);
  EXPECT_EQ(p[2], 50);
  EXPECT_EQ(p[3], 255);
  downscale(src, 75, dst);
  EXPECT_EQ(dst.W(), 1080);
  EXPECT_EQ(dst.H(), 675);

  capture::Image tiny(3, 1);
  downscale(tiny, 25, dst);
  EXPECT_EQ(dst.W(), 1);
  EXPECT_EQ(dst.H(), 1);
}

}  // namespace
}  // namespace tovi::host
