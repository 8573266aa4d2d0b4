// Video mode on the host: the codec choice, the rate control and the pacer as pure logic, and
// the capture loop with real VP9 encoders, read back message by message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <set>

#include "base/log.h"
#include "capture/testing/scenes.h"
#include "host/capture_loop.h"
#include "host/video_encoder.h"
#include "host/video_rate.h"
#include "proto/video_frame.h"

namespace tovi::host {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ChooseCodecTest, FirstOfOursThatTheViewerDecodes) {
  struct Case {
    std::vector<std::string> ours, theirs;
    std::string want;
  } cases[] = {
      {{"vp9"}, {"vp9"}, "vp9"},
      {{"vp9"}, {"av1", "vp9"}, "vp9"},
      {{"vp9"}, {"av1"}, ""},
      {{"vp9"}, {}, ""},
      {{}, {"vp9"}, ""},                        // video mode switched off on this host
      {{"av1", "vp9"}, {"av1", "vp9"}, "vp9"},  // this build encodes VP9 only
      {{"vp9"}, {"VP9"}, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ChooseCodec(c.ours, c.theirs), c.want) << ::testing::PrintToString(c.theirs);
}

TEST(VideoRateTest, CeilingsAndQuantisersOfThePresets) {
  EXPECT_EQ(VideoCeilingKbps(70, 1920, 1080), 4000);
  EXPECT_EQ(VideoCeilingKbps(0, 1920, 1080), 4000);  // the default
  EXPECT_EQ(VideoCeilingKbps(85, 1920, 1080), 8000);
  EXPECT_EQ(VideoCeilingKbps(-1, 1920, 1080), 8000);  // automatic: the link decides below
  EXPECT_EQ(VideoCeilingKbps(100, 1920, 1080), 16000);
  EXPECT_EQ(VideoCeilingKbps(70, 960, 540), 1000);
  EXPECT_EQ(VideoCeilingKbps(1, 320, 200), 150);  // the floor
  EXPECT_EQ(MotionMinQ(70), 42);
  EXPECT_EQ(MotionMinQ(100), 30);
  EXPECT_EQ(MotionMinQ(40), 52);
  EXPECT_EQ(MotionMinQ(1), 52);
  EXPECT_EQ(MotionMinQ(-1), MotionMinQ(85));
}

// A link of `kbps` behind a sender that offers `offerKbps`: what is queued grows by the
// difference, as the channel's buffered amount does.
struct Link {
  double kbps;
  std::int64_t rttMs = 0;
  double queued = 0;
  base::TimePoint now{};
  RateControl rc{4000};
  int Step(double offerKbps, int ceiling = 8000) {
    const double sent = offerKbps * 1000 / 8 * 0.05;
    // In flight is queued too, as bufferedAmount counts what is not yet acknowledged.
    const double inFlight = kbps * 1000 / 8 * rttMs / 1000.0;
    queued = std::max(inFlight, queued + sent - kbps * 1000 / 8 * 0.05);
    now += 50ms;
    return rc.Update({.now = now,
                      .buffered = static_cast<std::size_t>(queued),
                      .sent = static_cast<std::size_t>(sent),
                      .rttMs = rttMs},
                     ceiling);
  }
};

TEST(VideoRateTest, AnIdleLinkLetsTheTargetGrowToTheCeiling) {
  Link l{.kbps = 100000};
  int t = 0;
  for (int i = 0; i < 100; ++i)
    t = l.Step(1000);
  EXPECT_EQ(t, 8000);
  EXPECT_EQ(l.Step(1000, 3000), 3000) << "a lower preset lowers the target at once";
}

TEST(VideoRateTest, AQueueThatGrowsBringsTheTargetDownToWhatTheLinkDelivers) {
  for (std::int64_t rtt : {0, 100}) {
    Link l{.kbps = 2000, .rttMs = rtt};
    // The sender follows the target, as the encoder does on moving content; the target starts
    // at twice the link.
    double sum = 0, worst = 0;
    for (int i = 0; i < 400; ++i) {
      const int t = l.Step(l.rc.target());
      if (i >= 200) {
        sum += t;
        worst = std::max(worst, l.queued - 2000 * 1000 / 8 * rtt / 1000.0);
      }
    }
    EXPECT_NEAR(sum / 200, 1800, 300) << "rtt " << rtt;
    EXPECT_NEAR(l.rc.capacityKbps(), 2000, 200) << "rtt " << rtt;
    EXPECT_LT(worst, 2000 * 1000 / 8 * 0.25) << "rtt " << rtt << ": queueing stays below 250 ms";
  }
}

TEST(VideoRateTest, BytesInFlightOnALongRoundTripAreNoQueue) {
  // 8 Mbit/s with a 300 ms round trip keeps 300 KB unacknowledged without any queueing.
  for (std::int64_t rtt : {0, 300}) {
    RateControl rc(6000);
    base::TimePoint now{};
    int t = 0;
    for (int i = 0; i < 40; ++i) {
      now += 50ms;
      t = rc.Update({.now = now, .buffered = 300'000, .sent = 50'000, .rttMs = rtt}, 8000);
    }
    if (rtt == 0)
      EXPECT_LT(t, 6000) << "300 KB waiting at 8 Mbit/s is 300 ms of queue";
    else
      EXPECT_GE(t, 6000) << "nothing waits beyond the round trip: no cut";
  }
}

TEST(EncodePacerTest, KeepsTheEncoderWithinItsShareOfACore) {
  EncodePacer p(0.75);
  const base::TimePoint t0{};
  EXPECT_TRUE(p.Ready(t0));
  p.Ran(t0, t0 + 30ms);  // 30 ms of work may come once every 40 ms
  EXPECT_FALSE(p.Ready(t0 + 39ms));
  EXPECT_TRUE(p.Ready(t0 + 40ms));
}

// ---------------------------------------------------------------- the capture loop

// What the loop sent, frame by frame.
struct SentFrame {
  proto::VideoFrameInfo info;
  std::vector<int> tiles;  // indices set in the bitmap
  std::size_t bytes = 0;   // body
  int fragments = 0;
  std::size_t largest = 0;  // message
};

class VideoSink : public StreamSink {
 public:
  std::size_t buffered = 0;
  bool failVideo = false;
  std::vector<std::string> ctl;
  std::vector<SentFrame> frames;
  int tileMessages = 0;

