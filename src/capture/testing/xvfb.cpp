/*
 * Runs a private X server for tests and paints known pixels on its screen. Start forks Xvfb, waits
 * on a pipe for the display number, opens a connection and sets up the requested monitors; if one
 * of the last two steps fails, the new server is stopped again. Kill drops the connection and the
 * process but keeps name_ and the options, which lets Restart bring a server back. Fill and Put
 * need the live connection and return an error after Kill.
 */
#include "capture/testing/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "x11/connection.h"
#include "x11/xlib.h"

namespace tovi::capture::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartTimeout = 20s;  // a loaded 2-core CI machine can be slow to start Xvfb
constexpr auto kStopTimeout = 5s;
constexpr int kRestartableBase = 400;
constexpr int kRestartableRange = 500;

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  // The server writes through a descriptor inherited over fork, which shares its file offset with
  // ours. Without the rewind, reading would start at the end of the log.
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, n);
  return out;
}

// Waits for `pid` up to `limit`; true when it has exited (and was reaped).
bool reap(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    pid_t r = waitpid(pid, nullptr, WNOHANG);
    // ECHILD means there is no such child left to wait for, so it counts as gone.
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

void stop(pid_t pid) {
  // kill() gives 0 and -1 a special meaning: the caller's own process group, and every process it
  // may signal. -1 is also what pid_ holds when no server runs.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  if (!reap(pid, kStopTimeout)) {
    kill(pid, SIGKILL);
    reap(pid, kStopTimeout);
  }
}

base::Status setMonitors(x11::Connection& conn, const std::vector<Rect>& monitors) {
  const auto unsupported = [](std::string why) {
    return base::Err("xvfb: мониторы XRandR не поддерживаются: " + why,
                     std::make_error_code(std::errc::not_supported));
  };
  ::Display* dpy = conn.get();
  Window root = DefaultRootWindow(dpy);
  int ev, err, major = 0, minor = 0;
  // Monitor objects came with RandR 1.5: version 1.4 counts as 104 and is refused, 1.5 as 105 and
  // passes.
  if (!XRRQueryExtension(dpy, &ev, &err) || !XRRQueryVersion(dpy, &major, &minor) ||
      major * 100 + minor < 105) {
    return unsupported(base::Sprintf("RandR %d.%d", major, minor));
  }
  XRRScreenResources* res = XRRGetScreenResources(dpy, root);
  RROutput output = res && res->noutput > 0 ? res->outputs[0] : 0;
  if (res) XRRFreeScreenResources(res);

  x11::ErrorTrap trap(conn);
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const Rect& r = monitors[i];
    // Only the first monitor is tied to the real output, if there is one; the others have none.
    XRRMonitorInfo* m = XRRAllocateMonitor(dpy, i == 0 && output ? 1 : 0);
    m->name = XInternAtom(dpy, base::Sprintf("tovi-%zu", i).c_str(), 0);
    m->x = r.Min.X;
    m->y = r.Min.Y;
    m->width = r.Dx();
    m->height = r.Dy();
    m->mwidth = r.Dx() / 4;  // about 100 dpi
    m->mheight = r.Dy() / 4;
    if (m->noutput > 0) m->outputs[0] = output;
    XRRSetMonitor(dpy, root, m);
    XRRFreeMonitors(m);
  }
  if (int code = trap.Sync(); code != 0) return unsupported(base::Sprintf("ошибка X %d", code));

  int n = 0;
  XRRMonitorInfo* got = XRRGetMonitors(dpy, root, 1, &n);
  // Reads the layout back and compares it index by index, so number, order and geometry must all
  // match the request.
  bool same = n == static_cast<int>(monitors.size());
  for (int i = 0; same && i < n; ++i) {
    const Rect& r = monitors[i];
    same = got[i].x == r.Min.X && got[i].y == r.Min.Y && got[i].width == r.Dx() &&
           got[i].height == r.Dy();
  }
  if (got) XRRFreeMonitors(got);
  if (!same) return unsupported(base::Sprintf("сервер показывает %d мониторов, а не заданные", n));
  return base::Ok();
}

