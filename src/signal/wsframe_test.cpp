#include "signal/wsframe.h"

#include <gtest/gtest.h>

#include <vector>

namespace tovi::signal::ws {
namespace {

using Event = Reader::Event;

// A client frame: masked with a fixed key unless `masked` is false.
std::vector<std::uint8_t> frame(std::uint8_t first, std::string_view payload, bool masked = true) {
  std::vector<std::uint8_t> f{first};
  const std::uint8_t m = masked ? 0x80 : 0;
  const auto n = payload.size();
  if (n < 126) {
    f.push_back(m | n);
  } else if (n < 65536) {
    f.insert(f.end(), {std::uint8_t(m | 126), std::uint8_t(n >> 8), std::uint8_t(n)});
  } else {
    f.push_back(m | 127);
    for (int s = 56; s >= 0; s -= 8)
      f.push_back(std::uint8_t(std::uint64_t{n} >> s));
  }
  const std::uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
  if (masked) f.insert(f.end(), key, key + 4);
  for (std::size_t i = 0; i < n; ++i)
    f.push_back(std::uint8_t(payload[i]) ^ (masked ? key[i & 3] : 0));
  return f;
}

std::vector<std::uint8_t> join(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<std::uint8_t> cut(std::vector<std::uint8_t> v, std::size_t n) {
  v.resize(v.size() - n);
  return v;
}

// Runs the reader over `bytes` and describes every event.
std::vector<std::string> events(std::vector<std::uint8_t> bytes, std::size_t max = 1000) {
  Reader r(max);
  std::vector<std::string> out;
  std::size_t off = 0;
  for (;;) {
    std::size_t used = 0;
    auto ev = r.Next({bytes.data() + off, bytes.size() - off}, used);
    off += used;
    switch (ev) {
      case Event::kNeedMore:
        out.push_back("more");
        return out;
      case Event::kFragment:
        break;
      case Event::kMessage:
        out.push_back("msg:" + r.payload());
        break;
      case Event::kPing:
        out.push_back("ping:" + r.payload());
        break;
      case Event::kPong:
        out.push_back("pong:" + r.payload());
        break;
      case Event::kClose:
        out.push_back("close");
        return out;
      case Event::kTooBig:
        out.push_back("too big");
        return out;
      case Event::kProtocolError:
        out.push_back("error");
        return out;
    }
  }
}

TEST(Reader, FramesTable) {
  const std::string big(70000, 'b');
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::vector<std::string> want;
    std::size_t max = 1000;
  };
  const Case cases[] = {
      {"text", frame(0x81, "hello"), {"msg:hello", "more"}},
      {"binary and empty", join({frame(0x82, "b"), frame(0x81, "")}), {"msg:b", "msg:", "more"}},
      {"16-bit length",
       frame(0x81, std::string(300, 'x')),
       {"msg:" + std::string(300, 'x'), "more"}},
      {"64-bit length", frame(0x81, big), {"msg:" + big, "more"}, 100000},
      {"fragments with a ping between",
       join({frame(0x01, "ab"), frame(0x89, "p"), frame(0x00, "cd"), frame(0x80, "e")}),
       {"ping:p", "msg:abcde", "more"}},
      {"partial header", {0x81}, {"more"}},
      {"partial payload", cut(frame(0x81, "hello"), 1), {"more"}},
      {"pong and close", join({frame(0x8A, "x"), frame(0x88, "")}), {"pong:x", "close"}},
      {"unmasked", frame(0x81, "x", false), {"error"}},
      {"reserved bit", frame(0xC1, "x"), {"error"}},
      {"unknown opcode", frame(0x83, "x"), {"error"}},
      {"continuation first", frame(0x80, "x"), {"error"}},
      {"new message inside a fragmented one",
       join({frame(0x01, "a"), frame(0x81, "b")}),
       {"error"}},
      {"fragmented ping", frame(0x09, "x"), {"error"}},
      {"long ping", frame(0x89, std::string(126, 'p')), {"error"}},
      {"exactly the limit",
       frame(0x81, std::string(1000, 'z')),
       {"msg:" + std::string(1000, 'z'), "more"}},
      {"one over the limit", frame(0x81, std::string(1001, 'z')), {"too big"}},
      {"fragments over the limit",
       join({frame(0x01, std::string(600, 'a')), frame(0x80, std::string(401, 'a'))}),
       {"too big"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(events(c.bytes, c.max), c.want) << c.name;
}

TEST(Reader, OversizeIsRefusedFromTheHeaderAlone) {
  auto f = frame(0x81, std::string(5000, 'x'));
  f.resize(14);  // only the header has arrived
  EXPECT_EQ(events(f), std::vector<std::string>{"too big"});
  EXPECT_EQ(Reader::FrameSize(f), 5000u + 8);
}

TEST(Writer, FrameLengthsAndClose) {
  std::string out;
  AppendFrame(out, kText, "hi");
  EXPECT_EQ(out, std::string("\x81\x02hi", 4));
  out.clear();
  AppendFrame(out, kText, std::string(126, 'a'));
  EXPECT_EQ(out.substr(0, 4), std::string("\x81\x7e\x00\x7e", 4));
  out.clear();
  AppendFrame(out, kBinary, std::string(65536, 'a'));
  EXPECT_EQ(out.substr(0, 10), std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10));
  out.clear();
  AppendClose(out, kCloseTooBig);
  EXPECT_EQ(out, std::string("\x88\x02\x03\xf1", 4));
}

TEST(Handshake, AcceptKeyOfTheRFCExample) {
  EXPECT_EQ(AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_TRUE(ValidClientKey("dGhlIHNhbXBsZSBub25jZQ=="));
  EXPECT_FALSE(ValidClientKey("dGhlIHNhbXBsZQ=="));
  EXPECT_FALSE(ValidClientKey(""));
}

}  // namespace
}  // namespace tovi::signal::ws
