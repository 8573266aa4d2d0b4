// The viewer connection against a real rendezvous server on loopback and a host made of a
// real peer connection whose every answer the test decides (testing/fake_host.h). Timers run
// on a FakeClock; only the network and the stack's link watchdog take real time.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "access/access.h"
#include "base/log.h"
#include "base/testing/fake_clock.h"
#include "base/testing/subprocess.h"
#include "capture/testing/scenes.h"
#include "rtc/testing/rtc_testing.h"
#include "signal/testing/test_server.h"
#include "viewer/constants.h"
#include "viewer/testing/conn_peer.h"
#include "viewer/testing/fake_host.h"
#include "viewer/testing/jpeg.h"
#include "viewer/testing/recorder.h"
#include "viewer/testing/vp9_source.h"
#include "viewer/viewer.h"

namespace tovi::viewer {
namespace {

using namespace std::chrono_literals;
using testing::FakeHost;
using testing::Recorder;
using Decision = FakeHost::Decision;

signal::Options ServerOptions() {
  // Nothing answers on this port: ICE gathers its loopback host candidates only.
  return {.STUNURL = "stun:127.0.0.1:" + std::to_string(base::FreeUDPPort())};
}

class ViewerTest : public ::testing::Test {
 protected:
  Options Opts() {
    return {.Clock = &clock,
            .ICEAddresses = {"127.0.0.1"},
            .DisconnectedAfter = 600ms,
            .FailedAfter = failedAfter};
  }

  std::unique_ptr<FakeHost> Host(FakeHost::Options o = {}) {
    o.url = server.url();
    auto h = FakeHost::Start(std::move(o));
    EXPECT_TRUE(h.ok()) << h.err();
    return h.ok() ? std::move(h.value()) : nullptr;
  }

  base::Result<std::shared_ptr<Conn>> Dial(const std::string& id, const std::string& password = "",
                                           std::stop_token ctx = {}) {
    return Connect(ctx, server.url(), id, "viewer-pc", password, rec.events(), Opts());
  }

  // Connect on a thread of its own, for tests that move the clock while it waits.
  std::future<base::Result<std::shared_ptr<Conn>>> DialAsync(const std::string& id,
                                                             std::stop_token ctx = {}) {
    return std::async(std::launch::async, [this, id, ctx] { return Dial(id, "", ctx); });
  }

  std::chrono::milliseconds failedAfter = 1500ms;
  signal::testing::TestServer server{ServerOptions()};
  base::FakeClock clock;
  Recorder rec;
};

// ---------------------------------------------------------------- setup

TEST_F(ViewerTest, UnreachableServerIsReportedWithItsCause) {
  const int port = base::FreeTCPPort();
  auto r = Connect({}, "ws://127.0.0.1:" + std::to_string(port) + "/ws", "123456789", "v", "",
                   rec.events(), Opts());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.err().starts_with("сервер недоступен: ")) << r.err();
  EXPECT_GT(r.err().size(), std::string_view("сервер недоступен: ").size());
  EXPECT_TRUE(rec.closed().empty());
}

TEST_F(ViewerTest, RefusalsAndTheirTexts) {
  struct Case {
    Decision decision;
    const char* want;
  };
  const Case cases[] = {
      {Decision::kRefuse, "хост отклонил подключение"},
      {Decision::kBusyResponse, "хост занят другой сессией"},
      {Decision::kLeave, "хост отключился"},
  };
  for (const auto& c : cases) {
    auto host = Host({.decision = c.decision});
    auto r = Dial(host->id());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err(), c.want);
  }
  auto r = Dial("999999999");
  EXPECT_EQ(r.err(), "хост с таким ID не в сети");
  EXPECT_TRUE(rec.closed().empty());
}

TEST_F(ViewerTest, SecondViewerOfAPairedHostIsBusy) {
  auto host = Host({.decision = Decision::kIgnore});
  std::stop_source first;
  auto waiting = DialAsync(host->id(), first.get_token());
  // The first request pairs the host; until then the second one could win the race.
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  auto r = Dial(host->id());
  EXPECT_EQ(r.err(), "хост занят другой сессией");
  first.request_stop();
  EXPECT_EQ(waiting.get().err(), "отменено");
}