  std::size_t Buffered() override { return buffered; }
  base::Status SendVideo(std::span<const std::uint8_t> msg) override {
    if (failVideo) return base::Err("rtc: channel not open");
    if (msg[0] != proto::kVideoFrame) {
      ++tileMessages;
      return base::Ok();
    }
    auto f = proto::DecodeVideoFragment(msg);
    EXPECT_TRUE(f.ok());
    if (f->Index == 0) frames.push_back({});
    frames.back().fragments++;
    frames.back().largest = std::max(frames.back().largest, msg.size());
    if (asm_.Add(*f) == proto::VideoAssembler::Outcome::kComplete) {
      SentFrame& s = frames.back();
      s.info = asm_.info();
      s.bytes = asm_.body().size();
      auto body = proto::SplitVideoBody(s.info, asm_.body());
      EXPECT_TRUE(body.ok());
      for (std::size_t i = 0; i < body->Tiles.size() * 8; ++i)
        if (body->Tiles[i / 8] & (1u << (i % 8))) s.tiles.push_back(static_cast<int>(i));
    }
    return base::Ok();
  }
  void SendCtl(const proto::CtlMsg& m) override {
    ctl.push_back(m.Type == "screen" ? base::Sprintf("screen %d %d", m.W, m.H) : m.Type);
  }
  std::vector<SentFrame> Take() {
    ctl.clear();
    return std::exchange(frames, {});
  }

 private:
  proto::VideoAssembler asm_;
};

std::vector<int> allTiles(int w, int h) {
  std::vector<int> v((w + 127) / 128 * ((h + 127) / 128));
  std::iota(v.begin(), v.end(), 0);
  return v;
}

// A streamer in video mode over a screen the test paints, with a clock the test moves.
struct VideoRig {
  StreamKnobs knobs;
  VideoSink sink;
  capture::Image screen;
  base::TimePoint now{};
  base::Duration grabCost{};  // time a capture takes
  TickStats stats;
  std::unique_ptr<Streamer> s;

