// The remote screen and the remote-session window as real widgets on an X server: pointer,
// wheel, keys and input-method text reach a recording connection with exactly the calls
// they must make; the window follows the viewer's callbacks; and one session runs through a
// real viewer connection to a host of the test's own over a loopback rendezvous server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/log.h"
#include "filexfer/frames.h"
#include "host/testing/test_viewer.h"
#include "signal/testing/test_server.h"
#include "ui/constants.h"
#include "ui/remote_window.h"
#include "ui/testing/gui.h"
#include "ui/testing/recording_conn.h"
#include "ui/testing/x_keys.h"
#include "viewer/testing/fake_host.h"
#include "viewer/testing/jpeg.h"

namespace tovi::ui {
namespace {

using namespace std::chrono_literals;
using testing::Drain;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::RecordingConn;
using testing::WaitFor;
using testing::Windows;

// Base of the fixtures here. Without a usable X display EnsureApp fails and the test is skipped
// with its reason. GTEST_SKIP returns from this SetUp alone, so a derived SetUp has to ask
// IsSkipped() before it creates widgets.
class Remote : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!testing::EnsureApp(&why)) GTEST_SKIP() << why;
  }
  // Closes what a test left open. Several tests find windows by type and take the first one, so a
  // leftover from an earlier test would be picked up by the next.
  void TearDown() override { testing::CloseAll(); }
};

// A picture of one colour, complete (its front buffer shows it).
std::shared_ptr<viewer::Picture> Solid(int w, int h, QColor c) {
  // Fills the back buffer between BeginPaint and EndPaint, then Publish brings it to the front.
  // Without the last step the screen would still draw the old front buffer. The buffer is RGBA,
  // four bytes per pixel and w * h * 4 in all, so pixel i starts at byte 4 * i.
  auto pic = viewer::Picture::Create(w, h);
  const viewer::Rect all{0, 0, w, h};
  pic->BeginPaint(all);
  std::uint8_t* p = pic->back();
  for (int i = 0; i < w * h; ++i) {
    p[4 * i] = static_cast<std::uint8_t>(c.red());
    p[4 * i + 1] = static_cast<std::uint8_t>(c.green());
    p[4 * i + 2] = static_cast<std::uint8_t>(c.blue());
    p[4 * i + 3] = 255;
  }
  pic->EndPaint(all);
  pic->Publish();
  return pic;
}

// Compares per channel, alpha left out. The default of 3 absorbs rounding when a picture is scaled
// and grabbed; a test whose colour went through JPEG passes a wider tolerance.
bool Near(QColor a, QColor b, int tolerance = 3) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

// ---------------------------------------------------------------- the screen

// A screen of 960 x 700 showing a 1920 x 1080 host: scale 0.5, bands of 80 above and below.
class Screen : public Remote {
 protected:
  // The remote size is left unset, so a test that needs mapped coordinates calls setRemoteSize
  // itself. The mapping used throughout is remote = (x / 0.5, (y - 80) / 0.5), because min(960 /
  // 1920, 700 / 1080) = 0.5 and (700 - 540) / 2 = 80.
  void SetUp() override {
    Remote::SetUp();
    // Creating a widget without a QApplication aborts the process, so a skipped base SetUp must
    // end this one too.
    if (IsSkipped()) return;
    s = new RemoteScreen;
    // Lets CloseAll in TearDown delete the screen by closing it; the QPointer member then turns
    // null instead of dangling.
    s->setAttribute(Qt::WA_DeleteOnClose);
    s->resize(960, 700);
    s->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(s));
    s->setConn(conn);
  }

  // Builds the event by Qt's conventions: a release no longer lists its button among those held,
  // and a move names no button of its own. A move sent with the default argument therefore counts
  // as a drag with the left button held.
  void Mouse(QEvent::Type t, QPointF at, Qt::MouseButton b = Qt::LeftButton) {
    const Qt::MouseButtons held =
        t == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(b);
    QMouseEvent e(t, at, s->mapToGlobal(at), t == QEvent::MouseMove ? Qt::NoButton : b, held, {});
    // sendEvent runs the handler before it returns, so a test can read the recorded calls straight
    // afterwards without waiting.
    QApplication::sendEvent(s, &e);
  }
  // Sends the angle delta alone with an empty pixel delta, as a plain mouse wheel does. Angles are
  // in eighths of a degree, and 120 is one notch.
  void Wheel(QPoint angle) {
    QWheelEvent e(QPointF(100, 100), s->mapToGlobal(QPointF(100, 100)), QPoint(), angle,
                  Qt::NoButton, {}, Qt::NoScrollPhase, false);
    QApplication::sendEvent(s, &e);
  }

  QPointer<RemoteScreen> s;
  std::shared_ptr<RecordingConn> conn = std::make_shared<RecordingConn>();
};

// Until a remote size is known there is nothing to map a point to, so pointer events are dropped
// rather than sent with made-up coordinates, and the cursor dot stays hidden.
TEST_F(Screen, NothingBeforeTheFirstScreenSize) {
  Mouse(QEvent::MouseButtonPress, {480, 30});
  Mouse(QEvent::MouseMove, {100, 100});
  Mouse(QEvent::MouseButtonRelease, {480, 30});
  s->setRemoteCursor(10, 10);
  EXPECT_FALSE(s->cursorDot());
  EXPECT_THAT(conn->Take(), IsEmpty());
}

TEST_F(Screen, PointerLandsOnTheMappedPixel) {
  s->setRemoteSize(1920, 1080);
  Mouse(QEvent::MouseButtonPress, {480, 30});  // the top band: the top row
  Mouse(QEvent::MouseButtonRelease, {480, 30});
  Mouse(QEvent::MouseButtonPress, {959.75, 350}, Qt::RightButton);  // the far right edge
  Mouse(QEvent::MouseButtonRelease, {959.75, 350}, Qt::RightButton);
  Mouse(QEvent::MouseButtonPress, {0, 699}, Qt::MiddleButton);  // the bottom band
  Mouse(QEvent::MouseButtonRelease, {0, 699}, Qt::MiddleButton);
  // Qt replaces the second press of a double click with a DblClick event. It must be sent as an
  // ordinary button down, or the host would see a release with no press.
  Mouse(QEvent::MouseButtonDblClick, {100.5, 380});
  Mouse(QEvent::MouseButtonRelease, {100.5, 380});
  Mouse(QEvent::MouseMove, {250, 180});
  EXPECT_THAT(conn->Take(), ElementsAre("mb 0 down 960 0", "mb 0 up 960 0", "mb 1 down 1919 540",
                                        "mb 1 up 1919 540", "mb 2 down 0 1079", "mb 2 up 0 1079",
                                        "mb 0 down 201 600", "mb 0 up 201 600", "mm 500 200"));
}

// The other pointer tests hand events to the widget themselves; here QTest produces them. Extra
// moves may come with them, so the check asks for a superset and not for an exact list.
TEST_F(Screen, RealPointerEventsThroughQt) {
  s->setRemoteSize(1920, 1080);
  QTest::mouseClick(s, Qt::LeftButton, {}, QPoint(480, 350));
  QTest::mouseMove(s, QPoint(10, 90));
  EXPECT_TRUE(WaitFor([&] { return conn->Calls().size() >= 3; }));
  EXPECT_THAT(conn->Take(),
              ::testing::IsSupersetOf({"mb 0 down 960 540", "mb 0 up 960 540", "mm 20 20"}));
}

