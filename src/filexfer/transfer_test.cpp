// The sender and the receiver joined directly (every frame the sender makes goes to the
// receiver's Handle), with real files in temporary folders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "filexfer/constants.h"
#include "filexfer/frames.h"
#include "filexfer/receiver.h"
#include "filexfer/send.h"
#include "filexfer/testing/tmpfs.h"

namespace tovi::filexfer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 131 + seed) >> 3);
  return s;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct Received {
  std::string name, path, error;
  bool operator==(const Received&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Received& r) {
  return o << "{" << r.name << ", " << r.path << ", " << r.error << "}";
}

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* d : {&src, &dir}) {
      char t[] = "/tmp/tovi-xfer-XXXXXX";
      ASSERT_NE(mkdtemp(t), nullptr);
      *d = t;
    }
    Receive(dir);
  }
  void TearDown() override {
    rx.reset();
    fs::remove_all(src);
    fs::remove_all(dir);
  }

  void Receive(const fs::path& d) {
    rx = NewReceiver(d.string(), nullptr,
                     [this](const std::string& n, const std::string& p, const std::string& e) {
                       std::lock_guard lk(mu);
                       got.push_back({n, p, e});
                       cv.notify_all();
                     });
  }
  // The reports so far, once there are at least `n` (the receiver writes on a task of its
  // own).
  std::vector<Received> Got(std::size_t n = 0) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 10s, [&] { return got.size() >= n; });
    return got;
  }
  // Lets the receiver write everything handed to it, then starts a fresh one.
  void Settle() {
    rx.reset();
    Receive(dir);
  }
  fs::path Make(const std::string& name, const std::string& content) {
    fs::path p = src / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // Every frame goes straight to the receiver; `hook` sees it first.
  Outlet Direct(std::function<void(const base::Bytes&)> hook = nullptr) {
    return {.send = [this, hook](std::span<const std::uint8_t> f) -> base::Status {
              base::Bytes b(f.begin(), f.end());
              if (hook) hook(b);
              types.push_back(FrameType(b));
              rx->Handle(b);
              return base::Ok();
            },
            .buffered = [] { return std::size_t{0}; }};
  }
  std::string SendPath(const fs::path& p, Outlet out, std::stop_token st = {}) {
    std::string result = "not called";
    int calls = 0;
    Send(st, out, p.string(), nullptr, [&](const std::string& e) {
      result = e;
      ++calls;
    });
    EXPECT_EQ(calls, 1);
    return result;
  }
  // Everything in the downloads folder, hidden files included.
  std::vector<std::string> Listing(const fs::path& d) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(d))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> Listing() { return Listing(dir); }

  fs::path src, dir;
  std::shared_ptr<Receiver> rx;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Received> got;
  std::vector<std::uint8_t> types;
};

TEST_F(TransferTest, SizesAroundTheChunk) {
  struct Case {
    std::size_t size;
    std::size_t dataFrames;
  } cases[] = {{0, 0}, {1, 1}, {16384, 1}, {16385, 2}, {(1 << 20) + 3, 65}};
  std::size_t n = 0;
  for (const auto& c : cases) {
    types.clear();
    const std::string name = "f" + std::to_string(c.size) + ".bin";
    const std::string content = pattern(c.size, static_cast<unsigned>(c.size));
    ASSERT_EQ(SendPath(Make(name, content), Direct()), "") << c.size;
    EXPECT_EQ(types.size(), c.dataFrames + 2) << c.size;
    EXPECT_EQ(types.front(), kFrameStart);
    EXPECT_EQ(types.back(), kFrameEnd);
    ASSERT_EQ(Got(++n).size(), n);
    EXPECT_EQ(Got().back(), (Received{name, (dir / name).string(), ""}));
    EXPECT_TRUE(slurp(dir / name) == content) << c.size;
  }
}

TEST_F(TransferTest, DuplicatesGetNumberedNames) {
  for (const std::string name : {"report.pdf", "archive.tar.gz"}) {
    auto p = Make(name, "first " + name);
    ASSERT_EQ(SendPath(p, Direct()), "");
    Make(name, "second " + name);
    ASSERT_EQ(SendPath(p, Direct()), "");
  }
  Settle();
  EXPECT_THAT(Listing(),
              ElementsAre("archive.tar (1).gz", "archive.tar.gz", "report (1).pdf", "report.pdf"));
  EXPECT_EQ(slurp(dir / "report (1).pdf"), "second report.pdf");
  EXPECT_EQ(slurp(dir / "archive.tar (1).gz"), "second archive.tar.gz");
}

