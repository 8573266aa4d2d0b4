// The X11 clipboard against private Xvfb servers, with xclip as the independent client on
// the other end of the selection.
#include "clip/x11_clipboard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "capture/testing/xvfb.h"
#include "clip/constants.h"
#include "clip/testing/xclip.h"
#include "x11/connection.h"
#include "x11/xlib.h"

namespace tovi::clip {
namespace {

using namespace std::chrono_literals;
using capture::testing::Xvfb;

std::string bigText() {
  // Cyrillic and ASCII, 5 MiB and a bit: well above one INCR chunk.
  std::string s;
  for (int i = 0; s.size() < (5u << 20) + 3; ++i)
    s += "строка " + std::to_string(i) + " — буфер обмена\n";
  return s;
}

std::string fakePNG(std::size_t n) {
  std::string s = "\x89PNG\r\n\x1a\n";
  for (std::size_t i = 0; s.size() < n; ++i)
    s.push_back(static_cast<char>(i * 7 + 3));
  return s;
}

class X11ClipboardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto x = Xvfb::Shared({.width = 320, .height = 200});
    ASSERT_TRUE(x.ok()) << x.err();
    xvfb = *x;
  }
  void SetUp() override {
    auto c = OpenX11(xvfb->name());
    ASSERT_TRUE(c.ok()) << c.err();
    cb = c.value();
  }
  void TearDown() override { owner.reset(); }

  // What another client pastes as `target` once it is `want` (our writes take the selection
  // on the clipboard's own thread, a moment after Write returns).
  std::string PasteWithXclip(const std::string& target, const std::string& want) {
    return testing::WaitPaste(xvfb->name(), target, want, 20s).value_or("(nothing)");
  }

  // Another client owns the selection with `data` as `target` until it loses it.
  void OwnWithXclip(const std::string& target, const std::string& data) {
    auto p = testing::Copy(xvfb->name(), target, data);
    ASSERT_TRUE(p.ok()) << p.err();
    owner = std::move(p.value());
  }

  static inline Xvfb* xvfb = nullptr;
  std::shared_ptr<Clipboard> cb;
  std::unique_ptr<base::Subprocess> owner;
};

TEST_F(X11ClipboardTest, OurContentAsOtherClientsAskForIt) {
  const std::string big = bigText();
  const std::string png = fakePNG(3 << 20);  // INCR
  struct Case {
    Content content;
    std::string target;
    std::string want;
  } cases[] = {
      {{.text = "hello"}, "UTF8_STRING", "hello"},
      {{.text = "Привет, мир"}, "UTF8_STRING", "Привет, мир"},
      {{.text = "Привет, мир"}, "text/plain;charset=utf-8", "Привет, мир"},
      {{.text = "café Привет"}, "STRING", "caf\xe9 ??????"},
      {{.text = "x"},
       "TARGETS",
       "TARGETS\nTIMESTAMP\nUTF8_STRING\ntext/plain;charset=utf-8\nSTRING\n"},
      {{.text = big}, "UTF8_STRING", big},
      {{.image = base::Bytes(png.begin(), png.end())},
       "TARGETS",
       "TARGETS\nTIMESTAMP\nimage/png\n"},
      {{.image = base::Bytes(png.begin(), png.end())}, "image/png", png},
  };
  for (const auto& c : cases) {
    cb->Write(c.content.text, c.content.image);
    const std::string got = PasteWithXclip(c.target, c.want);
    EXPECT_EQ(got.size(), c.want.size()) << c.target;
    EXPECT_TRUE(got == c.want) << c.target << ": " << got.substr(0, 80);
    // What we own reads back as written, without asking the server.
    EXPECT_EQ(cb->Read(), c.content);
  }
  // A type we do not offer is refused.
  cb->Write("only text", {});
  ASSERT_EQ(PasteWithXclip("UTF8_STRING", "only text"), "only text");
  EXPECT_EQ(testing::Paste(xvfb->name(), "image/png"), std::nullopt);
}