  VideoRig(int w, int h, base::Duration budget = kVideoMotionBudget) : screen(w, h) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        auto* p = screen.At(x, y);
        p[0] = static_cast<std::uint8_t>(40 + x % 200);
        p[1] = static_cast<std::uint8_t>(90 + y % 150);
        p[2] = 150;
        p[3] = 255;
      }
    knobs.display.store(
        std::make_shared<const capture::Display>(capture::Display{0, {{0, 0}, {w, h}}}));
    knobs.codec.store(proto::kCodecVP9);
    s = std::make_unique<Streamer>(Streamer::Deps{
        .knobs = &knobs,
        .sink = &sink,
        .grab = [this](capture::Image& img) -> base::Status {
          img = screen;
          now += grabCost;
          return base::Ok();
        },
        .cursor = [] { return input::PointF{}; },
        .defaultQuality = 70,
        .stats = &stats,
        .now = [this] { return now; },
        .motionBudget = budget,
        .syncRefinement = true,
    });
  }
  // One period, 50 ms after the last.
  bool Tick() {
    now += 50ms;
    return s->Tick();
  }
  void Paint(int x0, int y0, int x1, int y1, std::uint8_t v) {
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x)
        screen.At(x, y)[0] = v;
  }
};

TEST(VideoStreamerTest, StartsWithTheSizeAndAKeyframeThenSendsOnlyChangedTiles) {
  VideoRig r(300, 200);  // 3 x 2 tiles
  ASSERT_TRUE(r.Tick());
  EXPECT_THAT(r.sink.ctl, ElementsAre("screen 300 200", "cursor"));
  auto f = r.sink.Take();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].info, (proto::VideoFrameInfo{.Codec = proto::kCodecVP9,
                                              .Flags = proto::kVideoFlagKey,
                                              .Number = 1,
                                              .W = 300,
                                              .H = 200}));
  EXPECT_EQ(f[0].tiles, allTiles(300, 200));
  EXPECT_EQ(r.sink.tileMessages, 0);

  ASSERT_TRUE(r.Tick());
  EXPECT_THAT(r.sink.Take(), IsEmpty()) << "an unchanged screen encodes nothing";

  // A tile or two go as JPEG tiles, as in tile mode.
  r.Paint(130, 5, 140, 9, 0);  // inside tile 1
  ASSERT_TRUE(r.Tick());
  EXPECT_THAT(r.sink.Take(), IsEmpty());
  EXPECT_EQ(r.sink.tileMessages, 1 + 1);

  // More: a motion frame of exactly those tiles.
  r.Paint(0, 150, 300, 160, 0);  // tiles 3, 4 and 5
  ASSERT_TRUE(r.Tick());
  f = r.sink.Take();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_FALSE(f[0].info.Key());
  EXPECT_FALSE(f[0].info.Refine());
  EXPECT_EQ(f[0].info.Number, 2u);
  EXPECT_THAT(f[0].tiles, ElementsAre(3, 4, 5));
}

TEST(VideoStreamerTest, SettledTilesAreRefinedOnceThenNothingIsSent) {
  VideoRig r(300, 200);
  ASSERT_TRUE(r.Tick());
  r.sink.Take();
  std::vector<int> refined;
  bool sawKey = false;
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(r.Tick());
    for (const auto& f : r.sink.Take()) {
      ASSERT_TRUE(f.info.Refine());
      if (refined.empty()) {
        EXPECT_TRUE(f.info.Key()) << "the refinement stream starts with a keyframe";
        EXPECT_GE(r.now - base::TimePoint{}, 50ms + kSettleTime) << "only after the screen settled";
        sawKey = true;
      } else {
        EXPECT_FALSE(f.info.Key());
      }
      refined.insert(refined.end(), f.tiles.begin(), f.tiles.end());
    }
  }
  EXPECT_TRUE(sawKey);
  EXPECT_EQ(refined, allTiles(300, 200)) << "every tile once, in grid order";
  EXPECT_EQ(r.s->video()->Unrefined(), 0);

  // A change: a JPEG tile at once, its refinement once it has settled again.
  r.Paint(10, 150, 20, 160, 9);  // tile 3
  const int tiles = r.sink.tileMessages;
  ASSERT_TRUE(r.Tick());
  EXPECT_THAT(r.sink.Take(), IsEmpty());
  EXPECT_EQ(r.sink.tileMessages, tiles + 2);
  std::vector<SentFrame> later;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(r.Tick());
    for (auto& x : r.sink.Take())
      later.push_back(x);
  }
  ASSERT_EQ(later.size(), 1u);
  EXPECT_TRUE(later[0].info.Refine());
  EXPECT_FALSE(later[0].info.Key());
  EXPECT_THAT(later[0].tiles, ElementsAre(3));
}

