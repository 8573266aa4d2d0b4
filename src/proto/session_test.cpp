/*
 * Pins the wire format of the session records in both directions. The tile tests compare raw
 * header bytes, the cutting of wide integers and the refusal of wrong lengths. The JSON tables
 * compare exact text and then read it back into an equal record, so a changed key, key order or
 * omission rule shows up here.
 */
#include "proto/session.h"

#include <gtest/gtest.h>

namespace tovi::proto {
namespace {

TEST(Tile, EncodesTheHeaderBigEndian) {
  base::Bytes jpeg(1000, 0xAB);
  auto msg = EncodeTile(256, 128, 128, 64, jpeg);
  ASSERT_EQ(msg.size(), 1013u);
  // Type 1, then x 0x0100, y 0x0080, w 0x0080, h 0x0040 and the payload length 0x000003E8, which
  // is 1000.
  const base::Bytes header = {0x01, 0x01, 0x00, 0x00, 0x80, 0x00, 0x80,
                              0x00, 0x40, 0x00, 0x00, 0x03, 0xE8};
  EXPECT_EQ(base::Bytes(msg.begin(), msg.begin() + 13), header);
  auto t = DecodeTile(msg);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->X, 256);
  EXPECT_EQ(t->Y, 128);
  EXPECT_EQ(t->W, 128);
  EXPECT_EQ(t->H, 64);
  EXPECT_EQ(t->Payload.size(), 1000u);
  EXPECT_EQ(t->Payload.data(), msg.data() + 13) << "payload must be a view, not a copy";
}

TEST(Tile, WritesLow16BitsOfEachInteger) {
  // The fields are read back as unsigned, so -1 returns as 65535 and 0x12345 loses its leading 1.
  auto msg = EncodeTile(0x12345, -1, 65535, 0, {});
  auto t = DecodeTile(msg);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->X, 0x2345);
  EXPECT_EQ(t->Y, 0xFFFF);
  EXPECT_EQ(t->W, 0xFFFF);
  EXPECT_EQ(t->H, 0);
}

TEST(Tile, DecodeRefusesWrongLengths) {
  auto good = EncodeTile(0, 0, 8, 8, base::Bytes(10, 1));
  auto longer = good;
  longer.push_back(0);
  auto shorter = good;
  shorter.pop_back();
  base::Bytes twelve(good.begin(), good.begin() + 12);
  // A bare 13-byte header that claims 0xFFFFFFFF bytes of payload, the case where a 32-bit sum
  // would wrap.
  base::Bytes huge = {1, 0, 0, 0, 0, 0, 8, 0, 8, 0xFF, 0xFF, 0xFF, 0xFF};
  for (const auto* m : {&longer, &shorter, &twelve, &huge}) {
    auto r = DecodeTile(*m);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err(), "proto: malformed video packet");
  }
  // The encoded message is a temporary that is gone after this line, so the view may be asked for
  // its size but its bytes must not be read.
  auto empty = DecodeTile(EncodeTile(0, 0, 8, 8, {}));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->Payload.empty());
}