// The fifth move is at x = 104, so it maps to (208, 40). It is expected twice: once as it happens
// and once more when the pointer has rested, in case the connection dropped the first. The pause
// that follows shows that the repeat comes a single time.
TEST_F(Screen, LastMoveOfAQuickGestureIsSentAgainAtRest) {
  s->setRemoteSize(1920, 1080);
  // Moves closer together than the connection lets through: the last one follows when the
  // pointer rests.
  for (int i = 0; i < 5; ++i)
    Mouse(QEvent::MouseMove, {100.0 + i, 100});
  EXPECT_TRUE(WaitFor([&] { return conn->Count("mm 208 40") == 2; }, 2s)) << conn->Calls().size();
  std::this_thread::sleep_for(100ms);
  Drain();
  EXPECT_EQ(conn->Count("mm 208 40"), 2);
  // A click settles the pointer itself: nothing follows it.
  conn->Take();
  // A press carries its own position, so it must cancel the pending repeat. A repeat arriving
  // after the press would look like a further move with the button down.
  Mouse(QEvent::MouseMove, {300, 100});
  Mouse(QEvent::MouseButtonPress, {300, 100});
  std::this_thread::sleep_for(100ms);
  Drain();
  EXPECT_THAT(conn->Take(), ElementsAre("mm 600 40", "mb 0 down 600 40"));
}

// Both axes are counted apart and sent in one call, as \"mw -1 1\" for (-120, 120). A zero delta
// sends nothing. Two notches in one event become a single call with 2.
TEST_F(Screen, WheelNotchesBecomeSteps) {
  s->setRemoteSize(1920, 1080);
  Wheel({0, 120});
  Wheel({0, -120});
  Wheel({0, 240});
  Wheel({120, 0});
  Wheel({-120, 120});
  Wheel({0, 0});
  EXPECT_THAT(conn->Take(), ElementsAre("mw 0 1", "mw 0 -1", "mw 0 2", "mw 1 0", "mw -1 1"));
  // A high-resolution wheel: eight eighths of a notch are one step.
  for (int i = 0; i < 7; ++i)
    Wheel({0, 15});
  EXPECT_THAT(conn->Take(), IsEmpty());
  Wheel({0, 15});
  EXPECT_THAT(conn->Take(), ElementsAre("mw 0 1"));
  // Turning back discards what the other way gathered.
  Wheel({0, 60});
  // Up 60, down 60, down 60. The first turn drops the gathered +60 and starts at -60, and the next
  // reaches -120, one step down. Had the +60 been kept, the sum would be -60 and no step would
  // come.
  Wheel({0, -60});
  Wheel({0, -60});
  EXPECT_THAT(conn->Take(), ElementsAre("mw 0 -1"));
}

// One key event for the screen.
struct KeyEv {
  QEvent::Type type;
  int key;
  Qt::KeyboardModifiers mods = {};
  QString text = {};
  bool repeat = false;
  quint32 scan = 0;
  quint32 keysym = 0;
};
constexpr auto P = QEvent::KeyPress;
constexpr auto R = QEvent::KeyRelease;
constexpr auto Ctrl = Qt::ControlModifier;
constexpr auto Shift = Qt::ShiftModifier;

// The rule the table pins down: a printable key goes as text on its press and sends nothing on
// release, unless a modifier other than Shift is held. Then it goes as a named key, down and up.
// Keys without a character, such as Return or F5, go by name in either case.
TEST_F(Screen, KeysAndTextFollowTheShortcutRules) {
  struct Case {
    const char* what;
    std::vector<KeyEv> events;
    std::vector<std::string> want;
  };
  // Some rows need care. A repeated release is swallowed, so a held Return gives several downs and
  // one up. AltGr sends nothing itself, since it merely picks the character. In \"text  \" the
  // second blank is the typed space. Unknown and dead keys send nothing when they bring no text.
  const Case cases[] = {
      {"a alone", {{P, Qt::Key_A, {}, "a"}, {R, Qt::Key_A, {}, "a"}}, {"text a"}},
      {"control + c",
       {{P, Qt::Key_Control},
        {P, Qt::Key_C, Ctrl, "\x03"},
        {R, Qt::Key_C, Ctrl, "\x03"},
        {R, Qt::Key_Control, Ctrl}},
       {"key LeftControl down", "key C down", "key C up", "key LeftControl up"}},
      {"shift + a",
       {{P, Qt::Key_Shift},
        {P, Qt::Key_A, Shift, "A"},
        {R, Qt::Key_A, Shift, "A"},
        {R, Qt::Key_Shift, Shift}},
       {"key LeftShift down", "text A", "key LeftShift up"}},
      {"space", {{P, Qt::Key_Space, {}, " "}, {R, Qt::Key_Space, {}, " "}}, {"text  "}},
      {"control + space",
       {{P, Qt::Key_Control},
        {P, Qt::Key_Space, Ctrl, " "},
        {R, Qt::Key_Space, Ctrl, " "},
        {R, Qt::Key_Control, Ctrl}},
       {"key LeftControl down", "key Space down", "key Space up", "key LeftControl up"}},
      {"return",
       {{P, Qt::Key_Return, {}, "\r"}, {R, Qt::Key_Return, {}, "\r"}},
       {"key Return down", "key Return up"}},
      {"tab stays here",
       {{P, Qt::Key_Tab, {}, "\t"}, {R, Qt::Key_Tab, {}, "\t"}},
       {"key Tab down", "key Tab up"}},
      {"shift + tab",
       {{P, Qt::Key_Shift},
        {P, Qt::Key_Backtab, Shift},
        {R, Qt::Key_Backtab, Shift},
        {R, Qt::Key_Shift, Shift}},
       {"key LeftShift down", "key Tab down", "key Tab up", "key LeftShift up"}},
      {"escape and f5",
       {{P, Qt::Key_Escape, {}, "\x1b"}, {R, Qt::Key_Escape}, {P, Qt::Key_F5}, {R, Qt::Key_F5}},
       {"key Escape down", "key Escape up", "key F5 down", "key F5 up"}},
      // The modifier goes up first: the key pressed as a shortcut is still released.
      {"control released first",
       {{P, Qt::Key_Control}, {P, Qt::Key_C, Ctrl}, {R, Qt::Key_Control, Ctrl}, {R, Qt::Key_C}},
       {"key LeftControl down", "key C down", "key LeftControl up", "key C up"}},
      {"held return repeats",
       {{P, Qt::Key_Return},
        {R, Qt::Key_Return, {}, {}, true},
        {P, Qt::Key_Return, {}, {}, true},
        {R, Qt::Key_Return, {}, {}, true},
        {P, Qt::Key_Return, {}, {}, true},
        {R, Qt::Key_Return}},
       {"key Return down", "key Return down", "key Return down", "key Return up"}},
      {"held letter repeats its text",
       {{P, Qt::Key_A, {}, "a"},
        {R, Qt::Key_A, {}, "a", true},
        {P, Qt::Key_A, {}, "a", true},
        {R, Qt::Key_A, {}, "a"}},
       {"text a", "text a"}},
      {"alt + f",
       {{P, Qt::Key_Alt},
        {P, Qt::Key_F, Qt::AltModifier, "f"},
        {R, Qt::Key_F, Qt::AltModifier},
        {R, Qt::Key_Alt, Qt::AltModifier}},
       {"key LeftAlt down", "key F down", "key F up", "key LeftAlt up"}},
      {"right shift by its native codes",
       {{P, Qt::Key_Shift, {}, {}, false, 62, 0xffe2},
        {R, Qt::Key_Shift, Shift, {}, false, 62, 0xffe2}},
       {"key RightShift down", "key RightShift up"}},
      {"cyrillic letter", {{P, 0x0416, {}, "ж"}, {R, 0x0416, {}, "ж"}}, {"text ж"}},
      {"cyrillic layout, control + the C key",
       {{P, Qt::Key_Control, {}, {}, false, 37, 0xffe3},
        {P, 0x0421, Ctrl, "\x03", false, 54, 0x6f3},
        {R, 0x0421, Ctrl, "\x03", false, 54, 0x6f3},
        {R, Qt::Key_Control, Ctrl, {}, false, 37, 0xffe3}},
       {"key LeftControl down", "key C down", "key C up", "key LeftControl up"}},
      {"altgr selects a character",
       {{P, Qt::Key_AltGr, {}, {}, false, 108, 0xfe03},
        {P, Qt::Key_At, Qt::GroupSwitchModifier, "@", false, 24, '@'},
        {R, Qt::Key_At, Qt::GroupSwitchModifier, "@", false, 24, '@'},
        {R, Qt::Key_AltGr, {}, {}, false, 108, 0xfe03}},
       {"text @"}},
      {"shift + 1 types the symbol",
       {{P, Qt::Key_Shift, {}, {}, false, 50, 0xffe1},
        {P, Qt::Key_Exclam, Shift, "!", false, 10, '!'},
        {R, Qt::Key_Exclam, Shift, "!", false, 10, '!'},
        {R, Qt::Key_Shift, Shift, {}, false, 50, 0xffe1}},
       {"key LeftShift down", "text !", "key LeftShift up"}},
      // Shift goes up between press and release: the key keeps the name of its press.
      {"control + shift + 1",
       {{P, Qt::Key_Control, {}, {}, false, 37, 0xffe3},
        {P, Qt::Key_Shift, Ctrl, {}, false, 50, 0xffe1},
        {P, Qt::Key_Exclam, Ctrl | Shift, {}, false, 10, '!'},
        {R, Qt::Key_Shift, Ctrl | Shift, {}, false, 50, 0xffe1},
        {R, Qt::Key_1, Ctrl, {}, false, 10, '1'},
        {R, Qt::Key_Control, Ctrl, {}, false, 37, 0xffe3}},
       {"key LeftControl down", "key LeftShift down", "key 1 down", "key LeftShift up", "key 1 up",
        "key LeftControl up"}},
      {"a dead key without an input method",
       {{P, Qt::Key_Dead_Acute}, {R, Qt::Key_Dead_Acute}},
       {}},
      {"a symbol outside the vocabulary",
       {{P, Qt::Key_Plus, {}, "+"}, {R, Qt::Key_Plus}},
       {"text +"}},
      {"print screen", {{P, Qt::Key_Print}, {R, Qt::Key_Print}}, {}},
  };
  s->setRemoteSize(1920, 1080);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const KeyEv& k : c.events) {
      // The sixth argument, the native modifiers, stays 0, so the screen has to judge modifiers
      // from k.mods and from the keys it has seen go down.
      QKeyEvent e(k.type, k.key, k.mods, k.scan, k.keysym, 0, k.text, k.repeat);
      QApplication::sendEvent(s, &e);
    }
    EXPECT_THAT(conn->Take(), ElementsAreArray(c.want));
    // Clears what a failed row may have left held, and the Take after it drops the releases this
    // sends. Otherwise one broken row would turn the letters of the following rows into shortcuts.
    s->releaseAll();
    conn->Take();
  }
}