TEST_F(ViewerTest, HostThatNeverAnswersTimesOutAfter90s) {
  auto host = Host({.decision = Decision::kIgnore});
  auto waiting = DialAsync(host->id());
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(89s);
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  clock.Advance(1s);
  EXPECT_EQ(waiting.get().err(), "истекло время ожидания ответа хоста");
  EXPECT_TRUE(rec.closed().empty());
}

TEST_F(ViewerTest, LostServerEndsTheWait) {
  auto host = Host({.decision = Decision::kIgnore});
  auto waiting = DialAsync(host->id());
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  ASSERT_TRUE(server.Stop().ok());
  EXPECT_EQ(waiting.get().err(), "связь с сервером потеряна");
}

TEST_F(ViewerTest, AcceptedWithoutPermsGrantsViewOnly) {
  auto host = Host({.perms = std::nullopt});
  auto r = Dial(host->id());
  ASSERT_TRUE(r.ok()) << r.err();
  EXPECT_EQ(rec.perms(), std::vector{proto::Permissions{.View = true}});
  EXPECT_EQ((*r)->Perms(), proto::Permissions{.View = true});
  // View only: input stays here.
  (*r)->Key("A", true);
  (*r)->SendCAD();  // control requests need no right
  ASSERT_TRUE(host->WaitCtl("sas"));
  EXPECT_TRUE(host->Inputs().empty());
}

TEST_F(ViewerTest, ChallengeWithRightWrongAndNoPassword) {
  auto policy = access::NewPolicy("correct horse", true, false);
  ASSERT_TRUE(policy.ok());
  {
    auto host = Host({.decision = Decision::kChallenge, .policy = *policy});
    auto r = Dial(host->id(), "correct horse");
    ASSERT_TRUE(r.ok()) << r.err();
    EXPECT_EQ((*r)->Perms().Control, true);
  }
  {
    auto host = Host({.decision = Decision::kChallenge, .policy = *policy});
    EXPECT_EQ(Dial(host->id(), "wrong").err(), "хост отклонил подключение");
    EXPECT_FALSE(host->lastResponse().empty());
  }
  {
    // No password: an empty response (left out of the message), and the wait goes on to the
    // host's refusal.
    auto host = Host({.decision = Decision::kChallenge, .policy = *policy});
    EXPECT_EQ(Dial(host->id()).err(), "хост отклонил подключение");
    EXPECT_EQ(host->lastResponse(), "");
  }
}

TEST_F(ViewerTest, ControlChannelThatNeverOpensTimesOutAfter30s) {
  auto host = Host({.answerOffers = false});
  auto waiting = DialAsync(host->id());
  ASSERT_TRUE(host->WaitOffers(1));
  // The consent timer is gone; the 30 s timer and the offer's wait remain.
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(29s);
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  clock.Advance(1s);
  auto r = waiting.get();
  EXPECT_EQ(r.err(), "не удалось установить P2P-соединение за 30 с");
  // OnClosed came first, once.
  EXPECT_EQ(rec.closed(), std::vector<std::string>{"таймаут установки P2P"});
}

TEST_F(ViewerTest, CancelWhileWaitingForTheControlChannel) {
  auto host = Host({.answerOffers = false});
  std::stop_source ctx;
  auto waiting = DialAsync(host->id(), ctx.get_token());
  ASSERT_TRUE(host->WaitOffers(1));
  ctx.request_stop();
  EXPECT_EQ(waiting.get().err(), "отменено");
  EXPECT_EQ(rec.closed(), std::vector<std::string>{"отменено"});
}

// ---------------------------------------------------------------- a live connection

class LiveTest : public ViewerTest {
 protected:
  void SetUp() override {
    host = Host();
    auto r = Dial(host->id());
    ASSERT_TRUE(r.ok()) << r.err();
    conn = r.value();
    ASSERT_TRUE(host->WaitChannels());
  }
  void TearDown() override {
    conn.reset();
    host.reset();
  }