// Names as a hostile or foreign sender gives them: always one file inside the folder.
TEST_F(TransferTest, HostileNamesStayInsideTheFolder) {
  std::string longName;
  while (longName.size() < 296)
    longName += "ж";
  longName += ".txt";
  struct Case {
    std::string sent, stored;
  } cases[] = {
      {"../../x", "x"},
      {"C:\\temp\\plan.txt", "plan.txt"},
      {"tab\there\x01.txt", "tabhere.txt"},
      {"   ", "received-file"},
      {"a\xff\xfe.txt", "a\xef\xbf\xbd\xef\xbf\xbd.txt"},
      {longName, ""},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    const std::string body = "body of " + c.sent;
    rx->Handle(EncodeStart(c.sent, body.size()));
    rx->Handle(EncodeData(base::Bytes(body.begin(), body.end())));
    rx->Handle(EncodeEnd());
    ASSERT_EQ(Got(++n).size(), n);
    const Received r = Got().back();
    EXPECT_EQ(r.name, c.sent);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(fs::path(r.path).parent_path(), dir) << r.path;
    if (!c.stored.empty()) {
      EXPECT_EQ(fs::path(r.path).filename(), c.stored);
    }
    EXPECT_EQ(slurp(r.path), body);
  }
  EXPECT_EQ(Listing().size(), std::size(cases));
}

// Whatever ends a file early leaves nothing that looks complete, nor anything hidden.
TEST_F(TransferTest, EndingEarlyReportsAFailureAndLeavesNothing) {
  const base::Bytes half(50, 'h');
  // The end frame with fewer bytes than announced.
  rx->Handle(EncodeStart("short.txt", 100));
  rx->Handle(EncodeData(half));
  rx->Handle(EncodeEnd());
  // A new start frame before the end.
  rx->Handle(EncodeStart("first.txt", 100));
  rx->Handle(EncodeData(half));
  rx->Handle(EncodeStart("second.txt", 50));
  rx->Handle(EncodeData(half));
  rx->Handle(EncodeEnd());
  // The session ends, or the right is revoked, in the middle.
  rx->Handle(EncodeStart("cut.txt", 100));
  rx->Handle(EncodeData(half));
  rx->Cancel(kErrSessionEnded);
  // More than announced.
  rx->Handle(EncodeStart("long.txt", 10));
  rx->Handle(EncodeData(half));
  rx->Handle(EncodeEnd());
  // Frames without an open file, a malformed start and an unknown type change nothing.
  rx->Handle(EncodeData(half));
  rx->Handle(EncodeEnd());
  rx->Handle(base::Bytes{1, 0, 9, 'x'});
  rx->Handle(base::Bytes{7, 7});
  rx->Cancel(kErrSessionEnded);
  Settle();
  EXPECT_THAT(Got(),
              ElementsAre(Received{"short.txt", "", "получено 50 из 100 байт"},
                          Received{"first.txt", "", "передача прервана: получено 50 из 100 байт"},
                          Received{"second.txt", (dir / "second.txt").string(), ""},
                          Received{"cut.txt", "", "сессия завершена: получено 50 из 100 байт"},
                          Received{"long.txt", "", "получено больше объявленных 10 байт"}));
  EXPECT_THAT(Listing(), ElementsAre("second.txt"));
}

TEST_F(TransferTest, SenderErrors) {
  EXPECT_EQ(SendPath(src / "missing.txt", Direct()),
            "не удалось открыть файл: No such file or directory");
  EXPECT_EQ(SendPath(src, Direct()), kErrNotRegular);
  EXPECT_THAT(types, IsEmpty());
  // A channel that fails ends the transfer; the receiver never sees an end.
  Outlet broken = Direct();
  int sends = 0;
  broken.send = [&](std::span<const std::uint8_t>) -> base::Status {
    if (++sends > 1) return base::Err("rtc: channel not open");
    return base::Ok();
  };
  EXPECT_EQ(SendPath(Make("x.bin", pattern(100000, 1)), broken),
            "передача прервана: канал файлов закрыт");
  Settle();
  EXPECT_THAT(Got(), IsEmpty());
}

