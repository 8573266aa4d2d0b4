#include "capture/x11_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "capture/testing/xvfb.h"
#include "x11/connection.h"
#include "x11/xlib.h"

namespace tovi::capture {

void PrintTo(const Display& d, std::ostream* os) {
  *os << "{" << d.Index << ", (" << d.Bounds.Min.X << "," << d.Bounds.Min.Y << ")-("
      << d.Bounds.Max.X << "," << d.Bounds.Max.Y << ")}";
}

namespace {

using testing::Xvfb;

Rect R(int x0, int y0, int x1, int y1) {
  return {{x0, y0}, {x1, y1}};
}

Image noise(int w, int h, std::uint32_t seed) {
  Image img(w, h);
  std::mt19937 rng(seed);
  for (int i = 0; i < 4 * w * h; ++i)
    img.Pix()[i] = static_cast<std::uint8_t>(rng());
  return img;
}

// What a grab must return for `painted`: the same colours, fully opaque.
void expectOpaqueCopy(const ImageView& got, const ImageView& painted, int x0, int y0) {
  int bad = 0;
  for (int y = 0; y < painted.H && bad < 5; ++y) {
    for (int x = 0; x < painted.W && bad < 5; ++x) {
      const std::uint8_t* g = got.Row(y0 + y) + 4 * (x0 + x);
      const std::uint8_t* p = painted.Row(y) + 4 * x;
      if (g[0] != p[0] || g[1] != p[1] || g[2] != p[2] || g[3] != 0xff) {
        ADD_FAILURE() << "pixel (" << x0 + x << "," << y0 + y << ") is " << int(g[0]) << ","
                      << int(g[1]) << "," << int(g[2]) << "," << int(g[3]) << " want " << int(p[0])
                      << "," << int(p[1]) << "," << int(p[2]) << ",255";
        ++bad;
      }
    }
  }
}

TEST(OrderMonitors, PrimaryFirstThenXRandROrder) {
  struct Case {
    const char* name;
    std::vector<Monitor> in;
    std::vector<Display> want;
  };
  const Rect a = R(0, 0, 100, 50), b = R(100, 0, 300, 50), c = R(-80, 0, 0, 40);
  const Case cases[] = {
      {"none", {}, {}},
      {"one without primary", {{a, false}}, {{0, a}}},
      {"primary already first", {{a, true}, {b, false}}, {{0, a}, {1, b}}},
      {"primary in the middle moves to the front",
       {{a, false}, {b, true}, {c, false}},
       {{0, b}, {1, a}, {2, c}}},
      {"no primary keeps order", {{c, false}, {a, false}}, {{0, c}, {1, a}}},
      {"only the first of two primaries counts",
       {{a, false}, {b, true}, {c, true}},
       {{0, b}, {1, a}, {2, c}}},
  };
  for (const Case& tc : cases)
    EXPECT_EQ(orderMonitors(tc.in), tc.want) << tc.name;
}

class X11CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = Xvfb::Shared({.width = 640, .height = 480});
    ASSERT_TRUE(x.ok()) << x.err();
    server = *x;
  }
  Xvfb* server = nullptr;
};

TEST_F(X11CaptureTest, ListsTheScreenAsOneDisplay) {
  X11Screen screen({.display = server->name()});
  EXPECT_THAT(screen.List(), ::testing::ElementsAre(Display{0, R(0, 0, 640, 480)}));
}

TEST_F(X11CaptureTest, GrabReturnsThePaintedPixelsWithAndWithoutShm) {
  const Image painted = noise(200, 150, 5);
  ASSERT_TRUE(server->Fill(R(0, 0, 640, 480), 0x102030).ok());
  ASSERT_TRUE(server->Put(33, 21, painted).ok());
  ASSERT_TRUE(server->Fill(R(600, 400, 640, 480), 0xff8000).ok());
  for (bool shm : {true, false}) {
    SCOPED_TRACE(shm ? "MIT-SHM" : "XGetImage");
    X11Screen screen({.display = server->name(), .useShm = shm});
    Image img;
    for (int grab = 0; grab < 2; ++grab) {  // the second grab reuses the segment and the image
      ASSERT_TRUE(screen.Grab({0, {}}, img).ok());
      EXPECT_EQ(screen.LastGrabUsedShm(), shm);
      ASSERT_EQ(img.W(), 640);
      ASSERT_EQ(img.H(), 480);
      expectOpaqueCopy(img, painted, 33, 21);
      const std::uint8_t bg[] = {0x10, 0x20, 0x30, 0xff}, orange[] = {0xff, 0x80, 0x00, 0xff};
      EXPECT_EQ(0, std::memcmp(img.At(0, 0), bg, 4));
      EXPECT_EQ(0, std::memcmp(img.At(639, 479), orange, 4));
      EXPECT_EQ(0, std::memcmp(img.At(600, 400), orange, 4));
      EXPECT_EQ(0, std::memcmp(img.At(599, 400), bg, 4));
    }
  }
}