  // Every "control" message the viewer sent before this call has reached the host.
  void SyncControl() {
    const auto n = host->CountCtl("sas");
    conn->SendCAD();
    ASSERT_TRUE(host->WaitCtl("sas", n + 1));
  }
  // Every "video" message the host sent before this call has been painted: a one-pixel tile
  // and a frame end are sent and waited for (needs a picture).
  void SyncVideo() {
    const int frames = rec.frames();
    auto dot = testing::EncodeJPEG(testing::Pattern(1, 1, 0), 1, 1, 90);
    ASSERT_TRUE(host->SendVideo(proto::EncodeTile(0, 0, 1, 1, dot)).ok());
    ASSERT_TRUE(host->SendVideo(proto::EncodeFrameEnd(99)).ok());
    ASSERT_TRUE(rec.WaitFor([&](const Recorder& r) { return r.frames_ > frames; }));
  }
  void Screen(int w, int h) {
    const auto n = rec.screens().size();
    ASSERT_TRUE(host->SendCtl({.Type = "screen", .W = w, .H = h}).ok());
    ASSERT_TRUE(rec.WaitFor([&](const Recorder& r) { return r.screens_.size() > n; }));
  }

  std::unique_ptr<FakeHost> host;
  std::shared_ptr<Conn> conn;
};

TEST_F(LiveTest, TilesBuildThePictureAndFrameEndsShowIt) {
  Screen(200, 150);
  auto pic = conn->picture();
  ASSERT_TRUE(pic);
  EXPECT_EQ(rec.screens(), (std::vector<std::pair<int, int>>{{200, 150}}));
  base::Bytes want(4 * 200 * 150, 0);
  std::uint32_t seed = 1;
  for (int y = 0; y < 150; y += 128)
    for (int x = 0; x < 200; x += 128) {
      const int w = std::min(128, 200 - x), h = std::min(128, 150 - y);
      auto jpeg = testing::EncodeJPEG(testing::Pattern(w, h, seed++), w, h, 75);
      int jw, jh;
      auto px = testing::DecodeJPEG(jpeg, jw, jh);
      for (int r = 0; r < h; ++r)
        std::copy_n(&px[4 * r * w], 4 * w, &want[4 * ((y + r) * 200 + x)]);
      ASSERT_TRUE(host->SendVideo(proto::EncodeTile(x, y, w, h, jpeg)).ok());
    }
  ASSERT_TRUE(host->SendVideo(proto::EncodeFrameEnd(1)).ok());
  ASSERT_TRUE(rec.WaitFor([](const Recorder& r) { return r.frames_ == 1; }));
  auto f = pic->Read();
  EXPECT_EQ(base::Bytes(f.pixels(), f.pixels() + 4 * 200 * 150), want);

  // The same size again keeps the picture and what it shows, and is still announced.
  Screen(200, 150);
  EXPECT_EQ(conn->picture(), pic);
  EXPECT_EQ(rec.screens().size(), 2u);
  SyncControl();
  EXPECT_EQ(host->CountCtl("refresh"), 0u);
  // A zero width is ignored entirely.
  ASSERT_TRUE(host->SendCtl({.Type = "screen", .W = 0, .H = 150}).ok());
  // A new size (another display): the host's tiles of it may have come first and gone into
  // the old picture, so the whole new one is asked for.
  Screen(64, 32);
  ASSERT_TRUE(host->WaitCtl("refresh"));
  EXPECT_EQ(rec.screens().back(), (std::pair{64, 32}));
  EXPECT_EQ(rec.screens().size(), 3u);
  auto fresh = conn->picture();
  ASSERT_NE(fresh, pic);
  auto g = fresh->Read();
  EXPECT_EQ(base::Bytes(g.pixels(), g.pixels() + 4 * 64 * 32), base::Bytes(4 * 64 * 32, 0));
}

