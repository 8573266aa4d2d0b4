// A child process for interop tests and the benchmark: started from an argument list (no
// shell), its standard output and error captured, killed when the handle goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tovi::relay::testing {

class Process {
 public:
  // Empty when the program cannot be started.
  static std::unique_ptr<Process> Spawn(const std::vector<std::string>& argv);
  ~Process();

  // The exit status, or empty when the process is still running after `timeout`; it is
  // then killed.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Everything the process has written so far.
  std::string Output();
  pid_t pid() const { return pid_; }

 private:
  Process(pid_t pid, int out);
  void kill();

  pid_t pid_;
  int out_;
  std::optional<int> status_;
  std::mutex mu_;
  std::string output_;
  std::jthread reader_;
};

// Whether `program` is on the PATH.
bool HaveProgram(const std::string& program);

}  // namespace tovi::relay::testing
