#include "input/x11_injector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <thread>

#include "capture/testing/xvfb.h"
#include "input/testing/event_window.h"
#include "x11/connection.h"
#include "x11/xlib.h"

namespace tovi::input {
namespace {

using namespace std::chrono_literals;
using capture::testing::Xvfb;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::EventWindow;

// Polls `pred` until it holds or `limit` passes; the X server answers within milliseconds.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

PointF pointerOf(::Display* dpy) {
  Window root, child;
  int rx = -1, ry = -1, wx, wy;
  unsigned mask;
  XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
  return {static_cast<double>(rx), static_cast<double>(ry)};
}

// A press and a release of each key, as EventWindow names them.
std::vector<std::string> taps(std::initializer_list<const char*> keys) {
  std::vector<std::string> out;
  for (const char* k : keys) {
    out.push_back(std::string("press ") + k);
    out.push_back(std::string("release ") + k);
  }
  return out;
}

std::vector<std::string> concat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

class X11InjectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = Xvfb::Shared({.width = 800, .height = 600});
    ASSERT_TRUE(x.ok()) << x.err();
    server = *x;
    auto w = EventWindow::Open(server->name());
    ASSERT_TRUE(w.ok()) << w.err();
    window = std::move(w).value();
    auto c = x11::Connection::Open(server->name());
    ASSERT_TRUE(c.ok()) << c.err();
    probe = std::move(c).value();
    inj = std::make_unique<X11Injector>(server->name());
  }

  void TearDown() override { inj.reset(); }

  PointF pointer() { return pointerOf(probe->get()); }

  // The events up to the press of a sentinel key typed after everything else, so a test
  // also sees that nothing more arrived.
  std::vector<std::string> eventsUntilSentinel() {
    inj->Key("F12", true);
    inj->Key("F12", false);
    std::vector<std::string> out;
    while (true) {
      auto next = window->Wait(1);
      if (next.empty()) {
        ADD_FAILURE() << "sentinel key never arrived";
        return out;
      }
      if (next[0] == "press F12") break;
      out.push_back(next[0]);
    }
    window->Wait(1);  // its release
    return out;
  }

  // Whether any keycode on the server is bound to `sym`.
  bool mapped(KeySym sym) {
    ::Display* dpy = probe->get();
    int min, max, per;
    XDisplayKeycodes(dpy, &min, &max);
    KeySym* syms = XGetKeyboardMapping(dpy, min, max - min + 1, &per);
    bool found = std::find(syms, syms + (max - min + 1) * per, sym) != syms + (max - min + 1) * per;
    XFree(syms);
    return found;
  }

  Xvfb* server = nullptr;
  std::unique_ptr<EventWindow> window;
  std::unique_ptr<x11::Connection> probe;
  std::unique_ptr<X11Injector> inj;
};

TEST_F(X11InjectorTest, MovesThePointerAndTheServerClampsIt) {
  struct Case {
    int x, y;
    PointF want;
  };
  const Case cases[] = {
      {100, 200, {100, 200}},     {0, 0, {0, 0}},           {799, 599, {799, 599}},
      {-50, 10, {0, 10}},         {5000, 9999, {799, 599}}, {-2147483647, 300, {0, 300}},
      {70000, 65537, {799, 599}},
  };
  for (const Case& c : cases) {
    inj->MouseMove(c.x, c.y);
    EXPECT_TRUE(eventually([&] { return pointer() == c.want; }))
        << "move to " << c.x << "," << c.y << " left the pointer at " << pointer().X << ","
        << pointer().Y;
  }
}

TEST_F(X11InjectorTest, ButtonsMapToXButtons) {
  struct Case {
    int button;
    const char* press;
    const char* release;
  };
  const Case cases[] = {
      {0, "button 1 press", "button 1 release"},  {1, "button 3 press", "button 3 release"},
      {2, "button 2 press", "button 2 release"},  {7, "button 1 press", "button 1 release"},
      {-3, "button 1 press", "button 1 release"},
  };
  inj->MouseMove(400, 300);
  for (const Case& c : cases) {
    inj->MouseButton(c.button, true);
    inj->MouseButton(c.button, false);
    EXPECT_THAT(window->Wait(2), ElementsAre(c.press, c.release)) << "button " << c.button;
  }
}

TEST_F(X11InjectorTest, WheelPostsOneClickPerLine) {
  inj->MouseMove(400, 300);
  inj->Wheel(0, -3);
  inj->Wheel(2, 1);
  inj->Wheel(-1, 0);
  inj->Wheel(0, 0);
  std::vector<std::string> want;
  auto clicks = [&](int b, int n) {
    for (int i = 0; i < n; ++i) {
      want.push_back("button " + std::to_string(b) + " press");
      want.push_back("button " + std::to_string(b) + " release");
    }
  };
  clicks(5, 3);
  clicks(4, 1);
  clicks(6, 2);
  clicks(7, 1);
  EXPECT_THAT(eventsUntilSentinel(), ElementsAreArray(want));

  // A huge amount is cut to a bounded number of clicks.
  inj->Wheel(0, -2147483647 - 1);
  EXPECT_EQ(eventsUntilSentinel().size(), 200u);
}

