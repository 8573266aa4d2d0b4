// TmpfsDir: a small tmpfs mounted on a fresh folder for the duration of a test, so a full
// disk is real. Needs root (mount(2)); without it the test skips with the error's text.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "base/result.h"
#include "base/strings.h"

namespace tovi::filexfer::testing {

class TmpfsDir {
 public:
  static base::Result<std::unique_ptr<TmpfsDir>> Mount(std::size_t bytes) {
    char tmpl[] = "/tmp/tovi-tmpfs-XXXXXX";
    if (!mkdtemp(tmpl)) return base::Err(std::string("mkdtemp: ") + std::strerror(errno));
    std::unique_ptr<TmpfsDir> d(new TmpfsDir(tmpl));
    const std::string opts = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tovi-test", tmpl, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, opts.c_str()) != 0)
      return base::Err(std::string("mount -t tmpfs: ") + std::strerror(errno));
    d->mounted_ = true;
    return d;
  }
  ~TmpfsDir() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  explicit TmpfsDir(std::string p) : path_(std::move(p)) {}
  std::string path_;
  bool mounted_ = false;
};

}  // namespace tovi::filexfer::testing
