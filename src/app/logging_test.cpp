#include "app/logging.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/log.h"

namespace tovi::app {
namespace {

namespace fs = std::filesystem;

class LogRotation : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tovi-logtest-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override {
    base::SetLogFile(-1);
    fs::remove_all(dir_);
  }
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void writeSized(std::uintmax_t size) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "tovi.log", std::ios::binary) << std::string(size, 'x');
  }
  fs::path dir_;
};

const std::regex kStartLine(
    R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d === tovi 1\.2\.2 запущен \(pid \d+\) ===\n)");

TEST_F(LogRotation, ExactlyTwoMiBStaysAndIsAppendedTo) {
  writeSized(kLogRotateBytes);
  ASSERT_TRUE(setupLogIn(dir_));
  EXPECT_FALSE(fs::exists(dir_ / "tovi.log.old"));
  auto text = read(dir_ / "tovi.log");
  ASSERT_GT(text.size(), kLogRotateBytes);
  EXPECT_TRUE(std::regex_match(text.substr(kLogRotateBytes), kStartLine))
      << text.substr(kLogRotateBytes);
}

TEST_F(LogRotation, OneByteMoreMovesItAside) {
  writeSized(kLogRotateBytes + 1);
  std::ofstream(dir_ / "tovi.log.old") << "older";
  ASSERT_TRUE(setupLogIn(dir_));
  EXPECT_EQ(fs::file_size(dir_ / "tovi.log.old"), kLogRotateBytes + 1);
  base::Log("[host] дальше");
  auto text = read(dir_ / "tovi.log");
  auto nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_TRUE(std::regex_match(text.substr(0, nl + 1), kStartLine)) << text;
  EXPECT_NE(text.find("[host] дальше"), std::string::npos);
}

TEST_F(LogRotation, CreatesTheFolderAndTheFile) {
  ASSERT_TRUE(setupLogIn(dir_ / "a" / "b"));
  EXPECT_EQ(fs::status(dir_ / "a" / "b").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(dir_ / "a" / "b" / "tovi.log").permissions() & fs::perms(0777),
            fs::perms(0644) & ~fs::perms(umask(022) & 0777));
}

TEST_F(LogRotation, UnusableFolderLeavesTheLogOnStandardError) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "file") << "x";
  EXPECT_FALSE(setupLogIn(dir_ / "file" / "sub"));
}

}  // namespace
}  // namespace tovi::app
