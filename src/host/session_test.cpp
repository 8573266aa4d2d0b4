// Sessions over real WebRTC peers on loopback: the engine in this process with a painted
// screen, a recording injector and a hand-moved clock, and a test viewer on the other end.
#include "host/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/log.h"
#include "base/testing/fake_clock.h"
#include "base/testing/subprocess.h"
#include "clip/frame.h"
#include "clip/testing/fake_clipboard.h"
#include "filexfer/frames.h"
#include "host/engine.h"
#include "host/testing/fake_screen.h"
#include "host/testing/recorder.h"
#include "host/testing/test_viewer.h"
#include "input/testing/fake_injector.h"
#include "proto/video_frame.h"
#include "signal/testing/test_server.h"

namespace tovi::host {

// Reaches the link watching that the WebRTC stack drives.
class SessionTestPeer {
 public:
  static void Trouble(Session& s) { s.onLinkTrouble(); }
  static void Up(Session& s) { s.onLinkUp(); }
};

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeScreen;
using testing::Recorder;
using testing::TestViewer;
using testing::ViewerOptions;

// Records the injector calls; MouseMove can be made to wait, to hold the input pump.
class GateInjector : public input::testing::FakeInjector {
 public:
  void MouseMove(int x, int y) override {
    std::unique_lock lk(gateMu);
    gateCv.wait(lk, [&] { return open; });
    lk.unlock();
    FakeInjector::MouseMove(x, y);
  }
  void Close() {
    std::lock_guard lk(gateMu);
    open = false;
  }
  void Open() {
    {
      std::lock_guard lk(gateMu);
      open = true;
    }
    gateCv.notify_all();
  }
  std::vector<std::string> WaitCalls(std::size_t n, std::chrono::milliseconds t = 10s) {
    std::vector<std::string> all;
    auto deadline = std::chrono::steady_clock::now() + t;
    while (all.size() < n && std::chrono::steady_clock::now() < deadline) {
      for (auto& c : Take())
        all.push_back(std::move(c));
      if (all.size() < n) std::this_thread::sleep_for(5ms);
    }
    return all;
  }

