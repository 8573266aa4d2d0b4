/*
 * Checks credentials and nonces at the exact seconds where they change, using a fake clock that
 * moves only when told to. Credentials are compared with a fixed HMAC value and with PasswordFor,
 * and the keys from KeyFor with ones derived separately through stun::LongTermKey. The nonce test
 * uses two authenticators that differ only in their nonce key.
 */
#include "relay/auth.h"

#include <gtest/gtest.h>

#include <string>

#include "base/testing/fake_clock.h"
#include "relay/relay.h"
#include "relay/stun.h"

namespace tovi::relay {
namespace {

// Floors to seconds as Credentials does, so the expected user names match even when the clock
// stands within a second.
std::int64_t wallSeconds(base::Clock& c) {
  return std::chrono::floor<std::chrono::seconds>(c.WallNow()).time_since_epoch().count();
}

TEST(Credentials, UserNameIsExpiryAndPasswordIsHmacOfIt) {
  base::FakeClock clock;
  auto c = Credentials("s3cret", 600s, clock);
  ASSERT_TRUE(c.ok()) << c.err();
  EXPECT_EQ(c->Username, std::to_string(wallSeconds(clock) + 600));
  // A 20-byte SHA-1 digest is 28 characters in Base64, padding included.
  EXPECT_EQ(c->Password.size(), 28u);
  // openssl dgst -sha1 -hmac s3cret -binary <<< -n 1797412816 | base64
  EXPECT_EQ(PasswordFor("s3cret", "1797412816"), "zXPspIRk/mGBeJyPqbgWSOMxNNg=");
  EXPECT_EQ(c->Password, PasswordFor("s3cret", c->Username));
}

TEST(Credentials, SameSecondSamePair) {
  base::FakeClock clock;
  // Move to the start of a second so that the two calls share it.
  auto frac = clock.WallNow().time_since_epoch() % std::chrono::seconds(1);
  clock.Advance(std::chrono::seconds(1) - frac);
  auto a = Credentials("k", 600s, clock);
  // From the start of a second, 999 ms stays inside it and the pair must repeat. One more
  // millisecond crosses into the next second and changes the user name.
  clock.Advance(999ms);
  auto b = Credentials("k", 600s, clock);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  clock.Advance(1ms);
  auto c = Credentials("k", 600s, clock);
  EXPECT_NE(c->Username, a->Username);
  // The system clock's variant agrees with the formula too.
  auto d = Credentials("k", 600s);
  // This variant reads real time, so the test checks only that the password belongs to the user
  // name.
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->Password, PasswordFor("k", d->Username));
}

TEST(Authenticator, UserNameRules) {
  base::FakeClock clock;
  Authenticator auth("tovi", "s3cret", {});
  const auto now = wallSeconds(clock);
  struct Case {
    std::string user;
    Authenticator::Verdict want;
  };
  // The 23-digit number overflows 64 bits and counts as not a number, while "-5" parses and is
  // merely long expired. The name equal to now is still accepted, which fixes the boundary: one
  // second less is refused.
  const Case cases[] = {
      {"abc", Authenticator::Verdict::kNotANumber},
      {"", Authenticator::Verdict::kNotANumber},
      {" 123", Authenticator::Verdict::kNotANumber},
      {std::to_string(now + 5) + ":alice", Authenticator::Verdict::kNotANumber},
      {"99999999999999999999999", Authenticator::Verdict::kNotANumber},
      {std::to_string(now - 1), Authenticator::Verdict::kExpired},
      {"-5", Authenticator::Verdict::kExpired},
      {std::to_string(now), Authenticator::Verdict::kOK},
      {std::to_string(now + 600), Authenticator::Verdict::kOK},
  };
  for (const auto& c : cases) {
    Md5Digest key{};
    EXPECT_EQ(auth.KeyFor(c.user, clock.WallNow(), key), c.want) << c.user;
    if (c.want == Authenticator::Verdict::kOK) {
      // The expected key is built from the shared secret alone, the way a client with the right
      // password would get it.
      EXPECT_EQ(key, *stun::LongTermKey(c.user, "tovi", PasswordFor("s3cret", c.user)));
    }
  }
}

TEST(Authenticator, NoncesGoStaleAndCannotBeForged) {
  base::FakeClock clock;
  Authenticator::NonceKey k1{}, k2{};
  k2[0] = 1;
  Authenticator a("r", "s", k1), b("r", "s", k2);
  auto n = a.Nonce(clock.Now());
  std::string text(n.data(), n.size());
  EXPECT_TRUE(a.NonceFresh(text, clock.Now()));
  EXPECT_FALSE(b.NonceFresh(text, clock.Now())) << "another relay's nonce";
  std::string tampered = text;
  // Index 15 is the last digit of the issue time. The tag in digits 16 to 31 stays as it was and
  // no longer matches the time.
  tampered[15] = tampered[15] == '0' ? '1' : '0';  // a later issue time
  EXPECT_FALSE(a.NonceFresh(tampered, clock.Now()));
  EXPECT_FALSE(a.NonceFresh(text.substr(1), clock.Now()));
  EXPECT_FALSE(a.NonceFresh("", clock.Now()));
  // The age is now 599 s, the last fresh second; the next step makes it 600 s and stale.
  clock.Advance(kNonceLifetime - 1s);
  EXPECT_TRUE(a.NonceFresh(text, clock.Now()));
  clock.Advance(1s);
  EXPECT_FALSE(a.NonceFresh(text, clock.Now()));
}

}  // namespace
}  // namespace tovi::relay
