#include "config/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "base/log.h"

namespace tovi::config {
namespace fs = std::filesystem;
namespace {

// Closes on every path out of a function.
class FD {
 public:
  explicit FD(int fd) : fd_(fd) {}
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  ~FD() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the result, which for a written file can be the write error.
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

std::string tempSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return base::Sprintf(".tmp-%016llx", static_cast<unsigned long long>(rng()));
}

base::Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Err("", std::error_code(errno, std::generic_category()));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return base::Ok();
}

}  // namespace

base::Error PathError(std::string_view op, const fs::path& path, int err) {
  std::error_code code(err, std::generic_category());
  return base::Err(std::string(op) + " " + path.string() + ": " + code.message(), code);
}

base::Status RemoveFile(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return PathError("remove", path, errno);
  return base::Ok();
}

base::Result<std::string> ReadFile(const fs::path& path, std::size_t limit) {
  FD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return PathError("open", path, errno);
  std::string out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
    out.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), limit) + 1);
  }
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path, errno);
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > limit) return PathError("read", path, EFBIG);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

base::Status MakeDirs(const fs::path& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return PathError("mkdir", dir, ENOTDIR);
  }
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto s = MakeDirs(parent, mode); !s.ok()) return s;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    const int err = errno;
    // Another process may have made it meanwhile.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::Ok();
    return PathError("mkdir", dir, err);
  }
  return base::Ok();
}

base::Status WriteFileAtomic(const fs::path& path, std::string_view data, mode_t mode) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  // Hidden, and named after the file it replaces so a leftover from a crash is recognisable.
  std::string prefix = ".";
  prefix += path.filename().string();
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = dir / (prefix + tempSuffix());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return PathError("create", tmp, errno);
  }
  if (fd < 0) return PathError("create", tmp, EEXIST);
  FD file(fd);
  auto fail = [&](std::string_view op, int err) {
    ::unlink(tmp.c_str());
    return PathError(op, path, err);
  };
  if (auto s = writeAll(file.get(), data); !s.ok()) return fail("write", s.error().code.value());
  // Without the flush a crash soon after the rename can leave an empty file under the name.
  if (::fsync(file.get()) != 0) return fail("sync", errno);
  if (file.Close() != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);
  // Makes the rename itself durable; the file is in place either way, so a failure here
  // is not the caller's concern.
  FD d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() >= 0) ::fsync(d.get());
  return base::Ok();
}

}  // namespace tovi::config