 private:
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool open = true;
};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetLogSink([this](std::string_view l) { logs.Add(std::string(l)); });
    engine.SignalURL = server.url();
    engine.Name = "host-1";
    engine.Clock = &clock;
    engine.Screen = &screen;
    engine.Injector = inj;
    engine.ICEAddresses = {"127.0.0.1"};
    engine.Cursor = [this] {
      std::lock_guard lk(mu);
      return pointer;
    };
    engine.OnID = [this](const std::string& id) {
      std::lock_guard lk(mu);
      hostID = id;
    };
    engine.OnStatus = [this](const std::string& s) { statuses.Add(s); };
    engine.OnConsent = [this](ConsentRequest r) { r.Respond(true, grant); };
    engine.OnSessionStart = [this](std::shared_ptr<Session> s) {
      std::lock_guard lk(mu);
      started = s;
    };
    engine.OnSessionEnd = [this] { events.Add("end"); };
    engine.OnLink = [this](bool relayed, bool reconnecting) {
      events.Add(std::string("link ") + base::BoolText(relayed) + " " +
                 base::BoolText(reconnecting));
    };
    engine.OnSessionRecord = [this](const journal::Entry& e) {
      std::lock_guard lk(mu);
      records.push_back(e);
    };
  }
  void TearDown() override {
    viewer.reset();
    if (runner.joinable()) {
      runner.request_stop();
      runner.join();
    }
    base::SetLogSink(nullptr);
  }

  void StartEngine() {
    runner = std::jthread([this](std::stop_token st) { engine.Run(st); });
    ASSERT_TRUE(statuses.Wait("готов к подключениям"));
  }
  ViewerOptions Options() {
    std::lock_guard lk(mu);
    return {
        .url = server.url(), .hostID = hostID, .name = "зритель", .maxMessageSize = viewerLimit};
  }
  // The engine runs and a viewer has all five channels open.
  void Connect(ViewerOptions o = {}) {
    StartEngine();
    if (o.url.empty()) o = Options();
    auto v = TestViewer::Connect(o);
    ASSERT_TRUE(v.ok()) << v.err();
    viewer = std::move(v).value();
    ASSERT_TRUE(statuses.Wait("сессия с «зритель» активна"));
  }
  std::shared_ptr<Session> session() {
    std::lock_guard lk(mu);
    return started;
  }
  // Moves time to the next capture tick, after the loop has gone back to waiting.
  void Tick() {
    ASSERT_TRUE(clock.BlockUntilWaiters(waiters));
    clock.Advance(50ms);
  }
  // The loop has finished its tick and nothing more arrived on "video".
  void ExpectNoVideo() {
    ASSERT_TRUE(clock.BlockUntilWaiters(waiters));
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(viewer->VideoPending(), 0u);
  }
  void Paint(int index, int w, int h, std::uint8_t v, capture::Rect r) {
    capture::Image img(w, h);
    for (int y = r.Min.Y; y < r.Max.Y; ++y)
      for (int x = r.Min.X; x < r.Max.X; ++x)
        img.At(x, y)[0] = v;
    screen.SetPicture(index, std::move(img));
  }
  // Fires the one-off link report, so only the capture loop waits on the clock afterwards.
  void SettleReport() {
    ASSERT_TRUE(clock.BlockUntilWaiters(2));
    clock.Advance(1500ms);
    ASSERT_TRUE(events.Wait("link false false"));
    waiters = 1;
  }

  signal::testing::TestServer server{testing::LoopbackServerOptions()};
  base::FakeClock clock;
  base::FakeClock clipClock;  // the clipboard poller's, apart from the capture ticks
  FakeScreen screen{
      {capture::Display{0, {{0, 0}, {640, 480}}}, capture::Display{1, {{640, 0}, {1280, 480}}}}};
  std::shared_ptr<GateInjector> inj = std::make_shared<GateInjector>();
  proto::Permissions grant{.View = true, .Control = true};
  Recorder statuses, logs, events;
  std::mutex mu;
  std::string hostID;
  input::PointF pointer{100, 100};
  std::shared_ptr<Session> started;
  std::vector<journal::Entry> records;
  int waiters = 2;              // the capture loop's ticker and the pending link report
  std::size_t viewerLimit = 0;  // the test viewer's message limit; 0: the stack's
  Engine engine;
  std::jthread runner;
  std::unique_ptr<TestViewer> viewer;
};

TEST_F(SessionTest, StartsWithPermsAndDisplaysThenStreamsChangedTiles) {
  Connect();
  auto perms = viewer->WaitCtl("perms");
  ASSERT_TRUE(perms);
  EXPECT_EQ(perms->Perms, grant);
  auto ds = viewer->WaitCtl("displays");
  ASSERT_TRUE(ds);
  EXPECT_EQ(ds->Disp, 0);
  EXPECT_THAT(ds->Displays, ElementsAre(proto::DisplayInfo{0, 640, 480, true},
                                        proto::DisplayInfo{1, 640, 480, false}));
  ASSERT_TRUE(session());
  EXPECT_EQ(session()->PeerName(), "зритель");

  // FrameInterval 0: the first tick comes 50 ms after the start.
  ASSERT_TRUE(clock.BlockUntilWaiters(waiters));
  clock.Advance(49ms);
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(viewer->VideoPending(), 0u);
  clock.Advance(1ms);
  auto screenMsg = viewer->WaitCtl("screen");
  ASSERT_TRUE(screenMsg);
  EXPECT_EQ(screenMsg->W, 640);
  EXPECT_EQ(screenMsg->H, 480);
  auto f = viewer->WaitFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->number, 1u);
  EXPECT_EQ(f->Rects(), testing::GridRects(640, 480));
  auto cur = viewer->WaitCtl("cursor");
  ASSERT_TRUE(cur);
  EXPECT_EQ(cur->X, 100);
  EXPECT_EQ(cur->Y, 100);

  SettleReport();
  ExpectNoVideo();

  Paint(0, 640, 480, 0xff, {{300, 200}, {310, 210}});
  Tick();
  f = viewer->WaitFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->number, 2u);
  EXPECT_THAT(f->Rects(), ElementsAre("256 128 128 128"));
}

