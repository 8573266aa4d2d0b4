/*
 * Exercises the configuration code on real files, with HOME and XDG_CONFIG_HOME pointed at
 * temporary places so that the user's own settings are not involved. The tests cover folder
 * lookup, lenient loading, the exact bytes and modes that Save produces, and the life of an
 * unattended policy. Several write a file, load it and save it again, since Load replaces the
 * signalling URL and Save must otherwise keep the content.
 */
#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "config/testing/temp_home.h"

namespace tovi::config {
namespace {
namespace fs = std::filesystem;
using testing::ModeOf;
using testing::ScopedEnv;
using testing::Slurp;
using testing::Spit;
using testing::TempHome;

// Repeats the fallback of Load, so the expected name is right on whatever machine runs the tests.
std::string hostName() {
  char buf[256] = {};  // the longest host name POSIX allows, and its terminator
  ::gethostname(buf, sizeof buf - 1);
  return buf[0] ? buf : "tovi-host";
}

// The expected URL comes in as a macro from the build, not from the constant under test.
TEST(ConfigTest, BuiltinURLComesFromTheBuild) {
  EXPECT_EQ(BuiltinSignalURL(), TOVI_TEST_SIGNAL_URL);
}

// A null stands for a variable that is not set. Relative paths count as unset in both variables,
// so "rel/x" falls through to HOME, and a relative HOME alone leaves nothing.
TEST(DirTest, FollowsXDGThenHome) {
  struct Case {
    const char *name, *home, *xdg;
    std::optional<fs::path> want;
  } cases[] = {
      {"xdg wins", "/h", "/x", "/x/tovi"},
      {"no xdg", "/h", nullptr, "/h/.config/tovi"},
      {"empty xdg", "/h", "", "/h/.config/tovi"},
      {"relative xdg is ignored", "/h", "rel/x", "/h/.config/tovi"},
      {"xdg without home", nullptr, "/x", "/x/tovi"},
      {"neither", nullptr, nullptr, std::nullopt},
      {"relative home", "h", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv home("HOME", c.home), xdg("XDG_CONFIG_HOME", c.xdg);
    auto dir = Dir();
    // Stops on a mismatch, because the value of dir may be read below only when it is ok.
    ASSERT_EQ(dir.ok(), c.want.has_value()) << c.name << ": " << dir.err();
    if (c.want) {
      EXPECT_EQ(*dir, *c.want) << c.name;
    }
  }
}

// With no file there, the name has to come from the machine and unattended access has to be
// absent, not merely disabled.
TEST(LoadTest, WithoutFileGivesDefaults) {
  TempHome home;
  const Config c = Load();
  EXPECT_EQ(c.SignalURL, BuiltinSignalURL());
  EXPECT_EQ(c.Name, hostName());
  EXPECT_FALSE(c.Unattended);
  EXPECT_FALSE(c.ActiveUnattended());
}

// Each case damages one thing and checks that the rest is still taken: a numeric name does not
// cost the policy, and a bad "enabled" leaves the policy but switched off. Text that is not a JSON
// object gives the defaults throughout.
TEST(LoadTest, LenientReading) {
  const std::string policy =
      R"({"salt":"MDEyMzQ1Njc4OWFiY2RlZg==","verifier":null,"control":true,"clipboard":false})";
  // Verifier is left empty here, matching the null in the JSON above.
  const access::Policy decoded{
      .Salt = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'},
      .Control = true};
  struct Case {
    const char* name;
    std::string file;
    std::string wantName;  // empty: the host name
    std::optional<Unattended> wantUnattended;
  } cases[] = {
      {"foreign url is ignored", R"({"signal_url":"wss://evil.example/ws","name":"box"})", "box",
       std::nullopt},
      {"empty name", R"({"name":""})", "", std::nullopt},
      {"name of wrong type, others taken",
       R"({"name":5,"unattended":{"enabled":true,"policy":)" + policy + "}}", "",
       Unattended{.Enabled = true, .Policy = decoded}},
      {"unattended of wrong type", R"({"name":"box","unattended":"on"})", "box", std::nullopt},
      {"unattended null", R"({"name":"box","unattended":null})", "box", std::nullopt},
      {"enabled of wrong type", R"({"unattended":{"enabled":"yes","policy":)" + policy + "}}", "",
       Unattended{.Enabled = false, .Policy = decoded}},
      {"unknown members", R"({"name":"box","theme":{"dark":true},"unattended":{}})", "box",
       Unattended{}},
      {"not JSON", "{\"name\":\"box\"", "", std::nullopt},
      {"not an object", R"(["name","box"])", "", std::nullopt},
      {"empty file", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    // A new home for each case, so no file carries over from the one before.
    TempHome home;
    Spit(home.toviDir() / "config.json", c.file);
    const Config got = Load();
    EXPECT_EQ(got.SignalURL, BuiltinSignalURL()) << c.name;
    EXPECT_EQ(got.Name, c.wantName.empty() ? hostName() : c.wantName) << c.name;
    EXPECT_EQ(got.Unattended, c.wantUnattended) << c.name;
  }
}

// Reading a folder as a file fails, and Load must treat that like a missing file.
TEST(LoadTest, UnreadableFileGivesDefaults) {
  TempHome home;
  fs::create_directories(home.toviDir() / "config.json");  // a folder where the file should be
  EXPECT_EQ(Load().Name, hostName());
}

// Compares whole files byte for byte, so indentation, member order and the missing final line
// break are all fixed. The Cyrillic letters and angle brackets must appear unescaped. The URL here
// is not the built-in one: Save writes what it is given, and only Load replaces it.
TEST(SaveTest, WritesIndentedFieldOrderWithoutFinalLineBreak) {
  TempHome home;
  Config c{.SignalURL = "wss://x/ws", .Name = "Рабочий <ПК>"};
  ASSERT_TRUE(Save(c).ok());
  EXPECT_EQ(Slurp(home.toviDir() / "config.json"),
            "{\n  \"signal_url\": \"wss://x/ws\",\n  \"name\": \"Рабочий <ПК>\"\n}");

  // Now the optional member is present and must come last, with the byte fields as base64.
  c.Unattended = Unattended{
      .Enabled = true,
      .Policy = {.Salt = base::Bytes(16, 1), .Verifier = base::Bytes(32, 2), .Clipboard = true}};
  ASSERT_TRUE(Save(c).ok());
  EXPECT_EQ(Slurp(home.toviDir() / "config.json"),
            R"({
  "signal_url": "wss://x/ws",
  "name": "Рабочий <ПК>",
  "unattended": {
    "enabled": true,
    "policy": {
      "salt": "AQEBAQEBAQEBAQEBAQEBAQ==",
      "verifier": "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=",
      "control": false,
      "clipboard": true
    }
  }
})");
}

// Settings must survive Save and Load unchanged, and a second Save must give the same bytes. The
// quotes in the name test escaping, and the last case tests a policy with empty salt and verifier.
TEST(SaveTest, RoundTrips) {
  struct Case {
    const char* name;
    std::optional<Unattended> unattended;
  } cases[] = {
      {"none", std::nullopt},
      {"disabled", Unattended{.Enabled = false,
                              .Policy = {.Salt = base::Bytes(16, 9),
                                         .Verifier = base::Bytes(32, 8),
                                         .Control = true}}},
      {"enabled without bytes", Unattended{.Enabled = true}},
  };
  for (const auto& c : cases) {
    TempHome home;
    // Needs the built-in URL, since Load would put it there and the comparison would fail with
    // another.
    const Config want{.SignalURL = std::string(BuiltinSignalURL()),
                      .Name = "box \"1\"",
                      .Unattended = c.unattended};
    ASSERT_TRUE(Save(want).ok()) << c.name;
    const std::string first = Slurp(home.toviDir() / "config.json");
    const Config got = Load();
    EXPECT_EQ(got, want) << c.name;
    ASSERT_TRUE(Save(got).ok()) << c.name;
    EXPECT_EQ(Slurp(home.toviDir() / "config.json"), first) << c.name;
  }
}

TEST(SaveTest, ForeignURLIsReplacedByTheBuiltinOne) {
  TempHome home;
  Spit(home.toviDir() / "config.json", R"({"signal_url":"wss://evil.example/ws","name":"box"})");
  ASSERT_TRUE(Save(Load()).ok());
  // Read with Unmarshal because Load would set the built-in URL itself and hide what the file
  // holds.
  EXPECT_EQ(Unmarshal(Slurp(home.toviDir() / "config.json")).SignalURL, BuiltinSignalURL());
}

// Switching off through the flag keeps the policy in the file, unlike DisableUnattended, which
// drops it. The text below must match Marshal's layout exactly, as the saved file is compared with
// it.
TEST(SaveTest, DisabledUnattendedIsKeptButNotActive) {
  TempHome home;
  const std::string file = R"({
  "signal_url": ")" + std::string(BuiltinSignalURL()) +
                           R"(",
  "name": "box",
  "unattended": {
    "enabled": false,
    "policy": {
      "salt": "AQEBAQEBAQEBAQEBAQEBAQ==",
      "verifier": "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=",
      "control": true,
      "clipboard": false
    }
  }
})";
  Spit(home.toviDir() / "config.json", file);
  const Config c = Load();
  ASSERT_TRUE(c.Unattended);
  EXPECT_FALSE(c.ActiveUnattended());
  ASSERT_TRUE(Save(c).ok());
  EXPECT_EQ(Slurp(home.toviDir() / "config.json"), file);
}

// XDG_CONFIG_HOME is unset here, so Save has to create .config as well as the folder inside it.
TEST(SaveTest, ModesOfFolderAndFile) {
  TempHome home(TempHome::XDG::kUnset);
  // A known umask makes the expected folder modes independent of the caller's. It is put back
  // before the first assertion, which could leave the test early.
  const mode_t old = ::umask(022);
  const auto s = Save(Config{.Name = "box"});
  ::umask(old);
  ASSERT_TRUE(s.ok()) << s.err();
  EXPECT_EQ(ModeOf(home.home() / ".config"), 0755u);
  EXPECT_EQ(ModeOf(home.home() / ".config" / "tovi"), 0755u);
  // The verifier answers challenges as well as the password does.
  EXPECT_EQ(ModeOf(home.home() / ".config" / "tovi" / "config.json"), 0600u);
  // No temporary file is left next to it.
  EXPECT_EQ(std::distance(fs::directory_iterator(home.toviDir()), fs::directory_iterator()), 1);
}

// Two ways to fail: the folder cannot be made because a file has its name, and there is no folder
// to choose because both variables are unset.
TEST(SaveTest, ReportsFailures) {
  {
    TempHome home;
    Spit(home.configHome(), "a file where the folder should be");
    auto s = Save(Config{.Name = "box"});
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.err().find("config: "), std::string::npos) << s.err();
  }
  {
    ScopedEnv h("HOME", nullptr), x("XDG_CONFIG_HOME", nullptr);
    EXPECT_FALSE(Save(Config{}).ok());
  }
}

// Follows one policy through its life: set, used to answer a challenge, replaced, saved, loaded
// and removed.
TEST(UnattendedTest, SetActiveDisable) {
  TempHome home;
  Config c = Load();
  ASSERT_TRUE(c.SetUnattended("pw", true, false).ok());
  auto active = c.ActiveUnattended();
  ASSERT_TRUE(active);
  EXPECT_TRUE(active->Control);
  EXPECT_FALSE(active->Clipboard);
  // Plays both sides of the challenge: the client derives the verifier from the password and the
  // policy's salt, then answers the nonce, and the policy must accept the answer.
  const base::Bytes nonce = *access::Nonce();
  EXPECT_TRUE(
      active->Verify(nonce, access::Response(*access::Verifier("pw", active->Salt), nonce)));

  // Copied before the second call, which must pick a new salt even though the password is the
  // same.
  const base::Bytes firstSalt = active->Salt;
  ASSERT_TRUE(c.SetUnattended("pw", true, false).ok());
  EXPECT_NE(c.ActiveUnattended()->Salt, firstSalt);

  ASSERT_TRUE(Save(c).ok());
  EXPECT_EQ(Load().ActiveUnattended(), c.ActiveUnattended());

  c.DisableUnattended();
  EXPECT_FALSE(c.ActiveUnattended());
  ASSERT_TRUE(Save(c).ok());
  // The member must be gone from the text, not written as null or as disabled.
  EXPECT_EQ(Slurp(home.toviDir() / "config.json").find("unattended"), std::string::npos);
}

}  // namespace
}  // namespace tovi::config
