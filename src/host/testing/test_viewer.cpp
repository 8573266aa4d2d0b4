/*
 * Plays the viewer's side of a session for tests. Connect first settles consent over signalling on
 * the caller's thread, then builds the peer connection and its channels, sends the offer and
 * starts the reader thread. From then on the reader and the channel callbacks file what arrives
 * into queues guarded by mu_ and signal cv_, while the Wait methods block on cv_ and remove what
 * they return. The helpers at the end give tests expected tile positions, a loopback server
 * configuration and decoded pictures.
 */
#include "host/testing/test_viewer.h"

#include <turbojpeg.h>

#include <algorithm>

#include "access/access.h"
#include "base/log.h"
#include "base/testing/subprocess.h"
#include "rtc/peer.h"
#include "signal/client.h"

namespace tovi::host::testing {

namespace {

// `pred` runs with `mu` held, so it may read the guarded fields directly. The result is its last
// value: a condition that turns true just as the time runs out still counts as met.
template <class Pred>
bool waitUntil(std::mutex& mu, std::condition_variable& cv, std::chrono::milliseconds timeout,
               Pred pred) {
  std::unique_lock lk(mu);
  return cv.wait_for(lk, timeout, pred);
}

}  // namespace

// On an early return the half-built viewer is destroyed, and its destructor closes whatever
// already exists.
base::Result<std::unique_ptr<TestViewer>> TestViewer::Connect(const ViewerOptions& o) {
  auto dialed = signal::Client::Dial(o.url);
  if (!dialed.ok()) return dialed.error().Wrap("dial: ");
  std::unique_ptr<TestViewer> v(new TestViewer);
  v->cl_ = std::move(dialed).value();
  if (auto st = v->cl_->Send({.Type = "connect-request", .HostID = o.hostID, .Name = o.name});
      !st.ok())
    return st.error();

  // Consent: the challenge, then the decision.
  std::vector<proto::ICEServer> servers;
  // One deadline covers the whole consent exchange, so a challenge does not extend it. The wait
  // for open channels further down starts a fresh `timeout`, so Connect as a whole may take longer
  // than one.
  const auto deadline = std::chrono::steady_clock::now() + o.timeout;
  for (;;) {
    // Pop is given a stop token here, so a timer thread turns the deadline into a stop request. If
    // a message comes first, leaving the iteration makes the jthread stop and join its own thread,
    // which wakes the timed wait early. `stop` is declared before `timer` because the thread uses
    // it until that join.
    std::stop_source stop;
    std::jthread timer([&](std::stop_token st) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lk(m);
      if (!cv.wait_until(lk, st, deadline, [] { return false; })) stop.request_stop();
    });
    auto m = v->cl_->In.Pop(stop.get_token());
    if (!m) return base::Err("no answer from the host");
    if (m->Type == "error") return base::Err(m->Reason);
    if (m->Type == "challenge") {
      base::Bytes resp;
      if (!o.password.empty()) {
        // A salt or nonce that does not decode becomes empty bytes; the response is still computed
        // and sent, and the host decides.
        auto salt = base::Base64Decode(m->Salt).value_or(base::Bytes{});
        auto nonce = base::Base64Decode(m->Nonce).value_or(base::Bytes{});
        auto verifier = access::Verifier(o.password, salt);
        if (!verifier.ok()) return verifier.error();
        resp = access::Response(*verifier, nonce);
      }
      (void)v->cl_->Send({.Type = "challenge-resp", .Response = base::Base64Encode(resp)});
      continue;
    }
    // A message of a type not handled in this loop is dropped and the wait goes on.
    if (m->Type == "connect-response") {
      if (!m->Accepted) return base::Err(m->Reason.empty() ? "refused" : m->Reason);
      // Acceptance without a permissions field counts as permission to view.
      v->granted_ = m->Perms.value_or(proto::Permissions{.View = true});
      servers = m->ICEServers;
      break;
    }
  }

