// The remote-session window's pure rules: the mapping between the screen widget and the
// remote picture, wheel steps, the key names of every key the vocabulary has, and the
// texts and tables of the window.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Qt>

#include <cmath>
#include <set>
#include <string>

#include "input/keys.h"
#include "ui/keymap.h"
#include "ui/remote_screen.h"
#include "ui/remote_window.h"

namespace tovi::ui {
namespace {

using ::testing::ElementsAre;

// ---------------------------------------------------------------- mapping

TEST(RemoteMapping, LayoutAndWidgetToRemote) {
  struct Case {
    const char* what;
    int remoteW, remoteH;
    float w, h;
    float px, py;
    std::optional<RemotePoint> want;
    float scale = 0, offX = 0, offY = 0;  // checked when the layout is ok
  };
  const Case cases[] = {
      // Bands above and below; a press in the top band maps to the top row.
      {"letterbox top/bottom", 1920, 1080, 960, 700, 480, 30, RemotePoint{960, 0}, 0.5f, 0, 80},
      {"centre", 1920, 1080, 960, 700, 480, 350, RemotePoint{960, 540}, 0.5f, 0, 80},
      {"bottom band", 1920, 1080, 960, 700, 10, 690, RemotePoint{20, 1079}, 0.5f, 0, 80},
      // Bands left and right (a tall window).
      {"letterbox left/right", 1280, 800, 1000, 400, 100, 200, RemotePoint{0, 400}, 0.5f, 180, 0},
      {"right band", 1280, 800, 1000, 400, 990, 0, RemotePoint{1279, 0}, 0.5f, 180, 0},
      {"right edge of picture", 1280, 800, 1000, 400, 820, 399.9f, RemotePoint{1279, 799}, 0.5f,
       180, 0},
      // Never remoteW: the far right edge is the last column.
      {"far right edge", 1920, 1080, 960, 540, 960, 540, RemotePoint{1919, 1079}, 0.5f, 0, 0},
      {"exact fit", 1280, 720, 1280, 720, 1279.5f, 0.5f, RemotePoint{1279, 0}, 1, 0, 0},
      // Odd sizes: fractional scale and offsets, truncation toward zero.
      {"odd sizes", 1366, 767, 683, 500, 1.9f, 250, RemotePoint{3, 383}, 0.5f, 0, 58.25f},
      {"odd upscale", 333, 111, 1000, 1000, 500, 500, RemotePoint{166, 55}, 1000.0f / 333, 0,
       (1000 - 111 * (1000.0f / 333)) / 2},
      // The host streaming at 50 %: the picture is half the host's size, and points are
      // pixels of that picture (the host scales them back).
      {"scale 50 %", 960, 540, 1280, 764, 641, 383, RemotePoint{480, 270}, 4.0f / 3, 0, 22},
      // A tie takes the width ratio; both give the same scale.
      {"tie", 100, 50, 200, 100, 199, 99, RemotePoint{99, 49}, 2, 0, 0},
      {"far outside", 100, 100, 100, 100, -1e9f, 1e9f, RemotePoint{0, 99}, 1, 0, 0},
      {"no size yet", 0, 0, 960, 700, 10, 10, std::nullopt},
      {"no height", 1920, 0, 960, 700, 10, 10, std::nullopt},
      {"empty widget", 1920, 1080, 0, 700, 10, 10, std::nullopt},
      {"negative widget", 1920, 1080, 960, -1, 10, 10, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ScreenLayout l = layoutParams(c.remoteW, c.remoteH, c.w, c.h);
    EXPECT_EQ(l.ok, c.want.has_value());
    if (l.ok) {
      EXPECT_NEAR(l.scale, c.scale, 1e-5);
      EXPECT_NEAR(l.offsetX, c.offX, 1e-3);
      EXPECT_NEAR(l.offsetY, c.offY, 1e-3);
    }
    EXPECT_EQ(widgetToRemote(l, c.remoteW, c.remoteH, c.px, c.py), c.want);
  }
}

TEST(RemoteMapping, RemoteToWidgetIsTheInverse) {
  const ScreenLayout l = layoutParams(1920, 1080, 960, 700);
  auto p = remoteToWidget(l, 960, 540);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, QPointF(480, 350));
  EXPECT_FALSE(remoteToWidget(layoutParams(0, 0, 960, 700), 1, 1));
  // Every pixel's corner maps back onto that pixel, at odd sizes too.
  for (auto [rw, rh, w, h] : {std::array{1366, 767, 683, 500}, std::array{333, 111, 1000, 1000},
                              std::array{2560, 1440, 1280, 720}}) {
    const ScreenLayout odd = layoutParams(rw, rh, float(w), float(h));
    for (int x = 0; x < rw; x += 37) {
      const int y = (x * 7) % rh;
      auto wp = remoteToWidget(odd, x, y);
      ASSERT_TRUE(wp);
      // A hair inside the pixel: its corner itself may round to the neighbour in floats.
      const float eps = odd.scale * 0.01f;
      auto back = widgetToRemote(odd, rw, rh, float(wp->x()) + eps, float(wp->y()) + eps);
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, (RemotePoint{x, y})) << rw << "x" << rh << " in " << w << "x" << h;
    }
  }
}

// ---------------------------------------------------------------- wheel and buttons

TEST(RemoteMapping, WheelSteps) {
  struct Case {
    double d;
    int steps;
  };
  const Case cases[] = {{0, 0},    {0.5, 0},  {0.99, 0}, {1, 1},    {1.5, 1},  {25, 1},
                        {25.9, 1}, {26, 2},   {50, 2},   {51, 3},   {-0.5, 0}, {-1, -1},
                        {-25, -1}, {-26, -2}, {-50, -2}, {-51, -3}, {125, 5},  {-125, -5}};
  for (const Case& c : cases)
    EXPECT_EQ(wheelSteps(c.d), c.steps) << c.d;
  // Whole notches of the widget's unit are whole steps.
  for (int n = -5; n <= 5; ++n)
    EXPECT_EQ(wheelSteps(n * kWheelUnitsPerNotch), n);
}

TEST(RemoteMapping, ButtonIndex) {
  EXPECT_EQ(btnIndex(Qt::LeftButton), 0);
  EXPECT_EQ(btnIndex(Qt::RightButton), 1);
  EXPECT_EQ(btnIndex(Qt::MiddleButton), 2);
  EXPECT_EQ(btnIndex(Qt::BackButton), 0);
  EXPECT_EQ(btnIndex(Qt::NoButton), 0);
}

// ---------------------------------------------------------------- keys

// Every key of the vocabulary: its Qt key, its Linux input code (X keycode - 8), the X
// keysym Qt reports as its native virtual key, and the name it must travel under.
struct KeyRow {
  int qt;
  std::uint32_t evdev;
  std::uint32_t keysym;
  std::string name;
};

std::vector<KeyRow> vocabularyKeys() {
  std::vector<KeyRow> rows = {
      {Qt::Key_Return, 28, 0xff0d, "Return"},
      {Qt::Key_Enter, 96, 0xff8d, "KP_Enter"},
      {Qt::Key_Tab, 15, 0xff09, "Tab"},
      {Qt::Key_Space, 57, 0x20, "Space"},
      {Qt::Key_Backspace, 14, 0xff08, "BackSpace"},
      {Qt::Key_Escape, 1, 0xff1b, "Escape"},
      {Qt::Key_Delete, 111, 0xffff, "Delete"},
      {Qt::Key_Insert, 110, 0xff63, "Insert"},
      {Qt::Key_Home, 102, 0xff50, "Home"},
      {Qt::Key_End, 107, 0xff57, "End"},
      {Qt::Key_PageUp, 104, 0xff55, "Prior"},
      {Qt::Key_PageDown, 109, 0xff56, "Next"},
      {Qt::Key_Left, 105, 0xff51, "Left"},
      {Qt::Key_Right, 106, 0xff53, "Right"},
      {Qt::Key_Down, 108, 0xff54, "Down"},
      {Qt::Key_Up, 103, 0xff52, "Up"},
      {Qt::Key_F11, 87, 0xffc8, "F11"},
      {Qt::Key_F12, 88, 0xffc9, "F12"},
      {Qt::Key_Shift, 42, 0xffe1, "LeftShift"},
      {Qt::Key_Shift, 54, 0xffe2, "RightShift"},
      {Qt::Key_Control, 29, 0xffe3, "LeftControl"},
      {Qt::Key_Control, 97, 0xffe4, "RightControl"},
      {Qt::Key_Alt, 56, 0xffe9, "LeftAlt"},
      {Qt::Key_Alt, 100, 0xffea, "RightAlt"},
      {Qt::Key_Meta, 125, 0xffeb, "LeftSuper"},
      {Qt::Key_Meta, 126, 0xffec, "RightSuper"},
      {Qt::Key_CapsLock, 58, 0xffe5, "CapsLock"},
      {Qt::Key_Minus, 12, '-', "-"},
      {Qt::Key_Equal, 13, '=', "="},
      {Qt::Key_BracketLeft, 26, '[', "["},
      {Qt::Key_BracketRight, 27, ']', "]"},
      {Qt::Key_Semicolon, 39, ';', ";"},
      {Qt::Key_Apostrophe, 40, '\'', "'"},
      {Qt::Key_QuoteLeft, 41, '`', "`"},
      {Qt::Key_Backslash, 43, '\\', "\\"},
      {Qt::Key_Comma, 51, ',', ","},
      {Qt::Key_Period, 52, '.', "."},
      {Qt::Key_Slash, 53, '/', "/"},
  };
  for (int i = 0; i < 10; ++i)  // F1 to F10 are evdev 59 to 68
    rows.push_back({Qt::Key_F1 + i, std::uint32_t(59 + i), std::uint32_t(0xffbe + i),
                    "F" + std::to_string(i + 1)});
  // Letters by their place on a US keyboard.
  const char* kRows[] = {"QWERTYUIOP", "ASDFGHJKL", "ZXCVBNM"};
  const std::uint32_t kFirst[] = {16, 30, 44};
  for (int r = 0; r < 3; ++r)
    for (int i = 0; kRows[r][i]; ++i) {
      const char c = kRows[r][i];
      rows.push_back(
          {Qt::Key_A + (c - 'A'), kFirst[r] + i, std::uint32_t(c - 'A' + 'a'), std::string(1, c)});
    }
  for (int d = 1; d <= 10; ++d) {  // 1 to 9, then 0: evdev 2 to 11
    const char c = static_cast<char>('0' + d % 10);
    rows.push_back({Qt::Key_0 + d % 10, std::uint32_t(1 + d), std::uint32_t(c), std::string(1, c)});
  }
  return rows;
}

TEST(RemoteKeys, EveryVocabularyKeyHasARow) {
  std::set<std::string> produced;
  for (const auto& r : vocabularyKeys())
    produced.insert(r.name);
  for (std::string_view n : input::keyNames()) {
    std::string want(n);
    if (want == "PageUp") want = "Prior";  // the same key; both names mean it
    if (want == "PageDown") want = "Next";
    if (want.size() == 1 && want[0] >= 'a' && want[0] <= 'z') want[0] = char(want[0] - 'a' + 'A');
    EXPECT_TRUE(produced.contains(want)) << "no key produces " << n;
  }
  for (const auto& name : produced)
    EXPECT_TRUE(input::lookupMacKey(name)) << name << " is not in the vocabulary";
}

TEST(RemoteKeys, X11KeysWithNativeCodes) {
  for (const auto& r : vocabularyKeys())
    EXPECT_EQ(
        keyName({.key = r.qt, .scanCode = r.evdev + 8, .virtualKey = r.keysym}, KeyPlatform::Xcb),
        r.name)
        << "evdev " << r.evdev;
}

TEST(RemoteKeys, KeysWithoutNativeCodes) {
  // Synthesized events carry no native codes: Qt's key alone names them; a modifier then
  // counts as the left one.
  for (const auto& r : vocabularyKeys()) {
    std::string want = r.name;
    if (want.starts_with("Right") && want != "Right") want.replace(0, 5, "Left");
    EXPECT_EQ(keyName({.key = r.qt}, KeyPlatform::Other), want) << r.name;
    EXPECT_EQ(keyName({.key = r.qt}, KeyPlatform::Xcb), want) << r.name;
  }
}

TEST(RemoteKeys, MacKeysByVirtualKeyCode) {
  for (const auto& r : vocabularyKeys()) {
    int qt = r.qt;
    // Qt on macOS reports Command as Control and Control as Meta.
    if (r.name.ends_with("Super")) qt = Qt::Key_Control;
    if (r.name.ends_with("Control")) qt = Qt::Key_Meta;
    const auto code = input::lookupMacKey(r.name);
    ASSERT_TRUE(code) << r.name;
    EXPECT_EQ(keyName({.key = qt, .virtualKey = *code}, KeyPlatform::Cocoa), r.name) << r.name;
  }
  EXPECT_EQ(keyName({.key = Qt::Key_Control}, KeyPlatform::Cocoa), "LeftSuper");
  EXPECT_EQ(keyName({.key = Qt::Key_Meta}, KeyPlatform::Cocoa), "LeftControl");
}

TEST(RemoteKeys, LayoutsAndKeysOutsideTheVocabulary) {
  struct Case {
    const char* what;
    KeyStroke k;
    KeyPlatform p;
    std::string want;
  };
  const Case cases[] = {
      // A Russian layout: the key labelled С is the C key (Control + C still copies).
      {"cyrillic es", {0x0421, 46 + 8, 0x6f3}, KeyPlatform::Xcb, "C"},
      {"cyrillic without codes", {0x0421, 0, 0}, KeyPlatform::Xcb, ""},
      // Shifted symbols: the key's place.
      {"shift+1", {Qt::Key_Exclam, 2 + 8, '!'}, KeyPlatform::Xcb, "1"},
      {"shift+1 without codes", {Qt::Key_Exclam, 0, 0}, KeyPlatform::Other, ""},
      // AZERTY: the key labelled A sits where Q is on a US keyboard; it stays A.
      {"azerty a", {Qt::Key_A, 16 + 8, 'a'}, KeyPlatform::Xcb, "A"},
      {"azerty ampersand", {Qt::Key_Ampersand, 2 + 8, '&'}, KeyPlatform::Xcb, "1"},
      // AltGr only selects characters.
      {"altgr", {Qt::Key_AltGr, 100 + 8, 0xfe03}, KeyPlatform::Xcb, ""},
      // A remapped key follows its meaning, not its place.
      {"caps as escape", {Qt::Key_Escape, 58 + 8, 0xff1b}, KeyPlatform::Xcb, "Escape"},
      {"caps as compose", {Qt::Key_Multi_key, 58 + 8, 0xff20}, KeyPlatform::Xcb, ""},
      {"caps as control", {Qt::Key_Control, 58 + 8, 0xffe3}, KeyPlatform::Xcb, "LeftControl"},
      {"right control by keysym", {Qt::Key_Control, 0, 0xffe4}, KeyPlatform::Xcb, "RightControl"},
      {"shift+alt gives Meta_L", {Qt::Key_Meta, 56 + 8, 0xffe7}, KeyPlatform::Xcb, "LeftAlt"},
      {"super as Super_L", {Qt::Key_Super_L, 125 + 8, 0xffeb}, KeyPlatform::Xcb, "LeftSuper"},
      {"super as Super_R", {Qt::Key_Super_R, 0, 0}, KeyPlatform::Other, "RightSuper"},
      {"backtab", {Qt::Key_Backtab, 15 + 8, 0xfe20}, KeyPlatform::Xcb, "Tab"},
      {"keypad digit", {Qt::Key_1, 79 + 8, 0xffb1}, KeyPlatform::Xcb, "1"},
      {"keypad plus", {Qt::Key_Plus, 78 + 8, 0xffab}, KeyPlatform::Xcb, ""},
      {"print", {Qt::Key_Print, 99 + 8, 0xff61}, KeyPlatform::Xcb, ""},
      {"dead acute", {Qt::Key_Dead_Acute, 40 + 8, 0xfe51}, KeyPlatform::Xcb, "'"},
      {"unknown", {Qt::Key_unknown, 0, 0}, KeyPlatform::Xcb, ""},
      {"mac a is code 0", {Qt::Key_A, 0, 0}, KeyPlatform::Cocoa, "A"},
      {"mac cyrillic on the C key", {0x0421, 0, 8}, KeyPlatform::Cocoa, "C"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(keyName(c.k, c.p), c.want) << c.what;
}

TEST(RemoteKeys, PrintableAndModifierNames) {
  for (const char* n : {"A", "1", "-", "\\", "Space"})
    EXPECT_TRUE(isPrintableKey(n)) << n;
  for (const char* n : {"Return", "F1", "LeftShift", "", "Tab", "KP_Enter"})
    EXPECT_FALSE(isPrintableKey(n)) << n;
  int mods = 0;
  for (std::string_view n : input::keyNames())
    mods += isModifierKey(n);
  EXPECT_EQ(mods, 8);
  EXPECT_FALSE(isModifierKey("CapsLock"));
  EXPECT_FALSE(isModifierKey("Shift"));
}

// ---------------------------------------------------------------- window texts

TEST(RemoteWindowTexts, QualityPresetsAndSpecialKeys) {
  std::vector<std::string> labels;
  for (const auto& p : kQualityPresets)
    labels.push_back(p.label);
  EXPECT_THAT(labels, ElementsAre("Качество: авто", "Качество: высокое", "Качество: среднее",
                                  "Качество: низкое", "Качество: эконом ½"));
  EXPECT_EQ(kQualityPresets[0].quality, -1);
  EXPECT_EQ(kQualityPresets[0].scale, 0);
  EXPECT_EQ(kQualityPresets[3].quality, 45);
  EXPECT_EQ(kQualityPresets[3].scale, 75);
  EXPECT_EQ(kQualityPresets[4].scale, 50);

  std::vector<std::string> special;
  for (const auto& k : specialKeys()) {
    std::string line = k.label;
    for (const auto& key : k.keys)
      line += " " + key;
    special.push_back(line);
  }
  EXPECT_THAT(special,
              ElementsAre("Ctrl + Alt + Del", "Alt + Tab LeftAlt Tab", "Win (Пуск) LeftSuper",
                          "Win + D (свернуть всё) LeftSuper D", "Win + E (Проводник) LeftSuper E",
                          "PrintScreen Print", "Esc Escape"));
}

TEST(RemoteWindowTexts, DisplayLabels) {
  EXPECT_THAT(displayLabels({{.Index = 0, .W = 1920, .H = 1080, .Primary = true},
                             {.Index = 1, .W = 1280, .H = 1024}}),
              ElementsAre("Монитор 1 (1920×1080) — осн.", "Монитор 2 (1280×1024)"));
  EXPECT_TRUE(displayLabels({}).empty());
}

TEST(RemoteWindowTexts, StatsPermsAndSizes) {
  EXPECT_EQ(statsText(false, 12), "P2P · 12 мс");
  EXPECT_EQ(statsText(true, 0), "Relay · 0 мс");
  const proto::Permissions view{.View = true}, control{.View = true, .Control = true};
  EXPECT_EQ(permsText(ViewerTarget::Computer, view), "Режим: только просмотр");
  EXPECT_EQ(permsText(ViewerTarget::Computer, control), "Режим: управление");
  EXPECT_EQ(permsText(ViewerTarget::Browser, view), "Браузер: просмотр");
  EXPECT_EQ(permsText(ViewerTarget::Browser, control), "Браузер: управление");
  EXPECT_EQ(firstWindowSize(2560, 1440), QSize(1280, 764));
  EXPECT_EQ(firstWindowSize(1280, 800), QSize(1280, 844));
  EXPECT_EQ(firstWindowSize(1024, 768), QSize(1024, 812));
  EXPECT_EQ(firstWindowSize(1281, 1), QSize(1280, 44));
  // Sizes from the other side cannot overflow.
  EXPECT_EQ(firstWindowSize(1, 2147483647), QSize(1, QWIDGETSIZE_MAX));
  EXPECT_EQ(firstWindowSize(2147483647, 2147483647).width(), 1280);
}

}  // namespace
}  // namespace tovi::ui
