/*
 * Round-trips video frames through the fragment protocol and checks both ends against exact bytes.
 * Frames go through SendVideoFrame, whose messages are captured, then DecodeVideoFragment,
 * VideoAssembler::Add and SplitVideoBody, in the order a receiver would use them. The failure
 * tests damage captured messages or reorder them, and so separate what the decoder refuses from a
 * single header from what only the assembler can notice across fragments.
 */
#include "proto/video_frame.h"

#include <gtest/gtest.h>

#include <numeric>

namespace tovi::proto {
namespace {

// Copies each message inside the send callback, so the fragments stay usable after SendVideoFrame
// returns. A failed send is reported here and does not stop the calling test.
std::vector<base::Bytes> split(const VideoFrameInfo& info, const base::Bytes& bitmap,
                               const base::Bytes& bits, std::size_t maxMessage) {
  std::vector<base::Bytes> out;
  auto st = SendVideoFrame(
      info, bitmap, bits,
      [&](std::span<const std::uint8_t> m) {
        out.emplace_back(m.begin(), m.end());
        return base::Ok();
      },
      maxMessage);
  EXPECT_TRUE(st.ok()) << st.err();
  return out;
}

// The values wrap from 255 to 0. A full fragment carries 65517 body bytes, which is not a multiple
// of 256, so parts joined in the wrong order would break the pattern and show up in a comparison.
base::Bytes counting(std::size_t n) {
  base::Bytes b(n);
  std::iota(b.begin(), b.end(), std::uint8_t{0});
  return b;
}

TEST(VideoFrame, OneMessageHeaderBigEndian) {
  const VideoFrameInfo info{
      .Codec = kCodecVP9, .Flags = kVideoFlagKey, .Number = 0x01020304, .W = 300, .H = 200};
  // 300 x 200 is 3 x 2 tiles: one bitmap byte.
  ASSERT_EQ(TileBitmapSize(300, 200), 1u);
  auto msgs = split(info, {0x3f}, {0xAA, 0xBB}, kVideoMessageMax);
  ASSERT_EQ(msgs.size(), 1u);
  // 300 is 0x012c and 200 is 0x00c8. The zeros after them are index 0, then count 1, then body
  // length 3: one bitmap byte plus two of bitstream.
  const base::Bytes want = {3, 1, 1, 1, 2, 3, 4, 0x01, 0x2c, 0x00, 0xc8,
                            0, 0, 0, 1, 0, 0, 0, 3,    0x3f, 0xAA, 0xBB};
  EXPECT_EQ(msgs[0], want);

  auto f = DecodeVideoFragment(msgs[0]);
  ASSERT_TRUE(f.ok()) << f.err();
  EXPECT_EQ(f->Info, info);
  EXPECT_TRUE(f->Info.Key());
  EXPECT_FALSE(f->Info.Refine());
  VideoAssembler a;
  ASSERT_EQ(a.Add(*f), VideoAssembler::Outcome::kComplete);
  // Comparing addresses, not contents, is what proves the view. It also means msgs must outlive
  // every use of a.body() below.
  EXPECT_EQ(a.body().data(), msgs[0].data() + kVideoFrameHeaderSize) << "one fragment: no copy";
  auto body = SplitVideoBody(a.info(), a.body());
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(base::Bytes(body->Tiles.begin(), body->Tiles.end()), base::Bytes{0x3f});
  EXPECT_EQ(base::Bytes(body->Bitstream.begin(), body->Bitstream.end()), (base::Bytes{0xAA, 0xBB}));
}

TEST(VideoFrame, LargerThanOneMessageTravelsInFragmentsAndComesBackWhole) {
  const VideoFrameInfo info{.Number = 9, .W = 1920, .H = 1080};
  const base::Bytes bitmap(TileBitmapSize(1920, 1080), 0xff);  // 15 x 9 tiles: 17 bytes
  ASSERT_EQ(bitmap.size(), 17u);
  // The body is 17 + 300000 = 300017 bytes and each message has room for 65536 - 19 = 65517 of
  // them. Four full messages carry 262068, so a fifth takes the remaining 37949.
  const auto bits = counting(300'000);
  auto msgs = split(info, bitmap, bits, kVideoMessageMax);
  ASSERT_EQ(msgs.size(), 5u);
  for (const auto& m : msgs)
    EXPECT_LE(m.size(), kVideoMessageMax);

  VideoAssembler a;
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    auto f = DecodeVideoFragment(msgs[i]);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->Index, static_cast<int>(i));
    EXPECT_EQ(f->Count, 5);
    // Only the last fragment may report kComplete. An earlier one would mean that the assembler
    // stopped before the body length was reached.
    EXPECT_EQ(a.Add(*f), i + 1 < msgs.size() ? VideoAssembler::Outcome::kPartial
                                             : VideoAssembler::Outcome::kComplete);
  }
  auto body = SplitVideoBody(a.info(), a.body());
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(base::Bytes(body->Tiles.begin(), body->Tiles.end()), bitmap);
  EXPECT_EQ(base::Bytes(body->Bitstream.begin(), body->Bitstream.end()), bits);
}

TEST(VideoFrame, TheBitmapMayEndInsideALaterFragment) {
  // Messages of 25 bytes carry 6 body bytes each: the 17-byte bitmap spans three.
  const VideoFrameInfo info{.Number = 1, .W = 1920, .H = 1080};
  const auto bitmap = counting(17);
  const base::Bytes bits = {200, 201, 202};
  // The body is 17 + 3 = 20 bytes, cut into parts of 6, 6, 6 and 2. The third part holds the last
  // five bitmap bytes and the first bitstream byte, so the boundary is found from the frame size,
  // not from where a fragment ends.
  auto msgs = split(info, bitmap, bits, kVideoFrameHeaderSize + 6);
  ASSERT_EQ(msgs.size(), 4u);
  VideoAssembler a;
  VideoAssembler::Outcome last{};
  for (const auto& m : msgs)
    last = a.Add(*DecodeVideoFragment(m));
  ASSERT_EQ(last, VideoAssembler::Outcome::kComplete);
  base::Bytes want = bitmap;
  want.insert(want.end(), bits.begin(), bits.end());
  EXPECT_EQ(base::Bytes(a.body().begin(), a.body().end()), want);
}

TEST(VideoFrame, DecodeRefusesBrokenHeaders) {
  const VideoFrameInfo info{.Number = 1, .W = 64, .H = 64};
  // A 64 by 64 frame is one tile, so its bitmap is one byte and the body is 4 bytes long. All
  // header numbers here fit in their low byte, which lets a case below change a whole field by
  // writing one byte.
  const auto good = split(info, {1}, {9, 9, 9}, kVideoMessageMax)[0];
  auto with = [&](std::size_t at, std::uint8_t v) {
    auto m = good;
    m[at] = v;
    return m;
  };
  // Each case breaks one rule and leaves the rest of the message valid. Writing 2 at offset 18
  // claims a body of 2 bytes while the part has 4. Writing 0x7f at offset 15, the top byte of the
  // length, claims far more than the 32 MiB of kVideoBodyMax. Index 1 fails because the count is 1
  // and indexes start at 0.
  const std::pair<const char*, base::Bytes> cases[] = {
      {"short", base::Bytes(good.begin(), good.begin() + 18)},
      {"width 0", with(8, 0)},
      {"height 0", with(10, 0)},
      {"count 0", with(14, 0)},
      {"index = count", with(12, 1)},
      {"body shorter than part", with(18, 2)},
      {"body beyond the limit", with(15, 0x7f)},
      {"other type", with(0, 1)},
  };
  for (const auto& [name, m] : cases)
    EXPECT_FALSE(DecodeVideoFragment(m).ok()) << name;
  // The unchanged message must decode, otherwise the refusals above could have a cause common to
  // all cases.
  EXPECT_TRUE(DecodeVideoFragment(good).ok());
}

TEST(VideoFrame, AssemblerDropsFramesWithMissingOrForeignFragments) {
  const VideoFrameInfo a1{.Number = 1, .W = 64, .H = 64}, a2{.Number = 2, .W = 64, .H = 64};
  // The body is 1 + 40 = 41 bytes at 16 per message, so the parts are 16, 16 and 9.
  auto frame1 = split(a1, {1}, counting(40), kVideoFrameHeaderSize + 16);  // 3 fragments
  auto frame2 = split(a2, {1}, counting(40), kVideoFrameHeaderSize + 16);
  ASSERT_EQ(frame1.size(), 3u);
  using O = VideoAssembler::Outcome;
  // Decodes each message just before adding it and dereferences the result unchecked, so these
  // messages must all have headers that are valid on their own. Any kBroken therefore comes from
  // the assembler.
  auto feed = [](VideoAssembler& a, const std::vector<const base::Bytes*>& msgs) {
    std::vector<O> out;
    for (const auto* m : msgs)
      out.push_back(a.Add(*DecodeVideoFragment(*m)));
    return out;
  };
  {
    VideoAssembler a;  // the middle fragment lost
    EXPECT_EQ(feed(a, {&frame1[0], &frame1[2]}), (std::vector{O::kPartial, O::kBroken}));
  }
  {
    VideoAssembler a;  // a fragment of another frame in between
    // The third outcome is kBroken although frame1[1] was the fragment expected before the
    // interruption: the foreign one dropped the frame, and a later fragment cannot revive it.
    EXPECT_EQ(feed(a, {&frame1[0], &frame2[1], &frame1[1]}),
              (std::vector{O::kPartial, O::kBroken, O::kBroken}));
  }
  {
    VideoAssembler a;  // a new frame starts over an unfinished one, which is dropped
    // A fragment with index 0 begins a new frame whatever was under way, so losing the tail of one
    // frame does not cost the next one. The number checked below shows that the info was replaced
    // as well.
    EXPECT_EQ(feed(a, {&frame1[0], &frame1[1], &frame2[0], &frame2[1], &frame2[2]}),
              (std::vector{O::kPartial, O::kPartial, O::kPartial, O::kPartial, O::kComplete}));
    EXPECT_EQ(a.info().Number, 2u);
  }
  {
    VideoAssembler a;  // the last fragment says more than arrived
    auto bad = frame1[2];
    bad[13] = 4;  // count 4
    EXPECT_EQ(feed(a, {&frame1[0], &frame1[1], &bad}),
              (std::vector{O::kPartial, O::kPartial, O::kBroken}));
  }
  {
    VideoAssembler a;  // one fragment whose part is shorter than its body length
    auto one = split(a1, {1}, counting(5), kVideoMessageMax)[0];
    // The length goes from 6 to 7 while the part stays at 6 bytes. The decoder accepts that, since
    // a part may be shorter than its body, so the assembler has to notice that the only fragment
    // does not fill it.
    one[18] += 1;
    EXPECT_EQ(feed(a, {&one}), std::vector{O::kBroken});
  }
}

TEST(VideoFrame, BodyShorterThanItsBitmapIsRefused) {
  const VideoFrameInfo info{.W = 1920, .H = 1080};
  // 15 x 9 = 135 tiles need 17 bytes, so 16 is one too few. Exactly 17 is accepted and leaves an
  // empty bitstream, which is not an error at this level.
  EXPECT_FALSE(SplitVideoBody(info, base::Bytes(16, 0)).ok());
  auto ok = SplitVideoBody(info, base::Bytes(17, 0));
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok->Bitstream.empty());
}

TEST(VideoFrame, SendStopsAtTheFirstFailure) {
  int calls = 0;
  const base::Bytes bitmap = {1}, bits = counting(100);
  // The body of 101 bytes at 10 per message would need 11 sends, so a single call shows that the
  // loop ended at the first error.
  auto st = SendVideoFrame(
      {.W = 64, .H = 64}, bitmap, bits,
      [&](std::span<const std::uint8_t>) {
        ++calls;
        return base::Status(base::Err("rtc: channel closed"));
      },
      kVideoFrameHeaderSize + 10);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tovi::proto