TEST_F(SessionTest, FourChannelsAndAStrangerDoNotStartTheSession) {
  StartEngine();
  auto o = Options();
  o.labels = {"video", "input", "control", "clip", "extra"};
  auto v = TestViewer::Connect(o);
  ASSERT_TRUE(v.ok()) << v.err();
  viewer = std::move(v).value();
  EXPECT_FALSE(viewer->WaitCtl("perms", 500ms));
  EXPECT_FALSE(session());
  EXPECT_EQ(screen.grabs(), 1) << "only the capture test before accepting";
  EXPECT_EQ(statuses.Count("сессия с «зритель» активна"), 0u);
}

TEST_F(SessionTest, CandidatesBeforeTheOfferAndARenegotiation) {
  ViewerOptions o;
  StartEngine();
  o = Options();
  o.candidatesFirst = true;
  auto v = TestViewer::Connect(o);
  ASSERT_TRUE(v.ok()) << v.err();
  viewer = std::move(v).value();
  ASSERT_TRUE(statuses.Wait("сессия с «зритель» активна"));
  Tick();
  ASSERT_TRUE(viewer->WaitFrame());

  ASSERT_TRUE(viewer->Renegotiate().ok());
  EXPECT_EQ(viewer->answers(), 2);
  // Channels and streaming are untouched.
  ASSERT_TRUE(viewer->SendCtl({.Type = "ping", .Nonce = 7}).ok());
  ASSERT_TRUE(viewer->WaitCtl("pong"));
  Paint(0, 640, 480, 0x80, {{0, 0}, {1, 1}});
  Tick();
  auto f = viewer->WaitFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->number, 2u);
  for (const auto& l : logs.Lines())
    EXPECT_NE(l.rfind("[host] candidate", 0), 0u) << l;
}

TEST_F(SessionTest, ControlMessages) {
  grant = {.View = true};
  Connect();
  Tick();
  ASSERT_TRUE(viewer->WaitFrame());
  ASSERT_TRUE(viewer->WaitCtl("screen"));
  SettleReport();

  // Ping is answered without any right.
  ASSERT_TRUE(viewer->SendCtl({.Type = "ping", .Nonce = 12345}).ok());
  auto pong = viewer->WaitCtl("pong");
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->Nonce, 12345);

  // Quality and scale: a new size and a complete frame; the same request again changes nothing.
  ASSERT_TRUE(viewer->SendCtl({.Type = "quality", .Q = 85, .Sc = 60}).ok());
  ASSERT_TRUE(viewer->SendCtl({.Type = "ping", .Nonce = 1}).ok());
  ASSERT_TRUE(viewer->WaitCtl("pong"));  // handled in order on "control"
  Tick();
  auto sc = viewer->WaitCtl("screen");
  ASSERT_TRUE(sc);
  EXPECT_EQ(sc->W, 384);
  EXPECT_EQ(sc->H, 288);
  auto f = viewer->WaitFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Rects(), testing::GridRects(384, 288));
  ASSERT_TRUE(viewer->SendCtl({.Type = "quality", .Q = 85, .Sc = 60}).ok());
  ASSERT_TRUE(viewer->SendCtl({.Type = "ping", .Nonce = 2}).ok());
  ASSERT_TRUE(viewer->WaitCtl("pong"));
  Tick();
  ExpectNoVideo();

  // Refresh: the same size again and every tile.
  ASSERT_TRUE(viewer->SendCtl({.Type = "refresh"}).ok());
  ASSERT_TRUE(viewer->SendCtl({.Type = "ping", .Nonce = 3}).ok());
  ASSERT_TRUE(viewer->WaitCtl("pong"));
  Tick();
  sc = viewer->WaitCtl("screen");
  ASSERT_TRUE(sc);
  EXPECT_EQ(sc->W, 384);
  f = viewer->WaitFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->tiles.size(), 9u);

  // Zeros mean the default quality at full size.
  ASSERT_TRUE(viewer->SendCtl({.Type = "quality", .Q = 0, .Sc = 0}).ok());
  ASSERT_TRUE(viewer->SendCtl({.Type = "ping", .Nonce = 5}).ok());
  ASSERT_TRUE(viewer->WaitCtl("pong"));
  Tick();
  sc = viewer->WaitCtl("screen");
  ASSERT_TRUE(sc);
  EXPECT_EQ(sc->W, 640);
  EXPECT_EQ(sc->H, 480);
  ASSERT_TRUE(viewer->WaitFrame());

  // Automatic mode leaves the requested scale alone; the loop's own scale (100 % on an idle
  // link) then applies, so back at 60 % the next tick returns to full size.
  ASSERT_TRUE(viewer->SendCtl({.Type = "quality", .Q = 70, .Sc = 60}).ok());
  ASSERT_TRUE(viewer->SendCtl({.Type = "quality", .Q = -1, .Sc = 50}).ok());
  ASSERT_TRUE(viewer->SendCtl({.Type = "ping", .Nonce = 4}).ok());
  ASSERT_TRUE(viewer->WaitCtl("pong"));
  Tick();
  sc = viewer->WaitCtl("screen");
  ASSERT_TRUE(sc);
  EXPECT_EQ(sc->W, 640);
  ASSERT_TRUE(viewer->WaitFrame());
  Tick();
  ExpectNoVideo();

  // "sas" needs control, and fails on this platform with a log line only.
  ASSERT_TRUE(viewer->SendCtl({.Type = "sas"}).ok());
  ASSERT_TRUE(viewer->SendCtl({.Type = "ping", .Nonce = 6}).ok());
  ASSERT_TRUE(viewer->WaitCtl("pong"));
  EXPECT_EQ(logs.Count("[host] Ctrl+Alt+Del: SendSAS поддерживается только на Windows (нужна "
                       "политика SoftwareSASGeneration или служба)"),
            0u);
  session()->SetControl(true);
  ASSERT_TRUE(viewer->SendCtl({.Type = "sas"}).ok());
  EXPECT_TRUE(
      logs.Wait("[host] Ctrl+Alt+Del: SendSAS поддерживается только на Windows (нужна "
                "политика SoftwareSASGeneration или служба)"));
}