TEST_F(X11InjectorTest, NamedKeysLettersAndModifiers) {
  inj->Key("a", true);
  inj->Key("a", false);
  inj->Key("A", true);  // folds to the a key
  inj->Key("A", false);
  inj->Key("LeftShift", true);
  inj->Key("a", true);
  inj->Key("a", false);
  inj->Key("LeftShift", false);
  for (const char* k : {"F5", "Return", "Prior", "PageDown", "-", "\\", "7", "Space"}) {
    inj->Key(k, true);
    inj->Key(k, false);
  }
  for (const char* k : {"Print", "ab", "", "!", "return"})
    inj->Key(k, true);
  EXPECT_THAT(eventsUntilSentinel(),
              ElementsAreArray(concat(
                  {taps({"a", "a"}),
                   {"press Shift_L", "press A", "release A", "release Shift_L"},
                   taps({"F5", "Return", "Prior", "Next", "minus", "backslash", "7", "space"})})));
}

// Presses without the Shift events around them, which depend on the layout's levels.
std::vector<std::string> withoutShift(std::vector<std::string> events) {
  std::erase_if(events, [](const std::string& e) { return e.ends_with(" Shift_L"); });
  return events;
}

TEST_F(X11InjectorTest, TextTypesLayoutKeysAndBindsSpareKeycodesForTheRest) {
  inj->Text("Hi, мир!\r\nё\tÉ");
  EXPECT_THAT(withoutShift(eventsUntilSentinel()),
              ElementsAreArray(taps({"H", "i", "comma", "space", "U043C", "U0438", "U0440",
                                     "exclam", "Return", "U0451", "Tab", "Eacute"})));
  EXPECT_TRUE(mapped(0x100043c));
  // The bindings last until ReleaseAll, which restores the mapping.
  inj->ReleaseAll();
  EXPECT_TRUE(eventually([&] { return !mapped(0x100043c) && !mapped(XK_Eacute); }));

  inj->Text("");
  inj->Text("\x01\x7f");
  EXPECT_THAT(eventsUntilSentinel(), ElementsAre());
}

TEST_F(X11InjectorTest, TextUsesTheActiveLayoutWhenItHasTheCharacter) {
  const std::string cmd = "setxkbmap -display " + server->name() + " -layout ru 2>&1";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "setxkbmap could not load the ru layout";
  window->Clear();
  inj->Text("мир hi");
  auto events = withoutShift(eventsUntilSentinel());
  std::system(("setxkbmap -display " + server->name() + " -layout us").c_str());
  // Cyrillic comes from the layout's own keys (legacy keysyms), Latin from spare keycodes.
  EXPECT_THAT(events, ElementsAreArray(
                          taps({"Cyrillic_em", "Cyrillic_i", "Cyrillic_er", "space", "h", "i"})));
}

TEST_F(X11InjectorTest, ReleaseAllReleasesHeldKeysAndButtons) {
  inj->MouseMove(400, 300);
  inj->Key("LeftShift", true);
  inj->Key("a", true);
  inj->MouseButton(1, true);
  inj->MouseButton(0, true);
  EXPECT_EQ(window->Wait(4).size(), 4u);
  inj->ReleaseAll();
  auto released = eventsUntilSentinel();
  EXPECT_EQ(released.size(), 4u) << ::testing::PrintToString(released);
  ::Display* dpy = probe->get();
  char keys[32];
  XQueryKeymap(dpy, keys);
  EXPECT_TRUE(std::all_of(keys, keys + 32, [](char c) { return c == 0; }));
  Window root, child;
  int rx, ry, wx, wy;
  unsigned mask = 0;
  XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
  EXPECT_EQ(mask & (Button1Mask | Button2Mask | Button3Mask | ShiftMask), 0u);
  // Nothing is held any more.
  inj->ReleaseAll();
  EXPECT_THAT(eventsUntilSentinel(), ElementsAre());
}

TEST_F(X11InjectorTest, PackageQueriesFollowDisplay) {
  setenv("DISPLAY", server->name().c_str(), 1);
  EXPECT_TRUE(AccessibilityTrusted());
  inj->MouseMove(123, 45);
  EXPECT_TRUE(eventually([] { return CursorPos() == PointF{123, 45}; }));
  EXPECT_EQ(SendSAS().err(), "SendSAS поддерживается только на Windows");
  auto fresh = New();
  fresh->MouseMove(7, 8);
  EXPECT_TRUE(eventually([] { return CursorPos() == PointF{7, 8}; }));
}

TEST(X11Injector, SurvivesALostServerAndReconnects) {
  auto x = Xvfb::Start({.width = 320, .height = 200, .restartable = true});
  ASSERT_TRUE(x.ok()) << x.err();
  const std::string name = (*x)->name();
  X11Injector inj(name);
  inj.MouseButton(0, true);
  inj.Text("ж");
  (*x)->Kill();
  for (int i = 0; i < 3; ++i) {
    inj.MouseMove(10, 10);
    inj.Key("a", true);
    inj.Text("жa");
    inj.Wheel(1, 1);
    inj.ReleaseAll();
  }
  auto again = (*x)->Restart();
  ASSERT_TRUE(again.ok()) << again.err();
  inj.MouseMove(50, 60);
  auto probe = x11::Connection::Open(name);
  ASSERT_TRUE(probe.ok());
  ::Display* dpy = (*probe)->get();
  EXPECT_TRUE(eventually([&] { return pointerOf(dpy) == PointF{50, 60}; }));
}

}  // namespace
}  // namespace tovi::input