TEST_F(X11CaptureTest, GrabLooksTheRectangleUpByIndexOnly) {
  X11Screen screen({.display = server->name()});
  Image img;
  // Stale bounds in the argument do not matter: the display is captured at its real size.
  ASSERT_TRUE(screen.Grab({0, R(5, 5, 10, 10)}, img).ok());
  EXPECT_EQ(img.W(), 640);
  EXPECT_EQ(img.H(), 480);
  auto st = screen.Grab({3, R(0, 0, 640, 480)}, img);
  EXPECT_EQ(st.err(), "capture: дисплей 3 не найден");
}

TEST_F(X11CaptureTest, ProcessScreenFollowsDisplay) {
  // SystemScreen() opens $DISPLAY on first use.
  setenv("DISPLAY", server->name().c_str(), 1);
  auto displays = List();
  ASSERT_EQ(displays.size(), 1u);
  auto img = Grab(displays[0]);
  ASSERT_TRUE(img.ok()) << img.err();
  EXPECT_EQ(img->W(), 640);
}

TEST(X11Capture, TwoMonitorsAreTwoDisplays) {
  auto x = Xvfb::Start(
      {.width = 1000, .height = 600, .monitors = {R(0, 0, 600, 600), R(600, 100, 1000, 400)}});
  if (!x.ok() && x.error().code == std::errc::not_supported) GTEST_SKIP() << x.err();
  ASSERT_TRUE(x.ok()) << x.err();
  Xvfb& server = **x;
  ASSERT_TRUE(server.Fill(R(0, 0, 1000, 600), 0x000000).ok());
  const Image painted = noise(50, 40, 9);
  ASSERT_TRUE(server.Put(610, 105, painted).ok());

  X11Screen screen({.display = server.name()});
  const auto displays = screen.List();
  ASSERT_THAT(displays, ::testing::ElementsAre(Display{0, R(0, 0, 600, 600)},
                                               Display{1, R(600, 100, 1000, 400)}));
  Image img;
  ASSERT_TRUE(screen.Grab(displays[1], img).ok());
  ASSERT_EQ(img.W(), 400);
  ASSERT_EQ(img.H(), 300);
  expectOpaqueCopy(img, painted, 10, 5);

  // The second monitor grows; the same Display value now captures the new size.
  auto conn = x11::Connection::Open(server.name());
  ASSERT_TRUE(conn.ok());
  ::Display* dpy = (*conn)->get();
  XRRMonitorInfo* m = XRRAllocateMonitor(dpy, 0);
  m->name = XInternAtom(dpy, "tovi-1", 0);
  XRRDeleteMonitor(dpy, DefaultRootWindow(dpy), m->name);  // the server replaces none in place
  m->x = 500;
  m->y = 0;
  m->width = 500;
  m->height = 600;
  m->mwidth = 125;
  m->mheight = 150;
  XRRSetMonitor(dpy, DefaultRootWindow(dpy), m);
  XRRFreeMonitors(m);
  XSync(dpy, 0);
  ASSERT_FALSE((*conn)->broken());
  ASSERT_TRUE(screen.Grab(displays[1], img).ok());
  EXPECT_EQ(img.W(), 500);
  EXPECT_EQ(img.H(), 600);
  expectOpaqueCopy(img, painted, 110, 105);
}

TEST(X11Capture, LostServerIsAnErrorAndANewServerIsPickedUp) {
  auto x = Xvfb::Start({.width = 320, .height = 200, .restartable = true});
  ASSERT_TRUE(x.ok()) << x.err();
  X11Screen screen({.display = (*x)->name()});
  Image img;
  ASSERT_TRUE(screen.Grab({0, {}}, img).ok());

  (*x)->Kill();
  auto st = screen.Grab({0, {}}, img);
  EXPECT_FALSE(st.ok());
  EXPECT_THAT(std::string(st.err()), ::testing::StartsWith("capture: "));
  EXPECT_TRUE(screen.List().empty());
  EXPECT_FALSE(screen.Grab({0, {}}, img).ok());

  auto again = (*x)->Restart(400, 300);
  ASSERT_TRUE(again.ok()) << again.err();
  ASSERT_TRUE((*x)->Fill(R(0, 0, 400, 300), 0x00ff00).ok());
  ASSERT_TRUE(screen.Grab({0, {}}, img).ok());
  EXPECT_EQ(img.W(), 400);
  const std::uint8_t green[] = {0, 0xff, 0, 0xff};
  EXPECT_EQ(0, std::memcmp(img.At(200, 150), green, 4));
}

TEST(X11Capture, NoServerMeansNoDisplays) {
  X11Screen screen({.display = ":4095"});
  EXPECT_TRUE(screen.List().empty());
  Image img;
  auto st = screen.Grab({0, {}}, img);
  EXPECT_THAT(std::string(st.err()), ::testing::StartsWith("capture: X-сервер недоступен"));
}

}  // namespace
}  // namespace tovi::capture
