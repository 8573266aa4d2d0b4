#include "login/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "login/constants.h"

extern char** environ;

namespace tovi::login {
namespace {

#if defined(__APPLE__)
constexpr char kOpener[] = "open";
#else
constexpr char kOpener[] = "xdg-open";
#endif

// Closes a descriptor once, when its owner goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// File actions and attributes common to every spawn: the child gets `in`, `out` and /dev/null
// as its standard streams (-1: /dev/null), no other descriptor, default signal handling and an
// empty signal mask whatever this process has set.
class Spawn {
 public:
  Spawn(int in, int out) {
    posix_spawn_file_actions_init(&fa_);
    posix_spawnattr_init(&attr_);
    auto stream = [&](int fd, int target, int flags) {
      if (fd >= 0)
        posix_spawn_file_actions_adddup2(&fa_, fd, target);
      else
        posix_spawn_file_actions_addopen(&fa_, target, "/dev/null", flags, 0);
    };
    stream(in, 0, O_RDONLY);
    stream(out, 1, O_WRONLY);
    stream(-1, 2, O_WRONLY);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    posix_spawn_file_actions_addclosefrom_np(&fa_, 3);
#endif
    sigset_t none, reset;
    sigemptyset(&none);
    sigemptyset(&reset);
    sigaddset(&reset, SIGPIPE);
    sigaddset(&reset, SIGINT);
    sigaddset(&reset, SIGTERM);
    sigaddset(&reset, SIGCHLD);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &reset);
    posix_spawnattr_setflags(&attr_, flags);
  }
  ~Spawn() {
    posix_spawn_file_actions_destroy(&fa_);
    posix_spawnattr_destroy(&attr_);
  }

  // The child's process ID, or an error naming the tool.
  base::Result<pid_t> Start(const std::vector<std::string>& argv) {
    if (argv.empty()) return base::Err("no command");
    std::vector<char*> args;
    for (const auto& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &fa_, &attr_, args.data(), environ);
    if (rc != 0) {
      return base::Err(argv[0] + ": " + std::strerror(rc),
                       std::error_code(rc, std::generic_category()));
    }
    return pid;
  }

 private:
  posix_spawn_file_actions_t fa_;
  posix_spawnattr_t attr_;
};

int waitExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

base::Result<ToolResult> RunTool(const std::vector<std::string>& argv, std::string_view input) {
  // Standard input is one end of a socket pair rather than a pipe: a tool that exits without
  // reading it then costs us EPIPE from send(MSG_NOSIGNAL), not a SIGPIPE for the process.
  int sv[2], pp[2];
#if defined(__APPLE__)
  // Spawns start with every other descriptor closed (POSIX_SPAWN_CLOEXEC_DEFAULT), so these
  // need no close-on-exec flag; SIGPIPE is turned off on the socket itself.
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
    return base::Err(std::string("socketpair: ") + std::strerror(errno));
  }
  int on = 1;
  ::setsockopt(sv[1], SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
  const int pipeOK = ::pipe(pp);
  constexpr int kSendFlags = 0;
#else
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return base::Err(std::string("socketpair: ") + std::strerror(errno));
  }
  const int pipeOK = ::pipe2(pp, O_CLOEXEC);
  constexpr int kSendFlags = MSG_NOSIGNAL;
#endif
  Fd inChild(sv[0]), inOurs(sv[1]);
  if (pipeOK != 0) return base::Err(std::string("pipe: ") + std::strerror(errno));
  Fd outOurs(pp[0]), outChild(pp[1]);

  auto pid = Spawn(inChild.get(), outChild.get()).Start(argv);
  if (!pid.ok()) return std::move(pid).error();
  inChild.Reset();
  outChild.Reset();

  for (std::size_t sent = 0; sent < input.size();) {
    ssize_t n = ::send(inOurs.get(), input.data() + sent, input.size() - sent, kSendFlags);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the tool stopped reading; its exit code tells the rest
    sent += static_cast<std::size_t>(n);
  }
  inOurs.Reset();

  ToolResult res;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(outOurs.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::size_t room = kMaxToolOutput - res.out.size();
    res.out.append(buf, std::min(room, static_cast<std::size_t>(n)));
  }
  outOurs.Reset();

  int status = waitExit(*pid);
  if (WIFSIGNALED(status)) {
    return base::Err(argv[0] + ": killed by signal " + std::to_string(WTERMSIG(status)));
  }
  res.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return res;
}

base::Status StartDetached(const std::vector<std::string>& argv) {
  auto pid = Spawn(-1, -1).Start(argv);
  if (!pid.ok()) return std::move(pid).error();
  std::thread([p = *pid] { waitExit(p); }).detach();
  return base::Ok();
}

base::Status openBrowser(const std::string& url) {
  return StartDetached({kOpener, url});
}

}  // namespace tovi::login
