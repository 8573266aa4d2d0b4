// File transfer end to end: the host engine and a viewer connection in this process, over a
// real rendezvous server and real peers on loopback, each storing received files in a
// folder of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "base/log.h"
#include "filexfer/constants.h"
#include "filexfer/names.h"
#include "filexfer/testing/tmpfs.h"
#include "host/engine.h"
#include "host/session.h"
#include "host/testing/fake_screen.h"
#include "host/testing/recorder.h"
#include "host/testing/test_viewer.h"
#include "input/testing/fake_injector.h"
#include "signal/testing/test_server.h"
#include "viewer/viewer.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// mkdtemp overwrites the six X's in place, so the template must be a writable array. An empty path
// means the folder could not be made.
fs::path tempDir() {
  char t[] = "/tmp/tovi-files-e2e-XXXXXX";
  if (!mkdtemp(t)) return {};
  return t;
}

// `mib` MiB that differ in every block, written quickly.
void writeBig(const fs::path& p, std::size_t mib, unsigned seed) {
  // Random data is made for one block only and reused for every block. The fixed seed gives the
  // same bytes on each run.
  std::mt19937 rng(seed);
  std::string block(1 << 20, '\0');
  for (auto& c : block)
    c = static_cast<char>(rng());
  std::ofstream out(p, std::ios::binary);
  for (std::size_t i = 0; i < mib; ++i) {
    // The block's index overwrites its first bytes, so a block that is lost, repeated or out of
    // order changes the file's hash.
    std::memcpy(block.data(), &i, sizeof i);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

std::string sha256(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  // The last read is usually short and sets the fail state, but gcount still holds its bytes.
  // Without the second condition the tail would not be hashed. The read after that yields 0 and
  // ends the loop.
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
    EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(in.gcount()));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, md, &n);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  for (unsigned i = 0; i < n; ++i)
    hex += base::Sprintf("%02x", md[i]);
  return hex;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Everything in a folder, hidden files included.
std::vector<std::string> listing(const fs::path& d) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(d))
    names.push_back(e.path().filename().string());
  // directory_iterator gives no fixed order, and some tests compare the names in sequence.
  std::sort(names.begin(), names.end());
  return names;
}

using SendFn = std::function<void(const std::string&, filexfer::SendProgress, filexfer::SendDone)>;

// One transfer in flight: its result, and its progress so far.
struct Transfer {
  std::promise<std::string> done;
  // Taken from `done`, so it must stay declared after it: members are initialised in declaration
  // order.
  std::future<std::string> result = done.get_future();
  std::atomic<std::uint64_t> sent{0};
  std::atomic<bool> onCaller{false};  // `done` ran before SendFile returned
  std::atomic<bool> returned{false};