  rtc::Config cfg = rtc::PeerConfig(servers);
  cfg.localAddresses = {"127.0.0.1"};
  if (o.maxMessageSize) cfg.maxMessageSize = o.maxMessageSize;
  auto pc = rtc::PeerConnection::Create(cfg);
  if (!pc.ok()) return pc.error();
  v->pc_ = std::move(pc).value();
  // The channel callbacks keep this raw pointer. It stays valid when the unique_ptr is moved to
  // the caller, since the object itself does not move, and the destructor closes the connection
  // before the members go away.
  TestViewer* self = v.get();
  // The channels must exist before CreateOffer: without one, the offer would have no data section
  // to negotiate.
  for (const auto& label : o.labels) {
    auto ch = v->pc_->CreateDataChannel(label);
    if (!ch.ok()) return ch.error();
    auto c = *ch;
    c->OnOpen([self] {
      std::lock_guard lk(self->mu_);
      ++self->open_;
      self->cv_.notify_all();
    });
    // Messages on "input" get no handler, so nothing arriving there is queued.
    if (label == "video") c->OnMessage([self](base::Bytes b) { self->onVideo(std::move(b)); });
    if (label == "control") c->OnMessage([self](base::Bytes b) { self->onCtl(std::move(b)); });
    if (label == "clip" || label == "file") {
      c->OnMessage([self, label](base::Bytes b) {
        std::lock_guard lk(self->mu_);
        self->other_[label].push_back(std::move(b));
        self->cv_.notify_all();
      });
    }
    v->ch_[label] = c;
  }

  // Candidates held back for candidatesFirst; shared with the handler, which the network
  // thread may still be running after Connect has returned.
  struct Early {
    std::mutex mu;
    bool holding = false;
    std::vector<std::string> held;
  };
  auto early = std::make_shared<Early>();
  early->holding = o.candidatesFirst;
  // The candidate handler holds its own reference to the client and does not touch the viewer.
  auto cl = v->cl_;
  v->pc_->OnCandidate([cl, early](std::optional<rtc::CandidateInit> c) {
    auto [text, ok] = rtc::MarshalCandidate(c);
    if (!ok) return;
    {
      std::lock_guard lk(early->mu);
      if (early->holding) {
        early->held.push_back(text);
        return;
      }
    }
    (void)cl->Send({.Type = "candidate", .Candidate = text});
  });
  auto offer = v->pc_->CreateOffer();
  if (!offer.ok()) return offer.error();
  // Setting the local description starts candidate gathering, which is why OnCandidate is
  // installed earlier.
  if (auto st = v->pc_->SetLocalDescription(*offer); !st.ok()) return st.error();
  // The poll lasts about a second at most (200 times 5 ms). If nothing has been gathered by then,
  // the offer goes out without candidates ahead of it.
  if (o.candidatesFirst) {
    // Host candidates on loopback are gathered at once; send them ahead of the offer.
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lk(early->mu);
        if (!early->held.empty()) break;
      }
      std::this_thread::sleep_for(5ms);
    }
    // The lock is kept while the held candidates are sent and `holding` is cleared. A candidate
    // arriving meanwhile waits in the handler, then finds `holding` false and is sent directly, so
    // none is left behind in `held`.
    std::lock_guard lk(early->mu);
    for (const auto& text : early->held)
      (void)cl->Send({.Type = "candidate", .Candidate = text});
    early->held.clear();
    early->holding = false;
  }
  if (auto st = cl->Send({.Type = "offer", .SDP = offer->sdp}); !st.ok()) return st.error();
  // Started only after the consent loop has finished with cl_->In, so the two never compete for a
  // message.
  v->reader_ = std::thread([self] { self->reader(); });

  if (o.waitOpen) {
    std::size_t want = o.labels.size();
    if (!waitUntil(v->mu_, v->cv_, o.timeout, [&] { return v->open_ >= static_cast<int>(want); }))
      return base::Err("channels did not open");
  }
  return v;
}

// The reader blocks in a Pop without timeout, so the client is closed before the join. pc_ is
// still null and the thread not joinable when Connect failed during consent.
TestViewer::~TestViewer() {
  if (pc_) pc_->Close();
  if (cl_) cl_->Close();
  if (reader_.joinable()) reader_.join();
}