// Video mode: only for a viewer that offers a codec this host may use; the others, a viewer
// that offers nothing above all, keep getting tiles.
struct Negotiation {
  const char* name;
  std::vector<std::string> hostCodecs;
  std::optional<std::vector<std::string>> offer;  // none: the viewer says nothing
  std::optional<std::string> answer;              // none: no "codec" comes back
};

class NegotiationTest : public SessionTest, public ::testing::WithParamInterface<Negotiation> {};

TEST_P(NegotiationTest, AnswersAndStreams) {
  const Negotiation& c = GetParam();
  engine.VideoCodecs = c.hostCodecs;
  Connect();
  Tick();
  ASSERT_TRUE(viewer->WaitFrame());  // tiles until a codec is agreed
  SettleReport();
  if (c.offer) {
    ASSERT_TRUE(viewer->SendCtl({.Type = "codecs", .Codecs = *c.offer}).ok());
  }
  ASSERT_TRUE(viewer->SendCtl({.Type = "ping", .Nonce = 1, .RTT = 30}).ok());
  ASSERT_TRUE(viewer->WaitCtl("pong"));  // handled in order on "control"
  auto answer = viewer->WaitCtl("codec", c.answer ? 10s : 300ms);
  ASSERT_EQ(answer.has_value(), c.answer.has_value());
  if (answer) {
    EXPECT_EQ(answer->Codec, *c.answer);
  }

  Paint(0, 640, 480, 0x40, {{0, 0}, {20, 20}});
  Tick();
  if (c.answer && !c.answer->empty()) {
    // A keyframe of the whole picture, whatever changed.
    auto m = viewer->WaitVideo();
    ASSERT_TRUE(m);
    auto f = proto::DecodeVideoFragment(*m);
    ASSERT_TRUE(f.ok());
    EXPECT_TRUE(f->Info.Key());
    EXPECT_FALSE(f->Info.Refine());
    EXPECT_EQ(f->Info.W, 640);
    EXPECT_EQ(f->Info.H, 480);
    EXPECT_TRUE(logs.Wait("[host] видео: vp9"));
  } else {
    auto f = viewer->WaitFrame();
    ASSERT_TRUE(f);
    EXPECT_THAT(f->Rects(), ElementsAre("0 0 128 128"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Video, NegotiationTest,
    ::testing::Values(Negotiation{"both", {"vp9"}, {{"vp9", "av1"}}, "vp9"},
                      Negotiation{"no common codec", {"vp9"}, {{"av1"}}, ""},
                      Negotiation{"host without video mode", {}, {{"vp9"}}, ""},
                      Negotiation{"viewer of tiles only", {"vp9"}, std::nullopt, std::nullopt}),
    [](const auto& info) {
      std::string n = info.param.name;
      std::replace(n.begin(), n.end(), ' ', '_');
      return n;
    });

TEST_F(SessionTest, DisplaySwitch) {
  Connect();
  ASSERT_TRUE(viewer->WaitCtl("displays"));
  Tick();
  ASSERT_TRUE(viewer->WaitFrame());
  SettleReport();

  for (int bad : {0, 2, -1}) {
    ASSERT_TRUE(viewer->SendCtl({.Type = "setdisp", .Disp = bad}).ok());
  }
  ASSERT_TRUE(viewer->SendCtl({.Type = "ping", .Nonce = 1}).ok());
  ASSERT_TRUE(viewer->WaitCtl("pong"));
  EXPECT_FALSE(viewer->WaitCtl("displays", 100ms));
  Tick();
  ExpectNoVideo();

  Paint(1, 640, 480, 0x40, {{0, 0}, {640, 480}});
  viewer->TakeCtl();
  ASSERT_TRUE(viewer->SendCtl({.Type = "setdisp", .Disp = 1}).ok());
  auto ds = viewer->WaitCtl("displays");
  ASSERT_TRUE(ds);
  EXPECT_EQ(ds->Disp, 1);
  Tick();
  ASSERT_TRUE(viewer->WaitCtl("screen"));
  auto f = viewer->WaitFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Rects(), testing::GridRects(640, 480));
  auto img = testing::DecodeJPEG(f->tiles[0].jpeg);
  ASSERT_FALSE(img.Empty());
  EXPECT_NEAR(img.At(5, 5)[0], 0x40, 4);
  // The pointer is reported relative to the new display.
  auto cur = viewer->WaitCtl("cursor");
  ASSERT_TRUE(cur);
  EXPECT_EQ(cur->X, 100 - 640);
}

TEST_F(SessionTest, InputMapsOntoTheStreamedDisplayAndFollowsTheControlRight) {
  Connect();
  ASSERT_TRUE(viewer->WaitCtl("perms"));
  ASSERT_TRUE(viewer->SendCtl({.Type = "setdisp", .Disp = 1}).ok());
  ASSERT_TRUE(viewer->SendCtl({.Type = "quality", .Q = 70, .Sc = 50}).ok());
  ASSERT_TRUE(viewer->SendCtl({.Type = "ping", .Nonce = 1}).ok());
  ASSERT_TRUE(viewer->WaitCtl("pong"));
  inj->Take();

  ASSERT_TRUE(viewer->SendInput({.Type = "mm", .X = 100, .Y = 50}).ok());
  ASSERT_TRUE(viewer->SendInput({.Type = "mb", .Button = 2, .Down = true}).ok());
  ASSERT_TRUE(viewer->SendInput({.Type = "mw", .DY = -3}).ok());
  ASSERT_TRUE(viewer->SendInput({.Type = "key", .Down = true, .Key = "a"}).ok());
  ASSERT_TRUE(viewer->SendInput({.Type = "text", .Text = "привет"}).ok());
  ASSERT_TRUE(viewer->SendInput({.Type = "zz"}).ok());
  std::string junk = "{not json";
  ASSERT_TRUE(viewer->Send("input", base::Bytes(junk.begin(), junk.end())).ok());
  EXPECT_THAT(inj->WaitCalls(5), ElementsAre("move 840 100", "button 2 down", "wheel 0 -3",
                                             "key a down", "text привет"));

  session()->SetControl(false);
  auto p = viewer->WaitCtl("perms");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->Perms->Control);
  EXPECT_THAT(inj->WaitCalls(1), ElementsAre("release all"));
  ASSERT_TRUE(viewer->SendInput({.Type = "mm", .X = 1, .Y = 1}).ok());
  ASSERT_TRUE(viewer->SendCtl({.Type = "ping", .Nonce = 2}).ok());
  ASSERT_TRUE(viewer->WaitCtl("pong"));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(inj->Take().empty());

  session()->SetControl(true);
  ASSERT_TRUE(viewer->WaitCtl("perms"));
  ASSERT_TRUE(viewer->SendInput({.Type = "mm", .X = 2, .Y = 2}).ok());
  EXPECT_THAT(inj->WaitCalls(1), ElementsAre("move 644 4"));

  session()->SetFiles(true);
  p = viewer->WaitCtl("perms");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Perms, (proto::Permissions{.View = true, .Control = true, .Files = true}));
  EXPECT_TRUE(inj->Take().empty());
}

