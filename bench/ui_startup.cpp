// Start of the desktop application to its main window showing this computer's ID: the real
// `tovi` (test build) on a private Xvfb, registering with a rendezvous server on loopback.
// Cold: a new configuration folder (the device key is made) and the executable, Qt's
// libraries and the fonts dropped from the page cache first; warm: the same folder again,
// everything cached. Prints the time and the resident memory (now and peak) at that moment.
//   ui_startup [runs]
#include <fcntl.h>
#include <glob.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/subprocess.h"
#include "capture/testing/xvfb.h"
#include "config/testing/temp_home.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Asks the kernel to forget the cached pages of a file (nothing else on the machine is
// touched; pages mapped by running processes stay).
void evict(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  fdatasync(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}

void evictAll() {
  evict(TOVI_BINARY);
  for (const char* pattern : {"/usr/lib/x86_64-linux-gnu/libQt6*.so*",
                              "/usr/lib/x86_64-linux-gnu/qt6/plugins/platforms/*.so",
                              "/usr/share/fonts/truetype/jetbrains-mono/*.ttf",
                              "/usr/lib/x86_64-linux-gnu/libicu*.so*"}) {
    glob_t g{};
    if (glob(pattern, 0, nullptr, &g) == 0)
      for (std::size_t i = 0; i < g.gl_pathc; ++i)
        evict(g.gl_pathv[i]);
    globfree(&g);
  }
}

long statusKB(pid_t pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  return -1;
}

struct Sample {
  double ms = 0;
  long rssKB = 0, peakKB = 0;
};

bool run(const std::string& display, const std::string& url, const fs::path& log, Sample& out) {
  std::error_code ec;
  fs::remove(log, ec);
  const auto t0 = Clock::now();
  auto p =
      tovi::base::Subprocess::Start({TOVI_BINARY}, {.env = {{"DISPLAY", display},
                                                            {"QT_QPA_PLATFORM", "xcb"},
                                                            {"TOVI_TEST_SIGNAL_URL", url},
                                                            {"TOVI_ICE_ADDRESSES", "127.0.0.1"}},
                                                    .unsetEnv = {"WAYLAND_DISPLAY"}});
  if (!p.ok()) return false;
  bool shown = false;
  while (Clock::now() - t0 < 30s) {
    std::ifstream f(log);
    std::string text((std::istreambuf_iterator<char>(f)), {});
    if (text.find("[ui] ID для входящих") != std::string::npos) {
      out.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      out.rssKB = statusKB((*p)->pid(), "VmRSS:");
      out.peakKB = statusKB((*p)->pid(), "VmHWM:");
      shown = true;
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  (*p)->Kill(SIGKILL);
  (*p)->Wait();
  return shown;
}

void report(const char* name, std::vector<Sample> s) {
  if (s.empty()) {
    std::printf("%-5s no run showed the ID\n", name);
    return;
  }
  std::sort(s.begin(), s.end(), [](auto& a, auto& b) { return a.ms < b.ms; });
  const Sample& med = s[s.size() / 2];
  std::printf(
      "%-5s runs %zu  time ms: min %.0f  median %.0f  max %.0f   RSS MiB: %.1f (peak %.1f)\n", name,
      s.size(), s.front().ms, med.ms, s.back().ms, med.rssKB / 1024.0, med.peakKB / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  auto x = tovi::capture::testing::Xvfb::Start({.width = 1280, .height = 800});
  if (!x.ok()) {
    std::fprintf(stderr, "xvfb: %s\n", std::string(x.err()).c_str());
    return 1;
  }
  const int port = tovi::base::FreeTCPPort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  const std::string stun = "stun:127.0.0.1:" + std::to_string(tovi::base::FreeUDPPort());
  auto server = tovi::base::Subprocess::Start({TOVI_BINARY, "--server", addr},
                                              {.env = {{"TOVI_TEST_STUN_URL", stun}}});
  if (!server.ok() || !(*server)->WaitForStderr("сервер слушает", 20s)) return 1;
  const std::string url = "ws://" + addr + "/ws";

  std::vector<Sample> cold, warm;
  for (int i = 0; i < runs; ++i) {
    tovi::config::testing::TempHome home;  // a new configuration folder
    const fs::path log = home.toviDir() / "tovi.log";
    evictAll();
    Sample s;
    if (run((*x)->name(), url, log, s)) cold.push_back(s);
    if (run((*x)->name(), url, log, s)) warm.push_back(s);
  }
  report("cold", cold);
  report("warm", warm);
  return 0;
}