TEST_F(LiveTest, TilesThatCannotBePaintedAskForOneRefreshASecond) {
  auto jpeg = testing::EncodeJPEG(testing::Pattern(64, 64, 3), 64, 64, 75);
  // Before any "screen": twenty tiles, one refresh within their second... (They would not fit
  // the picture announced next either, whenever the painter gets to them.)
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(host->SendVideo(proto::EncodeTile(200, 0, 64, 64, jpeg)).ok());
  ASSERT_TRUE(host->WaitCtl("refresh"));
  Screen(128, 128);
  SyncVideo();
  SyncControl();
  EXPECT_EQ(host->CountCtl("refresh"), 1u);
  // ...and, because failures came after it, one more when that second is over.
  clock.Advance(999ms);
  SyncControl();
  EXPECT_EQ(host->CountCtl("refresh"), 1u);
  clock.Advance(1ms);
  ASSERT_TRUE(host->WaitCtl("refresh", 2));
  clock.Advance(5s);  // nothing more is pending

  // Malformed tiles and undecodable JPEG data change nothing and ask nothing.
  auto good = proto::EncodeTile(0, 0, 64, 64, jpeg);
  base::Bytes shortMsg(good.begin(), good.begin() + 12);
  base::Bytes longer = good;
  longer.push_back(0);
  base::Bytes shorter(good.begin(), good.end() - 1);
  auto bad = jpeg;
  bad.resize(bad.size() / 3);
  for (const auto& m : {shortMsg, longer, shorter, proto::EncodeTile(0, 0, 64, 64, bad),
                        base::Bytes{}, base::Bytes{7, 1, 2}})
    ASSERT_TRUE(host->SendVideo(m).ok());
  SyncVideo();
  SyncControl();
  EXPECT_EQ(host->CountCtl("refresh"), 2u);

  // A tile beyond the right edge: a refresh at once, the picture unchanged.
  const auto before = [&] {
    auto f = conn->picture()->Read();
    return base::Bytes(f.pixels(), f.pixels() + 4 * 128 * 128);
  }();
  ASSERT_TRUE(host->SendVideo(proto::EncodeTile(100, 0, 64, 64, jpeg)).ok());
  ASSERT_TRUE(host->WaitCtl("refresh", 3));
  SyncVideo();
  {
    auto f = conn->picture()->Read();
    auto after = base::Bytes(f.pixels(), f.pixels() + 4 * 128 * 128);
    std::copy_n(&before[0], 4, &after[0]);  // only the synchronising dot at (0, 0) differs
    EXPECT_EQ(after, before);
  }
  // A tile of width 0 is no failure; one beyond the bottom edge is, within the same second.
  ASSERT_TRUE(host->SendVideo(proto::EncodeTile(500, 500, 0, 64, jpeg)).ok());
  ASSERT_TRUE(host->SendVideo(proto::EncodeTile(0, 100, 64, 64, jpeg)).ok());
  SyncVideo();
  SyncControl();
  EXPECT_EQ(host->CountCtl("refresh"), 3u);
  clock.Advance(1s);
  ASSERT_TRUE(host->WaitCtl("refresh", 4));
}

// ---------------------------------------------------------------- video mode

TEST_F(LiveTest, OffersVideoModeAndKeepsTilesWithAHostThatIgnoresTheOffer) {
  // This host, like any of the Parts' kind, answers nothing: tiles go on as ever.
  ASSERT_TRUE(host->WaitCtl("codecs"));
  EXPECT_EQ(host->Ctls().front(), (proto::CtlMsg{.Type = "codecs", .Codecs = {"vp9"}}));
  EXPECT_EQ(conn->VideoCodec(), "");
  Screen(64, 64);
  SyncVideo();
  EXPECT_EQ(conn->VideoCodec(), "");
  // The answer of a host that knows video mode, then its withdrawal (the encoder failed).
  ASSERT_TRUE(host->SendCtl({.Type = "codec", .Codec = "vp9"}).ok());
  ASSERT_TRUE(rec.WaitFor([&](const Recorder&) { return conn->VideoCodec() == "vp9"; }));
  ASSERT_TRUE(host->SendCtl({.Type = "codec"}).ok());
  ASSERT_TRUE(rec.WaitFor([&](const Recorder&) { return conn->VideoCodec().empty(); }));
}

