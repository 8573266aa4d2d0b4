#include "autostart/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "autostart/agent.h"
#include "autostart/constants.h"
#include "config/files.h"

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace tovi::autostart {
namespace fs = std::filesystem;
namespace {

#ifdef __APPLE__
base::Result<fs::path> agentPath() {
  return launchAgentPath();
}
base::Result<std::string> agentText(const std::string& exe) {
  return launchAgentPlist(exe);
}
#else
base::Result<fs::path> agentPath() {
  return desktopEntryPath();
}
base::Result<std::string> agentText(const std::string& exe) {
  return desktopEntry(exe);
}
#endif

base::Error sysErr(std::string_view op, const fs::path& path, int err) {
  return config::PathError(op, path, err).Wrap("autostart: ");
}

}  // namespace

base::Result<std::string> executablePath() {
#ifdef __APPLE__
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string raw(size, '\0');
  if (_NSGetExecutablePath(raw.data(), &size) != 0) {
    return base::Err("autostart: cannot find the executable");
  }
  raw.resize(std::strlen(raw.c_str()));
  char resolved[PATH_MAX];
  if (!::realpath(raw.c_str(), resolved)) return sysErr("resolve", raw, errno);
  return std::string(resolved);
#else
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return sysErr("readlink", "/proc/self/exe", errno);
  if (static_cast<std::size_t>(n) >= buf.size()) {
    return base::Err("autostart: executable path too long");
  }
  buf.resize(static_cast<std::size_t>(n));
  // The kernel marks a replaced binary; the name is still where the new one lives.
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  return buf;
#endif
}

base::Status Set(bool enabled) {
  auto path = agentPath();
  if (!path.ok()) return path.error();
  if (!enabled) {
    if (auto s = config::RemoveFile(*path); !s.ok()) return s.error().Wrap("autostart: ");
    return base::Ok();
  }
  auto exe = executablePath();
  if (!exe.ok()) return exe.error();
  auto text = agentText(*exe);
  if (!text.ok()) return text.error();
  if (auto s = config::MakeDirs(path->parent_path(), kFolderMode); !s.ok()) {
    return s.error().Wrap("autostart: ");
  }
  if (auto s = config::WriteFileAtomic(*path, *text, kFileMode); !s.ok()) {
    return s.error().Wrap("autostart: ");
  }
  return base::Ok();
}

bool Enabled() {
  auto path = agentPath();
  struct stat st {};
  return path.ok() && ::stat(path->c_str(), &st) == 0;
}

}  // namespace tovi::autostart
