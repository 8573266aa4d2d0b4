#include "rtc/testing/rtc_testing.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/log.h"
#include "rtc/impl/net_thread.h"
#include "rtc/impl/peer_impl.h"
#include "rtc/impl/sctp.h"

namespace tovi::rtc::testing {

Config LoopbackConfig() {
  Config c;
  c.localAddresses = {"127.0.0.1"};
  c.disconnectedAfter = 600ms;
  c.failedAfter = 1500ms;
  return c;
}

LogCounter::LogCounter(std::string_view line) : line_(line) {
  base::SetLogSink([this](std::string_view l) { n_ += l == line_; });
}

LogCounter::~LogCounter() {
  base::SetLogSink({});
}

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

CandidateWire::CandidateWire(const std::shared_ptr<PeerConnection>& a,
                             const std::shared_ptr<PeerConnection>& b) {
  ab_->to = b;
  ba_->to = a;
  auto attach = [](PeerConnection& from, std::shared_ptr<Dir> d) {
    from.OnCandidate([d](std::optional<CandidateInit> c) {
      if (!c) return;
      {
        std::lock_guard lk(d->mu);
        if (!d->ready) {
          d->held.push_back(*c);
          return;
        }
      }
      if (auto to = d->to.lock()) (void)to->AddCandidate(*c);
    });
  };
  attach(*a, ab_);
  attach(*b, ba_);
}

void CandidateWire::Ready() {
  for (auto& d : {ab_, ba_}) {
    std::vector<CandidateInit> held;
    {
      std::lock_guard lk(d->mu);
      held = std::move(d->held);
      d->ready = true;
    }
    auto to = d->to.lock();
    for (auto& c : held) {
      if (!to) break;
      auto st = to->AddCandidate(c);
      EXPECT_TRUE(st.ok()) << st.err();
    }
  }
}

void CandidateWire::Hold() {
  for (auto& d : {ab_, ba_}) {
    std::lock_guard lk(d->mu);
    d->ready = false;
  }
}

void Negotiate(PeerConnection& offerer, PeerConnection& answerer, bool iceRestart) {
  auto offer = offerer.CreateOffer(iceRestart);
  ASSERT_TRUE(offer.ok()) << offer.err();
  ASSERT_TRUE(offerer.SetLocalDescription(*offer).ok());
  auto st = answerer.SetRemoteDescription(*offer);
  ASSERT_TRUE(st.ok()) << st.err();
  auto answer = answerer.CreateAnswer();
  ASSERT_TRUE(answer.ok()) << answer.err();
  ASSERT_TRUE(answerer.SetLocalDescription(*answer).ok());
  st = offerer.SetRemoteDescription(*answer);
  ASSERT_TRUE(st.ok()) << st.err();
}

void SetReceiving(PeerConnection& pc, bool on) {
  impl::NetThread::Get().Call([&] { pc.impl().SetReceiving(on); });
}

int LiveAssociations() {
  return impl::LiveSctpAssociations();
}

void Inbox::Attach(DataChannel& ch) {
  ch.OnMessage([this](base::Bytes m) { Push(std::move(m)); });
}

void Inbox::Push(base::Bytes m) {
  std::lock_guard lk(mu_);
  msgs_.push_back(std::move(m));
  cv_.notify_all();
}

std::size_t Inbox::size() const {
  std::lock_guard lk(mu_);
  return msgs_.size();
}

std::vector<base::Bytes> Inbox::Take() {
  std::lock_guard lk(mu_);
  return std::move(msgs_);
}

bool Inbox::WaitCount(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return msgs_.size() >= n; });
}

void StateLog::Attach(PeerConnection& pc) {
  pc.OnStateChange([this](PeerState s) {
    std::lock_guard lk(mu_);
    states_.push_back(s);
    cv_.notify_all();
  });
}

std::vector<PeerState> StateLog::states() const {
  std::lock_guard lk(mu_);
  return states_;
}

bool StateLog::WaitFor(PeerState s, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return !states_.empty() && states_.back() == s; });
}

}  // namespace tovi::rtc::testing
