#include "input/mac_injector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "input/testing/recording_native.h"

namespace tovi::input {
namespace {

using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAre;

struct Case {
  std::string name;
  std::function<void(Injector&)> act;
  std::vector<std::string> posted;
};

// The sequences a fresh injector must post, one native call per line.
std::vector<Case> cases() {
  return {
      {"A and a both post code 0",
       [](Injector& i) {
         i.Key("A", true);
         i.Key("a", true);
       },
       {"key 0 down flags 0x0", "key 0 down flags 0x0"}},
      {"digit, function key, page aliases",
       [](Injector& i) {
         i.Key("5", true);
         i.Key("F5", true);
         i.Key("Prior", true);
         i.Key("PageUp", false);
         i.Key("Next", true);
         i.Key("PageDown", false);
       },
       {"key 23 down flags 0x0", "key 96 down flags 0x0", "key 116 down flags 0x0",
        "key 116 up flags 0x0", "key 121 down flags 0x0", "key 121 up flags 0x0"}},
      {"unknown names post nothing",
       [](Injector& i) {
         i.Key("Print", true);
         i.Key("ab", true);
         i.Key("", true);
       },
       {}},
      {"shift is carried by the next key; either shift key clears the shared flag",
       [](Injector& i) {
         i.Key("LeftShift", true);
         i.Key("a", true);
         i.Key("RightShift", false);
         i.Key("a", false);
       },
       {"key 56 down flags 0x20000", "key 0 down flags 0x20000", "key 60 up flags 0x0",
        "key 0 up flags 0x0"}},
      {"modifier flags add up",
       [](Injector& i) {
         i.Key("LeftControl", true);
         i.Key("RightAlt", true);
         i.Key("LeftSuper", true);
         i.Key("c", true);
       },
       {"key 59 down flags 0x40000", "key 61 down flags 0xc0000", "key 55 down flags 0x1c0000",
        "key 8 down flags 0x1c0000"}},
      {"left button then move drags at the new position",
       [](Injector& i) {
         i.MouseButton(0, true);
         i.MouseMove(10, 20);
         i.MouseButton(0, false);
         i.MouseMove(11, 21);
       },
       {"mouse 1 (0,0) button 0", "mouse 6 (10,20) button 0", "mouse 2 (10,20) button 0",
        "mouse 5 (11,21) button 0"}},
      {"right and middle buttons, with their drags",
       [](Injector& i) {
         i.MouseMove(3, 4);
         i.MouseButton(1, true);
         i.MouseMove(5, 6);
         i.MouseButton(1, false);
         i.MouseButton(2, true);
         i.MouseMove(7, 8);
         i.MouseButton(2, false);
       },
       {"mouse 5 (3,4) button 0", "mouse 3 (3,4) button 1", "mouse 7 (5,6) button 1",
        "mouse 4 (5,6) button 1", "mouse 25 (5,6) button 2", "mouse 27 (7,8) button 2",
        "mouse 26 (7,8) button 2"}},
      {"left drag wins over right",
       [](Injector& i) {
         i.MouseButton(1, true);
         i.MouseButton(0, true);
         i.MouseMove(1, 1);
       },
       {"mouse 3 (0,0) button 1", "mouse 1 (0,0) button 0", "mouse 6 (1,1) button 0"}},
      {"button 5 acts as left but is recorded as 5: a move stays a plain move",
       [](Injector& i) {
         i.MouseButton(5, true);
         i.MouseMove(9, 9);
         i.MouseButton(-1, false);
       },
       {"mouse 1 (0,0) button 0", "mouse 5 (9,9) button 0", "mouse 2 (9,9) button 0"}},
      {"wheel: vertical first",
       [](Injector& i) {
         i.Wheel(0, -3);
         i.Wheel(2, 1);
       },
       {"scroll v -3 h 0", "scroll v 1 h 2"}},
      // toviPostText itself posts the key-down and the key-up carrying the whole string.
      {"six Cyrillic letters are one text post of 6 units",
       [](Injector& i) { i.Text("привет"); },
       {"text 6: 043f 0440 0438 0432 0435 0442"}},
      {"a character outside the basic plane is two units",
       [](Injector& i) { i.Text("a😀"); },
       {"text 3: 0061 d83d de00"}},
      {"empty text posts nothing", [](Injector& i) { i.Text(""); }, {}},
  };
}

TEST(MacInjector, Sequences) {
  for (const Case& c : cases()) {
    auto native = std::make_shared<testing::RecordingNative>();
    macInjector inj(native);
    c.act(inj);
    EXPECT_THAT(native->Take(), ElementsAreArray(c.posted)) << c.name;
  }
}

TEST(MacInjector, ReleaseAllReleasesKeysAndButtonsButNotModifiers) {
  auto native = std::make_shared<testing::RecordingNative>();
  macInjector inj(native);
  inj.MouseMove(40, 50);
  inj.Key("a", true);
  inj.Key("LeftAlt", true);
  inj.MouseButton(1, true);
  native->Take();
  inj.ReleaseAll();
  EXPECT_THAT(native->Take(),
              UnorderedElementsAre("key 0 up flags 0x0", "mouse 4 (40,50) button 1"));
  // The alt flag is gone from later events; nothing is held any more.
  inj.Key("b", true);
  inj.ReleaseAll();
  inj.ReleaseAll();
  EXPECT_THAT(native->Take(), ElementsAreArray({"key 11 down flags 0x0", "key 11 up flags 0x0"}));
}

TEST(MacInjector, ReleaseAllMapsEveryHeldButtonNumber) {
  auto native = std::make_shared<testing::RecordingNative>();
  macInjector inj(native);
  for (int b : {0, 2, 7})
    inj.MouseButton(b, true);
  native->Take();
  inj.ReleaseAll();
  EXPECT_THAT(native->Take(),
              UnorderedElementsAre("mouse 2 (0,0) button 0", "mouse 26 (0,0) button 2",
                                   "mouse 2 (0,0) button 0"));
}

}  // namespace
}  // namespace tovi::input