TEST(VideoStreamerTest, RefinementGoesOnBesideTypingButGetsAShareBesideLargeMotion) {
  // 640 x 384: 5 x 3 tiles. Typing changes one tile a period; a drag changes six.
  struct Case {
    const char* name;
    int changing;  // tiles changed every period, from tile 0
    bool allRefinedWhileMoving;
  } cases[] = {{"typing", 1, true}, {"drag", 6, false}};
  for (const auto& c : cases) {
    VideoRig r(640, 384);
    ASSERT_TRUE(r.Tick());
    r.sink.Take();
    std::set<int> refined;
    std::size_t motionBytes = 0, refineBytes = 0;
    for (int i = 0; i < 30; ++i) {
      for (int t = 0; t < c.changing; ++t) {
        const int x = (t % 5) * 128, y = (t / 5) * 128;
        r.Paint(x + 10, y + 10, x + 20, y + 20, static_cast<std::uint8_t>(i * 7 + t));
      }
      ASSERT_TRUE(r.Tick());
      for (const auto& f : r.sink.Take()) {
        (f.info.Refine() ? refineBytes : motionBytes) += f.bytes;
        if (f.info.Refine()) refined.insert(f.tiles.begin(), f.tiles.end());
      }
    }
    const auto still = static_cast<std::size_t>(15 - c.changing);
    if (c.allRefinedWhileMoving) {
      EXPECT_EQ(refined.size(), still) << c.name << ": the rest of the screen is refined";
    } else {
      EXPECT_LT(refined.size(), still) << c.name;
      EXPECT_LT(refineBytes, motionBytes / 3 + 16384) << c.name << ": about 30 % of motion";
    }
    // Once all is still, everything is refined at once.
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(r.Tick());
      for (const auto& f : r.sink.Take())
        if (f.info.Refine()) refined.insert(f.tiles.begin(), f.tiles.end());
    }
    EXPECT_EQ(refined.size(), 15u) << c.name;
    EXPECT_EQ(r.s->video()->Unrefined(), 0) << c.name;
  }
}

TEST(VideoStreamerTest, ATileThatChangesWhileItIsRefinedIsNotPaintedFromTheRefinement) {
  VideoRig r(300, 200);
  ASSERT_TRUE(r.Tick());
  r.sink.Take();
  // Periods until the refinement of all six tiles has started (it goes out a period later).
  while (r.now < base::TimePoint{} + 50ms + kSettleTime)
    ASSERT_TRUE(r.Tick());
  EXPECT_THAT(r.sink.Take(), IsEmpty());
  r.Paint(0, 0, 300, 8, 3);  // tiles 0, 1 and 2 change meanwhile
  ASSERT_TRUE(r.Tick());
  auto f = r.sink.Take();
  ASSERT_GE(f.size(), 2u);
  EXPECT_TRUE(f[0].info.Refine());
  EXPECT_THAT(f[0].tiles, ElementsAre(3, 4, 5)) << "the refinement paints what did not change";
  EXPECT_FALSE(f[1].info.Refine());
  EXPECT_THAT(f[1].tiles, ElementsAre(0, 1, 2)) << "and the motion stream the rest";
  EXPECT_EQ(r.s->video()->Unrefined(), 3);
}

TEST(VideoStreamerTest, RefinementWaitsForADrainedQueue) {
  VideoRig r(300, 200);
  ASSERT_TRUE(r.Tick());
  r.sink.Take();
  r.sink.buffered = 1 << 20;
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(r.Tick());
  EXPECT_THAT(r.sink.Take(), IsEmpty());
  r.sink.buffered = 0;
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(r.Tick());
  EXPECT_THAT(r.sink.Take(), ::testing::Not(IsEmpty()));
}