TEST_F(TransferTest, AFileThatChangesWhileItIsSentFailsOnBothSides) {
  std::size_t n = 0;
  for (bool grow : {false, true}) {
    const fs::path p = Make(grow ? "grows.bin" : "shrinks.bin", pattern(1 << 20, 5));
    bool changed = false;
    auto out = Direct([&](const base::Bytes& f) {
      if (FrameType(f) != kFrameData || changed) return;
      changed = true;
      if (grow) {
        std::ofstream(p, std::ios::binary | std::ios::app) << pattern(3 << 20, 6);
      } else {
        fs::resize_file(p, 300 * 1024);
      }
    });
    EXPECT_EQ(SendPath(p, out), kErrChanged) << grow;
    ASSERT_EQ(Got(++n).size(), n);
    EXPECT_EQ(Got().back().path, "");
    EXPECT_NE(Got().back().error, "");
  }
  Settle();
  EXPECT_THAT(Listing(), IsEmpty());
}

// The sender waits while the channel holds more than 2 MiB and goes on at its low-water
// event; a stop while it waits ends the transfer with the stop's reason.
TEST_F(TransferTest, FlowControlAndStop) {
  auto drain = std::make_shared<Drain>();
  std::atomic<std::size_t> queued{kHighWater + 1};
  std::atomic<int> frames{0};
  Outlet out{.send = [&](std::span<const std::uint8_t>) -> base::Status {
               ++frames;
               return base::Ok();
             },
             .buffered = [&] { return queued.load(); },
             .drain = drain,
             .stopReason = [] { return std::string(kErrRevoked); }};
  const fs::path p = Make("big.bin", pattern(3 << 20, 2));
  std::string result;
  std::jthread sender([&](std::stop_token st) {
    Send(st, out, p.string(), nullptr, [&](const std::string& e) { result = e; });
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(frames.load(), 1);  // the start frame only
  queued = kLowWater;
  drain->Notify();
  for (int i = 0; i < 2000 && frames.load() < 2; ++i)
    std::this_thread::sleep_for(1ms);
  EXPECT_GT(frames.load(), 1);
  queued = kHighWater + 1;  // full again
  sender.request_stop();
  sender.join();
  EXPECT_EQ(result, kErrRevoked);
}

TEST(TransferDiskTest, AFullDiskIsAFailure) {
  auto fs = testing::TmpfsDir::Mount(1 << 20);
  if (!fs.ok()) GTEST_SKIP() << "no tmpfs for a full disk: " << fs.err();
  std::mutex mu;
  std::vector<Received> got;
  auto rx = NewReceiver((*fs)->path(), nullptr,
                        [&](const std::string& n, const std::string& p, const std::string& e) {
                          std::lock_guard lk(mu);
                          got.push_back({n, p, e});
                        });
  // Announced larger than the free space: refused at the start.
  rx->Handle(EncodeStart("huge.bin", 4 << 20));
  rx->Handle(EncodeData(base::Bytes(1000, 1)));
  rx->Handle(EncodeEnd());
  // Room at the start; once the first chunk is on disk, another program fills the disk.
  rx->Handle(EncodeStart("fits.bin", 600 * 1024));
  rx->Handle(EncodeData(base::Bytes(16384, 2)));
  auto partWritten = [&] {
    for (const auto& e : std::filesystem::directory_iterator((*fs)->path()))
      if (e.path().extension() == ".part" && e.file_size() == 16384) return true;
    return false;
  };
  for (int i = 0; i < 1000 && !partWritten(); ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(partWritten());
  {
    std::ofstream filler((*fs)->path() + "/filler", std::ios::binary);
    const std::string block(65536, 'f');
    while (filler.write(block.data(), block.size())) {
    }
  }
  for (int i = 0; i < 40; ++i)
    rx->Handle(EncodeData(base::Bytes(16384, 3)));
  rx->Handle(EncodeEnd());
  rx.reset();  // everything handed over is written
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, "");
  EXPECT_THAT(got[0].error, ::testing::StartsWith("недостаточно места на диске"));
  EXPECT_EQ(got[1], (Received{"fits.bin", "", "ошибка записи: No space left on device"}));
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator((*fs)->path()))
    left.push_back(e.path().filename().string());
  EXPECT_THAT(left, ElementsAre("filler"));
}

}  // namespace
}  // namespace tovi::filexfer