// Starts Xvfb on display `fixed` (-1: the lowest free number, which Xvfb picks itself) and
// waits until it accepts connections.
base::Status spawn(const Xvfb::Options& opts, int fixed, pid_t& pid, std::string& name) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return base::Err(std::string("xvfb: pipe: ") + strerror(errno));
  char logPath[] = "/tmp/tovi-xvfb-XXXXXX";
  int logFd = mkostemp(logPath, O_CLOEXEC);
  // The file lives on without a name until its descriptors are closed, so no log is left behind in
  // /tmp. If it could not be created, the server's output goes to /dev/null.
  if (logFd >= 0) unlink(logPath);

  const std::string screen = base::Sprintf("%dx%dx24", opts.width, opts.height);
  const std::string number = fixed >= 0 ? base::Sprintf(":%d", fixed) : "";
  // Built before the fork, because allocating memory in the child is not async-signal-safe. The
  // entries point into `number` and `screen`, which must outlive the exec.
  std::vector<const char*> argv = {"Xvfb"};
  if (!number.empty()) argv.push_back(number.c_str());
  for (const char* a : {"-displayfd", "3", "-screen", "0"})
    argv.push_back(a);
  argv.push_back(screen.c_str());
  for (const char* a : {"-nolisten", "tcp", "-noreset", "-br"})
    argv.push_back(a);
  argv.push_back(nullptr);
  pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    if (logFd >= 0) close(logFd);
    return base::Err(std::string("xvfb: fork: ") + strerror(errno));
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (fds[1] == 3) {
      // dup2 onto the same number would do nothing and leave close-on-exec set, so the flag is
      // cleared by hand.
      fcntl(3, F_SETFD, 0);
    } else {
      dup2(fds[1], 3);  // a fresh descriptor: close-on-exec is off
    }
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(logFd >= 0 ? logFd : null, 1);
    dup2(logFd >= 0 ? logFd : null, 2);
    setpgid(0, 0);  // a terminal's ^C goes to the test, which then kills its server
    // A test that crashes or is killed on timeout takes its server with it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    execvp("Xvfb", const_cast<char* const*>(argv.data()));
    // Reached only when exec fails. _exit skips the exit handlers and buffered output copied from
    // the parent, and the closed pipe tells the parent at once.
    _exit(127);
  }
  // Our copy of the write end must go, or the read below would never see end of file when Xvfb
  // dies.
  close(fds[1]);

  // Xvfb writes its display number once it accepts connections.
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (got.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{fds[0], POLLIN, 0};
    // A timeout or an interrupting signal goes back to the top, where the deadline is checked
    // again.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[32];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;  // Xvfb exited
    got.append(buf, n);
  }
  close(fds[0]);
  if (got.find('\n') == std::string::npos) {
    // Needed even if Xvfb has already exited, to reap it. The log is read afterwards, when the
    // server has finished writing.
    stop(pid);
    pid = -1;
    std::string log = logFd >= 0 ? readAll(logFd) : "";
    if (logFd >= 0) close(logFd);
    return base::Err("xvfb: сервер не запустился: " + log.substr(0, 2000));
  }
  if (logFd >= 0) close(logFd);
  name = ":" + got.substr(0, got.find('\n'));
  return base::Ok();
}

// Either the lock file or the socket marks a number as taken. This is only a hint: another server
// may still grab the number first, in which case spawn fails and Start tries the next one.
bool locked(int number) {
  return access(base::Sprintf("/tmp/.X%d-lock", number).c_str(), F_OK) == 0 ||
         access(base::Sprintf("/tmp/.X11-unix/X%d", number).c_str(), F_OK) == 0;
}

}  // namespace

base::Result<std::unique_ptr<Xvfb>> Xvfb::Start(const Options& opts) {
  std::unique_ptr<Xvfb> x(new Xvfb());
  x->opts_ = opts;
  x->width_ = opts.width;
  x->height_ = opts.height;
  // This error keeps the loop below going and is what the caller gets if all 40 numbers are taken.
  base::Status st = base::Err("xvfb: нет свободного номера дисплея");
  if (opts.restartable) {
    // Automatic picks take the lowest free numbers; a restartable server lives far above
    // them, so nobody takes its number while it is down.
    const int first = kRestartableBase + static_cast<int>(getpid() % kRestartableRange);
    for (int k = 0; k < 40 && !st.ok(); ++k) {
      // Steps of 7 from a start given by the process id, wrapping within 400 to 899. Process 12345
      // tries 745, then 752; parallel test processes thus tend to begin apart.
      const int n = kRestartableBase + (first - kRestartableBase + 7 * k) % kRestartableRange;
      if (!locked(n)) st = spawn(opts, n, x->pid_, x->name_);
    }
  } else {
    st = spawn(opts, -1, x->pid_, x->name_);
  }
  if (!st.ok()) return std::move(st).error();
  // On failure `x` is destroyed here, and its destructor stops the server just started.
  if (auto at = x->attach(); !at.ok()) return std::move(at).error();
  return x;
}

