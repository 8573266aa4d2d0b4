// The viewer's video mode decoder with real VP9 frames: which tiles each stream paints, runs
// of frames painted once, and broken input that waits for a keyframe without harm.
#include "viewer/video_decoder.h"

#include <gtest/gtest.h>

#include <random>

#include "capture/testing/scenes.h"
#include "viewer/testing/vp9_source.h"

namespace tovi::viewer {
namespace {

using testing::Vp9Source;
using O = VideoDecoder::Outcome;

constexpr int kW = 300, kH = 200;  // 3 x 2 tiles; the last column 44 pixels wide

// Tiles count row by row, three to a row, and the far edge is exclusive: tile 5 spans 256 to 300
// by 128 to 200.
capture::Rect tileRect(int i) {
  const int c = i % 3, r = i / 3;
  return {{c * 128, r * 128}, {std::min(c * 128 + 128, kW), std::min(r * 128 + 128, kH)}};
}

capture::Image scene(int t) {
  capture::testing::SceneSequence s(capture::testing::Scene::kTyping, kW, kH);
  capture::Image img;
  s.Render(t, img);
  return img;
}

// `img` with a coloured block over tile `i`.
capture::Image withBlock(capture::Image img, int i, std::uint8_t r) {
  // The margin of 10 keeps the block clear of the neighbouring tiles; in tile 2 it covers columns
  // 266 to 289. `img` is a copy, so the caller's image stays as it was.
  const auto t = tileRect(i);
  for (int y = t.Min.Y + 10; y < t.Max.Y - 10; ++y)
    for (int x = t.Min.X + 10; x < t.Max.X - 10; ++x) {
      std::uint8_t* p = img.At(x, y);
      p[0] = r, p[1] = 40, p[2] = 200;
    }
  return img;
}

// Returns the outcome of the last message only; what earlier fragments gave is not seen by the
// caller. An empty list counts as kPartial.
O feed(VideoDecoder& d, const std::vector<base::Bytes>& msgs) {
  O last = O::kPartial;
  for (const auto& m : msgs)
    last = d.Feed(m);
  return last;
}

// The picture's front buffer as an image.
capture::Image shown(const Picture& pic) {
  // Copied row by row because the picture's stride need not equal four bytes times its width.
  auto f = pic.Read();
  capture::Image img(f.width(), f.height());
  for (int y = 0; y < f.height(); ++y)
    std::copy_n(f.pixels() + y * f.stride(), 4 * f.width(), img.Row(y));
  return img;
}

double tilePSNR(const capture::Image& a, const capture::Image& b, int i) {
  return capture::testing::PSNR(a.View().Sub(tileRect(i)), b.View().Sub(tileRect(i)));
}

// Paint writes to the back buffer, so nothing shows through `shown` until Publish.
void show(VideoDecoder& d, Picture& pic, bool all = false) {
  d.Paint(pic, all);
  pic.Publish();
}

TEST(VideoDecoderTest, EachStreamPaintsOnlyTheTilesItsFrameLists) {
  VideoDecoder d;
  Vp9Source motion(Vp9Source::Kind::kMotion, kW, kH), refine(Vp9Source::Kind::kRefine, kW, kH);
  std::uint32_t n = 0;
  auto pic = Picture::Create(kW, kH);
  const auto a = scene(0);
  // No tile list is given here, and the plain show below must still fill the whole picture, so
  // such a frame has to list every tile.
  ASSERT_EQ(feed(d, motion.Frame(a, true, n)), O::kDecoded);
  EXPECT_TRUE(d.Pending());
  EXPECT_EQ(d.W(), kW);
  EXPECT_EQ(d.H(), kH);
  show(d, *pic);
  EXPECT_FALSE(d.Pending());
  const auto first = shown(*pic);
  EXPECT_GT(capture::testing::PSNR(first, a), 28);

  // Only tile 4 listed: the others keep their pixels exactly.
  const auto b = withBlock(a, 4, 250);
  ASSERT_EQ(feed(d, motion.Frame(b, false, n, {4})), O::kDecoded);
  show(d, *pic);
  const auto second = shown(*pic);
  EXPECT_GT(tilePSNR(second, b, 4), 28);
  // The old picture must score badly against the new scene, or the check above could pass on stale
  // pixels.
  EXPECT_LT(tilePSNR(first, b, 4), 20) << "the block is there now";
  for (int i : {0, 1, 2, 3, 5})
    EXPECT_EQ(tilePSNR(second, first, i), 128) << i;

  // The refinement of tiles 0 and 4: near-lossless there, nothing else touched.
  ASSERT_EQ(feed(d, refine.Frame(b, true, n, {0, 4})), O::kDecoded);
  show(d, *pic);
  const auto third = shown(*pic);
  // Motion is held to 28 and refinement to 45 throughout these tests. Refinement carries full-size
  // R, G and B planes, while motion halves its chroma, so passing 45 tells that the tile came from
  // the refinement stream.
  EXPECT_GT(tilePSNR(third, b, 0), 45);
  EXPECT_GT(tilePSNR(third, b, 4), 45);
  for (int i : {1, 2, 3, 5})
    EXPECT_EQ(tilePSNR(third, second, i), 128) << i;
}

TEST(VideoDecoderTest, ARunOfFramesIsPaintedOnceEachTileFromTheStreamThatListedItLast) {
  VideoDecoder d;
  Vp9Source motion(Vp9Source::Kind::kMotion, kW, kH), refine(Vp9Source::Kind::kRefine, kW, kH);
  std::uint32_t n = 0;
  auto pic = Picture::Create(kW, kH);
  const auto a = scene(0);
  ASSERT_EQ(feed(d, motion.Frame(a, true, n)), O::kDecoded);
  ASSERT_EQ(feed(d, refine.Frame(a, true, n, {0, 1})), O::kDecoded);
  const auto b = withBlock(a, 1, 10);
  ASSERT_EQ(feed(d, motion.Frame(b, false, n, {1})), O::kDecoded);
  // By now tile 0 is marked for refinement, tile 1 went from motion to refinement and back to
  // motion, and tiles 2 to 5 still carry the motion mark of the first frame. One Paint has to
  // serve them all.
  show(d, *pic);
  const auto img = shown(*pic);
  EXPECT_GT(tilePSNR(img, a, 0), 45) << "refined";
  EXPECT_GT(tilePSNR(img, b, 1), 28) << "moved after its refinement";
  EXPECT_LT(tilePSNR(img, b, 1), 45) << "from the motion stream";
  EXPECT_GT(tilePSNR(img, a, 5), 28);
}

TEST(VideoDecoderTest, AFreshPictureGetsEveryTileOfTheMotionStream) {
  VideoDecoder d;
  Vp9Source motion(Vp9Source::Kind::kMotion, kW, kH);
  std::uint32_t n = 0;
  const auto a = scene(0), b = withBlock(a, 2, 99);
  ASSERT_EQ(feed(d, motion.Frame(a, true, n)), O::kDecoded);
  // Clears the marks of the first frame, so after the next one only tile 2 is marked. The other
  // five can reach the new picture only through `all`, from the motion image, which holds the
  // whole second frame.
  d.Drop();
  ASSERT_EQ(feed(d, motion.Frame(b, false, n, {2})), O::kDecoded);
  auto pic = Picture::Create(kW, kH);
  show(d, *pic, true);
  EXPECT_GT(capture::testing::PSNR(shown(*pic), b), 28);
}

TEST(VideoDecoderTest, OddSizesPaintTheirLastRowAndColumn) {
  // 301 x 199: the last tiles are 45 by 71 pixels, and the chroma planes round up.
  constexpr int w = 301, h = 199;
  capture::testing::SceneSequence seq(capture::testing::Scene::kDrag, w, h);
  capture::Image img;
  seq.Render(4, img);
  VideoDecoder d;
  std::uint32_t n = 0;
  auto pic = Picture::Create(w, h);
  // Both rounds share one decoder and one picture, so the refinement keyframe must paint over the
  // motion pixels to reach the stricter bound.
  for (auto kind : {Vp9Source::Kind::kMotion, Vp9Source::Kind::kRefine}) {
    Vp9Source src(kind, w, h);
    ASSERT_EQ(feed(d, src.Frame(img, true, n)), O::kDecoded);
    show(d, *pic);
    const auto got = shown(*pic);
    // The corner tile starts at 256, 128. Its 45 pixels of width take 23 chroma samples, the last
    // of which serves a single column.
    const capture::Rect corner{{256, 128}, {w, h}};
    EXPECT_GT(capture::testing::PSNR(got.View().Sub(corner), img.View().Sub(corner)),
              kind == Vp9Source::Kind::kRefine ? 45 : 28);
  }
}

TEST(VideoDecoderTest, ABrokenStreamTakesNothingButAKeyframe) {
  Vp9Source motion(Vp9Source::Kind::kMotion, kW, kH);
  std::uint32_t n = 0;
  const auto a = scene(0);
  // One encoder makes the three frames in a row, so `next` builds on `key` and `later` on `next`.
  // Feeding them in another order is meaningful only where the decoder is expected to drop them.
  const auto key = motion.Frame(a, true, n);
  const auto next = motion.Frame(withBlock(a, 0, 30), false, n, {0});
  const auto later = motion.Frame(withBlock(a, 0, 60), false, n, {0});

  // Takes the messages by value, so each case damages its own copy and `next` stays whole for the
  // recovery check. The edits touch the first fragment, m[0].
  auto mutate = [](std::vector<base::Bytes> msgs, auto fn) {
    fn(msgs);
    return msgs;
  };
  struct Case {
    const char* name;
    std::vector<base::Bytes> msgs;
  } cases[] = {
      {"garbage bitstream",
       mutate(next, [](auto& m) { std::fill(m[0].begin() + 22, m[0].end(), 0xff); })},
      {"truncated bitstream", mutate(next,
                                     [](auto& m) {
                                       // Keeps the front third of what follows byte 22, so the
                                       // frame still starts plausibly and ends too early.
                                       const std::size_t keep = 22 + (m[0].size() - 22) / 3;
                                       m[0].resize(keep);
                                       const auto body = static_cast<std::uint32_t>(
                                           keep - proto::kVideoFrameHeaderSize);
                                       // The body length sits in bytes 15 to 18, high byte first:
                                       // 300 would be 0, 0, 1, 44. It is rewritten to match the
                                       // shortened message, so that the bitstream is what comes up
                                       // short and not the fragment.
                                       m[0][15] = static_cast<std::uint8_t>(body >> 24);
                                       m[0][16] = static_cast<std::uint8_t>(body >> 16);
                                       m[0][17] = static_cast<std::uint8_t>(body >> 8);
                                       m[0][18] = static_cast<std::uint8_t>(body);
                                     })},
      {"unknown codec", mutate(next, [](auto& m) { m[0][1] = 7; })},
      {"malformed header", mutate(next, [](auto& m) { m[0][14] = 0; })},  // count 0
      {"no bitstream", mutate(next,
                              [](auto& m) {
                                // Six tiles need six bits, so the single body byte left is the
                                // tile bitmap and nothing remains for the codec.
                                m[0].resize(proto::kVideoFrameHeaderSize + 1);
                                m[0][15] = m[0][16] = m[0][17] = 0;
                                m[0][18] = 1;
                              })},
  };
  // Each case runs the full cycle on a new decoder: a good keyframe, the damaged frame, an intact
  // delta frame that must be dropped, then recovery by the keyframe. The final `next` shows that
  // delta frames are accepted again after it.
  for (const auto& c : cases) {
    VideoDecoder d;
    ASSERT_EQ(feed(d, key), O::kDecoded) << c.name;
    d.Drop();
    EXPECT_EQ(feed(d, c.msgs), O::kBroken) << c.name;
    EXPECT_EQ(feed(d, later), O::kDropped) << c.name;
    EXPECT_EQ(feed(d, key), O::kDecoded) << c.name;
    EXPECT_EQ(feed(d, next), O::kDecoded) << c.name;
  }
}

TEST(VideoDecoderTest, KeyframeThatDisagreesWithItsFrameSizeIsRefused) {
  Vp9Source motion(Vp9Source::Kind::kMotion, kW, kH);
  std::uint32_t n = 0;
  auto key = motion.Frame(scene(0), true, n);
  // 300 is 0x012C, so its low byte goes from 44 to 64 without a carry. 320 pixels still make three
  // columns, so the tile bitmap keeps its right length and the mismatch is left for the comparison
  // with the keyframe's own header.
  key[0][8] = static_cast<std::uint8_t>(key[0][8] + 20);  // width 320 in the header
  VideoDecoder d;
  EXPECT_EQ(feed(d, key), O::kBroken);
}

TEST(VideoDecoderTest, LostMessagesAndAFirstFrameThatIsNoKeyframeWaitForOne) {
  Vp9Source motion(Vp9Source::Kind::kMotion, kW, kH);
  std::uint32_t n = 0;
  const auto a = scene(0);
  const auto key = motion.Frame(a, true, n);
  const auto next = motion.Frame(withBlock(a, 0, 30), false, n, {0});
  {
    VideoDecoder d;
    // A new stream starts out waiting for a keyframe, so decode returns before a codec is even
    // created and no tile is marked.
    EXPECT_EQ(feed(d, next), O::kDropped);
    EXPECT_FALSE(d.Pending());
  }
  {
    VideoDecoder d;
    ASSERT_EQ(feed(d, key), O::kDecoded);
    // The same delta frame would have decoded straight after the keyframe; Lost alone makes it
    // unusable.
    d.Lost();
    EXPECT_EQ(feed(d, next), O::kDropped);
    EXPECT_EQ(feed(d, key), O::kDecoded);
  }
}

TEST(VideoDecoderTest, AFrameInManyFragmentsAndAMissingOne) {
  Vp9Source motion(Vp9Source::Kind::kMotion, kW, kH);
  std::uint32_t n = 0;
  // The last argument caps the message size, leaving at most 512 bytes of body in each fragment.
  // More than three fragments are needed so that the one removed below lies in the middle.
  const auto key = motion.Frame(scene(0), true, n, {}, proto::kVideoFrameHeaderSize + 512);
  ASSERT_GT(key.size(), 3u);
  {
    VideoDecoder d;
    for (std::size_t i = 0; i + 1 < key.size(); ++i)
      EXPECT_EQ(d.Feed(key[i]), O::kPartial);
    EXPECT_EQ(d.Feed(key.back()), O::kDecoded);
  }
  {
    VideoDecoder d;
    auto holed = key;
    holed.erase(holed.begin() + 1);
    // `feed` reports the last message, so even the closing fragment must come back as broken, not
    // as partial.
    EXPECT_EQ(feed(d, holed), O::kBroken);
  }
}

TEST(VideoDecoderTest, MutatedFramesNeverHarmThePainter) {
  // A deterministic smoke run of what the fuzzer does at length: random bytes of real frames
  // flipped, fragments of both streams fed and painted; afterwards keyframes recover.
  Vp9Source motion(Vp9Source::Kind::kMotion, kW, kH), refine(Vp9Source::Kind::kRefine, kW, kH);
  std::uint32_t n = 0;
  std::vector<std::vector<base::Bytes>> frames;
  capture::testing::SceneSequence seq(capture::testing::Scene::kScroll, kW, kH);
  capture::Image img;
  // Only the first frame of each stream is a keyframe. Every round replays all twelve, so a stream
  // that failed gets a new chance at the start of the next round.
  for (int t = 0; t < 6; ++t) {
    seq.Render(t, img);
    frames.push_back(motion.Frame(img, t == 0, n, {}, 700));
    // The refinement frames list tiles 0 to 5 in turn, one each.
    frames.push_back(refine.Frame(img, t == 0, n, {t % 6}, 700));
  }
  // A fixed seed gives the same flips on each run, so a failure can be repeated.
  std::mt19937 rng(9);
  VideoDecoder d;
  auto pic = Picture::Create(kW, kH);
  for (int round = 0; round < 300; ++round) {
    for (const auto& f : frames) {
      // Copied per message, so damage does not pile up in `frames` from round to round.
      for (auto m : f) {
        // Zero to three flips: about a quarter of the messages pass unchanged, which lets some
        // frames get through to the codec and the painter.
        const int flips = static_cast<int>(rng() % 4);
        for (int i = 0; i < flips; ++i)
          m[rng() % m.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        (void)d.Feed(m);
      }
      if (d.Pending()) {
        // A flip can change the size in a header. The picture here has one fixed size, so frames
        // of another are dropped instead of painted.
        if (d.W() == kW && d.H() == kH)
          show(d, *pic);
        else
          d.Drop();
      }
    }
  }
  std::uint32_t m = 100;
  // The state of the decoder is unknown after the run. A keyframe from a new encoder depends on no
  // earlier frame, so it must decode and show a good picture whatever came before.
  Vp9Source fresh(Vp9Source::Kind::kMotion, kW, kH);
  seq.Render(0, img);
  ASSERT_EQ(feed(d, fresh.Frame(img, true, m)), O::kDecoded);
  show(d, *pic);
  EXPECT_GT(capture::testing::PSNR(shown(*pic), img), 28);
}

}  // namespace
}  // namespace tovi::viewer
