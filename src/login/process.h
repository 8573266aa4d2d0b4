// Starting the platform's helper tools (the keychain tool, the browser opener) without a
// shell: each argument reaches the tool exactly as given, and no descriptor of ours but the
// standard three leaks into it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tovi::login {

struct ToolResult {
  int exitCode = 0;
  std::string out;  // standard output, cut at kMaxToolOutput bytes
};

// Runs argv[0], found on PATH, with `input` on its standard input (never on its command line),
// and waits for it to end. Standard error is discarded. Fails only when the tool cannot be
// started or is killed by a signal; the exit code is the caller's to judge.
base::Result<ToolResult> RunTool(const std::vector<std::string>& argv, std::string_view input);

// Starts argv[0], found on PATH, with its standard streams on /dev/null, and returns at once;
// the process is reaped in the background.
base::Status StartDetached(const std::vector<std::string>& argv);

// Shows `url` in the default browser: `xdg-open` (Linux) or `open` (macOS) with the URL as its
// only argument, not waited for. Only a failure to start the opener is reported.
base::Status openBrowser(const std::string& url);

}  // namespace tovi::login