TEST(FrameEnd, IsFiveBytes) {
  EXPECT_EQ(EncodeFrameEnd(3), (base::Bytes{2, 0, 0, 0, 3}));
  EXPECT_EQ(EncodeFrameEnd(0xFFFFFFFF), (base::Bytes{2, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(CtlMsg, JSONTable) {
  // The 19-digit nonce lies above 2^53, so it would lose digits if it passed through a double. A
  // codec record with no codec keeps just its type, and Permissions with clipboard false drops
  // that key while "files" stays.
  const std::pair<CtlMsg, std::string> cases[] = {
      {{.Type = "screen", .W = 1920, .H = 1080}, R"({"t":"screen","w":1920,"h":1080})"},
      {{.Type = "cursor"}, R"({"t":"cursor"})"},
      {{.Type = "perms", .Perms = Permissions{true, true, false, true}},
       R"({"t":"perms","perms":{"view":true,"control":true,"files":true}})"},
      {{.Type = "ping", .Nonce = 1765876543210987654}, R"({"t":"ping","n":1765876543210987654})"},
      {{.Type = "displays", .Displays = {{0, 1920, 1080, true}, {1, 1280, 1024, false}}},
       R"({"t":"displays","ds":[{"i":0,"w":1920,"h":1080,"p":true},{"i":1,"w":1280,"h":1024}]})"},
      {{.Type = "quality", .Q = -1, .Sc = 50}, R"({"t":"quality","q":-1,"sc":50})"},
      {{.Type = "setdisp", .Disp = 1}, R"({"t":"setdisp","di":1})"},
      {{.Type = "cursor", .X = -5, .Y = 70000}, R"({"t":"cursor","x":-5,"y":70000})"},
      {{.Type = "codecs", .Codecs = {"vp9", "av1"}}, R"({"t":"codecs","cs":["vp9","av1"]})"},
      {{.Type = "codec", .Codec = "vp9"}, R"({"t":"codec","c":"vp9"})"},
      {{.Type = "codec"}, R"({"t":"codec"})"},
      {{.Type = "ping", .Nonce = 7, .RTT = 42}, R"({"t":"ping","n":7,"rtt":42})"},
  };
  for (const auto& [msg, json] : cases) {
    EXPECT_EQ(Marshal(msg), json);
    auto back = UnmarshalCtl(json);
    ASSERT_TRUE(back.ok()) << json << ": " << back.err();
    EXPECT_EQ(*back, msg) << json;
  }
}

TEST(CtlMsg, MissingKeysReadAsZero) {
  // "di" is missing and must read as zero, while the unknown "zz" must not cause an error.
  auto m = UnmarshalCtl(R"({"t":"displays","ds":[{"i":0,"w":1,"h":2,"p":true}],"zz":1})");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Disp, 0);
  EXPECT_EQ(m->Displays.size(), 1u);
}

TEST(CtlMsg, RefusesWrongTypes) {
  // Besides plain type mismatches, this has a fraction for an integer, 9999999999, which does not
  // fit a 32-bit int, and wrong types nested inside the "ds" and "cs" lists.
  for (const char* bad :
       {R"({"t":5})", R"({"t":"ping","n":1.5})", R"({"t":"q","q":"70"})",
        R"({"t":"x","w":9999999999})", R"({"t":"x","ds":[1]})", R"({"t":"x","ds":[{"p":1}]})",
        R"({"t":"codecs","cs":["vp9",1]})", R"({"t":"codecs","cs":"vp9"})",
        R"({"t":"codec","c":9})", R"({"t":"ping","n":1,"rtt":"5"})", "not json"}) {
    EXPECT_FALSE(UnmarshalCtl(bad).ok()) << bad;
  }
}

TEST(InputMsg, JSONTable) {
  // "b" appears even in key and text records. The Cyrillic letters stay as they are in the JSON,
  // and just the inner quotes are escaped.
  const std::pair<InputMsg, std::string> cases[] = {
      {{.Type = "mm"}, R"({"t":"mm","b":0})"},
      {{.Type = "mm", .X = 10, .Y = 20}, R"({"t":"mm","x":10,"y":20,"b":0})"},
      {{.Type = "mb", .Button = 2, .Down = true}, R"({"t":"mb","b":2,"d":true})"},
      {{.Type = "mw", .DX = -1, .DY = 3}, R"({"t":"mw","b":0,"dx":-1,"dy":3})"},
      {{.Type = "key", .Down = true, .Key = "Enter"}, R"({"t":"key","b":0,"d":true,"k":"Enter"})"},
      {{.Type = "text", .Text = "Привет \"x\""}, R"({"t":"text","b":0,"s":"Привет \"x\""})"},
  };
  for (const auto& [msg, json] : cases) {
    EXPECT_EQ(Marshal(msg), json);
    auto back = UnmarshalInput(json);
    ASSERT_TRUE(back.ok()) << json;
    EXPECT_EQ(*back, msg) << json;
  }
  // The string "true" must not pass for a boolean.
  EXPECT_FALSE(UnmarshalInput(R"({"t":"mb","d":"true"})").ok());
}

}  // namespace
}  // namespace tovi::proto