TEST_F(SessionTest, InputQueueHoldsAtMost512) {
  Connect();
  ASSERT_TRUE(viewer->WaitCtl("perms"));
  inj->Close();
  for (int i = 0; i < 600; ++i)
    ASSERT_TRUE(viewer->SendInput({.Type = "mm", .X = i}).ok());
  ASSERT_TRUE(viewer->SendCtl({.Type = "ping", .Nonce = 1}).ok());
  ASSERT_TRUE(viewer->WaitCtl("pong"));
  std::this_thread::sleep_for(200ms);  // the input channel drains behind control
  inj->Open();
  auto calls = inj->WaitCalls(600, 1s);
  EXPECT_GE(calls.size(), 512u);
  EXPECT_LE(calls.size(), 513u);
}

TEST_F(SessionTest, LinkTroubleRecoversOrGivesUpAfter45s) {
  Connect();
  SettleReport();
  auto s = session();
  SessionTestPeer::Trouble(*s);
  ASSERT_TRUE(events.Wait("link false true"));
  clock.Advance(10s);
  SessionTestPeer::Up(*s);
  ASSERT_TRUE(events.WaitCount("link false false", 2));
  clock.Advance(40s);
  EXPECT_EQ(statuses.Count("сессия завершена: соединение не восстановилось"), 0u);

  SessionTestPeer::Trouble(*s);
  clock.Advance(30s);
  SessionTestPeer::Trouble(*s);  // does not restart the 45 s
  clock.Advance(15s);
  ASSERT_TRUE(statuses.Wait("сессия завершена: соединение не восстановилось"));
  ASSERT_TRUE(viewer->WaitCtl("bye"));
  std::lock_guard lk(mu);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Reason, "соединение не восстановилось");
}

