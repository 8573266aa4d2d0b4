/*
 * Checks the challenge against a published example, then fifty generated pairs for length,
 * alphabet and agreement between their two halves.
 */
#include "pkce/pkce.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>

namespace tovi::pkce {
namespace {

bool urlSafe(const std::string& s) {
  for (char c : s) {
    // The cast is needed because isalnum is undefined for a negative char.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

TEST(Pkce, ChallengeMatchesTheRfcExample) {
  // RFC 7636, appendix B.
  EXPECT_EQ(Challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, GenerateGivesFreshUrlSafeVerifiersWithTheirChallenge) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto p = Generate();
    ASSERT_TRUE(p.ok()) << p.err();
    EXPECT_EQ(p->verifier.size(), 43u);
    EXPECT_EQ(p->challenge.size(), 43u);
    EXPECT_TRUE(urlSafe(p->verifier)) << p->verifier;
    EXPECT_TRUE(urlSafe(p->challenge)) << p->challenge;
    EXPECT_EQ(p->challenge, Challenge(p->verifier));
    // insert reports false for a value already in the set, so a repeated verifier fails here.
    EXPECT_TRUE(seen.insert(p->verifier).second);
  }
}

}  // namespace
}  // namespace tovi::pkce
