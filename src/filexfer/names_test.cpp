#include "filexfer/names.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tovi::filexfer {
namespace {

namespace fs = std::filesystem;

TEST(NamesTest, SafeName) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../notes/plan.txt", "plan.txt"},
      {"C:\\temp\\plan.txt", "plan.txt"},
      {"/etc/passwd", "passwd"},
      {"dir/", "dir"},
      {"   ", "received-file"},
      {"", "received-file"},
      {".", "received-file"},
      {"..", "received-file"},
      {"/", "received-file"},
      {"\\\\", "received-file"},
      {"../..", "received-file"},
      {"  report.pdf \t", "report.pdf"},
      {"\xc2\xa0name\xe3\x80\x80", "name"},  // Unicode spaces
      {"a\x01"
       "b\x1f\x7f.txt",
       "ab.txt"},
      {".\x01.", "received-file"},  // no ".." once the control character is gone
      {"..\x7f", "received-file"},
      {std::string("nul\0byte", 8), "nulbyte"},
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},                                             // invalid UTF-8 becomes U+FFFD
      {"invoice\xe2\x80\xaegpj.exe", "invoicegpj.exe"},  // no right-to-left override
      {"пробел в имени.txt", "пробел в имени.txt"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(safeName(c.in), c.want) << c.in;

  // A 300-byte UTF-8 name is cut at a character boundary and keeps its extension.
  std::string longName;
  while (longName.size() < 296)
    longName += "я";
  longName += ".txt";
  ASSERT_EQ(longName.size(), 300u);
  const std::string s = safeName(longName);
  EXPECT_LE(s.size() + 6, 255u);  // room for " (999)"
  EXPECT_EQ(s.substr(s.size() - 4), ".txt");
  EXPECT_EQ(s.substr(0, 10), "яяяяя");
  EXPECT_EQ((s.size() - 4) % 2, 0u);  // whole characters only
}

class DirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/tovi-names-XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir = t;
  }
  void TearDown() override { fs::remove_all(dir); }
  void Touch(const std::string& name) { std::ofstream(dir / name) << "x"; }
  std::string In(const std::string& name) { return (dir / name).string(); }
  fs::path dir;
};

TEST_F(DirTest, UniquePathNeverReplaces) {
  EXPECT_EQ(uniquePath(dir.string(), "report.pdf"), In("report.pdf"));
  Touch("report.pdf");
  EXPECT_EQ(uniquePath(dir.string(), "report.pdf"), In("report (1).pdf"));
  Touch("report (1).pdf");
  EXPECT_EQ(uniquePath(dir.string(), "report.pdf"), In("report (2).pdf"));
  Touch("archive.tar.gz");
  EXPECT_EQ(uniquePath(dir.string(), "archive.tar.gz"), In("archive.tar (1).gz"));
  Touch("README");
  EXPECT_EQ(uniquePath(dir.string(), "README"), In("README (1)"));
  // A dangling link is taken as well: nothing is ever written through it.
  fs::create_symlink("/nonexistent/target", dir / "link.txt");
  EXPECT_EQ(uniquePath(dir.string(), "link.txt"), In("link (1).txt"));
  // All 999 numbered names taken: still a free one.
  Touch("full");
  for (int i = 1; i <= 999; ++i)
    Touch("full (" + std::to_string(i) + ")");
  const std::string p = uniquePath(dir.string(), "full");
  EXPECT_FALSE(fs::exists(p));
  EXPECT_EQ(fs::path(p).parent_path(), dir);
  // A "folder" that cannot be looked into (here a file) makes every name taken: the search
  // ends, and creating the file there is what fails.
  EXPECT_EQ(fs::path(uniquePath(In("README"), "x.txt")).parent_path(), In("README"));
}

TEST_F(DirTest, DownloadsDir) {
  const std::string saved[] = {getenv("HOME") ? getenv("HOME") : "",
                               getenv("TOVI_DOWNLOAD_DIR") ? getenv("TOVI_DOWNLOAD_DIR") : "",
                               getenv("XDG_CONFIG_HOME") ? getenv("XDG_CONFIG_HOME") : ""};
  fs::create_directories(dir / "home");
  setenv("HOME", In("home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", In("home/.config").c_str(), 1);
  Touch("a-file");
  setenv("TOVI_DOWNLOAD_DIR", In("a-file").c_str(), 1);
  EXPECT_EQ(DownloadsDir(), In("home"));  // a file is no folder; no Downloads: the home
  fs::create_directories(dir / "home/Downloads");
  EXPECT_EQ(DownloadsDir(), In("home/Downloads"));
  fs::create_directories(dir / "home/.config");
  fs::create_directories(dir / "home/Загрузки");
  std::ofstream(dir / "home/.config/user-dirs.dirs")
      << "# comment\nXDG_DESKTOP_DIR=\"$HOME/Рабочий стол\"\nXDG_DOWNLOAD_DIR=\"$HOME/Загрузки\"\n";
  EXPECT_EQ(DownloadsDir(), In("home/Загрузки"));
  fs::create_directories(dir / "mine");
  setenv("TOVI_DOWNLOAD_DIR", In("mine").c_str(), 1);
  EXPECT_EQ(DownloadsDir(), In("mine"));
  setenv("TOVI_DOWNLOAD_DIR", "", 1);
  EXPECT_EQ(DownloadsDir(), In("home/Загрузки"));

  auto restore = [](const char* k, const std::string& v) {
    if (v.empty())
      unsetenv(k);
    else
      setenv(k, v.c_str(), 1);
  };
  restore("HOME", saved[0]);
  restore("TOVI_DOWNLOAD_DIR", saved[1]);
  restore("XDG_CONFIG_HOME", saved[2]);
}

}  // namespace
}  // namespace tovi::filexfer