#if defined(__linux__)
// Typing on the X server itself: Qt's X11 path gives native key codes (left and right
// modifiers told apart) and composes a dead key with the next one.
TEST_F(Screen, RealTypingOnTheXServer) {
  // The opened object owns the link to the server and lives to the end of the test; x is a
  // reference into it.
  auto opened = testing::XKeys::Open(qEnvironmentVariable("DISPLAY").toStdString());
  ASSERT_TRUE(opened.ok()) << opened.err();
  testing::XKeys& x = **opened;
  const int deadAcute = x.Bind(0xfe51);  // dead_acute, which the test keyboard lacks
  ASSERT_NE(deadAcute, 0);
  // The X server delivers keys to the window that has the input focus, so typing before activation
  // is complete would be lost or land elsewhere.
  s->activateWindow();
  s->setFocus();
  ASSERT_TRUE(WaitFor([&] { return s->hasFocus() && QApplication::activeWindow() == s; }));
  std::this_thread::sleep_for(100ms);  // Qt reads the changed keyboard map first
  Drain();

  constexpr unsigned long kA = 0x61, kC = 0x63, kE = 0x65, kShiftR = 0xffe2, kControlL = 0xffe3,
                          kF5 = 0xffc2, kReturn = 0xff0d;
  x.Tap(kA);
  x.Key(x.Keycode(kControlL), true);
  x.Tap(kC);
  x.Key(x.Keycode(kControlL), false);
  x.Key(x.Keycode(kShiftR), true);
  x.Tap(kA);
  x.Key(x.Keycode(kShiftR), false);
  x.Tap(kF5);
  x.Tap(kReturn);
  // The same A key gives \"text a\" alone and \"text A\" under the right Shift, and C goes by name
  // while Control is down. RightShift is named as such because the native codes arrive with the
  // events.
  const std::vector<std::string> want = {"text a",    "key LeftControl down", "key C down",
                                         "key C up",  "key LeftControl up",   "key RightShift down",
                                         "text A",    "key RightShift up",    "key F5 down",
                                         "key F5 up", "key Return down",      "key Return up"};
  EXPECT_TRUE(WaitFor([&] { return conn->Calls().size() >= want.size(); }, 5s));
  EXPECT_THAT(conn->Take(), ElementsAreArray(want));

  // The compose input context delivers its text straight away, ahead of key events still
  // queued in Qt: typed at human speed that is the order they were typed in.
  x.Key(deadAcute, true);
  x.Key(deadAcute, false);
  x.Tap(kE);
  EXPECT_TRUE(WaitFor([&] { return !conn->Calls().empty(); }, 5s));
  std::this_thread::sleep_for(50ms);
  Drain();
  EXPECT_THAT(conn->Take(), ElementsAre("text é"));
}
#endif

// QWidget normally uses Tab to move the focus to the next widget, which here would be the button.
// The screen must keep both Tab and the focus, so that the key reaches the host.
TEST_F(Screen, TabAndShortcutsStayWithTheScreen) {
  auto* other = new QPushButton("x", s);  // something focus could move to
  other->setFocusPolicy(Qt::StrongFocus);
  other->show();
  s->activateWindow();
  s->setFocus();
  ASSERT_TRUE(WaitFor([&] { return s->hasFocus(); }));
  QTest::keyClick(s, Qt::Key_Tab);
  EXPECT_TRUE(s->hasFocus());
  // Qt asks with ShortcutOverride before it runs a shortcut of its own. Accepting it makes Qt
  // deliver the combination as a normal key press, so Ctrl + Q goes to the host and triggers
  // nothing here.
  QKeyEvent over(QEvent::ShortcutOverride, Qt::Key_Q, Ctrl);
  QApplication::sendEvent(s, &over);
  EXPECT_TRUE(over.isAccepted());
  EXPECT_THAT(conn->Take(), ElementsAre("key Tab down", "key Tab up"));
}

// Preedit text is still being composed and can change, so it sends nothing. Committed text goes
// out one code point per call: two ideographs make two calls, while the emoji, two UTF-16 units in
// a QString, must stay one.
TEST_F(Screen, InputMethodsCommitText) {
  QInputMethodEvent preedit("´", {});
  QApplication::sendEvent(s, &preedit);
  EXPECT_THAT(conn->Take(), IsEmpty());
  QInputMethodEvent dead;
  dead.setCommitString("é");
  QApplication::sendEvent(s, &dead);
  QInputMethodEvent words;
  words.setCommitString("日本");
  QApplication::sendEvent(s, &words);
  QInputMethodEvent emoji;
  emoji.setCommitString("😀");
  QApplication::sendEvent(s, &emoji);
  EXPECT_THAT(conn->Take(), ElementsAre("text é", "text 日", "text 本", "text 😀"));
  // A shortcut held: the key events carry it, no text.
  s->keyEvent("LeftControl", true);
  QApplication::sendEvent(s, &dead);
  EXPECT_THAT(conn->Take(), ElementsAre("key LeftControl down"));
  // Qt sends input-method events just to widgets that answer true here. The call is virtual, so it
  // reaches the screen's own answer through the base class.
  EXPECT_TRUE(static_cast<QWidget*>(s)->inputMethodQuery(Qt::ImEnabled).toBool());
}

