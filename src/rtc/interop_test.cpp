// Interop with independent WebRTC implementations: libwebrtc (Node, @roamhq/wrtc) and
// headless Chromium, each as offerer and as answerer, inside a network namespace made by
// the test. The peer opens or accepts the session's five channels, echoes every message,
// and starts an ICE restart on request; our side answers or offers like host and viewer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "base/strings.h"
#include "rtc/peer.h"
#include "rtc/testing/rtc_testing.h"

extern char** environ;

namespace tovi::rtc {
namespace {

using namespace std::chrono_literals;
using testing::Inbox;
using testing::WaitFor;

const std::string kDir = TOVI_RTC_INTEROP_DIR;
// Both sides must agree on this set: when we offer, one channel is created per label, and AllOpen
// waits until as many channels as labels are known.
const std::vector<std::string> kLabels = {"video", "input", "control", "clip", "file"};
constexpr const char* kAddress = "10.77.0.1";

// Makes the namespace once and moves this process into it, before the network thread
// starts, so that every socket of the stack lives there. Why it could not is kept to skip
// each test loudly.
class Netns : public ::testing::Environment {
 public:
  // Empty means the tests may run. It is static so that the fixture can read it without holding
  // the environment object.
  static inline std::string skipWhy;

  void SetUp() override {
    if (geteuid() != 0) return fail("not running as root");
    if (!std::filesystem::exists(kDir + "/node_modules/@roamhq/wrtc"))
      return fail("npm packages missing: run npm ci in " + kDir);
    // The process id keeps the namespaces and logs of test runs going on at the same time apart.
    name_ = "tovirtc" + std::to_string(getpid());
    std::string log = "/tmp/" + name_ + "-netns.log";
    std::string cmd = "bash " + kDir + "/netns.sh up " + name_ + " >" + log + " 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      std::ifstream in(log);
      std::string text((std::istreambuf_iterator<char>(in)), {});
      // A failed "up" may leave a half-made namespace behind. It is deleted here because made_ is
      // still false and TearDown would pass it by.
      std::system(("ip netns del " + name_ + " >/dev/null 2>&1").c_str());
      return fail("the network namespace could not be created: " + text);
    }
    // Set before entering the namespace, so that TearDown removes it even when setns fails.
    made_ = true;
    int fd = open(("/var/run/netns/" + name_).c_str(), O_RDONLY);
    // setns moves only the calling thread. Threads and child processes started afterwards inherit
    // the namespace, which is how the network thread and the node peers come to share it.
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) return fail("setns into the namespace failed");
    close(fd);
  }
  void TearDown() override {
    if (made_) std::system(("bash " + kDir + "/netns.sh down " + name_).c_str());
  }

 private:
  // Records the reason without failing the run; the fixture turns it into a skip. It returns void
  // so that SetUp can report and leave in one statement.
  void fail(const std::string& why) {
    skipWhy = why;
    std::fprintf(stderr, "\n*** rtc interop tests SKIPPED: %s ***\n\n", why.c_str());
  }
  std::string name_;
  bool made_ = false;
};

::testing::Environment* const kNetns = ::testing::AddGlobalTestEnvironment(new Netns);

