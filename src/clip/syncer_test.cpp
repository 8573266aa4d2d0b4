// The syncer against a clipboard in memory and a clock the test moves.
#include "clip/syncer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/log.h"
#include "base/testing/fake_clock.h"
#include "clip/constants.h"
#include "clip/frame.h"
#include "clip/testing/fake_clipboard.h"

namespace tovi::clip {
namespace {

using namespace std::chrono_literals;
using testing::FakeClipboard;

base::Bytes text(const std::string& s) {
  return Encode(s, {});
}

class SyncerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetLogSink([this](std::string_view l) {
      std::lock_guard lk(mu);
      logs.emplace_back(l);
    });
    syncer = NewSyncer(
        cb,
        [this](const base::Bytes& f) -> base::Status {
          std::lock_guard lk(mu);
          sent.push_back(f);
          if (!failWith.empty()) return base::Err(failWith);
          return base::Ok();
        },
        &clock);
  }
  void TearDown() override {
    Stop();
    base::SetLogSink(nullptr);
  }

  void Start() {
    runner = std::jthread([this](std::stop_token st) { syncer->Run(st); });
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
  }
  void Stop() {
    if (runner.joinable()) {
      runner.request_stop();
      runner.join();
    }
  }
  // One poll: time moves by the interval and the poller has read and sent before this
  // returns.
  void Tick() {
    const int reads = cb->reads();
    clock.Advance(kPollInterval);
    for (int i = 0; i < 1000 && cb->reads() == reads; ++i)
      std::this_thread::sleep_for(1ms);
    ASSERT_GT(cb->reads(), reads);
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
  }
  std::vector<base::Bytes> Sent() {
    std::lock_guard lk(mu);
    return sent;
  }

  base::FakeClock clock;
  std::shared_ptr<FakeClipboard> cb = std::make_shared<FakeClipboard>();
  std::shared_ptr<Syncer> syncer;
  std::jthread runner;
  std::mutex mu;
  std::vector<base::Bytes> sent;
  std::vector<std::string> logs;
  std::string failWith;
};

TEST_F(SyncerTest, WhatIsThereAtTheStartStaysAndANewCopyGoesOnceAtTheNextTick) {
  cb->Set({.text = "было раньше"});
  Start();
  Tick();
  EXPECT_TRUE(Sent().empty());
  cb->Set({.text = "новое"});
  clock.Advance(kPollInterval - 1ms);
  EXPECT_TRUE(Sent().empty());  // not before 700 ms
  Tick();                       // the last millisecond, and the poll
  EXPECT_THAT(Sent(), ::testing::ElementsAre(text("новое")));
  // Copying the same text again changes nothing on the wire.
  cb->Set({.text = "новое"});
  Tick();
  Tick();
  EXPECT_EQ(Sent().size(), 1u);
}

TEST_F(SyncerTest, AppliedFramesAreWrittenAndNotSentBack) {
  Start();
  syncer->Apply(text("от собеседника"));
  const base::Bytes png = {0x89, 'P', 'N', 'G', 1, 2, 3};
  Tick();
  syncer->Apply(Encode("", png));
  Tick();
  EXPECT_THAT(cb->writes(),
              ::testing::ElementsAre(Content{.text = "от собеседника"}, Content{.image = png}));
  EXPECT_TRUE(Sent().empty());
  // Back to a text seen before: it is new again, since the image came in between.
  cb->Set({.text = "от собеседника"});
  Tick();
  EXPECT_THAT(Sent(), ::testing::ElementsAre(text("от собеседника")));
}

// A poll that read the old content while the peer's frame came in must not send the old
// content back over the new one.
TEST_F(SyncerTest, AFrameDuringAReadWins) {
  cb->Set({.text = "старое"});
  Start();
  cb->Hold();
  clock.Advance(kPollInterval);
  cb->WaitReading();  // the poller has the old content in hand
  syncer->Apply(text("новое от собеседника"));
  cb->Release();
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  Tick();
  EXPECT_TRUE(Sent().empty());
  EXPECT_THAT(cb->writes(), ::testing::ElementsAre(Content{.text = "новое от собеседника"}));
}

TEST_F(SyncerTest, FramesThatAreNotClipboardContentChangeNothing) {
  Start();
  for (const base::Bytes& f : {base::Bytes{}, base::Bytes{3, 'x'}, base::Bytes{1}, base::Bytes{2}})
    syncer->Apply(f);
  Tick();
  EXPECT_TRUE(cb->writes().empty());
  EXPECT_TRUE(Sent().empty());
}

TEST_F(SyncerTest, TextWinsOverAnImage) {
  Start();
  cb->Set({.text = "подпись", .image = {1, 2, 3}});
  Tick();
  EXPECT_THAT(Sent(), ::testing::ElementsAre(text("подпись")));
}

TEST_F(SyncerTest, AFailedSendIsLoggedAndNotRepeated) {
  failWith = "rtc: message of 5242881 bytes above the peer's limit of 262144";
  Start();
  cb->Set({.image = base::Bytes(5 << 20, 7)});
  Tick();
  Tick();
  EXPECT_EQ(Sent().size(), 1u);
  std::lock_guard lk(mu);
  EXPECT_THAT(logs, ::testing::Contains(
                        "[clip] буфер обмена не передан (изображение, 5.0 МБ): rtc: message of "
                        "5242881 bytes above the peer's limit of 262144"));
}

TEST_F(SyncerTest, ARestartRemembersWhatIsThereThen) {
  Start();
  cb->Set({.text = "первое"});
  Tick();
  Stop();
  cb->Set({.text = "пока не делились"});
  Start();
  Tick();
  cb->Set({.text = "после"});
  Tick();
  EXPECT_THAT(Sent(), ::testing::ElementsAre(text("первое"), text("после")));
}

}  // namespace
}  // namespace tovi::clip