  // Both callbacks keep a pointer to this object, so it must outlive the transfer. Start is for
  // one use, since a promise accepts only one result.
  void Start(const SendFn& send, const fs::path& p) {
    send(
        p.string(), [this](std::uint64_t s, std::uint64_t) { sent = s; },
        [this](const std::string& e) {
          // `returned` is still false while SendFile is on the stack, so this catches a result
          // delivered before the call came back.
          if (!returned) onCaller = true;
          done.set_value(e);
        });
    returned = true;
  }
  bool WaitSent(std::uint64_t n, std::chrono::milliseconds t = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + t;
    // A finished transfer also ends the wait, so one that fails early does not cost the whole
    // timeout. The count is then compared once more, because a transfer may finish having sent
    // enough.
    while (sent.load() < n && result.wait_for(0ms) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return sent.load() >= n;
  }
  std::string Get() {
    // The limit turns a callback that never comes into a failed comparison instead of a hung test.
    // The future gives its value once, so call Get once, and not before WaitSent.
    if (result.wait_for(60s) != std::future_status::ready) return "no result";
    return result.get();
  }
};

class FilesE2ETest : public ::testing::Test {
 protected:
  // Sets the engine up fully before its thread starts, then connects a viewer and returns only
  // when both ends report the session and the file right. Tests can therefore send at once.
  void SetUp() override {
    src = tempDir();
    hostDir = tempDir();
    viewerDir = tempDir();
    engine.SignalURL = server.url();
    engine.Name = "хост";
    engine.Screen = &screen;
    engine.Injector = std::make_shared<input::testing::FakeInjector>();
    engine.ICEAddresses = {"127.0.0.1"};
    engine.Cursor = [] { return input::PointF{1, 1}; };
    engine.OnID = [this](const std::string& s) {
      std::lock_guard lk(mu);
      id = s;
    };
    engine.OnStatus = [this](const std::string& s) { statuses.Add(s); };
    engine.OnConsent = [](host::ConsentRequest r) {
      r.Respond(true, {.View = true, .Files = true});
    };
    engine.OnSessionStart = [this](std::shared_ptr<host::Session> s) {
      std::lock_guard lk(mu);
      session = std::move(s);
    };
    // hostDir is read when the receiver is made, not here, so a test can still point it at another
    // folder before the first file arrives.
    engine.NewFileReceiver = [this](filexfer::FileDone done) {
      return filexfer::NewReceiver(hostDir.string(), nullptr, std::move(done));
    };
    // Lines have the form name|path|error. Success leaves the error empty, as in
    // "a.bin|/dir/a.bin|", and failure leaves the path empty, as in "a.bin||reason".
    engine.OnFileReceived = [this](const std::string& n, const std::string& p,
                                   const std::string& e) { atHost.Add(n + "|" + p + "|" + e); };
    runner = std::jthread([this](std::stop_token st) { engine.Run(st); });
    // The host ID arrives through OnID on the way to this status, so reading `id` earlier could
    // give an empty string.
    ASSERT_TRUE(statuses.Wait("готов к подключениям"));

    viewer::Events ev;
    ev.OnPerms = [this](const proto::Permissions& p) {
      perms.Add(std::string("files ") + base::BoolText(p.Files));
    };
    ev.OnFileReceived = [this](const std::string& n, const std::string& p, const std::string& e) {
      atViewer.Add(n + "|" + p + "|" + e);
    };
    viewer::Options o{.ICEAddresses = {"127.0.0.1"}};
    o.NewFileReceiver = [this](filexfer::FileDone done) {
      return filexfer::NewReceiver(viewerDir.string(), nullptr, std::move(done));
    };
    std::string hostID;
    {
      std::lock_guard lk(mu);
      hostID = id;
    }
    auto c = viewer::Connect({}, server.url(), hostID, "зритель", "", ev, o);
    ASSERT_TRUE(c.ok()) << c.err();
    conn = c.value();
    ASSERT_TRUE(statuses.Wait("сессия с «зритель» активна"));
    // Waits for both grants reported during connection. The revocation test relies on this when it
    // counts its renewed grant as the third.
    ASSERT_TRUE(perms.WaitCount("files true", 2));
  }
  void TearDown() override {
    conn.reset();
    // Assigning an empty jthread requests a stop and joins the old thread, so Run has returned
    // before the folders are removed.
    runner = {};
    for (const auto& d : {src, hostDir, viewerDir})
      fs::remove_all(d);
  }