// After the focus is gone the releases go to another window, and the host would keep the keys
// pressed. The screen therefore releases all it has down, keys and mouse buttons alike. The button
// goes up at its last position: (100, 380) maps to (200, 600).
TEST_F(Screen, FocusLossReleasesWhatIsHeld) {
  s->setRemoteSize(1920, 1080);
  s->keyEvent("LeftControl", true);
  s->keyEvent("C", true);
  s->keyEvent("LeftShift", true);
  Mouse(QEvent::MouseButtonPress, {100, 380}, Qt::RightButton);
  conn->Take();
  QFocusEvent out(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
  QApplication::sendEvent(s, &out);
  EXPECT_THAT(conn->Take(),
              ElementsAre("key C up", "key LeftControl up", "key LeftShift up", "mb 1 up 200 600"));
  // If Control still counted as held here, the next typed character would be taken for a shortcut.
  // The late release of C must also be ignored, as its up was already sent.
  EXPECT_FALSE(s->nonShiftModActive());
  // Their later releases send nothing more; typing works as before.
  s->keyEvent("C", false);
  s->typedRune(U'x');
  EXPECT_THAT(conn->Take(), ElementsAre("text x"));
}

TEST_F(Screen, WithoutAConnectionNothingIsSent) {
  s->setRemoteSize(1920, 1080);
  s->keyEvent("LeftControl", true);
  conn->Take();
  // Whoever replaces the connection relies on this order: the releases go out on the old one
  // before it is dropped, since afterwards there is no way to reach that host.
  s->setConn(nullptr);  // the old connection gets the releases
  EXPECT_THAT(conn->Take(), ElementsAre("key LeftControl up"));
  Mouse(QEvent::MouseButtonPress, {100, 100});
  Wheel({0, 120});
  s->keyEvent("Return", true);
  s->typedRune(U'a');
  QKeyEvent e(P, Qt::Key_A, {}, "a");
  QApplication::sendEvent(s, &e);
  EXPECT_THAT(conn->Take(), IsEmpty());
}

// The dot is 8 x 8 and centred on the mapped point. (960, 540) maps to (480, 350), so its corner
// is (476, 346). At (0, 0) the centre is (0, 80) and part of the dot lies outside the widget.
TEST_F(Screen, CursorDotFollowsTheHostPointer) {
  s->setRemoteCursor(960, 540);
  EXPECT_FALSE(s->cursorDot()) << "no size announced yet";
  s->setRemoteSize(1920, 1080);
  ASSERT_TRUE(s->cursorDot());
  EXPECT_EQ(*s->cursorDot(), QRect(476, 346, 8, 8));
  s->setRemoteCursor(0, 0);
  EXPECT_EQ(*s->cursorDot(), QRect(-4, 76, 8, 8));
  // On another display (outside the picture): hidden.
  s->setRemoteCursor(-5, 10);
  EXPECT_FALSE(s->cursorDot());
  // Valid columns run from 0 to 1919, so 1920 is the first one outside and hides the dot just as
  // -5 does.
  s->setRemoteCursor(1920, 10);
  EXPECT_FALSE(s->cursorDot());
  // A smaller window keeps the dot on the same remote pixel.
  s->setRemoteCursor(960, 540);
  // At 480 x 350 the scale is 0.25 and the bands are (350 - 270) / 2 = 40. The centre moves to
  // (240, 40 + 135) = (240, 175), giving the corner (236, 171). The dot is thus kept as a remote
  // position and mapped anew after a resize.
  s->resize(480, 350);
  ASSERT_TRUE(WaitFor([&] { return s->width() == 480; }));
  EXPECT_EQ(*s->cursorDot(), QRect(236, 171, 8, 8));
}

// The picture covers rows 80 to 619. Rows 40 and 660 sample the middle of the bands, and (2, 82)
// and (957, 617) lie just inside two opposite corners, so an offset or scale that is wrong by a
// few pixels shows.
TEST_F(Screen, PaintsThePictureLetterboxedAndTheDot) {
  s->setRemoteSize(1920, 1080);
  const QColor green(10, 200, 30);
  s->updateFrame(Solid(1920, 1080, green));
  s->setRemoteCursor(960, 540);
  ASSERT_TRUE(WaitFor([&] { return s->paints() > 0; }));
  const QImage img = s->grab().toImage();
  testing::Shot(s, "remote-screen");
  ASSERT_EQ(img.size(), QSize(960, 700));
  const QColor band = s->palette().color(QPalette::Window);
  EXPECT_TRUE(Near(img.pixelColor(480, 40), band));
  EXPECT_TRUE(Near(img.pixelColor(480, 660), band));
  EXPECT_TRUE(Near(img.pixelColor(2, 82), green));
  EXPECT_TRUE(Near(img.pixelColor(957, 617), green));
  EXPECT_TRUE(Near(img.pixelColor(300, 200), green));
  // The dot: red over the picture, at the pointer.
  const QColor dot = img.pixelColor(480, 350);
  // The limits are loose because the dot may blend with the picture. Its green channel must still
  // fall well below the picture's 200, which proves that the dot was drawn on top.
  EXPECT_GT(dot.red(), 200);
  EXPECT_LT(dot.green(), 110);

  // A new frame of the same picture repaints; a size announcement alone does not.
  Drain();
  // Drain has to come first: a repaint still queued from the steps above would otherwise be
  // counted against the size announcement.
  const long before = s->paints();
  s->setRemoteSize(1920, 1080);
  Drain();
  EXPECT_EQ(s->paints(), before);
  auto red = Solid(1920, 1080, QColor(220, 20, 20));
  s->updateFrame(red);
  ASSERT_TRUE(WaitFor([&] { return s->paints() > before; }));
  EXPECT_TRUE(Near(s->grab().toImage().pixelColor(300, 200), QColor(220, 20, 20)));
  // Nothing holds the picture's front buffer after painting: a frame end can swap at once.
  auto swapped = std::make_shared<std::atomic<bool>>(false);
  std::thread([red, swapped] {
    const viewer::Rect tile{0, 0, 8, 8};
    red->BeginPaint(tile);
    red->EndPaint(tile);
    red->Publish();
    swapped->store(true);
  }).detach();
  EXPECT_TRUE(WaitFor([&] { return swapped->load(); }, 5s));
}

// These sizes make the scaled picture end between two pixels. 1366 x 767 in 683 x 500 has scale
// 0.5 and a height of 383.5. A half-covered edge row would be a mix of green and the band colour,
// near neither, and fail the check.
TEST_F(Screen, OddSizesLeaveNoSeamBetweenPictureAndBands) {
  const QColor green(10, 200, 30);
  const QColor band = s->palette().color(QPalette::Window);
  struct Case {
    int rw, rh, w, h;
  };
  for (const Case& c :
       {Case{1366, 767, 683, 500}, Case{333, 111, 700, 701}, Case{801, 601, 641, 333}}) {
    s->resize(c.w, c.h);
    ASSERT_TRUE(WaitFor([&] { return s->size() == QSize(c.w, c.h); }));
    s->setRemoteSize(c.rw, c.rh);
    s->updateFrame(Solid(c.rw, c.rh, green));
    const QImage img = s->grab().toImage();
    int pictureRows = 0, pictureCols = 0;
    // Walks the middle column and counts the rows that show the picture; the loop after it does
    // the same along the middle row. A bool adds 1 when true.
    for (int y = 0; y < c.h; ++y) {
      const QColor px = img.pixelColor(c.w / 2, y);
      ASSERT_TRUE(Near(px, green) || Near(px, band)) << c.w << "x" << c.h << " row " << y;
      pictureRows += Near(px, green);
    }
    for (int x = 0; x < c.w; ++x) {
      const QColor px = img.pixelColor(x, c.h / 2);
      ASSERT_TRUE(Near(px, green) || Near(px, band)) << c.w << "x" << c.h << " column " << x;
      pictureCols += Near(px, green);
    }
    // The picture keeps its aspect within a pixel.
    const float l = layoutParams(c.rw, c.rh, float(c.w), float(c.h)).scale;
    // The counted pixels may differ from the exact product by at most one, which is what rounding
    // an edge to whole pixels costs. For 383.5 rows both 383 and 384 pass.
    EXPECT_NEAR(pictureCols, c.rw * l, 1.0);
    EXPECT_NEAR(pictureRows, c.rh * l, 1.0);
  }
}

// The alpha bytes of the new buffer are zero as well. A screen that honoured them would let its
// background through where the picture should be black.
TEST_F(Screen, AnEmptyPictureIsBlack) {
  s->setRemoteSize(640, 480);
  s->updateFrame(viewer::Picture::Create(640, 480));  // all zero, as before the first tile
  const QImage img = s->grab().toImage();
  EXPECT_TRUE(Near(img.pixelColor(480, 350), QColor(0, 0, 0)));
}

// ---------------------------------------------------------------- the window

class Window : public Remote {
 protected:
  // Returns the raw pointer for chaining, while w keeps a QPointer that turns null once the window
  // deletes itself. That is how the tests see that a window is gone.
  RemoteWindow* Make(ViewerTarget t = ViewerTarget::Computer) {
    w = new RemoteWindow("123 456 789", t);
    return w;
  }
  // The window's callbacks, called from another thread as the viewer does.
  template <class F>
  void FromViewer(F f) {
    // The events are fetched on the UI thread, run on another and joined, so all callbacks have
    // returned before Drain. Drain then runs what they queued for the UI thread, and the test can
    // check the widgets at once.
    viewer::Events ev = w->events();
    std::thread([&] { f(ev); }).join();
    Drain();
  }
  bool SizeIs(QSize want) {
    // A resize passes through the X server and takes effect later, so the size is polled. The null
    // check covers a window that closes during the wait.
    return WaitFor([&] { return w && w->size() == want; }, 3s);
  }
  std::vector<std::string> Items(QComboBox* c) {
    std::vector<std::string> out;
    for (int i = 0; i < c->count(); ++i)
      out.push_back(c->itemText(i).toStdString());
    return out;
  }

  QPointer<RemoteWindow> w;
  std::shared_ptr<RecordingConn> conn = std::make_shared<RecordingConn>();
};

TEST_F(Window, NewWindowWaitsHiddenForTheConnection) {
  Make();
  EXPECT_FALSE(w->isVisible());
  EXPECT_EQ(w->windowTitle(), "Tovi — 123 456 789");
  EXPECT_EQ(w->size(), QSize(kRemoteW, kRemoteH));
  EXPECT_EQ(w->permsLabel()->text(), "подключение…");
  EXPECT_EQ(w->linkLabel()->text(), "");
  EXPECT_EQ(w->sendButton()->text(), "Отправить файл…");
  EXPECT_EQ(w->clipFilesButton()->text(), "Файлы из буфера…");
  EXPECT_EQ(w->specialButton()->text(), "Спецклавиши ▾");
  EXPECT_EQ(w->disconnectButton()->text(), "Отключиться");
  // Rights are not known yet, so the buttons are visible but disabled. For a browser target they
  // are hidden altogether, which is a separate state and is checked separately.
  for (auto* b : {w->sendButton(), w->clipFilesButton(), w->specialButton()}) {
    EXPECT_FALSE(b->isEnabled());
    EXPECT_FALSE(b->isHidden());
  }
  EXPECT_TRUE(w->displaySelect()->isHidden());
  EXPECT_THAT(Items(w->qualitySelect()),
              ElementsAre("Качество: авто", "Качество: высокое", "Качество: среднее",
                          "Качество: низкое", "Качество: эконом ½"));
  EXPECT_EQ(w->qualitySelect()->currentIndex(), 0);
  // No control of the toolbar takes the keyboard from the screen.
  EXPECT_EQ(w->qualitySelect()->focusPolicy(), Qt::NoFocus);
  EXPECT_EQ(w->disconnectButton()->focusPolicy(), Qt::NoFocus);
  w->close();
}

// The target outranks the rights: full permissions and a list of two displays still show neither
// the file and key buttons nor the display selector. Only the rights text follows the permissions.
TEST_F(Window, BrowserTargetOffersViewingAndControlOnly) {
  Make(ViewerTarget::Browser);
  EXPECT_EQ(w->windowTitle(), "Tovi Browser — 123 456 789");
  for (auto* b : {w->sendButton(), w->clipFilesButton(), w->specialButton()})
    EXPECT_TRUE(b->isHidden());
  w->attach(conn);
  w->setPerms({.View = true, .Control = true, .Clipboard = true, .Files = true});
  EXPECT_EQ(w->permsLabel()->text(), "Браузер: управление");
  for (auto* b : {w->sendButton(), w->clipFilesButton(), w->specialButton()})
    EXPECT_TRUE(b->isHidden());
  w->setDisplays(
      {{.Index = 0, .W = 800, .H = 600, .Primary = true}, {.Index = 1, .W = 640, .H = 480}}, 0);
  EXPECT_TRUE(w->displaySelect()->isHidden());
  w->setPerms({.View = true});
  EXPECT_EQ(w->permsLabel()->text(), "Браузер: просмотр");
}

TEST_F(Window, AttachSendsTheChosenQualityAndShows) {
  Make();
  // A choice made early is kept in the selector and sent by attach. Entry 4 stands for \"quality
  // 40 50\"; entry 0, the automatic one, is sent as \"quality -1 0\".
  w->qualitySelect()->setCurrentIndex(4);  // before the connection exists: nothing to send
  w->attach(conn);
  EXPECT_TRUE(w->attached());
  EXPECT_TRUE(w->isVisible());
  EXPECT_THAT(conn->Take(), ElementsAre("quality 40 50"));
  w->qualitySelect()->setCurrentIndex(1);
  w->qualitySelect()->setCurrentIndex(0);
  EXPECT_THAT(conn->Take(), ElementsAre("quality 80 100", "quality -1 0"));
  // Showing the window gives the keyboard to the screen, so the user can type to the host without
  // clicking into the picture first.
  ASSERT_TRUE(WaitFor([&] { return w->remoteScreen()->hasFocus(); }));
}

// The file buttons follow Files alone: the third row enables both without Clipboard. The special
// keys follow Control. All rows go to the same window, so the third also shows that a right taken
// away disables its button again.
TEST_F(Window, RightsDecideTheButtons) {
  struct Case {
    proto::Permissions p;
    const char* text;
    bool files, special;
  };
  const Case cases[] = {
      {{.View = true}, "Режим: только просмотр", false, false},
      {{.View = true, .Control = true}, "Режим: управление", false, true},
      {{.View = true, .Files = true}, "Режим: только просмотр", true, false},
      {{.View = true, .Control = true, .Clipboard = true, .Files = true},
       "Режим: управление",
       true,
       true},
  };
  Make()->attach(conn);
  for (const Case& c : cases) {
    FromViewer([&](viewer::Events& ev) { ev.OnPerms(c.p); });
    EXPECT_EQ(w->permsLabel()->text().toStdString(), c.text);
    EXPECT_EQ(w->sendButton()->isEnabled(), c.files);
    EXPECT_EQ(w->clipFilesButton()->isEnabled(), c.files);
    EXPECT_EQ(w->specialButton()->isEnabled(), c.special);
  }
}

TEST_F(Window, DisplaySelector) {
  Make()->attach(conn);
  // Drops the quality call made by attach, so that the later checks see just what the selector
  // sends.
  conn->Take();
  FromViewer([](viewer::Events& ev) { ev.OnDisplays({{.Index = 0, .W = 1920, .H = 1080}}, 0); });
  EXPECT_TRUE(w->displaySelect()->isHidden());
  FromViewer([](viewer::Events& ev) {
    ev.OnDisplays(
        {{.Index = 0, .W = 1920, .H = 1080, .Primary = true}, {.Index = 1, .W = 1280, .H = 1024}},
        1);
  });
  EXPECT_FALSE(w->displaySelect()->isHidden());
  EXPECT_THAT(Items(w->displaySelect()),
              ElementsAre("Монитор 1 (1920×1080) — осн.", "Монитор 2 (1280×1024)"));
  EXPECT_EQ(w->displaySelect()->currentIndex(), 1);
  EXPECT_THAT(conn->Take(), IsEmpty()) << "showing the active display is no choice";

  // The user picks the first display: the host switches, and its size fits the window again.
  FromViewer([](viewer::Events& ev) { ev.OnScreen(1920, 1080); });
  // The picture is fitted to a width of 1280: 1920 x 1080 becomes 1280 x 720, and the toolbar adds
  // 44, which gives 764. For 1280 x 600 it is 600 + 44 = 644.
  ASSERT_TRUE(SizeIs(QSize(1280, 764)));
  // Sends the choice and also allows the next screen size to fit the window once more. Without a
  // choice a later size leaves the window alone, as FirstPictureSizesTheWindowOnce checks.
  w->displaySelect()->setCurrentIndex(0);
  EXPECT_THAT(conn->Take(), ElementsAre("setdisp 0"));
  FromViewer([](viewer::Events& ev) { ev.OnScreen(1280, 600); });
  EXPECT_TRUE(SizeIs(QSize(1280, 644)));
  // A picture taller than the screen: the window stops at the screen's edge.
  w->displaySelect()->setCurrentIndex(1);
  FromViewer([](viewer::Events& ev) { ev.OnScreen(1280, 4000); });
  EXPECT_TRUE(WaitFor([&] { return w->size() != QSize(1280, 644); }));
  // At full size the window would be over 4000 pixels high. The limit is the available area, which
  // leaves out panels and docks, and not the whole screen.
  EXPECT_LE(w->height(), w->QWidget::screen()->availableGeometry().height());
  // The host's word on its displays is bounded.
  std::vector<proto::DisplayInfo> many;
  for (int i = 0; i < 1000; ++i)
    many.push_back({.Index = i, .W = 800, .H = 600});
  FromViewer([&](viewer::Events& ev) { ev.OnDisplays(many, 999); });
  EXPECT_EQ(w->displaySelect()->count(), static_cast<int>(kMaxDisplays));
  EXPECT_EQ(w->displaySelect()->currentIndex(), 0) << "the active one is not listed";
  // A later list with fewer than two displays hides the selector.
  FromViewer([](viewer::Events& ev) { ev.OnDisplays({}, 0); });
  EXPECT_TRUE(w->displaySelect()->isHidden());
}

// The window takes the shape of the first picture and keeps it, so that a host changing its
// resolution does not move the user's window. The remote size is still updated to 1024 x 768,
// since the pointer mapping depends on it.
TEST_F(Window, FirstPictureSizesTheWindowOnce) {
  struct Case {
    int w, h;
    QSize want;
  };
  for (const Case& c : {Case{2560, 1440, {1280, 764}}, Case{1280, 800, {1280, 844}}}) {
    Make()->attach(conn);
    FromViewer([&](viewer::Events& ev) { ev.OnScreen(c.w, c.h); });
    EXPECT_TRUE(SizeIs(c.want));
    EXPECT_EQ(w->remoteScreen()->remoteWidth(), c.w);
    // The layout places the screen after the window itself has its new size, so this is a second
    // wait. What remains for the screen is the height without the toolbar.
    EXPECT_TRUE(WaitFor([&] {
      return w->remoteScreen()->size() == QSize(c.want.width(), c.want.height() - kRemoteBarH);
    })) << w->remoteScreen()->width()
        << "x" << w->remoteScreen()->height();
    FromViewer([](viewer::Events& ev) { ev.OnScreen(1024, 768); });
    // That nothing happens cannot be waited for. The pause gives a wrongly requested resize time
    // to arrive before the size is compared.
    std::this_thread::sleep_for(50ms);
    Drain();
    EXPECT_EQ(w->size(), c.want) << "later sizes keep the window";
    EXPECT_EQ(w->remoteScreen()->remoteWidth(), 1024);
    // The next round makes a new window. This one has to be closed and its deletion processed
    // first.
    w->close();
    Drain();
  }
}

// The reconnecting text has priority: figures that arrive meanwhile, here 99 ms, are not shown.
// The end of reconnecting leaves the text in place until fresh figures come, because the old ones
// describe the lost link.
TEST_F(Window, LinkLineAndReconnecting) {
  Make()->attach(conn);
  FromViewer([](viewer::Events& ev) { ev.OnStats(false, 12); });
  EXPECT_EQ(w->linkLabel()->text(), "P2P · 12 мс");
  FromViewer([](viewer::Events& ev) {
    ev.OnReconnecting(true);
    ev.OnStats(true, 99);
  });
  EXPECT_EQ(w->linkLabel()->text(), "переподключение…");
  FromViewer([](viewer::Events& ev) { ev.OnReconnecting(false); });
  EXPECT_EQ(w->linkLabel()->text(), "переподключение…");
  FromViewer([](viewer::Events& ev) { ev.OnStats(true, 40); });
  EXPECT_EQ(w->linkLabel()->text(), "Relay · 40 мс");
}

TEST_F(Window, SpecialKeysMenu) {
  Make()->attach(conn);
  FromViewer([](viewer::Events& ev) { ev.OnPerms({.View = true, .Control = true}); });
  conn->Take();
  QTest::mouseClick(w->specialButton(), Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return w->specialMenu() && w->specialMenu()->isVisible(); }));
  QMenu* menu = w->specialMenu();
  // The menu opens with its top left corner at the button's bottom left corner, compared in global
  // coordinates because a menu is a window of its own.
  EXPECT_EQ(menu->pos(), w->specialButton()->mapToGlobal(QPoint(0, w->specialButton()->height())));
  std::vector<std::string> labels;
  for (QAction* a : menu->actions())
    labels.push_back(a->text().toStdString());
  EXPECT_THAT(labels,
              ElementsAre("Ctrl + Alt + Del", "Alt + Tab", "Win (Пуск)", "Win + D (свернуть всё)",
                          "Win + E (Проводник)", "PrintScreen", "Esc"));
  // Triggers the entries in menu order, so the list of calls below ties each label above to its
  // combination by position. A reordered menu needs both lists changed.
  for (QAction* a : menu->actions())
    a->trigger();
  EXPECT_THAT(conn->Take(),
              ElementsAre("cad", "combo LeftAlt Tab", "combo LeftSuper", "combo LeftSuper D",
                          "combo LeftSuper E", "combo Print", "combo Escape"));
  menu->close();
}

