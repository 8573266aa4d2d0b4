#include "access/access.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "access/constants.h"
#include "base/json.h"

namespace tovi::access {
namespace {

base::Bytes bytesOf(std::string_view s) {
  return base::Bytes(s.begin(), s.end());
}

std::string hex(const base::Bytes& b) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Fixed answers pin the derivation parameters: a change of memory units, lanes or variant
// would silently lock every peer out.
TEST(VerifierTest, KnownAnswers) {
  struct Case {
    std::string_view password, salt, want;
  } cases[] = {
      {"correct horse", "0123456789abcdef",
       "4d1172cbf9fac7225b066a16fdd82ff6e7f978b755582d1aa0a3fb06197f7f92"},
      {"", "0123456789abcdef", "9e7cf79e0905d2b582c2123de64f2a1e7db4a25f04dcf3fa8075e570c13c0380"},
  };
  for (const auto& c : cases) {
    auto v = Verifier(c.password, bytesOf(c.salt));
    ASSERT_TRUE(v.ok()) << v.err();
    EXPECT_EQ(hex(*v), c.want) << "password " << base::Quote(c.password);
  }
}

TEST(VerifierTest, ShortSaltIsAnErrorNotACrash) {
  auto v = Verifier("pw", bytesOf("1234567"));
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.err().rfind("argon2: ", 0), 0u) << v.err();
}

TEST(ResponseTest, IsHMACSHA256) {
  // RFC 4231, test case 2.
  EXPECT_EQ(hex(Response(bytesOf("Jefe"), bytesOf("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(NonceTest, FreshEachTime) {
  auto a = Nonce(), b = Nonce();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), kNonceBytes);
  EXPECT_NE(*a, *b);
}

TEST(PolicyTest, SamePasswordGivesDifferentSaltAndVerifier) {
  auto a = NewPolicy("hunter2", true, false);
  auto b = NewPolicy("hunter2", true, false);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->Salt.size(), kSaltBytes);
  EXPECT_EQ(a->Verifier.size(), kVerifierBytes);
  EXPECT_NE(a->Salt, b->Salt);
  EXPECT_NE(a->Verifier, b->Verifier);
  EXPECT_EQ(*Verifier("hunter2", a->Salt), a->Verifier);
}

TEST(PolicyTest, Verify) {
  auto policy = NewPolicy("s3cret", false, true);
  ASSERT_TRUE(policy.ok());
  const base::Bytes nonce = *Nonce();
  const base::Bytes older = *Nonce();
  const base::Bytes right = Response(policy->Verifier, nonce);
  const base::Bytes wrong = Response(*Verifier("S3cret", policy->Salt), nonce);
  const base::Bytes truncated(right.begin(), right.begin() + 31);
  base::Bytes extended = right;
  extended.push_back(0);
  base::Bytes flipped = right;
  flipped[31] ^= 1;

  struct Case {
    const char* name;
    base::Bytes nonce, response;
    bool want;
  } cases[] = {
      {"right password", nonce, right, true},
      {"wrong password", nonce, wrong, false},
      {"empty response", nonce, {}, false},
      {"31 bytes", nonce, truncated, false},
      {"33 bytes", nonce, extended, false},
      {"last byte differs", nonce, flipped, false},
      {"answer to an older nonce", older, right, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(policy->Verify(c.nonce, c.response), c.want) << c.name;
  }
}

TEST(PolicyTest, WithoutVerifierAdmitsNobody) {
  // What a config.json with a lost verifier yields: the HMAC under an empty key is public.
  Policy p{.Salt = bytesOf("0123456789abcdef")};
  const base::Bytes nonce = *Nonce();
  EXPECT_FALSE(p.Verify(nonce, Response({}, nonce)));
}

TEST(PolicyTest, RightsAlwaysViewNeverFiles) {
  struct Case {
    bool control, clipboard;
    proto::Permissions want;
  } cases[] = {
      {false, false, {.View = true}},
      {false, true, {.View = true, .Clipboard = true}},
      {true, false, {.View = true, .Control = true}},
      {true, true, {.View = true, .Control = true, .Clipboard = true}},
  };
  for (const auto& c : cases) {
    Policy p{.Control = c.control, .Clipboard = c.clipboard};
    EXPECT_EQ(p.Rights(), c.want) << c.control << c.clipboard;
  }
}

TEST(PolicyJSONTest, RoundTripAndFieldOrder) {
  Policy p{.Salt = bytesOf("0123456789abcdef"),
           .Verifier = base::Bytes(32, 7),
           .Control = true,
           .Clipboard = false};
  const auto o = ToJSON(p);
  EXPECT_EQ(
      boost::json::serialize(o),
      R"({"salt":"MDEyMzQ1Njc4OWFiY2RlZg==","verifier":"BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=",)"
      R"("control":true,"clipboard":false})");
  EXPECT_EQ(PolicyFromJSON(o), p);
  EXPECT_EQ(boost::json::serialize(ToJSON(Policy{})),
            R"({"salt":null,"verifier":null,"control":false,"clipboard":false})");
}

TEST(PolicyJSONTest, BadMembersAreSkipped) {
  struct Case {
    const char* json;
    Policy want;
  } cases[] = {
      {R"({"salt":5,"verifier":"AAAA","control":true,"clipboard":true})",
       {.Verifier = {0, 0, 0}, .Control = true, .Clipboard = true}},
      {R"({"salt":"not base64!","control":"yes","clipboard":true,"extra":[1]})",
       {.Clipboard = true}},
      {R"({"salt":null,"verifier":"AAAA\n"})", {.Verifier = {0, 0, 0}}},
  };
  for (const auto& c : cases) {
    auto v = base::ParseJSON(c.json);
    ASSERT_TRUE(v && v->is_object()) << c.json;
    EXPECT_EQ(PolicyFromJSON(v->get_object()), c.want) << c.json;
  }
}

}  // namespace
}  // namespace tovi::access