// A peer process speaking the line protocol of interop/peer-core.js on its stdin/stdout.
class ExternalPeer {
 public:
  // Starts node with its stdin and stdout on two pipes and leaves a thread reading its output. The
  // role is passed on as the script's only argument.
  ExternalPeer(const std::string& script, const std::string& role) {
    int in[2], out[2];
    // dup2 clears close-on-exec on the copies at 0 and 1, while the original descriptors vanish in
    // the child. Otherwise the child would hold the write end of its own stdin and never see it
    // close.
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    errLog_ = "/tmp/tovi-interop-" + std::to_string(getpid()) + "-" + script + ".log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // Sending stderr to a file means that a talkative peer cannot block on a pipe nobody reads,
    // and Transcript can show it later.
    posix_spawn_file_actions_addopen(&fa, 2, errLog_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string path = kDir + "/" + script;
    std::vector<std::string> args = {"node", path, role};
    // The pointers refer to the strings in args, which must neither change nor go away before the
    // spawn call returns.
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // Our copies of the child's ends have to go: while we held the write end of its stdout, the
    // reader thread would never reach end of file.
    close(in[0]);
    close(out[1]);
    toPeer_ = fdopen(in[1], "w");
    fromPeer_ = fdopen(out[0], "r");
    // Each line is stored twice: Next consumes lines_, while all_ keeps the full history for Count
    // and Transcript. The reader ends when the peer's stdout closes.
    reader_ = std::thread([this] {
      char* line = nullptr;
      std::size_t cap = 0;
      ssize_t n;
      while ((n = getline(&line, &cap, fromPeer_)) > 0) {
        std::string s(line, static_cast<std::size_t>(n));
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
          s.pop_back();
        std::lock_guard lk(mu_);
        lines_.push_back(s);
        all_.push_back(s);
        cv_.notify_all();
      }
      free(line);
      std::lock_guard lk(mu_);
      // Set under the lock and followed by a wake-up, so that a waiting Next returns at once when
      // the peer ends instead of sitting out its timeout.
      eof_ = true;
      cv_.notify_all();
    });
  }

  // Allows about two seconds (100 polls of 20 ms) for a voluntary exit, then sends SIGTERM and,
  // 200 ms later, SIGKILL. The reader is joined only after the process is reaped, and fromPeer_ is
  // closed last because that thread reads from it.
  ~ExternalPeer() {
    if (toPeer_) fclose(toPeer_);  // the peer ends when its stdin closes
    bool exited = false;
    for (int i = 0; i < 100 && !exited; ++i) {
      exited = waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (!exited) std::this_thread::sleep_for(20ms);
    }
    if (!exited) {
      kill(pid_, SIGTERM);
      std::this_thread::sleep_for(200ms);
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    reader_.join();
    fclose(fromPeer_);
  }

  // Candidate callbacks, the signalling thread and the test body all write here, so the lock keeps
  // lines whole. The flush is needed because stdio buffers output to a pipe.
  void Send(const std::string& line) {
    std::lock_guard lk(writeMu_);
    std::fprintf(toPeer_, "%s\n", line.c_str());
    std::fflush(toPeer_);
  }

  // The next line from the peer; empty at the deadline or when the peer has ended.
  std::optional<std::string> Next(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    // The queue is checked again after the wait, so lines that arrived before the end of file are
    // still handed out.
    if (!cv_.wait_for(lk, timeout, [&] { return !lines_.empty() || eof_; }) || lines_.empty())
      return std::nullopt;
    auto s = lines_.front();
    lines_.pop_front();
    return s;
  }

  // How many lines the peer has written so far that are exactly `line`.
  int Count(const std::string& line) {
    std::lock_guard lk(mu_);
    return static_cast<int>(std::count(all_.begin(), all_.end(), line));
  }

  // Lines are cut to 120 characters and stderr to 4000, which keeps failure messages readable when
  // descriptions in base64 are among them.
  std::string Transcript() {
    std::lock_guard lk(mu_);
    std::string t;
    for (auto& l : all_)
      t += "  < " + l.substr(0, 120) + "\n";
    std::ifstream in(errLog_);
    std::string err((std::istreambuf_iterator<char>(in)), {});
    return t + "stderr:\n" + err.substr(0, 4000);
  }

 private:
  pid_t pid_ = -1;
  FILE* toPeer_ = nullptr;
  FILE* fromPeer_ = nullptr;
  std::thread reader_;
  std::mutex writeMu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_, all_;
  bool eof_ = false;
  std::string errLog_;
};

std::string b64(std::string_view s) {
  return base::Base64Encode(s);
}
// Text that does not decode becomes an empty string.
std::string unb64(std::string_view s) {
  auto b = base::Base64Decode(s);
  return b ? std::string(b->begin(), b->end()) : std::string();
}

// Byte i is (i * 7 + seed) modulo 256: seed 10 gives 10, 17, 24 and so on. Messages of equal size
// but different seeds therefore differ from the first byte, which exposes swapped or stale echoes.
base::Bytes payload(std::size_t n, int seed) {
  base::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i)
    b[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return b;
}

// Our side of one interop session, driven like the host session or the viewer: a
// signalling task handles the peer's offers, answers and candidates in arrival order.
class Interop {
 public:
  // The order matters. The peer process exists before the candidate callback that writes to it,
  // and the callbacks are set before a local description is applied. The signalling thread starts
  // last, so our offer is in place before any answer is handled.
  Interop(const std::string& script, bool weOffer) : weOffer_(weOffer) {
    Config c;
    c.localAddresses = {kAddress};
    auto pc = PeerConnection::Create(c);
    EXPECT_TRUE(pc.ok()) << pc.err();
    pc_ = pc.value();
    // The argument names the peer's role, the opposite of ours.
    peer_ = std::make_unique<ExternalPeer>(script, weOffer ? "answer" : "offer");
    pc_->OnCandidate([this](std::optional<CandidateInit> ci) {
      auto [text, ok] = MarshalCandidate(ci);
      // MarshalCandidate yields false at the end of gathering, and "cand -" tells the peer so.
      peer_->Send(ok ? "cand " + b64(text) : "cand -");
    });
    pc_->OnDataChannel([this](std::shared_ptr<DataChannel> ch) { adopt(ch); });
    if (weOffer) {
      for (const auto& l : kLabels) {
        auto ch = pc_->CreateDataChannel(l);
        EXPECT_TRUE(ch.ok());
        adopt(ch.value());
      }
      auto offer = pc_->CreateOffer();
      EXPECT_TRUE(offer.ok());
      EXPECT_TRUE(pc_->SetLocalDescription(*offer).ok());
      peer_->Send("offer " + b64(offer->sdp));
    }
    signalling_ = std::thread([this] { signalLoop(); });
  }

  // The signalling thread uses both the connection and the peer, so it stops first. Close then
  // waits for queued handlers, which may still write to the peer, and only after that is the peer
  // destroyed.
  ~Interop() {
    stop_ = true;
    signalling_.join();
    pc_->Close();
    peer_.reset();
  }

  bool AllOpen(std::chrono::milliseconds timeout) {
    return WaitFor(
        [&] {
          std::lock_guard lk(mu_);
          if (channels_.size() != kLabels.size()) return false;
          for (auto& [l, ch] : channels_)
            if (!ch->isOpen()) return false;
          return true;
        },
        timeout);
  }

  // Sends messages of several sizes on every channel and checks the echoes.
  void ExchangeOnAllChannels(int round) {
    // One byte, a small message and 65536 bytes. Everything is sent on all channels before the
    // first echo is awaited, so the channels carry traffic at the same time.
    const std::size_t sizes[] = {1, 1000, 64 * 1024};
    for (const auto& l : kLabels) {
      auto ch = channel(l);
      ASSERT_TRUE(ch);
      for (std::size_t i = 0; i < std::size(sizes); ++i)
        ASSERT_TRUE(ch->Send(payload(sizes[i], round * 10 + static_cast<int>(i))).ok()) << l;
    }
    for (const auto& l : kLabels) {
      ASSERT_TRUE(inbox(l).WaitCount(std::size(sizes), 15s)) << l << "\n" << peer_->Transcript();
      auto got = inbox(l).Take();
      // The seed is derived from round and index: round 1 uses 10 to 12, round 2 uses 20 to 22. An
      // echo left over from the first round cannot pass for one of the second.
      for (std::size_t i = 0; i < std::size(sizes); ++i)
        EXPECT_EQ(got[i], payload(sizes[i], round * 10 + static_cast<int>(i))) << l << " " << i;
    }
  }

  // libwebrtc accepts 256 KiB messages: that much goes and comes back, one byte more is
  // refused whole at our end (nothing of it reaches the peer), and the channel goes on.
  void LargestMessageThePeerTakes() {
    auto clip = channel("clip");
    ASSERT_TRUE(clip);
    const std::size_t limit = clip->maxMessageSize();
    EXPECT_EQ(limit, 256u * 1024);
    auto st = clip->Send(payload(limit + 1, 1));
    EXPECT_EQ(st.err(), "rtc: message of 262145 bytes above the peer's limit of 262144");
    // Zero shows that the refused message was not partly queued.
    EXPECT_EQ(clip->bufferedAmount(), 0u);
    ASSERT_TRUE(clip->Send(payload(limit, 2)).ok());
    ASSERT_TRUE(inbox("clip").WaitCount(1, 15s)) << peer_->Transcript();
    EXPECT_EQ(inbox("clip").Take()[0], payload(limit, 2));
  }

  void PeerRestartsIce() {
    int before = remoteOffers_;
    std::string ufrag = remoteUfrag();
    peer_->Send("restart");
    // remoteOffers_ rises when an offer arrives, answered_ only after our answer is sent, so both
    // conditions together mean the restart was answered. When the peer made the first offer, the
    // counts go from 1 and 1 to 2 and 2; when we did, from 0 and 0 to 1 and 1.
    ASSERT_TRUE(WaitFor([&] { return remoteOffers_ > before && answered_ >= remoteOffers_; }, 15s))
        << peer_->Transcript();
    // A new ufrag is what marks an ICE restart; an ordinary renegotiation would keep the old one.
    EXPECT_NE(remoteUfrag(), ufrag);
  }

  // Sends `count` messages on `label` and closes the connection right away.
  void SendThenClose(const std::string& label, int count, std::size_t size) {
    auto ch = channel(label);
    ASSERT_TRUE(ch);
    for (int i = 0; i < count; ++i)
      ASSERT_TRUE(ch->Send(payload(size, i)).ok());
    pc_->Close();
  }

  PeerConnection& pc() { return *pc_; }
  ExternalPeer& peer() { return *peer_; }

  std::shared_ptr<DataChannel> channel(const std::string& l) {
    std::lock_guard lk(mu_);
    // An unknown label yields null (and leaves a null entry in the map), hence the ASSERT_TRUE at
    // the callers.
    return channels_[l];
  }
  Inbox& inbox(const std::string& l) {
    std::lock_guard lk(mu_);
    // The reference outlives the lock: std::map does not move its elements when others are
    // inserted, and nothing here erases one.
    return inboxes_[l];
  }

 private:
  // Returns the whole attribute line up to the carriage return, not just the value, which is
  // enough for comparing before and after.
  std::string remoteUfrag() {
    auto d = pc_->RemoteDescription();
    if (!d) return {};
    auto at = d->sdp.find("a=ice-ufrag:");
    return at == std::string::npos ? std::string() : d->sdp.substr(at, d->sdp.find('\r', at) - at);
  }

  void adopt(std::shared_ptr<DataChannel> ch) {
    // The inbox is attached before the channel is published, so a channel that AllOpen can see is
    // already being listened to. It must also precede the lock below, because inbox() takes the
    // same non-recursive mutex.
    inbox(ch->label()).Attach(*ch);
    std::lock_guard lk(mu_);
    channels_[ch->label()] = ch;
  }

  // Lines look like "answer abc", a word and an optional base64 argument. Words not handled here,
  // such as "quiet" or the echo reports, are dropped from the queue but remain in the transcript.
  void signalLoop() {
    std::vector<std::string> pending;
    while (!stop_) {
      // The short timeout bounds how long the destructor waits for the loop to notice stop_.
      auto line = peer_->Next(100ms);
      if (!line) continue;
      auto sp = line->find(' ');
      std::string word = line->substr(0, sp);
      std::string arg = sp == std::string::npos ? "" : line->substr(sp + 1);
      if (word == "offer" || word == "answer") {
        bool offer = word == "offer";
        if (offer) ++remoteOffers_;
        auto st =
            pc_->SetRemoteDescription({offer ? SdpType::kOffer : SdpType::kAnswer, unb64(arg)});
        EXPECT_TRUE(st.ok()) << st.err();
        if (offer && st.ok()) {
          auto a = pc_->CreateAnswer();
          EXPECT_TRUE(a.ok()) << a.err();
          EXPECT_TRUE(pc_->SetLocalDescription(*a).ok());
          peer_->Send("answer " + b64(a->sdp));
          // Raised last, since PeerRestartsIce takes it as proof that the answer is out.
          ++answered_;
        }
        // Candidates that arrived ahead of the remote description are added now, in their original
        // order. Results are ignored: the tests judge by whether the channels open.
        for (auto& c : pending)
          (void)AddCandidate(*pc_, c);
        pending.clear();
      } else if (word == "cand" && arg != "-") {
        std::string text = unb64(arg);
        if (!pc_->RemoteDescription())
          pending.push_back(text);
        else
          (void)AddCandidate(*pc_, text);
      } else if (word == "error") {
        ADD_FAILURE() << "peer: " << *line;
      }
    }
  }

  bool weOffer_;
  std::shared_ptr<PeerConnection> pc_;
  std::unique_ptr<ExternalPeer> peer_;
  std::thread signalling_;
  std::atomic<bool> stop_{false};
  std::atomic<int> remoteOffers_{0}, answered_{0};
  // Guards the two maps below, which the connection's callbacks and the test thread both use.
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<DataChannel>> channels_;
  std::map<std::string, Inbox> inboxes_;
};

struct Case {
  const char* script;
  bool weOffer;
  const char* name;
};

class InteropTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so no peer process is started.
    if (!Netns::skipWhy.empty()) GTEST_SKIP() << "SKIPPED LOUDLY (interop): " << Netns::skipWhy;
  }
};