TEST_F(ViewerTest, AViewerWithoutCodecsOffersNothing) {
  auto host = Host();
  auto o = Opts();
  o.VideoCodecs.clear();
  auto r = Connect({}, server.url(), host->id(), "viewer-pc", "", rec.events(), o);
  ASSERT_TRUE(r.ok()) << r.err();
  (*r)->SendCAD();
  ASSERT_TRUE(host->WaitCtl("sas"));
  EXPECT_EQ(host->CountCtl("codecs"), 0u);
}

TEST_F(LiveTest, VideoFramesBuildThePictureAndABrokenOneAsksForAKeyframe) {
  constexpr int kW = 300, kH = 200;
  capture::testing::SceneSequence seq(capture::testing::Scene::kTyping, kW, kH);
  capture::Image img;
  seq.Render(0, img);
  testing::Vp9Source src(testing::Vp9Source::Kind::kMotion, kW, kH);
  std::uint32_t n = 0;
  auto send = [&](const std::vector<base::Bytes>& msgs) {
    for (const auto& m : msgs)
      ASSERT_TRUE(host->SendVideo(m).ok());
  };
  auto picturePSNR = [&](const capture::Image& want) {
    auto f = conn->picture()->Read();
    return capture::testing::PSNR({f.pixels(), f.width(), f.height(), f.stride()}, want.View());
  };
  Screen(kW, kH);
  // A keyframe in small fragments: one frame shown.
  send(src.Frame(img, true, n, {}, 4096));
  ASSERT_TRUE(rec.WaitFor([](const Recorder& r) { return r.frames_ == 1; }));
  EXPECT_GT(picturePSNR(img), 28);

  // A damaged frame: a refresh (the host answers it with a keyframe); the frames after it are
  // not shown until that keyframe comes.
  auto broken = src.Frame(img, false, n);
  std::fill(broken[0].begin() + 22, broken[0].end(), 0xff);
  send(broken);
  ASSERT_TRUE(host->WaitCtl("refresh"));
  for (int y = 20; y < 180; ++y)
    for (int x = 20; x < 280; ++x)
      img.At(x, y)[1] = 250;
  send(src.Frame(img, false, n, {}));
  SyncControl();
  SyncVideo();  // a tile frame: the picture is shown once more, unchanged by video
  const int frames = rec.frames();
  EXPECT_LT(picturePSNR(img), 28) << "the frame after the damage is not painted";
  send(src.Frame(img, true, n));
  ASSERT_TRUE(rec.WaitFor([&](const Recorder& r) { return r.frames_ > frames; }));
  EXPECT_GT(picturePSNR(img), 28);
}

TEST_F(LiveTest, AVideoFrameBeforeItsScreenMakesThePictureAndAsksForAComplete) {
  constexpr int kW = 256, kH = 128;
  capture::testing::SceneSequence seq(capture::testing::Scene::kDrag, kW, kH);
  capture::Image img;
  seq.Render(3, img);
  testing::Vp9Source src(testing::Vp9Source::Kind::kMotion, kW, kH);
  std::uint32_t n = 0;
  for (const auto& m : src.Frame(img, true, n))
    ASSERT_TRUE(host->SendVideo(m).ok());
  ASSERT_TRUE(rec.WaitFor([](const Recorder& r) { return r.frames_ == 1; }));
  ASSERT_TRUE(host->WaitCtl("refresh"));
  auto pic = conn->picture();
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->width(), kW);
  auto f = pic->Read();
  EXPECT_GT(capture::testing::PSNR({f.pixels(), f.width(), f.height(), f.stride()}, img.View()),
            28);
}

