/*
 * Plays the host's side of a session for viewer tests, over a real signalling connection and a
 * real peer connection, and records what the viewer sends. After registration a reader thread
 * answers signalling messages according to the options, while a writer thread sends whatever was
 * queued. The first answered offer creates the peer connection and later ones reuse it. Its
 * callbacks store messages and states under one mutex and signal a condition variable, on which
 * the Wait methods sleep; the getters return copies of the records.
 */
#include "viewer/testing/fake_host.h"

#include <chrono>

#include "rtc/peer.h"
#include "rtc/testing/rtc_testing.h"

namespace tovi::viewer::testing {

base::Result<std::unique_ptr<FakeHost>> FakeHost::Start(Options opts) {
  std::unique_ptr<FakeHost> h(new FakeHost(std::move(opts)));
  auto cl = signal::Client::Dial(h->opts_.url);
  if (!cl) return cl.error();
  h->cl_ = std::move(cl.value());
  if (auto st = h->cl_->Send({.Type = "register", .Name = "fake-host"}); !st) return st.error();
  // The ID arrives before anything else on this connection.
  std::stop_source never;
  // Read here, before the reader thread exists, so that run() cannot take the registration reply.
  // The token is never stopped, so this wait has no time limit.
  auto first = h->cl_->In.Pop(never.get_token());
  if (!first || first->Type != "registered") return base::Err("fake host: not registered");
  h->id_ = first->HostID;
  h->reader_ = std::jthread([p = h.get()] { p->run(); });
  // Sending has its own thread, so handlers and peer connection callbacks only queue a message and
  // do not wait for the network.
  h->writer_ = std::jthread([p = h.get()](std::stop_token st) {
    while (auto m = p->out_.Pop(st))
      (void)p->cl_->Send(*m);
  });
  return h;
}

// Closing the client ends the reader's loop. The reader is joined before `pc_` is read, because
// only its thread creates the peer connection: after the join no new one can appear.
FakeHost::~FakeHost() {
  out_.Close();
  cl_->Close();
  reader_.join();
  writer_.request_stop();
  writer_.join();
  std::shared_ptr<rtc::PeerConnection> pc;
  {
    std::lock_guard lk(mu_);
    pc = pc_;
  }
  // Closed without holding `mu_`, since the state callback takes that mutex.
  if (pc) pc->Close();
}

void FakeHost::send(proto::SignalMsg m) {
  (void)out_.TryPush(std::move(m));
}

void FakeHost::run() {
  while (auto m = cl_->In.Pop())
    handle(*m);
}

void FakeHost::handle(const proto::SignalMsg& m) {
  if (m.Type == "connect-request") {
    switch (opts_.decision) {
      case Decision::kAccept:
        send({.Type = "connect-response", .Accepted = true, .Perms = opts_.perms});
        break;
      case Decision::kRefuse:
        send({.Type = "connect-response"});
        break;
      case Decision::kBusyResponse:
        send({.Type = "connect-response", .Reason = "busy"});
        break;
      case Decision::kIgnore:
        break;
      // The nonce is kept for checking the later "challenge-resp". It needs no lock here: both
      // branches run on the reader thread.
      case Decision::kChallenge: {
        nonce_ = access::Nonce().value();
        send({.Type = "challenge",
              .Salt = base::Base64Encode(opts_.policy.Salt),
              .Nonce = base::Base64Encode(*nonce_)});
        break;
      }
      case Decision::kLeave:
        cl_->Close();
        break;
    }
  } else if (m.Type == "challenge-resp") {
    {
      std::lock_guard lk(mu_);
      lastResponse_ = m.Response;
    }
    // Text that is not valid Base64 becomes an empty response and goes through the same check. A
    // response that comes before any challenge finds no nonce and is refused.
    auto resp = base::Base64Decode(m.Response).value_or(base::Bytes{});
    if (nonce_ && opts_.policy.Verify(*nonce_, resp))
      send({.Type = "connect-response", .Accepted = true, .Perms = opts_.perms});
    else
      send({.Type = "connect-response"});
    cv_.notify_all();
  } else if (m.Type == "offer") {
    // Counted even when `answerOffers` is off, so a test can wait for an offer that gets no
    // answer.
    ++offers_;
    cv_.notify_all();
    if (opts_.answerOffers) onOffer(m.SDP);
  } else if (m.Type == "candidate") {
    std::shared_ptr<rtc::PeerConnection> pc;
    {
      std::lock_guard lk(mu_);
      // A candidate cannot be applied before the remote description is set, so early ones are
      // kept, in order, for onOffer() to add.
      if (!pc_ || !haveRemote_) {
        pendCand_.push_back(m.Candidate);
        return;
      }
      pc = pc_;
    }
    (void)rtc::AddCandidate(*pc, m.Candidate);
  }
}

// Runs on the reader thread. A repeated offer, such as an ICE restart, skips the setup and is
// applied to the existing connection, whose channels and records stay.
void FakeHost::onOffer(const std::string& sdp) {
  std::shared_ptr<rtc::PeerConnection> pc;
  {
    std::lock_guard lk(mu_);
    pc = pc_;
  }
  if (!pc) {
    auto config = rtc::testing::LoopbackConfig();
    if (!opts_.iceAddresses.empty()) config.localAddresses = opts_.iceAddresses;
    auto made = rtc::PeerConnection::Create(config);
    if (!made) return;
    pc = made.value();
    // All callbacks are installed before the remote description is applied below, so no candidate,
    // state change or channel is missed.
    pc->OnCandidate([this](std::optional<rtc::CandidateInit> c) {
      auto [text, ok] = rtc::MarshalCandidate(c);
      if (ok) send({.Type = "candidate", .Candidate = text});
    });
    pc->OnStateChange([this](rtc::PeerState s) {
      std::lock_guard lk(mu_);
      // The whole history is kept, not just the latest state, so WaitState() also finds a state
      // that has already passed.
      states_.push_back(s);
      cv_.notify_all();
    });
    pc->OnDataChannel([this](std::shared_ptr<rtc::DataChannel> ch) {
      const std::string label = ch->label();
      ch->OnOpen([this] {
        std::lock_guard lk(mu_);
        ++open_;
        cv_.notify_all();
      });
      if (label == "control") {
        ch->OnMessage([this](base::Bytes b) {
          auto m = proto::UnmarshalCtl({reinterpret_cast<const char*>(b.data()), b.size()});
          // A message that does not parse is dropped and does not count towards WaitCtl().
          if (!m) return;
          std::lock_guard lk(mu_);
          ctls_.push_back(*m);
          cv_.notify_all();
        });
      } else if (label == "input") {
        ch->OnMessage([this](base::Bytes b) {
          auto m = proto::UnmarshalInput({reinterpret_cast<const char*>(b.data()), b.size()});
          if (!m) return;
          std::lock_guard lk(mu_);
          inputs_.push_back(*m);
          cv_.notify_all();
        });
      } else if (label == "clip" || label == "file") {
        // These frames are kept as raw bytes, in order of arrival, under the channel's label.
        ch->OnMessage([this, label](base::Bytes b) {
          std::lock_guard lk(mu_);
          received_[label].push_back(std::move(b));
          cv_.notify_all();
        });
      }
      // The channel is published only after its handlers are set, so a test that finds it here can
      // rely on them.
      std::lock_guard lk(mu_);
      chans_[label] = ch;
    });
    // This lock ends with the block, before SetRemoteDescription(), whose callbacks may need the
    // same mutex.
    std::lock_guard lk(mu_);
    pc_ = pc;
  }
  if (!pc->SetRemoteDescription({rtc::SdpType::kOffer, sdp})) return;
  std::vector<std::string> pend;
  {
    // The flag and the swap change together: a candidate is either in this batch or added directly
    // by handle(), never both.
    std::lock_guard lk(mu_);
    haveRemote_ = true;
    pend.swap(pendCand_);
  }
  for (const auto& c : pend)
    (void)rtc::AddCandidate(*pc, c);
  auto answer = pc->CreateAnswer();
  if (!answer || !pc->SetLocalDescription(*answer)) return;
  send({.Type = "answer", .SDP = answer->sdp});
}

template <class Pred>
bool FakeHost::waitFor(Pred p, std::chrono::milliseconds timeout) {
  // The predicate runs with `mu_` held, so it must read the fields directly and not call a method
  // that locks. On timeout the result is the predicate's last value.
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, p);
}