void TestViewer::reader() {
  while (auto m = cl_->In.Pop()) {
    if (m->Type == "answer") {
      // Called without mu_, which the channel callbacks need as well.
      bool ok = pc_->SetRemoteDescription({rtc::SdpType::kAnswer, m->SDP}).ok();
      std::vector<std::string> held;
      {
        std::lock_guard lk(mu_);
        // A peer connection takes remote candidates only once it has a remote description, so
        // earlier ones wait in pending_. The flag and the swap change under one lock; if the
        // answer is rejected, the candidates stay queued.
        if (ok) {
          haveAnswer_ = true;
          held.swap(pending_);
        }
        ++answers_;
      }
      for (const auto& c : held)
        (void)rtc::AddCandidate(*pc_, c);
      cv_.notify_all();
    } else if (m->Type == "candidate") {
      // haveAnswer_ stays true once set, so candidates that follow a renegotiation are added at
      // once.
      bool now;
      {
        std::lock_guard lk(mu_);
        now = haveAnswer_;
        if (!now) pending_.push_back(m->Candidate);
      }
      if (now) (void)rtc::AddCandidate(*pc_, m->Candidate);
    } else {
      std::lock_guard lk(mu_);
      signals_.push_back(*m);
      cv_.notify_all();
    }
  }
}

void TestViewer::onVideo(base::Bytes b) {
  std::lock_guard lk(mu_);
  video_.push_back(std::move(b));
  cv_.notify_all();
}

// Parsing happens before the lock is taken. Text that does not parse is dropped, so a test waiting
// for it sees a timeout.
void TestViewer::onCtl(base::Bytes b) {
  auto m = proto::UnmarshalCtl({reinterpret_cast<const char*>(b.data()), b.size()});
  if (!m.ok()) return;
  std::lock_guard lk(mu_);
  ctl_.push_back(std::move(m).value());
  cv_.notify_all();
}

// The predicate does the taking: on a match it copies the message out, erases it and returns true,
// which ends the wait, so one call removes one message. With a, b, a queued, waiting for b leaves
// a, a in order.
std::optional<proto::CtlMsg> TestViewer::WaitCtl(const std::string& type,
                                                 std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  std::optional<proto::CtlMsg> out;
  cv_.wait_for(lk, timeout, [&] {
    for (auto it = ctl_.begin(); it != ctl_.end(); ++it) {
      if (it->Type == type) {
        out = *it;
        ctl_.erase(it);
        return true;
      }
    }
    return false;
  });
  return out;
}

std::vector<proto::CtlMsg> TestViewer::TakeCtl() {
  std::lock_guard lk(mu_);
  std::vector<proto::CtlMsg> out(ctl_.begin(), ctl_.end());
  ctl_.clear();
  return out;
}

// The deadline covers the whole frame, not each message. Tiles are removed from the queue as they
// are read, so a timeout before the frame end discards those collected so far. Empty and
// undecodable messages are skipped.
std::optional<TestViewer::Frame> TestViewer::WaitFrame(std::chrono::milliseconds timeout) {
  Frame f;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lk(mu_);
  for (;;) {
    if (!cv_.wait_until(lk, deadline, [&] { return !video_.empty(); })) return std::nullopt;
    base::Bytes b = std::move(video_.front());
    video_.pop_front();
    if (b.empty()) continue;
    // A frame end is the type byte and a big-endian 32-bit number: after the type, bytes 0, 0, 1,
    // 2 give 258.
    if (b[0] == proto::kVideoFrameEnd && b.size() == 5) {
      f.number = (std::uint32_t{b[1]} << 24) | (std::uint32_t{b[2]} << 16) |
                 (std::uint32_t{b[3]} << 8) | b[4];
      return f;
    }
    auto t = proto::DecodeTile(b);
    if (!t.ok()) continue;
    f.tiles.push_back({t->X, t->Y, t->W, t->H, base::Bytes(t->Payload.begin(), t->Payload.end())});
  }
}

// Reads the same queue as WaitFrame, so a message taken here will be missing from the next frame.
std::optional<base::Bytes> TestViewer::WaitVideo(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, timeout, [&] { return !video_.empty(); })) return std::nullopt;
  base::Bytes b = std::move(video_.front());
  video_.pop_front();
  return b;
}

std::size_t TestViewer::VideoPending() {
  std::lock_guard lk(mu_);
  return video_.size();
}

