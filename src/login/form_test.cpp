/*
 * Tests the form encoding in both directions, including what the parser drops, and the step from a
 * signalling address to the web address of the same host. The cases are plain tables of input and
 * expected text, with no server involved.
 */
#include "login/form.h"

#include <gtest/gtest.h>

#include "login/login.h"

namespace tovi::login {
namespace {

TEST(Form, EncodeSortsByKeyAndEscapes) {
  struct Case {
    Form form;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{{"b", "2"}, {"a", "1"}, {"c", ""}}, "a=1&b=2&c="},
      {{{"k", "a b+c&d=e/f?g"}}, "k=a+b%2Bc%26d%3De%2Ff%3Fg"},
      {{{"k", "-_.~AZaz09"}}, "k=-_.~AZaz09"},
      {{{"k", "ё"}}, "k=%D1%91"},
      {{{"redirect_uri", "http://127.0.0.1:5/callback"}},
       "redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcallback"},
      // Pairs of one key keep their order.
      {{{"x", "2"}, {"a", "0"}, {"x", "1"}}, "a=0&x=2&x=1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EncodeForm(c.form), c.want);
}

TEST(Form, ParseQueryDecodesAndSkipsMalformedPairs) {
  EXPECT_EQ(ParseQuery("a=1&b=x+y%21&c"), (Form{{"a", "1"}, {"b", "x y!"}, {"c", ""}}));
  // Only ok=1 survives: %zz has no hex digits, %4 is cut short, one pair holds a ';' and one is
  // empty.
  EXPECT_EQ(ParseQuery("bad=%zz&ok=1&semi=1;2&&trail=%4"), (Form{{"ok", "1"}}));
  EXPECT_EQ(ParseQuery(""), Form{});
  // The first value of a repeated key is the one that counts.
  Form q = ParseQuery("state=a&state=b");
  EXPECT_EQ(FormValue(q, "state"), "a");
  EXPECT_EQ(FormValue(q, "missing"), "");
  // Round trip.
  Form f{{"code", "a b&c=%"}, {"state", "ÿ"}};
  // The value holds '&', '=' and '%', which would break the split if left unescaped. The keys are
  // already in sorted order, so EncodeForm does not reorder them and the lists compare equal.
  EXPECT_EQ(ParseQuery(EncodeForm(f)), f);
}

// The schemes wss and ws become https and http in either letter case, and others stay. Port and
// host spelling are kept; user info, path, query and fragment go. The dropped parts must still be
// valid: %zz in the path yields an empty result.
TEST(BaseFromSignal, KeepsSchemeAndHostOnly) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"wss://tovi.example.org/ws", "https://tovi.example.org"},
      {"ws://127.0.0.1:8080/ws?x=1#f", "http://127.0.0.1:8080"},
      {"WSS://Tovi.Example.org:443/ws", "https://Tovi.Example.org:443"},
      {"https://cloud.example/a/b", "https://cloud.example"},
      {"ftp://h", "ftp://h"},
      {"wss://user:pw@h.example/ws", "https://h.example"},
      {"ws://[::1]:9/ws", "http://[::1]:9"},
      {"wss://h.example?q", "https://h.example"},
      // Not parsable.
      {"", ""},
      {"://h/ws", ""},
      {"wss://h ost/ws", ""},
      {"wss://h/%zz", ""},
      {"wss://[::1/ws", ""},
      {"wss://h:port/ws", ""},
      {"1ws://h", ""},
      {"wss://h/\x01", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BaseFromSignal(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace tovi::login
