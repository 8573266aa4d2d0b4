/*
 * Checks signalling records by exact text and host IDs by a table. Valid records must marshal to
 * the given JSON and read back equal, null and unknown members must do no harm, and malformed
 * texts must be refused.
 */
#include "proto/signal.h"

#include <gtest/gtest.h>

namespace tovi::proto {
namespace {

TEST(SignalMsg, MarshalWritesFieldOrderAndOmitsEmpty) {
  struct Case {
    const char* name;
    SignalMsg msg;
    std::string json;
  };
  // Every member gets a non-empty value, because an empty one would be left out and its place in
  // the order would go unchecked.
  SignalMsg full;
  full.Type = "connect-response";
  full.HostID = "123456789";
  full.Name = "n";
  full.HostKind = "computer";
  full.DeviceKey = "k";
  full.DesiredID = "d";
  full.Accepted = true;
  // Control and files are both false, yet "control" must still be written and "files" must not.
  full.Perms = Permissions{true, false, true, false};
  full.SDP = "v=0";
  full.Candidate = "c";
  full.Reason = "r";
  // The first server has no username or credential, so just its "urls" may appear; the second
  // shows all three keys.
  full.ICEServers = {{{"stun:stun.example.org:19302"}, "", ""}, {{"turn:1.2.3.4:3478"}, "u", "p"}};
  full.Salt = "s";
  full.Nonce = "o";
  full.Response = "x";
  // Permissions that are present but all false must survive the round trip as present, not turn
  // into an empty optional.
  const Case cases[] = {
      {"error has only type and reason",
       {.Type = "error", .Reason = "busy"},
       R"({"type":"error","reason":"busy"})"},
      {"peer-left has only type", {.Type = "peer-left"}, R"({"type":"peer-left"})"},
      {"empty type still written", {}, R"({"type":""})"},
      {"perms view and control only",
       {.Type = "connect-response",
        .Accepted = true,
        .Perms = Permissions{true, true, false, false}},
       R"({"type":"connect-response","accepted":true,"perms":{"view":true,"control":true}})"},
      {"perms all false still written",
       {.Type = "x", .Perms = Permissions{}},
       R"({"type":"x","perms":{"view":false,"control":false}})"},
      {"every member", full,
       R"({"type":"connect-response","host_id":"123456789","name":"n","host_kind":"computer",)"
       R"("device_key":"k","desired_id":"d","accepted":true,"perms":{"view":true,"control":false,)"
       R"("clipboard":true},"sdp":"v=0","candidate":"c","reason":"r","ice_servers":[{"urls":)"
       R"(["stun:stun.example.org:19302"]},{"urls":["turn:1.2.3.4:3478"],"username":"u",)"
       R"("credential":"p"}],"salt":"s","nonce":"o","response":"x"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Marshal(c.msg), c.json) << c.name;
    auto back = UnmarshalSignal(c.json);
    ASSERT_TRUE(back.ok()) << c.name << ": " << back.err();
    EXPECT_EQ(*back, c.msg) << c.name;
  }
}

TEST(SignalMsg, UnmarshalIgnoresUnknownAndNullMembers) {
  auto m = UnmarshalSignal(
      R"({"type":"register","extra":{"a":[1,2]},"name":null,"perms":null,"host_id":"1"})");
  ASSERT_TRUE(m.ok()) << m.err();
  EXPECT_EQ(m->Type, "register");
  EXPECT_EQ(m->HostID, "1");
  EXPECT_EQ(m->Name, "");
  // Null counts as absent, so there is no record at all rather than one that denies everything.
  EXPECT_FALSE(m->Perms.has_value());
}

TEST(SignalMsg, UnmarshalRefusesMalformedRecords) {
  // The first five are not JSON objects. Then come wrong types at the top level, inside "perms"
  // and inside the server list, and last a valid object with text after it.
  const char* bad[] = {
      "",
      "{",
      "[]",
      "\"register\"",
      "null",
      R"({"type":1})",
      R"({"accepted":"yes"})",
      R"({"perms":{"view":1}})",
      R"({"perms":true})",
      R"({"ice_servers":{}})",
      R"({"ice_servers":[{"urls":"stun:x"}]})",
      R"({"ice_servers":[{"urls":[5]}]})",
      R"({"type":"a"} trailing)",
  };
  for (const char* text : bad)
    EXPECT_FALSE(UnmarshalSignal(text).ok()) << text;
}

TEST(HostID, Validity) {
  // The last ID starts with a full-width digit that takes three bytes in UTF-8, so it is 11 bytes
  // long and fails on length. "12345678a" has the right length and fails in the digit loop.
  const std::pair<const char*, bool> cases[] = {
      {"123456789", true},   {"100000000", true},  {"012345678", false}, {"12345678", false},
      {"1234567890", false}, {"12345678a", false}, {"", false},          {"１23456789", false},
  };
  for (auto [id, ok] : cases)
    EXPECT_EQ(ValidHostID(id), ok) << id;
}

}  // namespace
}  // namespace tovi::proto