TEST_F(LiveTest, ControlMessagesFromTheHost) {
  ASSERT_TRUE(host->SendCtl({.Type = "cursor", .X = -20, .Y = 5}).ok());
  ASSERT_TRUE(host->SendCtl({.Type = "perms"}).ok());  // without Perms: ignored
  const proto::Permissions viewOnly{.View = true, .Files = true};
  ASSERT_TRUE(host->SendCtl({.Type = "perms", .Perms = viewOnly}).ok());
  const std::vector<proto::DisplayInfo> ds = {{0, 1920, 1080, true}, {1, 1280, 1024, false}};
  ASSERT_TRUE(host->SendCtl({.Type = "displays", .Displays = ds, .Disp = 1}).ok());
  ASSERT_TRUE(host->SendCtl({.Type = "pong"}).ok());  // no nonce: ignored
  ASSERT_TRUE(host->SendCtl({.Type = "whatever"}).ok());
  ASSERT_TRUE(rec.WaitFor([](const Recorder& r) { return !r.displays_.empty(); }));
  EXPECT_EQ(rec.cursors(), (std::vector<std::pair<int, int>>{{-20, 5}}));
  ASSERT_EQ(rec.perms().size(), 2u);  // at Connect, then the change
  EXPECT_EQ(rec.perms().back(), viewOnly);
  EXPECT_EQ(conn->Perms(), viewOnly);
  EXPECT_EQ(rec.displays().back().first, ds);
  EXPECT_EQ(rec.displays().back().second, 1);

  // Control revoked: no input leaves, whatever the call.
  conn->MouseMove(1, 2);
  conn->MouseButton(0, true, 1, 2);
  conn->Wheel(0, 1);
  conn->Key("A", true);
  conn->Text("x");
  conn->SendCombo({"LeftAlt", "Tab"});
  SyncControl();
  ASSERT_TRUE(
      host->SendCtl({.Type = "perms", .Perms = proto::Permissions{.View = true, .Control = true}})
          .ok());
  ASSERT_TRUE(rec.WaitFor([](const Recorder& r) { return r.perms_.size() == 3; }));
  conn->Key("B", true);
  ASSERT_TRUE(host->WaitInputs(1));
  EXPECT_EQ(host->Inputs(),
            (std::vector{proto::InputMsg{.Type = "key", .Down = true, .Key = "B"}}));
}

TEST_F(LiveTest, PongGivesTheRoundTripTime) {
  const auto sent =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.WallNow().time_since_epoch())
          .count();
  clock.Advance(37ms);
  const auto before = rec.stats().size();
  ASSERT_TRUE(host->SendCtl({.Type = "pong", .Nonce = sent}).ok());
  ASSERT_TRUE(rec.WaitFor([&](const Recorder& r) { return r.stats_.size() > before; }));
  EXPECT_EQ(rec.stats().back(), (std::pair<bool, std::int64_t>{false, 37}));
}

TEST_F(LiveTest, InputMessages) {
  conn->MouseMove(10, 20);
  clock.Advance(5ms);
  conn->MouseMove(11, 21);  // 5 ms later: dropped
  conn->MouseButton(2, true, 12, 22);
  clock.Advance(3ms);
  conn->MouseMove(13, 23);  // 8 ms after the first: sent
  conn->Wheel(-1, 3);
  conn->Key("Return", false);
  conn->Text("");
  conn->Text("привет");
  conn->SendCombo({"LeftControl", "LeftAlt", "Delete"});
  using M = proto::InputMsg;
  const std::vector<M> want = {
      {.Type = "mm", .X = 10, .Y = 20},
      {.Type = "mm", .X = 12, .Y = 22},
      {.Type = "mb", .Button = 2, .Down = true},
      {.Type = "mm", .X = 13, .Y = 23},
      {.Type = "mw", .DX = -1, .DY = 3},
      {.Type = "key", .Key = "Return"},
      {.Type = "text", .Text = "привет"},
      {.Type = "key", .Down = true, .Key = "LeftControl"},
      {.Type = "key", .Down = true, .Key = "LeftAlt"},
      {.Type = "key", .Down = true, .Key = "Delete"},
      {.Type = "key", .Key = "Delete"},
      {.Type = "key", .Key = "LeftAlt"},
      {.Type = "key", .Key = "LeftControl"},
  };
  ASSERT_TRUE(host->WaitInputs(want.size()));
  EXPECT_EQ(host->Inputs(), want);
}