  // Returns a copy of the pointer taken under the lock, so the session stays alive for the caller
  // whatever the engine does with its own.
  std::shared_ptr<host::Session> Session() {
    std::lock_guard lk(mu);
    return session;
  }
  SendFn FromViewer() {
    // The closure holds its own reference to the connection, so it stays valid even if the fixture
    // drops `conn`.
    return [c = conn](const std::string& p, filexfer::SendProgress pr, filexfer::SendDone d) {
      c->SendFile(p, std::move(pr), std::move(d));
    };
  }
  SendFn FromHost() {
    // The session is looked up when FromHost is called, not when the file is sent.
    return [s = Session()](const std::string& p, filexfer::SendProgress pr, filexfer::SendDone d) {
      s->SendFile(p, std::move(pr), std::move(d));
    };
  }
  std::string Send(const SendFn& send, const fs::path& p) {
    Transfer t;
    t.Start(send, p);
    return t.Get();
  }
  fs::path Make(const std::string& name, const std::string& content) {
    fs::path p = src / name;
    // The stream is a temporary, closed at the end of this statement, so the content is on its way
    // to the reader complete. An existing file of that name is replaced.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  signal::testing::TestServer server{host::testing::LoopbackServerOptions()};
  host::testing::FakeScreen screen{{capture::Display{0, {{0, 0}, {320, 200}}}}};
  fs::path src, hostDir, viewerDir;
  host::testing::Recorder statuses, perms, atHost, atViewer;
  // Guards `id` and `session`, which engine callbacks write and the test thread reads.
  std::mutex mu;
  std::string id;
  std::shared_ptr<host::Session> session;
  host::Engine engine;
  // Declared after the engine and all that its callbacks touch, so it is destroyed, and thereby
  // joined, before them.
  std::jthread runner;
  std::shared_ptr<viewer::Conn> conn;
};

TEST_F(FilesE2ETest, SizesAroundTheChunkBothWays) {
  // Covers an empty file, a single byte, exactly 16 KiB and one byte more. The fill letter follows
  // the size: 16384 % 26 is 4, giving 'e', and 16385 gives 'f', so contents cannot be mixed up
  // unnoticed.
  for (std::size_t size : {0, 1, 16384, 16385}) {
    const std::string content(size, static_cast<char>('a' + size % 26));
    const std::string up = "вверх-" + std::to_string(size) + ".bin";
    const std::string down = "вниз-" + std::to_string(size) + ".bin";
    ASSERT_EQ(Send(FromViewer(), Make(up, content)), "") << size;
    // An empty result from Send says only that the sender is done. The receiver reports on its
    // own, so the file is read after this line has come.
    EXPECT_TRUE(atHost.Wait(up + "|" + (hostDir / up).string() + "|")) << size;
    EXPECT_EQ(slurp(hostDir / up), content);
    ASSERT_EQ(Send(FromHost(), Make(down, content)), "") << size;
    EXPECT_TRUE(atViewer.Wait(down + "|" + (viewerDir / down).string() + "|")) << size;
    EXPECT_EQ(slurp(viewerDir / down), content);
  }
}

TEST_F(FilesE2ETest, TwoHundredMiBArriveWhole) {
  const fs::path p = src / "большой.bin";
  writeBig(p, 200, 7);
  Transfer t;
  t.Start(FromViewer(), p);
  EXPECT_EQ(t.Get(), "");
  EXPECT_EQ(t.sent.load(), 200u << 20);  // the last progress report is the whole file
  ASSERT_TRUE(atHost.Wait("большой.bin|" + (hostDir / "большой.bin").string() + "|"));
  // Hashing reads both files in 1 MiB pieces, so neither 200 MiB file has to be held in memory.
  EXPECT_EQ(sha256(hostDir / "большой.bin"), sha256(p));
}

// Names a local file system allows but the host's must not take as they are.
TEST_F(FilesE2ETest, StrangeLocalNames) {
  std::string longName;
  // The letter takes two bytes in UTF-8, so the loop stops at 125 letters, 250 bytes, which still
  // fits the usual 255-byte limit for a local name.
  while (longName.size() < 250)
    longName += "ш";
  for (const std::string& name :
       {std::string("C:\\temp\\plan.txt"), std::string("tab\there\x01.txt"), std::string("   "),
        std::string("a\xff\xfe.txt"), longName}) {
    ASSERT_EQ(Send(FromViewer(), Make(name, "x")), "") << name;
    const fs::path want = hostDir / filexfer::safeName(name);
    // The report carries the name as the sender gave it, while the path has the name really used
    // on disk.
    EXPECT_TRUE(atHost.Wait(name + "|" + want.string() + "|")) << name;
    EXPECT_EQ(slurp(want), "x");
  }
  // Spells the results out, since the loop above took them from safeName itself: the path before
  // the last backslash goes, control characters vanish, blanks become a fixed name, and each
  // invalid byte turns into U+FFFD. Only the long name is still checked against safeName.
  EXPECT_THAT(listing(hostDir), ::testing::UnorderedElementsAre(
                                    filexfer::safeName(longName), "a\xef\xbf\xbd\xef\xbf\xbd.txt",
                                    "plan.txt", "received-file", "tabhere.txt"));
}

TEST_F(FilesE2ETest, DuplicatesGetNumberedNames) {
  for (const std::string name : {"report.pdf", "archive.tar.gz"}) {
    ASSERT_EQ(Send(FromViewer(), Make(name, "1")), "");
    ASSERT_EQ(Send(FromViewer(), Make(name, "2")), "");
  }
  // The number goes before the last extension only, hence "archive.tar (1).gz". This is the last
  // of the four files, so the folder is listed after it has arrived.
  EXPECT_TRUE(atHost.Wait("archive.tar.gz|" + (hostDir / "archive.tar (1).gz").string() + "|"));
  // A space sorts before a dot, so each numbered copy precedes its original.
  EXPECT_THAT(listing(hostDir),
              ElementsAre("archive.tar (1).gz", "archive.tar.gz", "report (1).pdf", "report.pdf"));
  EXPECT_EQ(slurp(hostDir / "report (1).pdf"), "2");
}

TEST_F(FilesE2ETest, ASecondSendWhileOneRuns) {
  const fs::path big = src / "first.bin";
  writeBig(big, 64, 3);
  Transfer first, second;
  first.Start(FromViewer(), big);
  // The 64 MiB file is meant to be still under way here, which is what makes this send a refused
  // one.
  second.Start(FromViewer(), Make("second.txt", "x"));
  // Start has returned, so the flag is final: the refusal came inside SendFile, not later from
  // another thread.
  EXPECT_TRUE(second.onCaller);
  EXPECT_EQ(second.Get(), "передача уже идёт");
  EXPECT_EQ(first.Get(), "");
  ASSERT_TRUE(atHost.Wait("first.bin|" + (hostDir / "first.bin").string() + "|"));
  EXPECT_EQ(sha256(hostDir / "first.bin"), sha256(big));
  // Once it is done, the next one goes.
  EXPECT_EQ(Send(FromViewer(), src / "second.txt"), "");
}

// The host's user ends the session while the viewer sends: both sides report it, and nothing
// that looks like the file stays behind.
TEST_F(FilesE2ETest, TheSessionEndsMidTransfer) {
  const fs::path big = src / "прерванный.bin";
  writeBig(big, 100, 4);
  Transfer t;
  t.Start(FromViewer(), big);
  // Waiting for 8 of the 100 MiB puts the close in the middle of the transfer, with data already
  // sent and much still to go.
  ASSERT_TRUE(t.WaitSent(8 << 20));
  Session()->Close();
  EXPECT_EQ(t.Get(), "сессия завершена");
  // Searches by prefix because the line ends with the amount received, which differs from run to
  // run. It gives up after about ten seconds with an empty string, which fails the match below.
  auto lines = [&] {
    for (int i = 0; i < 1000; ++i) {
      for (const auto& l : atHost.Lines())
        if (l.rfind("прерванный.bin|", 0) == 0) return l;
      std::this_thread::sleep_for(10ms);
    }
    return std::string();
  };
  EXPECT_THAT(lines(), StartsWith("прерванный.bin||сессия завершена: получено "));
  // Checked after the failure is reported, and hidden files count too, so a leftover partial file
  // under any name would fail it.
  EXPECT_THAT(listing(hostDir), IsEmpty());
}

// The viewer closes while the host sends.
TEST_F(FilesE2ETest, TheViewerClosesMidTransfer) {
  const fs::path big = src / "вниз.bin";
  writeBig(big, 100, 5);
  Transfer t;
  t.Start(FromHost(), big);
  ASSERT_TRUE(t.WaitSent(8 << 20));
  conn->Close();
  EXPECT_EQ(t.Get(), "сессия завершена");
  bool failed = false;
  // Polls for the same reason as above: the received amount at the end of the line cannot be known
  // beforehand.
  for (int i = 0; i < 1000 && !failed; ++i) {
    for (const auto& l : atViewer.Lines())
      failed |= l.rfind("вниз.bin||сессия завершена: получено ", 0) == 0;
    if (!failed) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(failed);
  EXPECT_THAT(listing(viewerDir), IsEmpty());
}

TEST_F(FilesE2ETest, RevokingTheRightStopsBothDirections) {
  const fs::path up = src / "вверх.bin", down = src / "вниз.bin";
  writeBig(up, 100, 6);
  writeBig(down, 100, 8);
  Transfer fromViewer;
  fromViewer.Start(FromViewer(), up);
  ASSERT_TRUE(fromViewer.WaitSent(8 << 20));
  Session()->SetFiles(false);
  EXPECT_EQ(fromViewer.Get(), "право на передачу файлов отозвано");
  // The viewer must have learned of the loss before the next send. That send is then refused at
  // the start, with a different message from the one for a transfer cut short.
  EXPECT_TRUE(perms.Wait("files false"));
  Transfer refused;
  refused.Start(FromViewer(), up);
  EXPECT_EQ(refused.Get(), "право на передачу файлов не выдано");

  Session()->SetFiles(true);
  // The third grant, after the two awaited in SetUp. Waiting for just one would be satisfied by
  // those old lines.
  ASSERT_TRUE(perms.WaitCount("files true", 3));
  Transfer fromHost;
  fromHost.Start(FromHost(), down);
  ASSERT_TRUE(fromHost.WaitSent(8 << 20));
  Session()->SetFiles(false);
  EXPECT_EQ(fromHost.Get(), "право на передачу файлов отозвано");
  EXPECT_TRUE(perms.WaitCount("files false", 2));

  auto failedWith = [](host::testing::Recorder& r, const std::string& prefix) {
    for (int i = 0; i < 1000; ++i) {
      for (const auto& l : r.Lines())
        if (l.rfind(prefix, 0) == 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  EXPECT_TRUE(failedWith(atHost, "вверх.bin||право на передачу файлов отозвано: получено "));
  EXPECT_TRUE(failedWith(atViewer, "вниз.bin||право на передачу файлов отозвано: получено "));
  EXPECT_THAT(listing(hostDir), IsEmpty());
  EXPECT_THAT(listing(viewerDir), IsEmpty());
}

TEST_F(FilesE2ETest, AFullDiskIsAFailure) {
  // The 1 MiB file system is half the size of the 2 MiB file sent to it, so writing must run out
  // of space.
  auto small = filexfer::testing::TmpfsDir::Mount(1 << 20);
  if (!small.ok()) GTEST_SKIP() << "no tmpfs for a full disk: " << small.err();
  hostDir = (*small)->path();  // the receiver is made on the first file frame
  const fs::path big = src / "не-влезет.bin";
  writeBig(big, 2, 9);
  // The sender cannot know: the protocol has no answer from the receiver.
  EXPECT_EQ(Send(FromViewer(), big), "");
  bool failed = false;
  for (int i = 0; i < 1000 && !failed; ++i) {
    for (const auto& l : atHost.Lines())
      failed |= l.rfind("не-влезет.bin||недостаточно места на диске", 0) == 0;
    if (!failed) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(failed);
  EXPECT_THAT(listing(hostDir), IsEmpty());
  hostDir = src;  // TearDown removes the mount point with the TmpfsDir
}

}  // namespace
}  // namespace tovi
