/*
 * Runs the folder and file helpers against real files in a fresh TempHome, then checks what is
 * left on disk: content, mode bits and the number of folder entries, which is how a leftover
 * temporary file would show. Failures are provoked with real conditions, such as a missing folder,
 * a file in a folder's place or a file size limit. The code under test runs exactly as it would
 * for a caller.
 */
#include "config/files.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "config/testing/temp_home.h"

namespace tovi::config {
namespace {
namespace fs = std::filesystem;
using testing::ModeOf;
using testing::Slurp;
using testing::Spit;
using testing::TempHome;

std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(MakeDirsTest, CreatesMissingParentsWithTheMode) {
  TempHome home;
  // 0700 loses nothing to a umask of 022, so the exact mode can be expected whatever umask the
  // test run inherited.
  const mode_t old = ::umask(022);
  ASSERT_TRUE(MakeDirs(home.home() / "a" / "b" / "c", 0700).ok());
  ASSERT_TRUE(MakeDirs(home.home() / "a" / "b" / "c", 0755).ok());  // exists: unchanged
  ::umask(old);
  for (auto p : {"a", "a/b", "a/b/c"})
    EXPECT_EQ(ModeOf(home.home() / p), 0700u) << p;

  Spit(home.home() / "file", "x");
  // stat fails on file/sub, so MakeDirs recurses to the parent, finds a regular file and reports
  // ENOTDIR with that path.
  auto s = MakeDirs(home.home() / "file" / "sub", 0700);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.err().find("file"), std::string::npos) << s.err();
}

TEST(WriteFileAtomicTest, ReplacesContentWithTheMode) {
  TempHome home;
  const fs::path p = home.home() / "f.json";
  Spit(p, "old content that is longer");
  ::chmod(p.c_str(), 0644);
  ASSERT_TRUE(WriteFileAtomic(p, "new", 0600).ok());
  EXPECT_EQ(Slurp(p), "new");
  // 0600 comes from the temporary file renamed into place; the old file's 0644 goes with it.
  EXPECT_EQ(ModeOf(p), 0600u);
  EXPECT_EQ(entries(home.home()), 1u);
}

TEST(WriteFileAtomicTest, MissingFolderFailsWithoutTheData) {
  TempHome home;
  auto s = WriteFileAtomic(home.home() / "missing" / "device.key", "SECRET-SEED", 0600);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.err().find("SECRET"), std::string::npos) << s.err();
  EXPECT_NE(s.err().find("missing"), std::string::npos) << s.err();
}

// A write that fails halfway (here: the file size limit) leaves the old file untouched and
// no temporary file behind.
TEST(WriteFileAtomicTest, FailedWriteKeepsTheOldFile) {
  TempHome home;
  const fs::path p = home.home() / "config.json";
  Spit(p, "old");
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process; ignored, it lets write return EFBIG instead.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Of the 65,536 bytes only 4,096 fit under the limit; the write after that fails and the
  // temporary file is unlinked.
  auto s = WriteFileAtomic(p, std::string(64 * 1024, 'x'), 0644);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(Slurp(p), "old");
  EXPECT_EQ(entries(home.home()), 1u);
}

TEST(ReadFileTest, LimitAndMissing) {
  TempHome home;
  const fs::path p = home.home() / "f";
  Spit(p, std::string(100, 'a'));
  // The limit is inclusive: 100 bytes pass at 100 and fail at 99.
  EXPECT_EQ(*ReadFile(p, 100), std::string(100, 'a'));
  auto big = ReadFile(p, 99);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().code, std::errc::file_too_large);
  auto missing = ReadFile(home.home() / "nope", 100);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace tovi::config