TEST_F(LiveTest, ControlRequests) {
  conn->SetDisplay(0);
  conn->SetDisplay(2);
  conn->SetQuality(-1, 50);
  conn->SetQuality(80, 100);
  conn->SendCAD();
  ASSERT_TRUE(host->WaitCtl("sas"));
  std::vector<proto::CtlMsg> got;
  for (auto& m : host->Ctls())
    if (m.Type != "ping") got.push_back(m);
  const std::vector<proto::CtlMsg> want = {
      {.Type = "codecs", .Codecs = {"vp9"}},  // at Connect: video mode offered
      {.Type = "setdisp"},
      {.Type = "setdisp", .Disp = 2},
      {.Type = "quality", .Q = -1, .Sc = 50},
      {.Type = "quality", .Q = 80, .Sc = 100},
      {.Type = "sas"},
  };
  EXPECT_EQ(got, want);
}

TEST_F(LiveTest, PingEveryTwoSecondsAndFirstStatisticsAfter1500ms) {
  // The connected state reports them first (on the network thread, maybe after Connect).
  ASSERT_TRUE(rec.WaitFor([](const Recorder& r) { return !r.stats_.empty(); }));
  const auto atConnect = rec.stats().size();
  clock.Advance(1499ms);
  EXPECT_EQ(rec.stats().size(), atConnect);
  clock.Advance(1ms);  // timers run inside Advance
  ASSERT_EQ(rec.stats().size(), atConnect + 1);
  EXPECT_EQ(rec.stats().back(), (std::pair<bool, std::int64_t>{false, 0}));  // direct, no pong yet
  EXPECT_EQ(host->CountCtl("ping"), 0u);
  clock.Advance(500ms);
  ASSERT_TRUE(host->WaitCtl("ping", 1));
  const auto nonce = host->Ctls().back().Nonce;
  EXPECT_EQ(nonce,
            std::chrono::duration_cast<std::chrono::nanoseconds>(clock.WallNow().time_since_epoch())
                .count());
  clock.Advance(2s);
  ASSERT_TRUE(host->WaitCtl("ping", 2));
}

TEST_F(LiveTest, HostByeClosesOnce) {
  ASSERT_TRUE(host->SendCtl({.Type = "bye"}).ok());
  ASSERT_TRUE(rec.WaitFor([](const Recorder& r) { return !r.closed_.empty(); }));
  conn->Close();
  EXPECT_EQ(rec.closed(), std::vector<std::string>{"хост завершил сессию"});
}

TEST_F(LiveTest, CloseTwiceGivesOneOnClosedAndTellsTheHost) {
  conn->Close();
  conn->Close();
  EXPECT_EQ(rec.closed(), std::vector<std::string>{"закрыто пользователем"});
  EXPECT_TRUE(host->WaitCtl("bye"));
  conn.reset();
  EXPECT_EQ(rec.closed().size(), 1u);
}

TEST_F(LiveTest, DroppedConnClosesAsByUser) {
  conn.reset();
  EXPECT_EQ(rec.closed(), std::vector<std::string>{"закрыто пользователем"});
}

TEST_F(LiveTest, PeerConnectionClosedByTheHost) {
  host->pc()->Close();
  ASSERT_TRUE(rec.WaitFor([](const Recorder& r) { return !r.closed_.empty(); }));
  EXPECT_EQ(rec.closed(), std::vector<std::string>{"соединение закрыто"});
}

// ---------------------------------------------------------------- link recovery

class RecoveryTest : public LiveTest {
 protected:
  void Silence(bool on) { rtc::testing::SetReceiving(ConnTestPeer::pc(*conn), !on); }
  bool WaitReconnecting(std::vector<bool> want, std::chrono::milliseconds t = 10s) {
    return rec.WaitFor([&](const Recorder& r) { return r.reconnecting_ == want; }, t);
  }
};

