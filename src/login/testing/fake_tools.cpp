/*
 * Replaces command-line tools with bash scripts in a temporary folder at the front of PATH. Code
 * under test starts the scripts by name, and the two sides communicate through files in that
 * folder: scripts log their arguments and input, and tests read, await or create files. The
 * destructor restores PATH and removes the folder.
 */
#include "login/testing/fake_tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tovi::login::testing {

FakeTools::FakeTools() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tovi-tools-XXXXXX").string();
  // mkdtemp overwrites the XXXXXX in place, hence the writable string.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  const char* old = std::getenv("PATH");
  // Copied at once, since the setenv below may invalidate the pointer from getenv.
  oldPath_ = old ? old : "/usr/bin:/bin";
  ::setenv("PATH", (dir_ + ":" + oldPath_).c_str(), 1);
}

FakeTools::~FakeTools() {
  ::setenv("PATH", oldPath_.c_str(), 1);
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(dir_, ec);
}

void FakeTools::Script(std::string_view name, std::string_view body) {
  const std::string path = Path(name);
  const std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp);
    f << "#!/bin/bash\nD='" << dir_ << "'\n" << body;
  }
  ::chmod(tmp.c_str(), 0755);
  // Renamed into place: a script still open for writing cannot be executed (ETXTBSY).
  std::filesystem::rename(tmp, path);
}

// The secret is written to a second file and moved, so a lookup never reads half of it.
void FakeTools::SecretTool() {
  Script("secret-tool", R"SH(printf '%s\n' "$*" >> "$D/secret-tool.argv"
case "$1" in
  store) cat > "$D/secret.tmp" && mv "$D/secret.tmp" "$D/secret" ;;
  lookup) [ -f "$D/secret" ] || exit 1; cat "$D/secret" ;;
  clear) rm -f "$D/secret" ;;
  *) exit 2 ;;
esac
)SH");
}

// The value after -X is decoded by putting \x before each pair of digits: 7230 becomes \x72\x30,
// which printf writes as "r0". Lookups add a newline after the secret.
void FakeTools::Security() {
  Script("security", R"SH(printf '%s\n' "$*" >> "$D/security.argv"
case "$1" in
  -i)
    while IFS= read -r line; do
      printf '%s\n' "$line" >> "$D/security.stdin"
      set -- $line
      [ "$1" = add-generic-password ] || exit 1
      hex=
      while [ $# -gt 0 ]; do [ "$1" = -X ] && hex=$2; shift; done
      printf "$(printf '%s' "$hex" | sed 's/../\\x&/g')" > "$D/secret"
    done ;;
  find-generic-password) [ -f "$D/secret" ] || exit 44; cat "$D/secret"; echo ;;
  delete-generic-password) [ -f "$D/secret" ] || exit 44; rm -f "$D/secret" ;;
  *) exit 2 ;;
esac
)SH");
}

// The arguments file is moved into place complete, so a test that sees it can read it at once. The
// wait is 200 rounds of 0.05 s.
void FakeTools::XdgOpen() {
  Script("xdg-open",
         R"SH({ echo "$#"; for a in "$@"; do printf '%s\n' "$a"; done; } > "$D/xdg-open.tmp"
mv "$D/xdg-open.tmp" "$D/xdg-open.args"
for _ in $(seq 200); do [ -f "$D/release" ] && exit 0; sleep 0.05; done
)SH");
}

std::optional<std::string> FakeTools::Read(std::string_view name) const {
  std::ifstream f(Path(name));
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> FakeTools::Lines(std::string_view name) const {
  std::vector<std::string> out;
  std::ifstream f(Path(name));
  for (std::string line; std::getline(f, line);)
    out.push_back(line);
  return out;
}

bool FakeTools::WaitForFile(std::string_view name, std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  // The file is looked for before the time, so one that already exists succeeds even with a zero
  // timeout.
  while (!std::filesystem::exists(Path(name))) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void FakeTools::Touch(std::string_view name) const {
  std::ofstream(Path(name)).put('\n');
}

}  // namespace tovi::login::testing
