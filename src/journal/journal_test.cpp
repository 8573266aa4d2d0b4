#include "journal/journal.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "config/testing/temp_home.h"
#include "journal/constants.h"

namespace tovi::journal {
namespace {
namespace fs = std::filesystem;
namespace chr = std::chrono;
using namespace std::chrono_literals;
using config::testing::ModeOf;
using config::testing::Slurp;
using config::testing::Spit;
using config::testing::TempHome;

constexpr base::WallTime kT{chr::sys_days(chr::year(2024) / 3 / 5) + 14h + 7min};

Entry entry(std::string peer, base::Duration offset = 0s) {
  return Entry{.Peer = std::move(peer),
               .Start = {kT + offset, 3h},
               .End = {kT + offset + 725s, 3h},
               .Control = true};
}

TEST(EntryTest, MarshalKeysInOrderAndOmitsFalseFlags) {
  struct Case {
    Entry e;
    const char* want;
  } cases[] = {
      {Entry{.Peer = "Иван", .Start = {kT, 0s}, .End = {kT + 1500ms, 0s}},
       R"({"peer":"Иван","start":"2024-03-05T14:07:00Z","end":"2024-03-05T14:07:01.5Z"})"},
      {Entry{.Start = {kT, 3h},
             .End = {kT, 3h},
             .Control = true,
             .Clipboard = true,
             .Files = true,
             .Relayed = true,
             .Reason = "завершена пользователем"},
       R"({"peer":"","start":"2024-03-05T17:07:00+03:00","end":"2024-03-05T17:07:00+03:00",)"
       R"("control":true,"clipboard":true,"files":true,"relayed":true,)"
       R"("reason":"завершена пользователем"})"},
      {Entry{.Peer = "a\"b\n\xff", .Files = true},
       R"({"peer":"a\"b\n)"
       "\xEF\xBF\xBD"
       R"(","start":"0001-01-01T00:00:00Z","end":"0001-01-01T00:00:00Z","files":true})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Marshal(c.e), c.want);
    EXPECT_TRUE(UnmarshalEntry(c.want).has_value()) << c.want;
  }
}

TEST(EntryTest, Unmarshal) {
  const Entry full{.Peer = "p",
                   .Start = {kT, 0s},
                   .End = {kT + 1s, 0s},
                   .Clipboard = true,
                   .Relayed = true,
                   .Reason = "r"};
  struct Case {
    const char* line;
    std::optional<Entry> want;
  } cases[] = {
      {R"({"peer":"p","start":"2024-03-05T14:07:00Z","end":"2024-03-05T14:07:01Z",)"
       R"("clipboard":true,"relayed":true,"reason":"r","extra":{"x":[1]}})",
       full},
      {R"({"peer":"p"})", Entry{.Peer = "p"}},
      {R"({"peer":null,"control":null})", Entry{}},
      {R"({"peer":5})", std::nullopt},
      {R"({"peer":"p","start":"yesterday"})", std::nullopt},
      {R"({"peer":"p","start":1709647620})", std::nullopt},
      {R"({"peer":"p","control":"true"})", std::nullopt},
      {R"(["p"])", std::nullopt},
      {R"(null)", std::nullopt},
      {R"({"peer":"p")", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(UnmarshalEntry(c.line), c.want) << c.line;
}

TEST(EntryTest, Duration) {
  struct Case {
    Time start, end;
    base::Duration want;
  } cases[] = {
      {{kT, 0s}, {kT + 725s, 0s}, 725s},
      {{kT, 3h}, {kT + 725s, 0s}, 725s},  // the offsets do not matter
      {{kT + 1s, 0s}, {kT, 0s}, 0s},
      {{}, {kT, 0s}, 0s},
      {{kT, 0s}, {}, 0s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Entry({.Start = c.start, .End = c.end}).Duration(), c.want)
        << FormatTime(c.start) << " " << FormatTime(c.end);
  }
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_.toviDir());
    auto s = Open();
    ASSERT_TRUE(s.ok()) << s.err();
    store_ = std::move(*s);
  }
  fs::path file() const { return home_.toviDir() / "sessions.jsonl"; }
  std::vector<std::string> peers(int limit) {
    auto list = store_->List(limit);
    EXPECT_TRUE(list.ok()) << list.err();
    std::vector<std::string> out;
    if (list.ok()) {
      for (const auto& e : *list)
        out.push_back(e.Peer);
    }
    return out;
  }

  TempHome home_;
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, OpenNamesTheFileInTheConfigurationFolder) {
  EXPECT_EQ(store_->path(), file());
}

TEST_F(StoreTest, MissingJournalIsEmptyAndClearsTwice) {
  EXPECT_TRUE(peers(0).empty());
  EXPECT_TRUE(store_->Clear().ok());
  ASSERT_TRUE(store_->Append(entry("a")).ok());
  EXPECT_TRUE(store_->Clear().ok());
  EXPECT_TRUE(store_->Clear().ok());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(peers(0).empty());
}