// Silence that never counts as failed: only the disconnected state is reported.
class DisconnectTest : public RecoveryTest {
 protected:
  void SetUp() override {
    failedAfter = 10min;
    base::SetLogSink([this](std::string_view line) { restarts += line == "[viewer] ICE restart"; });
    RecoveryTest::SetUp();
  }
  void TearDown() override {
    RecoveryTest::TearDown();
    base::SetLogSink({});
  }
  std::atomic<int> restarts{0};
};

TEST_F(DisconnectTest, ShortDisconnectRecoversWithoutRestart) {
  Silence(true);
  ASSERT_TRUE(WaitReconnecting({true}));
  clock.Advance(5s);
  Silence(false);
  ASSERT_TRUE(WaitReconnecting({true, false}));
  clock.Advance(10s);  // the 6 s check finds the link up
  clock.Advance(40s);  // and no give-up timer is left
  EXPECT_EQ(restarts.load(), 0);
  SyncControl();
  EXPECT_EQ(host->offers(), 1);
  EXPECT_TRUE(rec.closed().empty());
}

TEST_F(DisconnectTest, LastingDisconnectRestartsIceAfter6s) {
  Silence(true);
  ASSERT_TRUE(WaitReconnecting({true}));
  clock.Advance(5900ms);
  EXPECT_EQ(restarts.load(), 0);
  clock.Advance(100ms);
  EXPECT_EQ(restarts.load(), 1);
  ASSERT_TRUE(host->WaitOffers(2));
  // The host answered the restart; the link comes back with the same channels.
  Silence(false);
  ASSERT_TRUE(WaitReconnecting({true, false}));
  EXPECT_EQ(restarts.load(), 1);
  conn->Key("K", true);
  ASSERT_TRUE(host->WaitInputs(1));
  ASSERT_TRUE(host->SendCtl({.Type = "cursor", .X = 3, .Y = 4}).ok());
  ASSERT_TRUE(rec.WaitFor([](const Recorder& r) { return !r.cursors_.empty(); }));
}

TEST_F(RecoveryTest, FailedRestartsAtOnceButNotTwiceWithin8s) {
  std::atomic<int> restarts{0};
  base::SetLogSink([&](std::string_view line) { restarts += line == "[viewer] ICE restart"; });
  Silence(true);
  ASSERT_TRUE(host->WaitOffers(2));  // failed after 1.5 s of silence: restart at once
  EXPECT_EQ(rec.reconnecting(), std::vector<bool>{true});
  // The restart worked; the link fails again 5 s later: no second restart yet.
  Silence(false);
  ASSERT_TRUE(WaitReconnecting({true, false}));
  clock.Advance(5s);
  Silence(true);
  ASSERT_TRUE(WaitReconnecting({true, false, true}));
  ASSERT_TRUE(rtc::testing::WaitFor(
      [&] { return ConnTestPeer::pc(*conn).state() == rtc::PeerState::kFailed; }));
  Silence(true);  // a call through the network thread: the state handler has run
  EXPECT_EQ(restarts.load(), 1);
  // The 6 s check of the second disconnect comes 11 s after the first restart: one more.
  clock.Advance(5900ms);
  EXPECT_EQ(restarts.load(), 1);
  clock.Advance(100ms);
  EXPECT_EQ(restarts.load(), 2);
  ASSERT_TRUE(host->WaitOffers(3));
  Silence(false);
  ASSERT_TRUE(WaitReconnecting({true, false, true, false}));
  base::SetLogSink({});
}

TEST_F(RecoveryTest, NoRecoveryClosesAfter40s) {
  host->SetAnswering(false);
  Silence(true);
  ASSERT_TRUE(WaitReconnecting({true}));
  clock.Advance(39s);
  EXPECT_TRUE(rec.closed().empty());
  clock.Advance(1s);
  EXPECT_EQ(rec.closed(), std::vector<std::string>{"соединение не восстановилось"});
  EXPECT_TRUE(ConnTestPeer::closed(*conn));
}

}  // namespace
}  // namespace tovi::viewer