TEST_F(Window, ClosingTheWindowClosesTheConnectionOnce) {
  Make()->attach(conn);
  // Copied before the close, because w is null by the time the late report is sent. The copy must
  // remain callable after the window is gone.
  viewer::Events ev = w->events();
  w->close();
  // The connection is closed off the UI thread, so the call is waited for and not read at once.
  ASSERT_TRUE(WaitFor([&] { return conn->Count("close") == 1; }));
  EXPECT_TRUE(WaitFor([&] { return w.isNull(); }));
  // The connection's own closed report then finds nothing to do.
  std::thread([&] { ev.OnClosed("закрыто пользователем"); }).join();
  Drain();
  EXPECT_EQ(conn->Count("close"), 1);
}

// The button just asks the connection to close; the window goes when OnClosed arrives. The
// recording connection does not report by itself, so the test can see the time in between and then
// sends the report.
TEST_F(Window, DisconnectClosesTheConnectionWhichClosesTheWindow) {
  Make()->attach(conn);
  QTest::mouseClick(w->disconnectButton(), Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return conn->Count("close") == 1; }));
  Drain();
  EXPECT_TRUE(w && w->isVisible()) << "the window waits for the connection's report";
  FromViewer([](viewer::Events& ev) { ev.OnClosed("закрыто пользователем"); });
  EXPECT_TRUE(WaitFor([&] { return w.isNull(); }));
}