TEST_F(StoreTest, AppendWritesOneLinePerEntry) {
  const mode_t old = ::umask(022);
  ASSERT_TRUE(store_->Append(entry("a")).ok());
  ::umask(old);
  ASSERT_TRUE(store_->Append(entry("b", 1h)).ok());
  EXPECT_EQ(Slurp(file()), Marshal(entry("a")) + "\n" + Marshal(entry("b", 1h)) + "\n");
  EXPECT_EQ(ModeOf(file()), 0644u);
  auto list = store_->List(0);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], entry("b", 1h));
  EXPECT_EQ((*list)[0].Duration(), 725s);
}

TEST_F(StoreTest, AppendDoesNotCreateTheFolder) {
  fs::remove_all(home_.toviDir());
  auto s = store_->Append(entry("a"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.err().rfind("journal: ", 0), 0u) << s.err();
  EXPECT_FALSE(fs::exists(home_.toviDir()));
}

TEST_F(StoreTest, ListSkipsBadLinesNewestFirstWithinTheLimit) {
  Spit(file(), Marshal(entry("1")) + "\n\n{not json\n" + Marshal(entry("2")) + "\r\n" +
                   R"({"peer":7})" + "\n\r\n" + Marshal(entry("3")) + "\n" +
                   Marshal(entry("4")));  // the last line may lack its line feed
  struct Case {
    int limit;
    std::vector<std::string> want;
  } cases[] = {
      {0, {"4", "3", "2", "1"}}, {-1, {"4", "3", "2", "1"}}, {1, {"4"}},
      {3, {"4", "3", "2"}},      {4, {"4", "3", "2", "1"}},  {500, {"4", "3", "2", "1"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(peers(c.limit), c.want) << c.limit;
}

TEST_F(StoreTest, OverlongLineFailsTheListing) {
  Spit(file(), Marshal(entry("1")) + "\n" + std::string(kMaxLineBytes, 'x') + "\n" +
                   Marshal(entry("2")) + "\n");
  auto list = store_->List(1);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.err().rfind("journal: ", 0), 0u);

  // One byte shorter is read (and skipped as invalid).
  Spit(file(), Marshal(entry("1")) + "\n" + std::string(kMaxLineBytes - 1, 'x') + "\n");
  EXPECT_EQ(peers(0), std::vector<std::string>{"1"});
}

TEST_F(StoreTest, AppendRefusesAnEntryThatWouldMakeTheJournalUnreadable) {
  ASSERT_TRUE(store_->Append(entry("1")).ok());
  EXPECT_FALSE(store_->Append(entry(std::string(kMaxLineBytes, 'x'))).ok());
  ASSERT_TRUE(store_->Append(entry(std::string(1 << 20, 'y'))).ok());
  auto list = store_->List(0);
  ASSERT_TRUE(list.ok()) << list.err();
  EXPECT_EQ(list->size(), 2u);
}

// Two processes (a desktop application and a headless host) append to one file at once:
// every line must come out whole.
TEST_F(StoreTest, ConcurrentAppendsFromTwoProcessesDoNotInterleave) {
  constexpr int kPerProcess = 300;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = ::fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      ::close(go[1]);
      char b;
      if (::read(go[0], &b, 1) != 0) ::_exit(2);  // wait until the parent closes the pipe
      Store store(file());
      for (int i = 0; i < kPerProcess; ++i) {
        // Lines of 1 to 60 KiB, so that a non-atomic append would be caught mixing them.
        const std::size_t size = 1024 * (1 + (i * 7 + c * 13) % 60);
        Entry e = entry(std::string(size, static_cast<char>('a' + c)));
        e.Reason = std::to_string(c) + ":" + std::to_string(i);
        if (!store.Append(e).ok()) ::_exit(1);
      }
      ::_exit(0);
    }
  }
  ::close(go[0]);
  ::close(go[1]);
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  const std::string text = Slurp(file());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 * kPerProcess);
  auto list = store_->List(0);
  ASSERT_TRUE(list.ok()) << list.err();
  ASSERT_EQ(list->size(), 2u * kPerProcess) << "some lines were mixed";
  int next[2] = {kPerProcess - 1, kPerProcess - 1};  // each writer's lines stay in order
  for (const auto& e : *list) {
    const int c = e.Peer[0] - 'a';
    ASSERT_TRUE(c == 0 || c == 1);
    EXPECT_EQ(e.Peer.find_first_not_of(e.Peer[0]), std::string::npos);
    EXPECT_EQ(e.Reason, std::to_string(c) + ":" + std::to_string(next[c]--));
  }
}

TEST(OpenTest, FailsWithoutConfigurationFolder) {
  config::testing::ScopedEnv h("HOME", nullptr), x("XDG_CONFIG_HOME", nullptr);
  EXPECT_FALSE(Open().ok());
}

}  // namespace
}  // namespace tovi::journal
