#include "filexfer/receiver.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "base/log.h"
#include "filexfer/constants.h"
#include "filexfer/frames.h"
#include "filexfer/names.h"

namespace tovi::filexfer {
namespace {

std::string sysError(int err) {
  return std::strerror(err);
}

// Moves `from` to `to` unless something exists there (then fails with EEXIST).
int renameNoReplace(const std::string& from, const std::string& to) {
#if defined(__linux__)
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
#elif defined(__APPLE__)
  if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0) return 0;
  if (errno != ENOTSUP) return -1;
#endif
  // File systems without an exclusive rename: a hard link fails on an existing name too.
  if (::link(from.c_str(), to.c_str()) != 0) return -1;
  ::unlink(from.c_str());
  return 0;
}

// Frames are handed to a writer task of the receiver's own, in order, so the network thread
// never waits for the disk; only a disk that has fallen kQueueBytes behind makes it wait.
class FileReceiver final : public Receiver {
 public:
  FileReceiver(std::string dir, ReceiveProgress progress, FileDone done)
      : dir_(std::move(dir)), progress_(std::move(progress)), done_(std::move(done)) {
    writer_ = std::thread([this] { writeLoop(); });
  }

  ~FileReceiver() override {
    {
      std::lock_guard lk(qmu_);
      closing_ = true;
    }
    qcv_.notify_all();
    writer_.join();
    // The sessions cancel first; whatever is left is removed without a report.
    if (fd_ >= 0) {
      ::close(fd_);
      ::unlink(tmp_.c_str());
    }
  }

  void Handle(const base::Bytes& f) override {
    if (FrameType(f) < kFrameStart || FrameType(f) > kFrameEnd) return;
    push({f, {}});
  }

  void Cancel(const std::string& why) override { push({{}, why}); }

 private:
  struct Item {
    base::Bytes frame;   // a file frame, or
    std::string cancel;  // Cancel's reason when the frame is empty
  };

  void push(Item it) {
    std::unique_lock lk(qmu_);
    const std::size_t n = it.frame.size();
    qcv_.wait(lk, [&] { return closing_ || queued_ == 0 || queued_ + n <= kQueueBytes; });
    if (closing_) return;
    queued_ += n;
    q_.push_back(std::move(it));
    qcv_.notify_all();
  }

  void writeLoop() {
    for (;;) {
      Item it;
      {
        std::unique_lock lk(qmu_);
        qcv_.wait(lk, [&] { return closing_ || !q_.empty(); });
        if (q_.empty()) return;  // closing, and everything handed over is written
        it = std::move(q_.front());
        q_.pop_front();
      }
      handle(it);
      {
        std::lock_guard lk(qmu_);
        queued_ -= it.frame.size();
      }
      qcv_.notify_all();
    }
  }

  void handle(const Item& it) {
    const base::Bytes& f = it.frame;
    if (f.empty()) {
      if (fd_ >= 0) fail(it.cancel + ": " + count());
      return;
    }
    switch (FrameType(f)) {
      case kFrameStart:
        if (auto s = DecodeStart(f)) start(*s);
        return;
      case kFrameData:
        if (f.size() > 1) write(std::span(f).subspan(1));
        return;
      case kFrameEnd:
        finish();
        return;
      default:
        return;
    }
  }

 private:
  void start(const Start& s) {
    // A new file before the end of the last: the last is incomplete.
    if (fd_ >= 0) fail(std::string(kErrStopped) + ": " + count());
    name_ = s.name;
    size_ = s.size;
    written_ = 0;
    safe_ = safeName(s.name);
    struct statvfs vfs {};
    if (::statvfs(dir_.c_str(), &vfs) == 0) {
      const std::uint64_t free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
      if (s.size > free) {
        report("", base::Sprintf("недостаточно места на диске: нужно %llu байт, свободно %llu",
                                 static_cast<unsigned long long>(s.size),
                                 static_cast<unsigned long long>(free)));
        return;
      }
    }
    for (int i = 0; i < 100 && fd_ < 0; ++i) {
      tmp_ = dir_ + (dir_.empty() || dir_.back() == '/' ? "" : "/") +
             base::Sprintf(".tovi-%08x%08x.part", rnd_(), rnd_());
      // 0666 before the umask, as any new file of the user's.
      fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) report("", "не удалось создать файл: " + sysError(errno));
  }

  void write(std::span<const std::uint8_t> b) {
    if (fd_ < 0) return;
    if (written_ + b.size() > size_) {
      fail(base::Sprintf("получено больше объявленных %llu байт",
                         static_cast<unsigned long long>(size_)));
      return;
    }
    while (!b.empty()) {
      ssize_t n = ::write(fd_, b.data(), b.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fail("ошибка записи: " + sysError(n < 0 ? errno : EIO));
        return;
      }
      b = b.subspan(static_cast<std::size_t>(n));
      written_ += static_cast<std::uint64_t>(n);
    }
    if (progress_) progress_(name_, written_, size_);
  }

  void finish() {
    if (fd_ < 0) return;
    if (written_ != size_) {
      fail(count());
      return;
    }
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) {
      const int err = errno;
      ::unlink(tmp_.c_str());
      report("", "ошибка записи: " + sysError(err));
      return;
    }
    // The final name is taken only now, and never over an existing file.
    for (int i = 0; i < 100; ++i) {
      std::string path = uniquePath(dir_, safe_);
      if (renameNoReplace(tmp_, path) == 0) {
        report(path, "");
        return;
      }
      if (errno != EEXIST) break;
    }
    const int err = errno;
    ::unlink(tmp_.c_str());
    report("", "не удалось сохранить файл: " + sysError(err));
  }

  std::string count() const {
    return base::Sprintf("получено %llu из %llu байт", static_cast<unsigned long long>(written_),
                         static_cast<unsigned long long>(size_));
  }

  // Ends the file being received with `error`: nothing of it stays.
  void fail(const std::string& error) {
    ::close(std::exchange(fd_, -1));
    ::unlink(tmp_.c_str());
    report("", error);
  }

  void report(const std::string& path, const std::string& error) {
    if (done_) done_(name_, path, error);
  }

  const std::string dir_;
  const ReceiveProgress progress_;
  const FileDone done_;

  std::mutex qmu_;
  std::condition_variable qcv_;
  std::deque<Item> q_;      // guarded by qmu_
  std::size_t queued_ = 0;  // guarded by qmu_: frame bytes in q_ and being written
  bool closing_ = false;    // guarded by qmu_
  std::thread writer_;

  // The writer task's own (and the destructor's, after it).
  int fd_ = -1;  // the temporary file, -1 when none is open
  std::string tmp_;
  std::string name_;        // as the sender gave it
  std::string safe_;        // as it is stored
  std::uint64_t size_ = 0;  // announced
  std::uint64_t written_ = 0;
  std::random_device rnd_;
};

}  // namespace

std::shared_ptr<Receiver> NewReceiver(const std::string& dir, ReceiveProgress progress,
                                      FileDone done) {
  return std::make_shared<FileReceiver>(dir, std::move(progress), std::move(done));
}

}  // namespace tovi::filexfer