std::string FakeHost::lastResponse() {
  std::lock_guard lk(mu_);
  return lastResponse_;
}

// `n` is a total since the start: after the first offer and one ICE restart, WaitOffers(2) returns
// true at once.
bool FakeHost::WaitOffers(int n, std::chrono::milliseconds timeout) {
  return waitFor([&] { return offers_.load() >= n; }, timeout);
}

bool FakeHost::WaitChannels(std::chrono::milliseconds timeout) {
  // Both counts are needed: a channel may report open before it is stored in `chans_`, and
  // SendCtl() or SendVideo() would not find it yet.
  return waitFor([&] { return open_ >= 5 && chans_.size() >= 5; }, timeout);
}

std::shared_ptr<rtc::PeerConnection> FakeHost::pc() {
  std::lock_guard lk(mu_);
  return pc_;
}

base::Status FakeHost::SendCtl(const proto::CtlMsg& m) {
  std::shared_ptr<rtc::DataChannel> ch;
  {
    std::lock_guard lk(mu_);
    // The pointer is copied under the lock and used after it is released, so `mu_` is not held
    // during the send. An unknown label yields a null pointer, reported below as an error.
    ch = chans_["control"];
  }
  if (!ch) return base::Err("fake host: no control channel");
  return ch->Send(proto::Marshal(m));
}