TEST_F(Window, TheHostEndingTheSessionClosesTheWindow) {
  Make()->attach(conn);
  // Leaves Alt pressed, so that the end of the session has something to release.
  w->remoteScreen()->keyEvent("LeftAlt", true);
  conn->Take();
  w->onClosed("хост завершил сессию");
  EXPECT_EQ(w->permsLabel()->text(), "хост завершил сессию");
  EXPECT_TRUE(w->closing());
  // The first reason is the one the user should read. A closing connection may report again with a
  // more general text, which must not replace it.
  w->onClosed("соединение закрыто");  // later reports change nothing
  EXPECT_EQ(w->permsLabel()->text(), "хост завершил сессию");
  // No further call is made here: the window closes by itself once the reason has been shown.
  EXPECT_TRUE(WaitFor([&] { return w.isNull(); }));
  // What the user still held is released, and the connection is let go off the UI thread.
  EXPECT_TRUE(WaitFor([&] { return conn->Count("close") == 1; }));
  EXPECT_EQ(conn->Count("key LeftAlt up"), 1);
}

// A connection can fail before the call that made it has returned, so the report may reach the
// window ahead of the connection. attach must then close what it is given, or nobody would, and
// must not show the window.
TEST_F(Window, ClosedBeforeConnectReturned) {
  Make();
  w->onClosed("таймаут установки P2P");  // a connection that failed after its channels
  EXPECT_TRUE(w->closing());
  w->attach(conn);  // not shown; the connection is closed
  EXPECT_FALSE(w->isVisible());
  EXPECT_TRUE(WaitFor([&] { return conn->Count("close") == 1; }));
  // The window may already have deleted itself during the wait, hence the test of w. If it is
  // still there, discard must cope with a window that is closing.
  if (w) w->discard();  // repeats the close harmlessly
  EXPECT_TRUE(WaitFor([&] { return w.isNull(); }));
  EXPECT_TRUE(Windows<RemoteWindow>().isEmpty());
}

