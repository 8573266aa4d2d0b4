/*
 * Checks the identity code against a published Ed25519 test vector, the ID arithmetic against
 * hand-made digests, and Load against key files in a temporary home. The vector ties the steps
 * together: one seed has to give the known public key, its Base64 text and the ID 890274913. Most
 * Load tests compare the key file before and after a call to see whether it was kept or replaced.
 */
#include "device/device.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "config/testing/temp_home.h"
#include "device/id.h"
#include "proto/signal.h"

namespace tovi::device {
namespace {
namespace fs = std::filesystem;
using config::testing::ModeOf;
using config::testing::ScopedEnv;
using config::testing::Slurp;
using config::testing::Spit;
using config::testing::TempHome;

// Takes two digits at a time; a lone last digit would be ignored.
base::Bytes unhex(std::string_view h) {
  base::Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The seed and public key of RFC 8032, section 7.1, test 1.
const base::Bytes kSeed = unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
const base::Bytes kPub = unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");

TEST(IdentityTest, FromSeedFollowsRFC8032) {
  auto id = Identity::FromSeed(kSeed);
  ASSERT_TRUE(id.ok()) << id.err();
  EXPECT_EQ(base::Bytes(id->PublicKey().begin(), id->PublicKey().end()), kPub);
  EXPECT_EQ(id->Key(), "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
  EXPECT_EQ(id->ConnectionID(), "890274913");
  EXPECT_FALSE(Identity::FromSeed(base::Bytes(31, 1)).ok());
}

TEST(DeriveIDTest, DigestArithmetic) {
  // first8 is the digest's leading eight bytes as a number. 99,999,999 lies just below the floor
  // and is lifted to 199,999,999, while 100,000,000 stays. The largest value,
  // 18,446,744,073,709,551,615, leaves 709,551,615 after the modulus.
  struct Case {
    std::uint64_t first8;
    const char* want;
  } cases[] = {
      {0, "100000000"},           {99'999'999, "199999999"},    {100'000'000, "100000000"},
      {999'999'999, "999999999"}, {1'000'000'000, "100000000"}, {1'123'456'789, "123456789"},
      {~0ull, "709551615"},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, 32> digest{};
    digest.fill(0xAB);  // bytes past the eighth must not matter
    for (int i = 0; i < 8; ++i)
      digest[i] = static_cast<std::uint8_t>(c.first8 >> (56 - 8 * i));
    EXPECT_EQ(idFromDigest(digest), c.want) << c.first8;
  }
  EXPECT_EQ(DeriveID(kPub), "890274913");
}

// GoogleTest builds a new fixture for each test, so every test starts with an empty home and no
// key file.
class LoadTest : public ::testing::Test {
 protected:
  fs::path keyFile() const { return home_.toviDir() / "device.key"; }
  TempHome home_;
};

TEST_F(LoadTest, CreatesPrivateKeyFileOnce) {
  const mode_t old = ::umask(022);
  auto first = Load();
  ::umask(old);
  ASSERT_TRUE(first.ok()) << first.err();
  const std::string text = Slurp(keyFile());
  ASSERT_EQ(text.size(), 44u);
  EXPECT_EQ(text.back(), '=');
  EXPECT_EQ(ModeOf(keyFile()), 0600u);
  EXPECT_EQ(ModeOf(home_.toviDir()), 0700u);
  EXPECT_EQ(first->Key().size(), 44u);
  EXPECT_TRUE(proto::ValidHostID(first->ConnectionID()));

  auto second = Load();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->Key(), first->Key());
  EXPECT_EQ(second->ConnectionID(), first->ConnectionID());
  // Unchanged text shows that the second call read the key and did not write another.
  EXPECT_EQ(Slurp(keyFile()), text);
}

TEST_F(LoadTest, ReadsSeedWithOrWithoutLineBreak) {
  const std::string seed = base::Base64Encode(kSeed);
  for (const std::string& text : {seed, seed + "\n", seed + "\r\n"}) {
    Spit(keyFile(), text);
    auto id = Load();
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(id->ConnectionID(), "890274913") << base::Quote(text);
    EXPECT_EQ(Slurp(keyFile()), text) << "a good file is left as it is";
  }
}

TEST_F(LoadTest, ReplacesDamagedOrForeignKeys) {
  // The rows fail at different points: the huge file exceeds the 4,096-byte read limit, the 31 and
  // 33 bytes decode but have the wrong length, and the others yield no 32-byte seed.
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"31 bytes", base::Base64Encode(base::Bytes(31, 7))},
      {"33 bytes", base::Base64Encode(base::Bytes(33, 7))},
      {"not Base64", "this is not a key"},
      {"unpadded", base::Base64Encode(kSeed).substr(0, 43)},
      {"empty", ""},
      {"huge", std::string(1 << 20, 'A')},
  };
  for (const auto& c : cases) {
    Spit(keyFile(), c.text);
    auto id = Load();
    ASSERT_TRUE(id.ok()) << c.name << ": " << id.err();
    const std::string text = Slurp(keyFile());
    auto seed = base::Base64Decode(text);
    ASSERT_TRUE(seed) << c.name;
    ASSERT_EQ(seed->size(), 32u) << c.name;
    // The returned identity must match the seed now on disk, or the next start would come up with
    // a different key.
    EXPECT_EQ(Identity::FromSeed(*seed)->Key(), id->Key()) << c.name;
    EXPECT_EQ(ModeOf(keyFile()), 0600u) << c.name;
  }
}

TEST_F(LoadTest, EachReplacementIsANewIdentity) {
  Spit(keyFile(), base::Base64Encode(base::Bytes(33, 7)));
  const std::string a = Load()->ConnectionID();
  // Damages the file again, since the first Load left a good key that would simply be read back.
  Spit(keyFile(), base::Base64Encode(base::Bytes(31, 7)));
  const std::string b = Load()->ConnectionID();
  EXPECT_NE(a, b);
}

TEST(LoadFailureTest, NoFolderOrNoWayToWrite) {
  {
    ScopedEnv h("HOME", nullptr), x("XDG_CONFIG_HOME", nullptr);
    EXPECT_FALSE(Load().ok());
  }
  {
    TempHome home;
    // The tovi folder would go inside configHome; with a regular file there, reading the key fails
    // and so does MakeDirs in create.
    Spit(home.configHome(), "a file where the folder should be");
    auto id = Load();
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.err().rfind("device: ", 0), 0u) << id.err();
  }
}

}  // namespace
}  // namespace tovi::device
