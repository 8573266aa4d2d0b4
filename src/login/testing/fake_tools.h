// FakeTools: a temporary folder of stand-in command-line tools put first on PATH for the life
// of the object, so the real spawning code paths run against scripts that record what they
// were given. Tests that use it must not run it concurrently with other PATH changes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovi::login::testing {

class FakeTools {
 public:
  FakeTools();
  ~FakeTools();
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  const std::string& Dir() const { return dir_; }
  std::string Path(std::string_view name) const { return dir_ + "/" + std::string(name); }

  // Writes an executable bash script `name` with `body` after its "#!/bin/bash" line; "$D"
  // in it is this folder.
  void Script(std::string_view name, std::string_view body);

  // secret-tool over the file "secret": store, lookup and clear; argv lines go to
  // "secret-tool.argv".
  void SecretTool();
  // security over the file "secret": -i (reading "add-generic-password ... -X hex" lines),
  // find-generic-password and delete-generic-password; argv lines go to "security.argv",
  // standard input to "security.stdin".
  void Security();
  // xdg-open that writes its argument count and arguments, one a line, to "xdg-open.args",
  // then waits up to 10 s for the file "release" before it exits.
  void XdgOpen();

  // A file of this folder; empty when it does not exist.
  std::optional<std::string> Read(std::string_view name) const;
  std::vector<std::string> Lines(std::string_view name) const;
  // Waits (in real time) for a file of this folder to appear.
  bool WaitForFile(std::string_view name,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void Touch(std::string_view name) const;

 private:
  std::string dir_;
  std::string oldPath_;
};

}  // namespace tovi::login::testing