// The viewer can deliver frames faster than they can be painted. 5001 reports must lead to a
// handful of repaints, and the last picture must win: a window that kept the first and dropped the
// rest would stay grey.
TEST_F(Window, FrameFloodIsCoalescedAndShowsTheNewest) {
  Make()->attach(conn);
  FromViewer([](viewer::Events& ev) { ev.OnScreen(320, 200); });
  auto grey = Solid(320, 200, QColor(90, 90, 90));
  auto blue = Solid(320, 200, QColor(20, 40, 230));
  FromViewer([&](viewer::Events& ev) {
    for (int i = 0; i < 5000; ++i)
      ev.OnFrame(grey);
    ev.OnFrame(blue);
  });
  ASSERT_TRUE(WaitFor([&] { return w->remoteScreen()->paints() > 0; }));
  EXPECT_LT(w->remoteScreen()->paints(), 50) << "one repaint waits at a time";
  const QImage img = w->remoteScreen()->grab().toImage();
  EXPECT_TRUE(Near(img.pixelColor(img.width() / 2, img.height() / 2), QColor(20, 40, 230)));
}

TEST_F(Window, SendFileAndClipboardFiles) {
  Make()->attach(conn);
  FromViewer([](viewer::Events& ev) { ev.OnPerms({.View = true, .Files = true}); });
  QTemporaryDir dir;
  const QString path = dir.filePath("отчёт.txt");
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("x");
  f.close();

  // Makes the recording connection refuse the file, so that the path through the error message is
  // tested.
  conn->fileError = "нет права на передачу файлов";
  QTest::mouseClick(w->sendButton(), Qt::LeftButton);
  // The click returns while the dialog is still open, so the dialog does not block its caller and
  // the test can go on to operate it.
  ASSERT_TRUE(WaitFor([] { return !Windows<QFileDialog>().isEmpty(); }));
  QFileDialog* fd = Windows<QFileDialog>().front();
  fd->selectFile(path);
  // accept is protected in QFileDialog, so it is called by name through the meta-object.
  QMetaObject::invokeMethod(fd, "accept");
  ASSERT_TRUE(WaitFor([] { return !Windows<QMessageBox>().isEmpty(); }))
      << ::testing::PrintToString(conn->Calls());
  EXPECT_THAT(conn->Take(), ::testing::Contains("file " + path.toStdString()));
  EXPECT_EQ(Windows<QMessageBox>().front()->text(), "нет права на передачу файлов");
  // The old message must be gone before the next step, or the wait for a message box there would
  // find this one and pass at once.
  Windows<QMessageBox>().front()->close();
  Drain();

  // Here the attempt ends with a message and no call reaches the connection, since no files are on
  // the clipboard to send.
  QTest::mouseClick(w->clipFilesButton(), Qt::LeftButton);
  ASSERT_TRUE(WaitFor([] { return !Windows<QMessageBox>().isEmpty(); }));
  EXPECT_THAT(conn->Take(), IsEmpty());
}

// ---------------------------------------------------------------- a real connection

// The window on a real viewer connection: a loopback rendezvous server and a host whose
// every message the test writes (viewer/testing/fake_host.h).
TEST_F(Remote, SessionThroughARealConnection) {
  // The server is declared first and so destroyed last, after the host and the widgets that talk
  // to it.
  signal::testing::TestServer server{host::testing::LoopbackServerOptions()};
  auto h = viewer::testing::FakeHost::Start(
      {.url = server.url(), .perms = proto::Permissions{.View = true, .Control = true}});
  ASSERT_TRUE(h.ok()) << h.err();
  auto& host = **h;

  QWidget parent;
  parent.show();
  // Connecting runs in the background and the window belongs to it, so the test can only look for
  // it among the open windows. The ICE address keeps the peers on the loopback interface.
  openViewer(&parent, config::Config{.SignalURL = server.url(), .Name = "зритель"},
             {.id = host.id()}, {.ICEAddresses = {"127.0.0.1"}});
  QPointer<RemoteWindow> w;
  ASSERT_TRUE(WaitFor(
      [&] {
        auto list = Windows<RemoteWindow>();
        if (!list.isEmpty()) w = list.front();
        return !w.isNull();
      },
      30s));
  // Read without waiting: the rights must be applied by the time the window can be found.
  EXPECT_EQ(w->permsLabel()->text(), "Режим: управление");
  EXPECT_TRUE(w->specialButton()->isEnabled());
  ASSERT_TRUE(host.WaitCtl("quality"));
  for (const auto& c : host.Ctls())
    if (c.Type == "quality") {
      // The selector was not touched, so the automatic quality is expected, sent as -1.
      EXPECT_EQ(c.Q, -1);
    }

  // The host's screen: a size, one green tile, the frame end.
  ASSERT_TRUE(host.SendCtl({.Type = "screen", .W = 256, .H = 128}).ok());
  // The channels are independent: tiles before the size would be dropped.
  ASSERT_TRUE(WaitFor([&] { return w->remoteScreen()->remoteWidth() == 256; }));
  // One tile covers the whole picture, 256 x 128 at four bytes per pixel.
  std::vector<std::uint8_t> rgba(256 * 128 * 4);
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = 20;
    rgba[i + 1] = 190;
    rgba[i + 2] = 40;
    rgba[i + 3] = 255;
  }
  ASSERT_TRUE(host.SendVideo(proto::EncodeTile(0, 0, 256, 128,
                                               viewer::testing::EncodeJPEG(rgba, 256, 128, 90)))
                  .ok());
  ASSERT_TRUE(host.SendVideo(proto::EncodeFrameEnd(1)).ok());
  // Decoding and painting happen later, so the screen is grabbed again on each attempt. The
  // tolerance is 12 because JPEG does not keep a colour exactly.
  ASSERT_TRUE(WaitFor([&] {
    const QImage img = w->remoteScreen()->grab().toImage();
    return Near(img.pixelColor(img.width() / 2, img.height() / 2), QColor(20, 190, 40), 12);
  }));

  // A click in the middle of the picture.
  host.ClearRecords();
  const auto l = w->remoteScreen()->layoutParams();
  // Aims at the centre of remote pixel (100, 50), hence the added half. Rounding to a whole widget
  // pixel can shift the hit a little, so the expected position is taken from widgetToRemote and
  // merely checked to be close.
  const QPoint at = QPointF(l.offsetX + 100.5f * l.scale, l.offsetY + 50.5f * l.scale).toPoint();
  const auto mapped = w->remoteScreen()->widgetToRemote(at);
  ASSERT_TRUE(mapped);
  EXPECT_LE(std::abs(mapped->x - 100) + std::abs(mapped->y - 50), 2);
  const std::string mm = base::Sprintf("mm %d %d", mapped->x, mapped->y);
  QTest::mouseClick(w->remoteScreen(), Qt::LeftButton, {}, at);
  // Each button sends its "mm" first; hover moves may come around them.
  std::vector<std::string> got;
  // The list is rebuilt on each attempt because the host returns all inputs so far. \"mb 0 0\" is
  // button 0 going up, the last message of a click, so the list is complete once it is there.
  ASSERT_TRUE(WaitFor([&] {
    got.clear();
    for (const auto& m : host.Inputs())
      got.push_back(m.Type == "mm"
                        ? base::Sprintf("mm %d %d", m.X, m.Y)
                        : base::Sprintf("%s %d %d", m.Type.c_str(), m.Button, int(m.Down)));
    return std::count(got.begin(), got.end(), "mb 0 0") == 1;
  })) << ::testing::PrintToString(got);
  for (const char* b : {"mb 0 1", "mb 0 0"}) {
    auto it = std::find(got.begin(), got.end(), b);
    // The entry before the button is read next, so the button must not be the first message.
    ASSERT_TRUE(it != got.end() && it != got.begin()) << b;
    EXPECT_EQ(*(it - 1), mm) << b;
  }

  // Two displays, then rights without control.
  ASSERT_TRUE(host.SendCtl({.Type = "displays",
                            .Displays = {{.Index = 0, .W = 256, .H = 128, .Primary = true},
                                         {.Index = 1, .W = 640, .H = 480}}})
                  .ok());
  ASSERT_TRUE(WaitFor([&] { return !w->displaySelect()->isHidden(); }));
  // Entry 1 is the display with index 1, and that index is what the host must receive.
  w->displaySelect()->setCurrentIndex(1);
  ASSERT_TRUE(host.WaitCtl("setdisp"));
  EXPECT_EQ(host.Ctls().back().Disp, 1);
  ASSERT_TRUE(host.SendCtl({.Type = "perms", .Perms = proto::Permissions{.View = true}}).ok());
  // Rights can change during a session. The label and the button are updated together, so waiting
  // for the label is enough before the button is read.
  ASSERT_TRUE(WaitFor([&] { return w->permsLabel()->text() == "Режим: только просмотр"; }));
  EXPECT_FALSE(w->specialButton()->isEnabled());

  // The host says goodbye: the window goes.
  ASSERT_TRUE(host.SendCtl({.Type = "bye"}).ok());
  EXPECT_TRUE(WaitFor([&] { return w.isNull(); }, 20s));
}