TEST(VideoStreamerTest, KeyframeAfterRefreshDisplaySwitchAndScaleChange) {
  struct Case {
    const char* name;
    std::function<void(VideoRig&)> act;
    const char* screen;
    int w, h;
  } cases[] = {
      {"refresh", [](VideoRig& r) { r.knobs.needFull.store(true); }, "screen 300 200", 300, 200},
      {"display switch",
       [](VideoRig& r) {
         r.knobs.display.store(
             std::make_shared<const capture::Display>(capture::Display{1, {{300, 0}, {600, 200}}}));
         r.knobs.needFull.store(true);
       },
       "screen 300 200", 300, 200},
      {"scale change",
       [](VideoRig& r) {
         r.knobs.scalePct.store(50);
         r.knobs.needFull.store(true);
       },
       "screen 150 100", 150, 100},
  };
  for (const auto& c : cases) {
    VideoRig r(300, 200);
    for (int i = 0; i < 15; ++i)
      ASSERT_TRUE(r.Tick());  // started and refined
    r.sink.Take();
    c.act(r);
    ASSERT_TRUE(r.Tick());
    EXPECT_EQ(r.sink.ctl.front(), c.screen) << c.name;
    auto f = r.sink.Take();
    ASSERT_EQ(f.size(), 1u) << c.name;
    EXPECT_TRUE(f[0].info.Key()) << c.name;
    EXPECT_FALSE(f[0].info.Refine()) << c.name;
    EXPECT_EQ(f[0].info.W, c.w) << c.name;
    EXPECT_EQ(f[0].tiles, allTiles(c.w, c.h)) << c.name;
    // The refinement stream starts again too, with a keyframe.
    std::vector<SentFrame> later;
    for (int i = 0; i < 15; ++i) {
      ASSERT_TRUE(r.Tick());
      for (auto& x : r.sink.Take())
        later.push_back(x);
    }
    ASSERT_FALSE(later.empty()) << c.name;
    EXPECT_TRUE(later[0].info.Refine() && later[0].info.Key()) << c.name;
  }
}

TEST(VideoStreamerTest, AFrameLargerThanOneMessageTravelsInFragments) {
  VideoRig r(640, 480);
  std::mt19937 rng(5);
  for (int y = 0; y < 480; ++y)
    for (int x = 0; x < 640; ++x)
      for (int c = 0; c < 3; ++c)
        r.screen.At(x, y)[c] = static_cast<std::uint8_t>(rng());
  ASSERT_TRUE(r.Tick());
  auto f = r.sink.Take();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_GT(f[0].bytes, proto::kVideoMessageMax);
  EXPECT_GT(f[0].fragments, 1);
  EXPECT_LE(f[0].largest, proto::kVideoMessageMax);
  EXPECT_EQ(f[0].tiles, allTiles(640, 480));
}

TEST(VideoStreamerTest, TilesUntilVideoIsChosenThenAKeyframe) {
  VideoRig r(300, 200);
  r.knobs.codec.store(0);
  ASSERT_TRUE(r.Tick());
  EXPECT_EQ(r.sink.tileMessages, 6 + 1);  // six tiles and the frame end
  EXPECT_THAT(r.sink.Take(), IsEmpty());
  r.knobs.codec.store(proto::kCodecVP9);
  ASSERT_TRUE(r.Tick());
  auto f = r.sink.Take();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_TRUE(f[0].info.Key());
  EXPECT_EQ(f[0].tiles, allTiles(300, 200));
  EXPECT_THAT(r.sink.ctl, IsEmpty()) << "same size: no new \"screen\"";
}

