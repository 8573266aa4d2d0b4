#include "base/strings.h"
#include "base/json.h"

#include <gtest/gtest.h>

namespace tovi::base {
namespace {

TEST(Base64, RoundTripsTheStandardVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe", "//4="},
  };
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(Base64Encode(plain), text);
    auto back = Base64Decode(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  }
}

TEST(UTF8, DecodeRuneAndValidUTF8) {
  struct Case {
    std::string_view in;
    std::size_t len;
    std::string_view valid;
  } cases[] = {
      {"", 0, ""},
      {"a", 1, "a"},
      {"\xD0\x98x", 2, "\xD0\x98x"},                                // Cyrillic И
      {"\xF0\x9F\x9F\xA2", 4, "\xF0\x9F\x9F\xA2"},                  // emoji
      {"\xC0\xAF", 0, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", 0, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xE2\x82", 0, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // truncated
      {"\xFF"
       "a",
       0,
       "\xEF\xBF\xBD"
       "a"},
  };
  for (const auto& c : cases) {
    char32_t cp;
    EXPECT_EQ(DecodeRune(c.in, cp), c.len) << Quote(c.in);
    EXPECT_EQ(ValidUTF8(c.in), c.valid) << Quote(c.in);
  }
}

TEST(Base64, SkipsLineBreaks) {
  auto v = Base64Decode("Zm9v\r\nYmFy\n");
  ASSERT_TRUE(v);
  EXPECT_EQ(std::string(v->begin(), v->end()), "foobar");
}

TEST(Base64, RefusesMalformedText) {
  for (const char* bad :
       {"Zg", "Zg=", "Z===", "Zm9v=", "Zg==Zg==", "Zm-v", "Zm9 v", "Zh==", "Zm9=", "=Zm9"}) {
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  }
}

TEST(Quote, EscapesWhatCouldForgeALine) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"Анна's Mac", R"("Анна's Mac")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nnext\t\r", R"("line\nnext\t\r")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"\xff\xc3", R"("\xff\xc3")"},
      {"\xc2\x85", R"("\u0085")"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(Quote(in), want);
}

}  // namespace
}  // namespace tovi::base

namespace tovi::base {
namespace {

TEST(AppendJSONString, EscapesAndRepairs) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain ascii", R"("plain ascii")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"Привет, 世界 🙂", R"("Привет, 世界 🙂")"},
      {"a\xff"
       "b\xc3",
       "\"a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\""},
      {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate is not UTF-8
  };
  for (const auto& [in, want] : cases) {
    std::string out = "x";
    AppendJSONString(out, in);
    EXPECT_EQ(out, "x" + want);
    auto back = ParseJSON(out.substr(1));
    ASSERT_TRUE(back.has_value()) << out;
  }
}

}  // namespace
}  // namespace tovi::base