// "Отправить файл…" streams the chosen file over the real connection: the host receives the
// start frame with its name and size, the content in data frames and the end, and the window
// says the file went.
TEST_F(Remote, SendFileThroughARealConnection) {
  signal::testing::TestServer server{host::testing::LoopbackServerOptions()};
  auto h = viewer::testing::FakeHost::Start(
      {.url = server.url(), .perms = proto::Permissions{.View = true, .Files = true}});
  ASSERT_TRUE(h.ok()) << h.err();
  auto& host = **h;
  QWidget parent;
  parent.show();
  openViewer(&parent, config::Config{.SignalURL = server.url(), .Name = "зритель"},
             {.id = host.id()}, {.ICEAddresses = {"127.0.0.1"}});
  QPointer<RemoteWindow> w;
  ASSERT_TRUE(WaitFor(
      [&] {
        auto list = Windows<RemoteWindow>();
        if (!list.isEmpty()) w = list.front();
        // The button is enabled when the rights have arrived. Waiting just for the window could
        // click a disabled button, which does nothing.
        return w && w->sendButton()->isEnabled();
      },
      30s));

  // Three data frames: two full, one short.
  QTemporaryDir dir;
  const QString path = dir.filePath("смета.xlsx");
  // Two full chunks and 1000 bytes more make three data frames. With the start and the end frame
  // that is five, the number awaited below.
  std::string content(2 * filexfer::kMaxChunk + 1000, '\0');
  // i * 7 alone repeats every 256 bytes; adding i / 251 breaks this cycle, so a piece that is lost
  // or out of place is less likely to go unnoticed.
  for (std::size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>(i * 7 + i / 251);
  {
    // The inner scope closes the file and so writes it out before the dialog and the sender open
    // it.
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content.data(), static_cast<qint64>(content.size()));
  }
  QTest::mouseClick(w->sendButton(), Qt::LeftButton);
  ASSERT_TRUE(WaitFor([] { return !Windows<QFileDialog>().isEmpty(); }));
  QFileDialog* fd = Windows<QFileDialog>().front();
  fd->selectFile(path);
  QMetaObject::invokeMethod(fd, "accept");

  // Waits for all five frames, then takes them in the order of arrival. Start, data and end share
  // one channel, so their order is fixed.
  ASSERT_TRUE(host.WaitReceived("file", 5, 20s));
  const auto frames = host.Received("file");
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(filexfer::DecodeStart(frames[0]),
            (filexfer::Start{.name = "смета.xlsx", .size = content.size()}));
  std::string got;
  for (std::size_t i = 1; i < 4; ++i) {
    // The first byte of a frame is its type and the content follows it, hence the + 1 when the
    // pieces are joined.
    ASSERT_EQ(filexfer::FrameType(frames[i]), filexfer::kFrameData);
    got.append(frames[i].begin() + 1, frames[i].end());
  }
  // Compared as a plain bool, so a failure does not print the whole binary content.
  EXPECT_TRUE(got == content);
  EXPECT_EQ(filexfer::FrameType(frames[4]), filexfer::kFrameEnd);
  ASSERT_TRUE(WaitFor([] { return !Windows<QMessageBox>().isEmpty(); }, 20s));
  EXPECT_EQ(Windows<QMessageBox>().front()->text(), "Файл отправлен.");
  Windows<QMessageBox>().front()->close();

  ASSERT_TRUE(host.SendCtl({.Type = "bye"}).ok());
  EXPECT_TRUE(WaitFor([&] { return w.isNull(); }, 20s));
}

// The clipboard and received files are this desktop's: a window onto a computer that grants
// the clipboard starts sharing it, one onto a browser page never does, whatever it grants.
TEST_F(Remote, OnlyAComputerGetsTheClipboard) {
  signal::testing::TestServer server{host::testing::LoopbackServerOptions()};
  for (const bool browser : {false, true}) {
    SCOPED_TRACE(browser ? "browser" : "computer");
    auto h = viewer::testing::FakeHost::Start(
        {.url = server.url(),
         .perms = proto::Permissions{.View = true, .Clipboard = true, .Files = true}});
    ASSERT_TRUE(h.ok()) << h.err();
    // Counts how often the viewer asks for a clipboard syncer. It is shared with the callback,
    // which is copied into the options and may outlive this round.
    auto made = std::make_shared<std::atomic<int>>(0);
    viewer::Options o{.ICEAddresses = {"127.0.0.1"}};
    // Returning null keeps the real clipboard of the machine out of the test; the count is all
    // that matters.
    o.NewClipSyncer = [made](clip::FrameSender) -> std::shared_ptr<clip::Syncer> {
      ++*made;
      return nullptr;
    };
    o.NewFileReceiver = [](filexfer::FileDone) -> std::shared_ptr<filexfer::Receiver> {
      return nullptr;
    };
    QWidget parent;
    parent.show();
    openViewer(&parent, config::Config{.SignalURL = server.url(), .Name = "зритель"},
               {.id = (*h)->id(), .browser = browser}, o);
    QPointer<RemoteWindow> w;
    ASSERT_TRUE(WaitFor(
        [&] {
          auto list = Windows<RemoteWindow>();
          if (!list.isEmpty()) w = list.front();
          return w && w->isVisible();
        },
        30s));
    // Read as soon as the window is visible, so the decision about the clipboard must be made
    // before that. Both hosts grant the same rights, so the difference comes from the browser flag
    // alone.
    EXPECT_EQ(made->load(), browser ? 0 : 1);
    ASSERT_TRUE((*h)->SendCtl({.Type = "bye"}).ok());
    // The next round takes the first window it finds, so this one has to be gone by then.
    EXPECT_TRUE(WaitFor([&] { return w.isNull(); }, 20s));
  }
}

}  // namespace
}  // namespace tovi::ui
