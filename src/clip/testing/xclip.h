// The independent X selection client of the clipboard tests: xclip (in PATH), as the
// applications a user copies from and pastes into.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/result.h"
#include "base/testing/subprocess.h"

namespace tovi::clip::testing {

// Copies `data` as `target` on `display`: the returned xclip owns CLIPBOARD until another
// client takes it (it ends then) or it is destroyed.
inline base::Result<std::unique_ptr<base::Subprocess>> Copy(const std::string& display,
                                                            const std::string& target,
                                                            const std::string& data) {
  char path[] = "/tmp/tovi-xclip-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return base::Err("mkstemp failed");
  ::close(fd);
  std::ofstream(path, std::ios::binary) << data;
  auto p = base::Subprocess::Start(
      {"xclip", "-selection", "clipboard", "-quiet", "-t", target, "-i", path},
      {.env = {{"DISPLAY", display}}});
  if (p.ok() && !(*p)->WaitForStderr("Waiting for selection requests", std::chrono::seconds(20)))
    p = base::Err("xclip did not take the selection: " + (*p)->Stderr());
  ::unlink(path);
  return p;
}

// What pasting `target` on `display` gives; empty when nothing of that type is there. xclip
// waits for ever for an owner that goes away before it answers (as one that loses the
// selection at that moment does): such a paste gives up after `limit`.
inline std::optional<std::string> Paste(const std::string& display,
                                        const std::string& target = "UTF8_STRING",
                                        std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto p = base::Subprocess::Start({"xclip", "-selection", "clipboard", "-o", "-t", target},
                                   {.env = {{"DISPLAY", display}}});
  if (!p.ok()) return std::nullopt;
  if ((*p)->WaitFor(limit) != 0) return std::nullopt;
  return (*p)->Stdout();
}

// Pastes until `want` comes out or `timeout` passes; the last paste.
inline std::optional<std::string> WaitPaste(const std::string& display, const std::string& target,
                                            const std::string& want,
                                            std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<std::string> got;
  for (;;) {
    got = Paste(display, target, std::chrono::seconds(2));
    if (got == want || std::chrono::steady_clock::now() > deadline) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace tovi::clip::testing