std::optional<base::Bytes> TestViewer::WaitMessage(const std::string& label,
                                                   std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // The reference survives the unlocked waits because std::map never moves its elements on
  // insertion. An unknown label creates an empty queue and the call simply times out.
  auto& q = other_[label];
  if (!cv_.wait_for(lk, timeout, [&] { return !q.empty(); })) return std::nullopt;
  base::Bytes b = std::move(q.front());
  q.pop_front();
  return b;
}

std::size_t TestViewer::Pending(const std::string& label) {
  std::lock_guard lk(mu_);
  return other_[label].size();
}

std::optional<proto::SignalMsg> TestViewer::WaitSignal(const std::string& type,
                                                       std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  std::optional<proto::SignalMsg> out;
  cv_.wait_for(lk, timeout, [&] {
    for (auto it = signals_.begin(); it != signals_.end(); ++it) {
      if (it->Type == type) {
        out = *it;
        signals_.erase(it);
        return true;
      }
    }
    return false;
  });
  return out;
}

base::Status TestViewer::Send(const std::string& label, const base::Bytes& b) {
  // ch_ is filled only in Connect, so it is read here without mu_.
  auto it = ch_.find(label);
  if (it == ch_.end()) return base::Err("no channel " + label);
  return it->second->Send(b);
}

base::Status TestViewer::SendCtl(const proto::CtlMsg& m) {
  auto s = proto::Marshal(m);
  return Send("control", base::Bytes(s.begin(), s.end()));
}

base::Status TestViewer::SendInput(const proto::InputMsg& m) {
  auto s = proto::Marshal(m);
  return Send("input", base::Bytes(s.begin(), s.end()));
}

base::Status TestViewer::Renegotiate() {
  // Read before the offer goes out, so a quick answer cannot be missed: with one answer so far,
  // the wait ends when the count reaches two.
  int before = answers();
  auto offer = pc_->CreateOffer(true);
  if (!offer.ok()) return offer.error();
  if (auto st = pc_->SetLocalDescription(*offer); !st.ok()) return st;
  if (auto st = cl_->Send({.Type = "offer", .SDP = offer->sdp}); !st.ok()) return st;
  if (!waitUntil(mu_, cv_, 10s, [&] { return answers_ > before; }))
    return base::Err("no answer to the new offer");
  return base::Ok();
}

void TestViewer::CloseSignal() {
  cl_->Close();
}

void TestViewer::ClosePeer() {
  pc_->Close();
}

int TestViewer::answers() const {
  std::lock_guard lk(mu_);
  return answers_;
}

std::vector<std::string> TestViewer::Frame::Rects() const {
  std::vector<std::string> out;
  for (const auto& t : tiles)
    out.push_back(base::Sprintf("%d %d %d %d", t.x, t.y, t.w, t.h));
  return out;
}

// Tiles at the right and bottom edges are cut to the frame. For 300 by 130 the first row is 128,
// 128 and 44 wide, and the second row is 2 high.
std::vector<std::string> GridRects(int w, int h) {
  std::vector<std::string> out;
  for (int y = 0; y < h; y += 128)
    for (int x = 0; x < w; x += 128)
      out.push_back(base::Sprintf("%d %d %d %d", x, y, std::min(128, w - x), std::min(128, h - y)));
  return out;
}

signal::Options LoopbackServerOptions() {
  signal::Options o;
  // Port 0 lets the system pick a free port, so servers of parallel tests do not collide.
  o.Addr = "127.0.0.1:0";
  o.STUNURL = "stun:127.0.0.1:" + std::to_string(base::FreeUDPPort());
  return o;
}

capture::Image DecodeJPEG(const base::Bytes& jpeg) {
  tjhandle h = tjInitDecompress();
  if (!h) return {};
  int w = 0, ht = 0, sub = 0, cs = 0;
  capture::Image out;
  if (tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &w, &ht, &sub, &cs) == 0 && w > 0 &&
      ht > 0) {
    // Decoded into a temporary that is moved to `out` only on success, so a failed decode returns
    // an empty image and not a partly painted one.
    capture::Image img(w, ht);
    if (tjDecompress2(h, jpeg.data(), jpeg.size(), img.Pix(), w, static_cast<int>(img.Stride()), ht,
                      TJPF_RGBA, 0) == 0)
      out = std::move(img);
  }
  tjDestroy(h);
  return out;
}

}  // namespace tovi::host::testing