base::Status FakeHost::SendVideo(const base::Bytes& m) {
  std::shared_ptr<rtc::DataChannel> ch;
  {
    std::lock_guard lk(mu_);
    ch = chans_["video"];
  }
  if (!ch) return base::Err("fake host: no video channel");
  return ch->Send(m);
}

base::Status FakeHost::Send(const std::string& label, const base::Bytes& m) {
  std::shared_ptr<rtc::DataChannel> ch;
  {
    std::lock_guard lk(mu_);
    ch = chans_[label];
  }
  if (!ch) return base::Err("fake host: no channel " + label);
  return ch->Send(m);
}

std::vector<base::Bytes> FakeHost::Received(const std::string& label) {
  std::lock_guard lk(mu_);
  return received_[label];
}

bool FakeHost::WaitReceived(const std::string& label, std::size_t n,
                            std::chrono::milliseconds timeout) {
  return waitFor([&] { return received_[label].size() >= n; }, timeout);
}

std::vector<proto::CtlMsg> FakeHost::Ctls() {
  std::lock_guard lk(mu_);
  return ctls_;
}

std::vector<proto::InputMsg> FakeHost::Inputs() {
  std::lock_guard lk(mu_);
  return inputs_;
}

std::size_t FakeHost::CountCtl(const std::string& type) {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (const auto& m : ctls_)
    n += m.Type == type;
  return n;
}

bool FakeHost::WaitCtl(const std::string& type, std::size_t n, std::chrono::milliseconds timeout) {
  // Counts by itself instead of calling CountCtl(), which would lock `mu_` a second time.
  return waitFor(
      [&] {
        std::size_t k = 0;
        for (const auto& m : ctls_)
          k += m.Type == type;
        return k >= n;
      },
      timeout);
}

bool FakeHost::WaitInputs(std::size_t n, std::chrono::milliseconds timeout) {
  return waitFor([&] { return inputs_.size() >= n; }, timeout);
}

// Lets a test count afresh: after this, WaitCtl("refresh", 1) needs a new request. Clip and file
// frames, states and the offer count are kept.
void FakeHost::ClearRecords() {
  std::lock_guard lk(mu_);
  ctls_.clear();
  inputs_.clear();
}

std::vector<rtc::PeerState> FakeHost::states() {
  std::lock_guard lk(mu_);
  return states_;
}

bool FakeHost::WaitState(rtc::PeerState s, std::chrono::milliseconds timeout) {
  return waitFor(
      [&] {
        // Searches the history, so a connection that was up and then dropped still satisfies a
        // wait for kConnected.
        for (auto x : states_)
          if (x == s) return true;
        return false;
      },
      timeout);
}

}  // namespace tovi::viewer::testing