TEST_F(SessionTest, ViewerByeEndsTheSessionWithAJournalRecord) {
  grant = {.View = true, .Control = true, .Clipboard = true};
  Connect();
  ASSERT_TRUE(viewer->WaitCtl("perms"));
  clock.Advance(2s);
  ASSERT_TRUE(viewer->SendCtl({.Type = "bye"}).ok());
  ASSERT_TRUE(statuses.Wait("сессия завершена: сессию завершила вторая сторона"));
  ASSERT_TRUE(events.Wait("end"));
  EXPECT_FALSE(engine.current());
  std::lock_guard lk(mu);
  ASSERT_EQ(records.size(), 1u);
  const auto& r = records[0];
  EXPECT_EQ(r.Peer, "зритель");
  EXPECT_TRUE(r.Control);
  EXPECT_TRUE(r.Clipboard);
  EXPECT_FALSE(r.Files);
  EXPECT_FALSE(r.Relayed);
  EXPECT_EQ(r.Reason, "сессию завершила вторая сторона");
  EXPECT_EQ(r.End.At - r.Start.At, 2s);
}

TEST_F(SessionTest, HostCloseSendsByeReleasesKeysAndRunsOnce) {
  Connect();
  ASSERT_TRUE(viewer->WaitCtl("perms"));
  inj->Take();
  auto s = session();
  s->Close();
  s->Close();
  ASSERT_TRUE(viewer->WaitCtl("bye"));
  EXPECT_TRUE(statuses.Wait("сессия завершена: завершена пользователем"));
  EXPECT_THAT(inj->Take(), ElementsAre("release all"));
  EXPECT_EQ(statuses.Count("сессия завершена: завершена пользователем"), 1u);
  EXPECT_EQ(events.Count("end"), 1u);
}

