#include "filexfer/send.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "filexfer/constants.h"
#include "filexfer/frames.h"

namespace tovi::filexfer {

void Drain::Notify() {
  {
    std::lock_guard lk(mu_);
    ++epoch_;
  }
  cv_.notify_all();
}

std::uint64_t Drain::Epoch() {
  std::lock_guard lk(mu_);
  return epoch_;
}

void Drain::WaitPast(std::uint64_t epoch, std::stop_token st, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, st, limit, [&] { return epoch_ != epoch; });
}

namespace {

class Sending {
 public:
  Sending(std::stop_token st, const Outlet& out) : st_(std::move(st)), out_(out) {
    if (!out_.drain) out_.drain = std::make_shared<Drain>();
  }

  // Waits while more than `limit` bytes are queued; false when stopped first.
  bool waitBelow(std::size_t limit, std::chrono::milliseconds recheck) {
    for (;;) {
      const std::uint64_t epoch = out_.drain->Epoch();
      if (out_.buffered() <= limit) return true;
      if (st_.stop_requested()) return false;
      out_.drain->WaitPast(epoch, st_, recheck);
    }
  }

  std::string stopped() const { return out_.stopReason ? out_.stopReason() : kErrStopped; }

  base::Status send(const base::Bytes& frame) { return out_.send(frame); }

  // The text for a channel that refused a frame. A channel closes as its session ends, and
  // the session's stop (with the reason the user should read) follows within moments.
  std::string failed() {
    const auto deadline = std::chrono::steady_clock::now() + kStopAfterClose;
    while (!st_.stop_requested() && std::chrono::steady_clock::now() < deadline)
      out_.drain->WaitPast(out_.drain->Epoch(), st_, kDrainRecheck);
    if (st_.stop_requested()) return stopped();
    return std::string(kErrStopped) + ": " + kErrChannelClosed;
  }

 private:
  std::stop_token st_;
  Outlet out_;
};

std::string baseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/')
    p.pop_back();
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

void Send(std::stop_token st, const Outlet& out, const std::string& path, SendProgress progress,
          SendDone done) {
  auto finish = [&](const std::string& err) {
    if (done) done(err);
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    finish("не удалось открыть файл: " + std::string(std::strerror(errno)));
    return;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    // A device or a pipe could stream forever, and a folder has no content to send.
    finish(kErrNotRegular);
    return;
  }
  const std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
  Sending s(st, out);
  if (auto r = s.send(EncodeStart(baseName(path), size)); !r.ok()) {
    finish(s.failed());
    return;
  }

  std::vector<std::uint8_t> block(kReadBlock);
  std::uint64_t sent = 0, reported = 0;
  bool changed = false;
  for (;;) {
    if (!s.waitBelow(kHighWater, kDrainRecheck)) {
      finish(s.stopped());
      return;
    }
    ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      finish("ошибка чтения: " + std::string(std::strerror(errno)));
      return;
    }
    if (n == 0) break;
    for (std::size_t off = 0; off < static_cast<std::size_t>(n); off += kMaxChunk) {
      const std::size_t len = std::min(kMaxChunk, static_cast<std::size_t>(n) - off);
      if (auto r = s.send(EncodeData({block.data() + off, len})); !r.ok()) {
        finish(s.failed());
        return;
      }
      sent += len;
    }
    if (progress && sent - reported >= kProgressStep) {
      reported = sent;
      progress(sent, size);
    }
    if (st.stop_requested()) {
      finish(s.stopped());
      return;
    }
    // A file that grows while it is read would never end; once past its size, the receiver
    // counts more than announced whatever follows.
    if (sent > size) {
      changed = true;
      break;
    }
  }
  if (sent != size) changed = true;
  if (auto r = s.send(EncodeEnd()); !r.ok()) {
    finish(s.failed());
    return;
  }
  if (progress && reported != sent) progress(sent, size);
  // Success means the peer has every frame: an end that is still queued when the session
  // closes may not arrive.
  if (!s.waitBelow(0, 20ms)) {
    finish(s.stopped());
    return;
  }
  finish(changed ? kErrChanged : "");
}

}  // namespace tovi::filexfer