base::Result<Xvfb*> Xvfb::Shared(const Options& opts) {
  static std::mutex mu;
  static std::unique_ptr<Xvfb> shared;  // destroyed, and so killed, at exit
  std::lock_guard lk(mu);
  // Only the call that starts the server uses its options; later callers get the running one. A
  // failed start is not remembered, so the next call tries again.
  if (!shared) {
    auto x = Start(opts);
    if (!x.ok()) return std::move(x).error();
    shared = std::move(x).value();
  }
  return shared.get();
}

base::Status Xvfb::attach() {
  auto conn = x11::Connection::Open(name_);
  if (!conn.ok()) return conn.error().Wrap("xvfb: ");
  conn_ = std::move(conn).value();
  if (!opts_.monitors.empty()) return setMonitors(*conn_, opts_.monitors);
  return base::Ok();
}

// Works only after Kill. The monitors from the original options are set again by attach, which
// connects through the unchanged name_; the name returned by spawn is dropped.
base::Status Xvfb::Restart(int width, int height) {
  if (pid_ > 0) return base::Err("xvfb: сервер ещё работает");
  opts_.width = width_ = width;
  opts_.height = height_ = height;
  std::string name;
  if (auto st = spawn(opts_, number(), pid_, name); !st.ok()) return st;
  return attach();
}

Xvfb::~Xvfb() {
  Kill();
}

void Xvfb::Kill() {
  // The connection goes first, while the server is still there to answer. A second call, such as
  // the destructor's after Kill, finds nothing left to do.
  conn_.reset();
  stop(pid_);
  pid_ = -1;
}

base::Status Xvfb::Fill(const Rect& r, std::uint32_t rgb) {
  if (!conn_) return base::Err("xvfb: сервер остановлен");
  ::Display* dpy = conn_->get();
  Window root = DefaultRootWindow(dpy);
  GC gc = XCreateGC(dpy, root, 0, nullptr);
  XSetForeground(dpy, gc, rgb & 0xffffff);
  XFillRectangle(dpy, root, gc, r.Min.X, r.Min.Y, r.Dx(), r.Dy());
  XFreeGC(dpy, gc);
  // Waits until the server has handled the requests, so a capture made after this call sees the
  // new pixels.
  XSync(dpy, 0);
  return conn_->broken() ? base::Err("xvfb: соединение потеряно") : base::Ok();
}

base::Status Xvfb::Put(int x, int y, const ImageView& img) {
  if (!conn_) return base::Err("xvfb: сервер остановлен");
  if (img.Empty()) return base::Ok();
  ::Display* dpy = conn_->get();
  const int screen = DefaultScreen(dpy);
  Window root = DefaultRootWindow(dpy);
  // Depth 24 in 32-bit little-endian words: B, G, R, pad in memory.
  char* data = static_cast<char*>(std::malloc(std::size_t{4} * img.W * img.H));
  for (int row = 0; row < img.H; ++row) {
    const std::uint8_t* s = img.Row(row);
    std::uint8_t* d = reinterpret_cast<std::uint8_t*>(data) + std::size_t{4} * img.W * row;
    for (int col = 0; col < img.W; ++col, s += 4, d += 4) {
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
      d[3] = 0;
    }
  }
  // The XImage takes over `data`, which has to come from malloc because XDestroyImage releases it
  // with free.
  XImage* xi = XCreateImage(dpy, DefaultVisual(dpy, screen), 24, ZPixmap, 0, data, img.W, img.H, 32,
                            4 * img.W);
  // XCreateImage assumes the server's byte order; this states the order the loop above wrote.
  xi->byte_order = LSBFirst;
  GC gc = XCreateGC(dpy, root, 0, nullptr);
  XPutImage(dpy, root, gc, xi, 0, 0, x, y, img.W, img.H);
  XFreeGC(dpy, gc);
  XDestroyImage(xi);  // frees `data` too
  XSync(dpy, 0);
  return conn_->broken() ? base::Err("xvfb: соединение потеряно") : base::Ok();
}

}  // namespace tovi::capture::testing