TEST_F(SessionTest, ClosedConnectionEndsTheSession) {
  Connect();
  ASSERT_TRUE(viewer->WaitCtl("perms"));
  viewer->ClosePeer();
  EXPECT_TRUE(statuses.Wait("сессия завершена: соединение закрыто"));
}

TEST_F(SessionTest, EstablishedSessionOutlivesTheViewersSignallingAndTheServer) {
  Connect();
  ASSERT_TRUE(viewer->WaitCtl("perms"));
  viewer->CloseSignal();  // the server tells the host "peer-left"
  // Another viewer now reaches the host, which is busy.
  auto second = TestViewer::Connect(Options());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.err(), "busy");

  (void)server.Stop();
  EXPECT_TRUE(statuses.Wait("нет связи с сервером — повтор через 3 с"));
  ASSERT_TRUE(viewer->SendCtl({.Type = "ping", .Nonce = 9}).ok());
  EXPECT_TRUE(viewer->WaitCtl("pong"));
  EXPECT_EQ(engine.current(), session());
}

// Records what the clipboard and file hooks receive.
struct FakeClip : clip::Syncer {
  Recorder* rec;
  explicit FakeClip(Recorder* r) : rec(r) {}
  void Run(std::stop_token st) override {
    rec->Add("run");
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    cv.wait(lk, st, [] { return false; });
    rec->Add("stopped");
  }
  void Apply(const base::Bytes& f) override {
    rec->Add("apply " + std::string(f.begin(), f.end()));
  }
};
struct FakeRx : filexfer::Receiver {
  Recorder* rec;
  explicit FakeRx(Recorder* r) : rec(r) {}
  void Handle(const base::Bytes& f) override {
    rec->Add("file " + std::string(f.begin(), f.end()));
  }
  void Cancel(const std::string& why) override { rec->Add("cancel " + why); }
};

TEST_F(SessionTest, ClipboardAndFileHooksFollowTheRights) {
  Recorder hooks;
  engine.NewClipSyncer = [&](clip::FrameSender) { return std::make_shared<FakeClip>(&hooks); };
  engine.NewFileReceiver = [&](filexfer::FileDone) { return std::make_shared<FakeRx>(&hooks); };
  Connect();
  ASSERT_TRUE(viewer->WaitCtl("perms"));
  auto bytes = [](std::string s) { return base::Bytes(s.begin(), s.end()); };
  ASSERT_TRUE(viewer->Send("clip", bytes("A")).ok());
  ASSERT_TRUE(viewer->Send("file", bytes("B")).ok());
  ASSERT_TRUE(viewer->SendCtl({.Type = "ping", .Nonce = 1}).ok());
  ASSERT_TRUE(viewer->WaitCtl("pong"));
  std::this_thread::sleep_for(50ms);  // the other channels' earlier messages are in
  session()->SetClipboard(true);
  ASSERT_TRUE(hooks.Wait("run"));
  ASSERT_TRUE(viewer->Send("clip", bytes("C")).ok());
  ASSERT_TRUE(hooks.Wait("apply C"));
  session()->SetClipboard(false);
  ASSERT_TRUE(hooks.Wait("stopped"));
  session()->SetFiles(true);
  ASSERT_TRUE(viewer->WaitCtl("perms"));
  ASSERT_TRUE(viewer->Send("file", bytes("D")).ok());
  ASSERT_TRUE(hooks.Wait("file D"));
  session()->SetClipboard(true);
  ASSERT_TRUE(hooks.WaitCount("run", 2));
  session()->Close();
  ASSERT_TRUE(hooks.WaitCount("stopped", 2));
  EXPECT_TRUE(hooks.Wait("cancel сессия завершена"));
  EXPECT_EQ(hooks.Count("apply A"), 0u);
  EXPECT_EQ(hooks.Count("file B"), 0u);
}

