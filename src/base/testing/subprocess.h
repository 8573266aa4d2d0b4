// Subprocess: a child process for end-to-end tests (the real `tovi`, Xvfb, coturn...). Its
// standard output and error go to temporary files that the test can read at any time; the
// destructor kills the process if it still runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace tovi::base {

struct SubprocessOptions {
  std::map<std::string, std::string> env;  // added to (or replacing in) the parent's environment
  std::vector<std::string> unsetEnv;
  std::string cwd;
};

class Subprocess {
 public:
  static Result<std::unique_ptr<Subprocess>> Start(const std::vector<std::string>& argv,
                                                   const SubprocessOptions& opts = {});
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status, or 128 + signal number when a signal ended it.
  int Wait();
  // Empty when the process still runs after `timeout`.
  std::optional<int> WaitFor(std::chrono::milliseconds timeout);
  void Kill(int sig);
  bool running();

  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until the standard error (or output) contains `text`; false after `timeout`.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout);
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout);

 private:
  Subprocess() = default;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string outPath_;
  std::string errPath_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeTCPPort();
// A UDP port on 127.0.0.1 that was free a moment ago.
int FreeUDPPort();

}  // namespace tovi::base