TEST_F(X11ClipboardTest, AnotherClientsContentAsWeRead) {
  const std::string big = bigText();
  const std::string png = fakePNG(2 << 20);
  struct Case {
    std::string target, data;
    Content want;
  } cases[] = {
      {"UTF8_STRING", "Привет из xclip", {.text = "Привет из xclip"}},
      {"text/plain;charset=utf-8", "plain ✓", {.text = "plain ✓"}},
      {"STRING", "caf\xe9", {.text = "café"}},
      {"UTF8_STRING", big, {.text = big}},  // xclip sends it in INCR chunks
      {"image/png", png, {.image = base::Bytes(png.begin(), png.end())}},
      {"UTF8_STRING", "", {}},  // empty text: nothing to share
      {"application/x-other", "zzz", {}},
  };
  for (const auto& c : cases) {
    OwnWithXclip(c.target, c.data);
    // A loaded machine may keep xclip from answering within a read's step limit: that read
    // gives nothing, a later one the content.
    auto got = cb->Read();
    for (auto until = std::chrono::steady_clock::now() + 20s;
         !got && c.want != Content{} && std::chrono::steady_clock::now() < until;)
      got = cb->Read();
    if (c.want == Content{}) {
      EXPECT_FALSE(got.has_value()) << c.target;
    } else {
      ASSERT_TRUE(got.has_value()) << c.target;
      EXPECT_EQ(got->text.size(), c.want.text.size()) << c.target;
      EXPECT_TRUE(*got == c.want) << c.target;
    }
    owner.reset();
  }
}

TEST_F(X11ClipboardTest, OwnershipMovesBetweenClients) {
  cb->Write("наш", {});
  EXPECT_EQ(PasteWithXclip("UTF8_STRING", "наш"), "наш");
  OwnWithXclip("UTF8_STRING", "их");
  // We learn of the loss from the server's SelectionClear, a moment later; until then a read
  // still gives our own content.
  std::optional<Content> got;
  for (int i = 0; i < 500 && got != Content{.text = "их"}; ++i) {
    got = cb->Read();
    if (got != Content{.text = "их"}) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(got, Content{.text = "их"});
  // Our next write takes the selection back, and xclip, having lost it, ends.
  cb->Write("снова наш", {});
  EXPECT_EQ(owner->WaitFor(10s), 0);
  EXPECT_EQ(PasteWithXclip("UTF8_STRING", "снова наш"), "снова наш");
  EXPECT_EQ(cb->Read(), Content{.text = "снова наш"});
}

// An owner that never answers costs a read the step time limit, not the poller's life.
TEST_F(X11ClipboardTest, AnOwnerThatNeverAnswers) {
  auto conn = x11::Connection::Open(xvfb->name());
  ASSERT_TRUE(conn.ok()) << conn.err();
  ::Display* d = (*conn)->get();
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", 0), w, CurrentTime);
  XSync(d, 0);  // and then never reads an event

  for (int i = 0; i < 2; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(cb->Read().has_value());
    // Bounded, whatever the load: well below the 10 s limit of a whole read.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, kStepTimeout + 4s);
  }
  // Writing still works, and then the content is ours.
  cb->Write("после молчуна", {});
  EXPECT_EQ(cb->Read(), Content{.text = "после молчуна"});
  EXPECT_EQ(PasteWithXclip("UTF8_STRING", "после молчуна"), "после молчуна");
}

// A write that lands while a read is being handed to the clipboard's thread is what that
// read gives; the two never wait for each other for good.
TEST_F(X11ClipboardTest, AWriteDuringARead) {
  for (int i = 0; i < 200; ++i) {
    auto c = OpenX11(xvfb->name());
    ASSERT_TRUE(c.ok()) << c.err();
    auto cb = c.value();
    const std::string text = "запись " + std::to_string(i);
    std::atomic<bool> reading = false;
    auto read = std::async(std::launch::async, [&] {
      reading = true;
      return cb->Read();
    });
    while (!reading)
      std::this_thread::yield();
    // Writes at slightly different moments after the read began, to land in every window.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(i % 50);
         std::chrono::steady_clock::now() < until;) {
    }
    cb->Write(text, {});
    if (read.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "a read and a write waited for each other (round " << i << ")";
      std::_Exit(1);  // the stuck threads cannot be joined
    }
    const auto got = read.get();
    EXPECT_TRUE(!got || *got == Content{.text = text}) << i;
  }
}

TEST(X11ClipboardLostServerTest, ReadsNothingWhileGoneAndReconnects) {
  auto x = Xvfb::Start({.width = 160, .height = 100, .restartable = true});
  ASSERT_TRUE(x.ok()) << x.err();
  auto c = OpenX11((*x)->name());
  ASSERT_TRUE(c.ok()) << c.err();
  auto cb = c.value();
  cb->Write("до потери", {});
  (*x)->Kill();
  cb->Write("пока сервера нет", {});  // kept, taken over when the server is back
  EXPECT_EQ(cb->Read(), Content{.text = "пока сервера нет"});
  ASSERT_TRUE((*x)->Restart().ok());
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + kReopenAfter + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    (void)cb->Read();
    got = testing::Paste((*x)->name()).value_or("");
    if (got == "пока сервера нет") break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(got, "пока сервера нет");
  EXPECT_FALSE(OpenX11(":9999").ok());
}

}  // namespace
}  // namespace tovi::clip
