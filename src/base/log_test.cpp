/*
 * Checks the log through a real file and through the test sink. The fixture points the
 * process-wide log at a fresh temporary file and reads it back line by line, so the tests see
 * exactly what was written.
 */
#include "base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace tovi::base {
namespace {

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template must be a writable array.
    char tmpl[] = "/tmp/tovi-log-XXXXXX";
    path_ = mkdtemp(tmpl);
    path_ += "/t.log";
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(fd, 0);
    SetLogFile(fd);
  }
  // Returning to standard error also closes the descriptor opened in SetUp, which the log owns.
  void TearDown() override { SetLogFile(-1); }
  std::vector<std::string> lines() {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);)
      out.push_back(l);
    return out;
  }
  std::string path_;
};

TEST_F(LogFileTest, LinesCarryLocalDateAndTime) {
  Logf("[host] статус: %s %d", "ок", 7);
  auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      got[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[host\] статус: ок 7)")))
      << got[0];
}

TEST_F(LogFileTest, ConcurrentLinesNeverMix) {
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([t] {
      for (int i = 0; i < 500; ++i)
        Logf("task %d line %d %s", t, i, std::string(200, 'x').c_str());
    });
  for (auto& t : ts)
    t.join();
  auto got = lines();
  ASSERT_EQ(got.size(), 2000u);
  std::regex shape(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d task \d line \d+ x{200})");
  for (const auto& l : got)
    ASSERT_TRUE(std::regex_match(l, shape)) << l;
}

TEST(Log, SinkSeesMessagesWithoutPrefix) {
  std::vector<std::string> seen;
  SetLogSink([&](std::string_view m) { seen.emplace_back(m); });
  Logf("[viewer] %s", "x");
  // The sink refers to the local vector, so it has to be removed before the test ends.
  SetLogSink({});
  Log("after");
  EXPECT_EQ(seen, std::vector<std::string>{"[viewer] x"});
}

}  // namespace
}  // namespace tovi::base