TEST_P(InteropTest, FiveChannelsEchoAndSurviveAnIceRestartByThePeer) {
  const Case& c = GetParam();
  Interop s(c.script, c.weOffer);
  ASSERT_TRUE(s.AllOpen(30s)) << s.peer().Transcript();
  EXPECT_TRUE(WaitFor([&] { return s.pc().state() == PeerState::kConnected; }, 5s));
  s.ExchangeOnAllChannels(1);
  s.LargestMessageThePeerTakes();
  s.PeerRestartsIce();
  // The second round shows that the channels opened before the restart still carry data after it.
  s.ExchangeOnAllChannels(2);
  EXPECT_EQ(s.pc().state(), PeerState::kConnected);
  auto pair = s.pc().SelectedPair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->local.address, kAddress);
}

// Our close is graceful: what we sent right before it reaches the browser's channel, which
// then closes.
TEST_P(InteropTest, MessagesSentBeforeOurCloseReachThePeer) {
  const Case& c = GetParam();
  Interop s(c.script, c.weOffer);
  ASSERT_TRUE(s.AllOpen(30s)) << s.peer().Transcript();
  constexpr int kCount = 40;
  constexpr std::size_t kSize = 16 * 1024;
  s.peer().Send("quiet");
  // Waits until the peer reports the command back, so that it has taken effect before the data and
  // the close follow.
  ASSERT_TRUE(WaitFor([&] { return s.peer().Count("quiet") == 1; }, 5s)) << s.peer().Transcript();
  // Has to exist before the close so that a linger timeout logged during it is counted.
  testing::LogCounter lingeredOut(testing::kLingerTimeoutLog);
  s.SendThenClose("file", kCount, kSize);
  // The peer reports each message with its size, here "echo file 16384"; 40 of them make 640 KiB
  // in flight at the close.
  const std::string echo = "echo file " + std::to_string(kSize);
  EXPECT_TRUE(WaitFor([&] { return s.peer().Count(echo) == kCount; }, 15s))
      << s.peer().Count(echo) << " of " << kCount << "\n"
      << s.peer().Transcript();
  EXPECT_TRUE(WaitFor([&] { return s.peer().Count("closed control") == 1; }, 15s))
      << s.peer().Transcript();
  // The peer acknowledged everything: the close did not have to wait out its bound.
  EXPECT_EQ(lingeredOut.count(), 0);
}

INSTANTIATE_TEST_SUITE_P(Peers, InteropTest,
                         ::testing::Values(Case{"wrtc-peer.js", false, "WrtcOffers"},
                                           Case{"wrtc-peer.js", true, "WrtcAnswers"},
                                           Case{"chromium-peer.js", false, "ChromiumOffers"},
                                           Case{"chromium-peer.js", true, "ChromiumAnswers"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovi::rtc