// A viewer that accepts less than the frame (libwebrtc: 256 KiB) gets nothing of it: the host
// logs why, and the next content that fits goes through.
TEST_F(SessionTest, AClipboardFrameAboveTheViewersLimit) {
  grant.Clipboard = true;
  auto cb = std::make_shared<clip::testing::FakeClipboard>();
  engine.NewClipSyncer = [&](clip::FrameSender send) {
    return clip::NewSyncer(cb, std::move(send), &clipClock);
  };
  viewerLimit = 256 * 1024;
  Connect();
  ASSERT_TRUE(clipClock.BlockUntilWaiters(1));  // the poller runs
  cb->Set({.image = base::Bytes(1 << 20, 7)});
  clipClock.Advance(700ms);
  EXPECT_TRUE(logs.Wait(
      "[clip] буфер обмена не передан (изображение, 1.0 МБ): rtc: message of 1048577 bytes above "
      "the peer's limit of 262144"));
  cb->Set({.text = "помещается"});
  ASSERT_TRUE(clipClock.BlockUntilWaiters(1));
  clipClock.Advance(700ms);
  auto m = viewer->WaitMessage("clip");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, clip::Encode("помещается", {}));
  EXPECT_EQ(viewer->Pending("clip"), 0u);
}

class SessionFilesTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    char t[] = "/tmp/tovi-session-files-XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir = t;
    grant.Files = true;
    engine.NewFileReceiver = [this](filexfer::FileDone done) {
      return filexfer::NewReceiver(dir.string(), nullptr, std::move(done));
    };
    engine.OnFileReceived = [this](const std::string& n, const std::string& p,
                                   const std::string& e) { received.Add(n + "|" + p + "|" + e); };
  }
  void TearDown() override {
    SessionTest::TearDown();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  Recorder received;
};

// Names only a foreign or hostile sender gives: each file lands inside the folder.
TEST_F(SessionFilesTest, ReceivedNamesStayInsideTheFolder) {
  Connect();
  ASSERT_TRUE(viewer->WaitCtl("perms"));
  std::string longName;
  while (longName.size() < 296)
    longName += "ё";
  longName += ".txt";
  struct Case {
    std::string sent, stored;
  } cases[] = {
      {"../../x", "x"},
      {"..\\..\\windows\\win.ini", "win.ini"},
      {"/etc/passwd", "passwd"},
      {"..", "received-file"},
      {longName, longName.substr(0, 244) + ".txt"},
  };
  for (const auto& c : cases) {
    const base::Bytes body = {'o', 'k'};
    ASSERT_TRUE(viewer->Send("file", filexfer::EncodeStart(c.sent, body.size())).ok());
    ASSERT_TRUE(viewer->Send("file", filexfer::EncodeData(body)).ok());
    ASSERT_TRUE(viewer->Send("file", filexfer::EncodeEnd()).ok());
    EXPECT_TRUE(received.Wait(c.sent + "|" + (dir / c.stored).string() + "|")) << c.sent;
  }
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  EXPECT_EQ(n, std::size(cases));
}

TEST_F(SessionFilesTest, SendFileToTheViewer) {
  grant.Files = false;
  Connect();
  ASSERT_TRUE(viewer->WaitCtl("perms"));
  const auto path = dir / "отчёт.txt";
  std::ofstream(path) << std::string(40000, 'r');
  auto sendNow = [&] {
    std::promise<std::string> p;
    session()->SendFile(path.string(), nullptr, [&](const std::string& e) { p.set_value(e); });
    return p.get_future().get();
  };
  EXPECT_EQ(sendNow(), "право на передачу файлов не выдано");
  session()->SetFiles(true);
  EXPECT_EQ(sendNow(), "");
  // Start, three data frames (16,384 + 16,384 + 7,232 bytes) and the end, in order.
  auto start = viewer->WaitMessage("file");
  ASSERT_TRUE(start);
  EXPECT_EQ(filexfer::DecodeStart(*start), (filexfer::Start{"отчёт.txt", 40000}));
  for (std::size_t len : {16384u, 16384u, 7232u}) {
    auto d = viewer->WaitMessage("file");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->size(), len + 1);
    EXPECT_EQ((*d)[0], filexfer::kFrameData);
  }
  auto end = viewer->WaitMessage("file");
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, filexfer::EncodeEnd());
  session()->Close();
  EXPECT_EQ(sendNow(), "канал файлов не готов");
}

}  // namespace
}  // namespace tovi::host