TEST(VideoStreamerTest, ASlowEncoderLowersTheFrameRateAndLosesNoChange) {
  VideoRig r(300, 200);
  // Every period's work takes 60 ms of the 50: the loop's ticker then starts the next period
  // at once, and the pacer holds every other one back. A change made in a held period comes
  // with the next frame.
  r.grabCost = 60ms;
  int motion = 0;
  std::multiset<int> tiles;
  for (int i = 0; i < 20; ++i) {
    r.Paint(0, 0, 300, 8, static_cast<std::uint8_t>(i));  // tiles 0, 1 and 2
    if (i == 7) r.Paint(260, 150, 270, 160, 1);           // tile 5, in a held period
    r.now = std::max(r.now, base::TimePoint{} + i * 50ms);
    ASSERT_TRUE(r.s->Tick());
    for (const auto& f : r.sink.Take()) {
      if (f.info.Refine()) continue;
      ++motion;
      if (!f.info.Key()) tiles.insert(f.tiles.begin(), f.tiles.end());
    }
  }
  EXPECT_EQ(r.stats.skipped, 10);
  EXPECT_EQ(motion, 10);
  EXPECT_EQ(tiles.count(0), 9u) << "every frame after the keyframe";
  EXPECT_EQ(tiles.count(5), 1u) << "held, then sent once";
  EXPECT_EQ(tiles.size(), 9u * 3 + 1);
}

TEST(VideoStreamerTest, LargeChangesGoAsTilesWhileTheEncoderCannotKeepUp) {
  // A motion budget of nothing: every motion frame is "too slow". Large changes then go as
  // JPEG tiles, middling ones and those facing a full queue as motion, and a motion frame
  // every second keeps measuring.
  VideoRig r(640, 384, base::Duration{});  // 15 tiles; a quarter is four
  ASSERT_TRUE(r.Tick());                   // keyframe: measures nothing
  r.sink.Take();
  auto paint = [&](int n, int i) {
    for (int t = 0; t < n; ++t)
      r.Paint((t % 5) * 128, (t / 5) * 128, (t % 5) * 128 + 8, (t / 5) * 128 + 8,
              static_cast<std::uint8_t>(i * 3 + t + 1));
  };
  paint(6, 0);
  ASSERT_TRUE(r.Tick());  // a first motion frame gives the encoder's cost
  EXPECT_EQ(r.sink.Take().size(), 1u);
  const int before = r.sink.tileMessages;
  paint(6, 1);
  ASSERT_TRUE(r.Tick());
  EXPECT_THAT(r.sink.Take(), IsEmpty());
  EXPECT_EQ(r.sink.tileMessages - before, 6 + 1) << "six tiles and their frame end";
  EXPECT_EQ(r.stats.video.tileFrames, 1);

  paint(3, 2);  // a fifth of the tiles: motion
  ASSERT_TRUE(r.Tick());
  EXPECT_EQ(r.sink.Take().size(), 1u);
  r.sink.buffered = 1 << 20;  // a slow link: motion, however slow
  paint(6, 3);
  ASSERT_TRUE(r.Tick());
  EXPECT_EQ(r.sink.Take().size(), 1u);
  r.sink.buffered = 0;
  int probes = 0;
  for (int i = 0; i < 40; ++i) {
    paint(6, 4 + i);
    ASSERT_TRUE(r.Tick());
    for (const auto& f : r.sink.Take())
      probes += !f.info.Refine();
  }
  EXPECT_EQ(probes, 2) << "one motion frame a second";
}

TEST(VideoStreamerTest, FailedVideoSendEndsStreaming) {
  VideoRig r(64, 64);
  r.sink.failVideo = true;
  EXPECT_FALSE(r.Tick());
}

TEST(VideoStreamerTest, ScrollingTextIsRefinedCompletelyOnceStill) {
  // A small editor scrolling for a second, then still: a motion frame every period, and the
  // refinement covers every tile soon after the motion stops.
  capture::testing::SceneSequence seq(capture::testing::Scene::kScroll, 480, 320);
  VideoRig r(480, 320);
  for (int t = 0; t < 40; ++t) {
    seq.Render(std::min(t, 20), r.screen);
    ASSERT_TRUE(r.Tick());
  }
  const auto& v = r.stats.video;
  EXPECT_EQ(v.keyFrames, 2) << "one for each stream";
  EXPECT_GE(v.motionFrames, 20);
  EXPECT_EQ(r.s->video()->Unrefined(), 0);
  EXPECT_GE(v.refinedTiles, 4 * 3);
}

}  // namespace
}  // namespace tovi::host
