#include "app/logging.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/log.h"
#include "config/config.h"

#ifndef TOVI_VERSION
#define TOVI_VERSION "dev"
#endif

namespace tovi::app {

void setupGUILogging() {
  auto dir = config::Dir();
  if (!dir.ok()) return;
  setupLogIn(*dir);
}

bool setupLogIn(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return false;
  fs::permissions(dir, fs::perms(0755), fs::perm_options::replace, ec);
  const auto path = dir / "tovi.log";
  if (auto size = fs::file_size(path, ec); !ec && size > kLogRotateBytes) {
    fs::rename(path, dir / "tovi.log.old", ec);  // a failed rename keeps the old file growing
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  base::SetLogFile(fd);
  base::Logf("=== tovi %s запущен (pid %d) ===", TOVI_VERSION, static_cast<int>(::getpid()));
  return true;
}

}  // namespace tovi::app
